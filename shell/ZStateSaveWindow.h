// A window that reopens where the last window of its title was when it was
// destroyed: it reads its frame from the deliverable's settings file when
// made, and stores it there when deleted (on its own thread, when it quits).
#pragma once

#include "ZState.h"

#include <Window.h>

// The deliverable's name: the settings folder below the user's settings
// directory. Each deliverable that uses these windows defines it.
extern const char ZStateApplicationName[];

class ZStateSaveWindow : public BWindow {
public:
    // Any thread (the monitors: their control thread).
    ZStateSaveWindow(BRect frame, const char* title, window_type type, uint32 flags,
                     uint32 workspaces);
    // Window thread: stores Frame().
    ~ZStateSaveWindow() override;

    // Window thread. The frame is stored only on destruction.
    void FrameMoved(BPoint newPosition) override;
    void FrameResized(float newWidth, float newHeight) override;

private:
    ZState<BRect> mState;
};
