// A view: a named rectangle of a window that pictures are drawn into.
#pragma once

#include "InterfaceDefs.h"
#include "Rect.h"

#include <string>

class BBitmap;
class BWindow;

class B_EXPORT BView {
public:
    // frame in the coordinates of the window's content area. Any thread.
    BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);
    // A view in a window is deleted with the window, on the window's thread.
    virtual ~BView();

    // Any thread. (0, 0)-(width, height) of the current frame.
    BRect Bounds() const;
    // Any thread. In window coordinates; follows the window's size by the
    // resizing mode.
    BRect Frame() const;
    const char* Name() const { return fName.c_str(); }
    uint32 ResizingMode() const { return fResizingMode; }
    uint32 Flags() const { return fFlags; }
    // Any thread. Null until added to a window.
    BWindow* Window() const { return fWindow; }

    // Thread holding the window's lock. Copies the bitmap's pixels into the
    // window at once, with its left top at `where` (view coordinates),
    // clipped to the view and the window; with a display the window shows
    // them right after. A view outside a window, or a bitmap without bits
    // or of another colour space, draws nothing.
    void DrawBitmap(const BBitmap* bitmap, BPoint where);
    void DrawBitmap(const BBitmap* bitmap);

    // Window thread, after the window's size changed.
    virtual void FrameResized(float newWidth, float newHeight);

private:
    BView(const BView&) = delete;
    BView& operator=(const BView&) = delete;

    std::string fName;
    uint32 fResizingMode;
    uint32 fFlags;
    BRect fFrame;  // guarded by the window's geometry lock once added
    BWindow* fWindow;

    friend class BWindow;
};
