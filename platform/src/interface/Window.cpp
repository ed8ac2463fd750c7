// Windows: geometry under one lock, pixels in a surface the display and the
// picture table share, hooks on the window's own thread.

#include "Window.h"

#include "AppDefs.h"
#include "Display.h"
#include "Surface.h"
#include "View.h"
#include "MediaEventLooper.h"
#include "WindowPictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using zplatform::Display;
using zplatform::PixelSpan;

namespace {

// A frame keeps any finite size it is given, negative ones too (a saved
// frame comes back as it was); only the picture is held to 1 ... 8192
// pixels a side.
float ClampSize(float size)
{
    // NaN and infinities become 0, which PixelSpan turns into one pixel.
    return std::isfinite(size) ? size : 0;
}

// New frame of a view after the window grew by (dx, dy).
BRect Follow(BRect frame, uint32 mode, float dx, float dy)
{
    // For a view from 10 to 50 and dx 20: right alone gives 30 to 70, left and right together 10
    // to 70, left alone or neither leaves it at 10 to 50. Top and bottom work the same way with
    // dy.
    bool left = mode & B_FOLLOW_LEFT, right = mode & B_FOLLOW_RIGHT;
    bool top = mode & B_FOLLOW_TOP, bottom = mode & B_FOLLOW_BOTTOM;
    if (right) {
        frame.right += dx;
        if (!left)
            frame.left += dx;
    }
    if (bottom) {
        frame.bottom += dy;
        if (!top)
            frame.top += dy;
    }
    return frame;
}

}  // namespace

// The surface exists from here on, so attached views can draw before the first Show(). The display
// window and the looper's run wait for Show(); until then fDisplayID is -1.
BWindow::BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32 workspaces)
    : BLooper(title ? title : "window", B_DISPLAY_PRIORITY),
      fType(type),
      fFlags(flags),
      fWorkspaces(workspaces),
      fTitle(title ? title : ""),
      fShown(false),
      fDisplayID(-1),
      fSurface(std::make_shared<zplatform::WindowSurface>())
{
    frame = zplatform::FiniteFrame(frame);
    fFrame = frame;
    {
        // Resize() requires the surface lock, even though no other thread can reach the surface
        // yet.
        std::lock_guard<std::mutex> guard(fSurface->lock);
        fSurface->title = fTitle;
        fSurface->maker = zmedia::CurrentLooper();
        fSurface->Resize(PixelSpan(frame.Width()), PixelSpan(frame.Height()));
    }
    // Listed last, so whoever finds the surface sees its title, maker and size already set.
    zplatform::AddSurface(fSurface);
}

BWindow::~BWindow()
{
    int32 id;
    std::vector<BView*> children;
    {
        std::lock_guard<std::mutex> guard(fGeometry);
        id = fDisplayID;
        // Cleared under the lock, so a call that tests fDisplayID afterwards leaves the closed
        // display window alone.
        fDisplayID = -1;
        // The list is emptied under the lock, but the views are deleted after it is released:
        // their destructors may call methods that take the same lock.
        children.swap(fChildren);
    }
    if (id >= 0) {
        if (Display* display = Display::Get())
            display->Close(id);
    }
    for (BView* view : children) {
        // The window owns its children. Clearing the pointer first keeps ~BView from calling back
        // into RemoveChild.
        view->fWindow = nullptr;
        delete view;
    }
    // Listed until here, after the subclasses' destructors (a window that
    // saves its frame has saved it): whoever waits for the list to be empty
    // knows every window has gone for good, its last picture handed out.
    zplatform::RemoveSurface(fSurface.get());
}

void BWindow::mWillQuit()
{
    // Picture() takes the surface lock itself, so it must not be held here.
    zplatform::CallClosingHook(fSurface->Picture());
}

void BWindow::Quit()
{
    BLooper::Quit();
}

void BWindow::Show()
{
    bool first;
    {
        std::lock_guard<std::mutex> guard(fGeometry);
        // A second Show() in a row ends here and does not reach Run() again.
        if (fShown)
            return;
        fShown = true;
        // Also true on a later Show() if no display was available before, so opening is tried
        // again.
        first = fDisplayID < 0;
        // Without a display the id stays -1 and the window still runs: messages are handled and
        // views draw into the surface, but nothing is presented.
        if (Display* display = Display::Get()) {
            if (first) {
                // The display gets this looper's port and shares the surface. What it reports
                // comes back as kDisplayFrame and kDisplayClose in DispatchMessage.
                fDisplayID = display->Open(Port(), fSurface, fFrame, fTitle,
                                           !(fFlags & B_NOT_CLOSABLE),
                                           !(fFlags & B_NOT_RESIZABLE));
            } else {
                display->SetVisible(fDisplayID, true);
            }
        }
    }
    Run();
}

