// A window: a looper with its own thread (started by the first Show()),
// views, and a picture of its content area.
//
// With a display (DISPLAY or WAYLAND_DISPLAY set, and ZMEDIA_HEADLESS not
// set to 1) every shown window is a real window of the window system, which
// the user can move and resize; the views follow and Bounds() changes. The
// close button of a B_NOT_CLOSABLE window does nothing; on other windows it
// posts B_QUIT_REQUESTED. Without a display windows are off-screen and keep
// their pixels all the same. Either way <WindowPictures.h> hands out a copy
// of every live window's pixels.
//
// A posted B_QUIT_REQUESTED (QuitRequested answers true by default) closes
// the window and deletes it and its views on its own thread. Lock() through
// the pointer of a window that has gone fails cleanly (see <Looper.h>).
#pragma once

#include "InterfaceDefs.h"
#include "Looper.h"
#include "Rect.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BView;

namespace zplatform {
struct WindowSurface;
}

class B_EXPORT BWindow : public BLooper {
public:
    // frame: the content area in screen coordinates, edges inclusive. Any
    // thread; the window is hidden until Show().
    BWindow(BRect frame, const char* title, window_type type, uint32 flags,
            uint32 workspaces = B_CURRENT_WORKSPACE);
    // Window thread, when the window quits.
    ~BWindow() override;

    // Any thread. The first call starts the window's thread and puts the
    // window on the screen; showing a shown window changes nothing.
    void Show();
    void Hide();
    bool IsHidden() const;

    // Any thread. Frame(): the content area on the screen; Bounds(): the
    // same size at (0, 0).
    BRect Frame() const;
    BRect Bounds() const;
    // Any thread. Take effect at once (Frame, Bounds and the views follow);
    // FrameMoved / FrameResized then run on the window's thread. Sizes are
    // Width() values: ResizeTo(99, 49) makes 100 x 50 pixels. Frame() keeps
    // whatever finite values it is given, negative sizes too; the picture
    // and the window on the screen have 1 to 8192 pixels a side.
    void MoveTo(BPoint where);
    void MoveTo(float x, float y);
    void MoveBy(float dx, float dy);
    void ResizeTo(float width, float height);
    void ResizeBy(float dx, float dy);

    // Any thread (the window's lock held once it runs). The window owns the
    // view from now on.
    void AddChild(BView* view);
    bool RemoveChild(BView* view);
    int32 CountChildren() const;
    BView* ChildAt(int32 index) const;
    BView* FindView(const char* name) const;

    // Any thread.
    const char* Title() const;
    void SetTitle(const char* title);
    window_type Type() const { return fType; }
    uint32 Flags() const { return fFlags; }
    uint32 Workspaces() const { return fWorkspaces; }

    // Window thread: after the frame moved or was resized, by the program
    // or by the user.
    virtual void FrameMoved(BPoint newPosition);
    virtual void FrameResized(float newWidth, float newHeight);

    // Window thread.
    bool QuitRequested() override;
    void DispatchMessage(BMessage* message) override;
    // As BLooper::Quit; the window leaves the screen first.
    void Quit() override;

protected:
    void mWillQuit() override;

private:
    void mApplyFrame(BRect frame, bool fromDisplay);
    void mPostGeometry(uint32 what, BRect frame, bool fromDisplay);

    const window_type fType;
    const uint32 fFlags;
    const uint32 fWorkspaces;
    mutable std::mutex fGeometry;  // frame, title, views' frames, child list
    BRect fFrame;
    std::string fTitle;
    std::vector<BView*> fChildren;
    bool fShown;
    int32 fDisplayID;
    std::shared_ptr<zplatform::WindowSurface> fSurface;

    friend class BView;
    friend struct zplatform::WindowSurface;
};
