// The display: the one thread of the process that talks to the window
// system. Windows and alerts reach it only through these calls, which post
// to it and never wait for the window system themselves, except Ask.
#pragma once

#include "OS.h"
#include "Rect.h"

#include <memory>
#include <string>
#include <vector>

namespace zplatform {

struct WindowSurface;

class Display {
public:
    // The process's display, or null when windows are off-screen (no
    // DISPLAY / WAYLAND_DISPLAY, ZMEDIA_HEADLESS=1, or the window system
    // refused). Decided once. Any thread.
    static Display* Get();

    virtual ~Display() = default;

    // Any thread. A window of the window system for the looper behind
    // `port`, which hears of the user's moves, resizes and close clicks
    // through its port. Returns the display's id for the window.
    virtual int32 Open(port_id port, std::shared_ptr<WindowSurface> surface, BRect frame,
                       const std::string& title, bool closable, bool resizable) = 0;
    virtual void Close(int32 id) = 0;
    virtual void SetVisible(int32 id, bool visible) = 0;
    virtual void Move(int32 id, float x, float y) = 0;
    virtual void Resize(int32 id, int32 width, int32 height) = 0;
    virtual void SetTitle(int32 id, const std::string& title) = 0;
    // The surface changed: show it.
    virtual void Present(int32 id) = 0;
    // A dialog box; blocks until answered. The button index, or -1 when
    // the window system could not show it.
    virtual int32 Ask(const std::string& title, const std::string& text,
                      const std::vector<std::string>& buttons) = 0;
};

// Messages from the display to a window looper (internal codes).
enum : uint32 {
    kDisplayFrame = 0x5f5a4446,  // '_ZDF': "x", "y", "width", "height" (floats)
    kDisplayClose = 0x5f5a4443,  // '_ZDC'
};

// Whether the environment asks for windows on a display.
bool DisplayWanted();

}  // namespace zplatform