void BWindow::Hide()
{
    std::lock_guard<std::mutex> guard(fGeometry);
    if (!fShown)
        return;
    // Hiding keeps the display window, its id and the looper; the next Show() just makes it
    // visible again.
    fShown = false;
    if (fDisplayID >= 0) {
        if (Display* display = Display::Get())
            display->SetVisible(fDisplayID, false);
    }
}

bool BWindow::IsHidden() const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    return !fShown;
}

BRect BWindow::Frame() const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    return fFrame;
}

BRect BWindow::Bounds() const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    return BRect(0, 0, fFrame.Width(), fFrame.Height());
}

void BWindow::MoveTo(BPoint where)
{
    MoveTo(where.x, where.y);
}

void BWindow::MoveTo(float x, float y)
{
    // A position that is not finite is ignored whole, even if one coordinate is good.
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
    BRect frame = Frame();
    frame.OffsetTo(x, y);
    mApplyFrame(frame, false);
}

void BWindow::MoveBy(float dx, float dy)
{
    BRect frame = Frame();
    // A non-finite delta makes the sum non-finite, and MoveTo then drops the move.
    MoveTo(frame.left + dx, frame.top + dy);
}

void BWindow::ResizeTo(float width, float height)
{
    BRect frame = Frame();
    // Width is right minus left, one less than the pixel count: left 10 and width 99 give right
    // 109 and a picture 100 pixels wide.
    frame.right = frame.left + ClampSize(width);
    frame.bottom = frame.top + ClampSize(height);
    mApplyFrame(frame, false);
}

void BWindow::ResizeBy(float dx, float dy)
{
    BRect frame = Frame();
    ResizeTo(frame.Width() + dx, frame.Height() + dy);
}

// Any thread. The frame, the views and the surface change together; the
// hooks follow on the window's thread. A change that came from the display
// is not sent back to it.
void BWindow::mApplyFrame(BRect frame, bool fromDisplay)
{
    bool moved, resized;
    {
        std::lock_guard<std::mutex> guard(fGeometry);
        BRect old = fFrame;
        // Compared with the old frame before it is overwritten. Setting the same frame again
        // changes no view and calls no hook.
        moved = frame.left != old.left || frame.top != old.top;
        float dx = frame.Width() - old.Width();
        float dy = frame.Height() - old.Height();
        resized = dx != 0 || dy != 0;
        fFrame = frame;
        if (resized) {
            // Views follow by the change in size, not by the move: from 0..99 to 20..169 dx is 70,
            // since view frames are relative to the window.
            for (BView* view : fChildren)
                view->fFrame = zplatform::FiniteFrame(Follow(view->fFrame, view->fResizingMode, dx, dy));
            // Lock order is geometry first, then surface, as in SetTitle. Taking them the other
            // way round elsewhere could deadlock.
            std::lock_guard<std::mutex> surfaceGuard(fSurface->lock);
            fSurface->Resize(PixelSpan(frame.Width()), PixelSpan(frame.Height()));
        }
        if (!fromDisplay && fDisplayID >= 0) {
            if (Display* display = Display::Get()) {
                if (moved)
                    display->Move(fDisplayID, frame.left, frame.top);
                if (resized)
                    display->Resize(fDisplayID, PixelSpan(frame.Width()), PixelSpan(frame.Height()));
            }
        }
    }
    // The hooks below run without the geometry lock: an override may call Frame(), MoveTo() or
    // AddChild(), which take it, and std::mutex is not recursive.
    if (fromDisplay) {
        // Already on the window's thread. The display shows the resized
        // picture once it is there.
        if (resized) {
            int32 id;
            {
                std::lock_guard<std::mutex> guard(fGeometry);
                id = fDisplayID;
            }
            // The id is read again under the lock, and a negative one means there is nothing to
            // present to.
            if (Display* display = Display::Get(); display && id >= 0)
                display->Present(id);
        }
        if (moved)
            FrameMoved(frame.LeftTop());
        if (resized) {
            FrameResized(frame.Width(), frame.Height());
            std::vector<BView*> children;
            {
                std::lock_guard<std::mutex> guard(fGeometry);
                // A copy of the list, so a hook that adds or removes a child does not disturb the
                // loop.
                children = fChildren;
            }
            for (BView* view : children)
                view->FrameResized(view->Bounds().Width(), view->Bounds().Height());
        }
        return;
    }
    // Posted even when the caller is on the window's own thread, so the hooks run after the call
    // has returned. A change of both place and size posts two messages, the move first.
    if (moved)
        mPostGeometry(B_WINDOW_MOVED, frame, false);
    if (resized)
        mPostGeometry(B_WINDOW_RESIZED, frame, false);
}

void BWindow::mPostGeometry(uint32 what, BRect frame, bool fromDisplay)
{
    BMessage message(what);
    // Any other value of what is described as a resize.
    if (what == B_WINDOW_MOVED) {
        message.AddFloat("x", frame.left);
        message.AddFloat("y", frame.top);
    } else {
        message.AddFloat("width", frame.Width());
        message.AddFloat("height", frame.Height());
    }
    // Never wait: a window whose port is full misses a hook call, not a frame.
    mPost(new BMessage(message), 0);
}

void BWindow::DispatchMessage(BMessage* message)
{
    switch (message->what) {
        case B_WINDOW_MOVED: {
            float x = 0, y = 0;
            message->FindFloat("x", &x);
            message->FindFloat("y", &y);
            // The frame changed before this message was posted; here just the hook is called.
            FrameMoved(BPoint(x, y));
            return;
        }
        case B_WINDOW_RESIZED: {
            float width = 0, height = 0;
            message->FindFloat("width", &width);
            message->FindFloat("height", &height);
            // The size is the one at posting time, while the views below report their current
            // bounds. After ResizeTo to 100 and at once to 200, the first message says 100 though
            // the views have already followed to 200.
            FrameResized(width, height);
            std::vector<BView*> children;
            {
                std::lock_guard<std::mutex> guard(fGeometry);
                children = fChildren;
            }
            for (BView* view : children)
                view->FrameResized(view->Bounds().Width(), view->Bounds().Height());
            return;
        }
        case zplatform::kDisplayFrame: {
            float x, y, width, height;
            // All four fields are needed. An incomplete message is dropped rather than applied
            // with uninitialised values.
            if (message->FindFloat("x", &x) != B_OK || message->FindFloat("y", &y) != B_OK ||
                message->FindFloat("width", &width) != B_OK ||
                message->FindFloat("height", &height) != B_OK)
                return;
            // Passing true keeps the frame from being sent back to the display, and calls the
            // hooks directly instead of posting them.
            mApplyFrame(BRect(x, y, x + ClampSize(width), y + ClampSize(height)), true);
            return;
        }
        case zplatform::kDisplayClose:
            if (fFlags & B_NOT_CLOSABLE)
                return;
            // A subclass refuses the close by returning false. Nothing of the window is touched
            // after Quit().
            if (QuitRequested())
                Quit();
            return;
        default:
            BLooper::DispatchMessage(message);
    }
}

bool BWindow::QuitRequested()
{
    return true;
}

void BWindow::FrameMoved(BPoint newPosition) {}

void BWindow::FrameResized(float newWidth, float newHeight) {}

void BWindow::AddChild(BView* view)
{
    // A view already attached, to this window or another, is left where it is, so it cannot be
    // listed and later deleted twice.
    if (view == nullptr || view->fWindow != nullptr)
        return;
    std::lock_guard<std::mutex> guard(fGeometry);
    view->fWindow = this;
    fChildren.push_back(view);
}

bool BWindow::RemoveChild(BView* view)
{
    std::lock_guard<std::mutex> guard(fGeometry);
    auto it = std::find(fChildren.begin(), fChildren.end(), view);
    if (it == fChildren.end())
        return false;
    fChildren.erase(it);
    // The caller owns the view again; the window's destructor no longer deletes it. A view that is
    // not a child of this window is left unchanged.
    view->fWindow = nullptr;
    return true;
}

int32 BWindow::CountChildren() const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    return (int32)fChildren.size();
}

BView* BWindow::ChildAt(int32 index) const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    if (index < 0 || index >= (int32)fChildren.size())
        return nullptr;
    // Children are numbered in the order they were added; removing one moves the later ones down
    // by one.
    return fChildren[index];
}

BView* BWindow::FindView(const char* name) const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    // The first match in order of adding wins. A null name matches nothing, and just the window's
    // direct children are searched.
    for (BView* view : fChildren) {
        if (name && view->fName == name)
            return view;
    }
    return nullptr;
}

const char* BWindow::Title() const
{
    std::lock_guard<std::mutex> guard(fGeometry);
    // The pointer leads into fTitle, so it holds until the next SetTitle() or the window's end;
    // copy the text to keep it longer.
    return fTitle.c_str();
}

void BWindow::SetTitle(const char* title)
{
    std::lock_guard<std::mutex> guard(fGeometry);
    // The title is kept in three places: here, in the surface for copies of the picture, and at
    // the display if a window is open there. The geometry lock is held across all three, so two
    // concurrent calls cannot leave them with different titles.
    fTitle = title ? title : "";
    {
        std::lock_guard<std::mutex> surfaceGuard(fSurface->lock);
        fSurface->title = fTitle;
    }
    if (fDisplayID >= 0) {
        if (Display* display = Display::Get())
            display->SetTitle(fDisplayID, fTitle);
    }
}
