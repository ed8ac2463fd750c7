// Views draw straight into their window's surface.

#include "View.h"

#include "Bitmap.h"
#include "Display.h"
#include "Surface.h"
#include "Window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Copies bitmap pixels into the surface of the window a view is attached to, then has the display
// present them. A view's frame is in window coordinates, and while the view is attached the
// window's geometry lock guards it, since a resize on another thread rewrites it. DrawBitmap takes
// frame, display id and surface under that lock, lets it go, then clips and copies under the
// surface's own lock. A view without a window draws nothing.
BView::BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : fName(name ? name : ""),
      fResizingMode(resizingMode),
      fFlags(flags),
      fFrame(zplatform::FiniteFrame(frame)),
      fWindow(nullptr)
{
}

BView::~BView()
{
    // RemoveChild takes the geometry lock, so an attached view must not be deleted by a thread
    // that holds it.
    if (fWindow)
        fWindow->RemoveChild(this);
}

BRect BView::Frame() const
{
    if (fWindow) {
        std::lock_guard<std::mutex> guard(fWindow->fGeometry);
        return fFrame;
    }
    return fFrame;
}

BRect BView::Bounds() const
{
    // Edges are inclusive: a frame from 10 to 19 gives bounds 0 to 9, ten pixels.
    BRect frame = Frame();
    return BRect(0, 0, frame.Width(), frame.Height());
}

void BView::FrameResized(float newWidth, float newHeight) {}

void BView::DrawBitmap(const BBitmap* bitmap)
{
    DrawBitmap(bitmap, BPoint(0, 0));
}

void BView::DrawBitmap(const BBitmap* bitmap, BPoint where)
{
    BWindow* window = fWindow;
    if (window == nullptr || bitmap == nullptr || bitmap->Bits() == nullptr)
        return;
    if (!std::isfinite(where.x) || !std::isfinite(where.y))
        return;
    BRect frame;
    int32 displayID;
    std::shared_ptr<zplatform::WindowSurface> surface;
    {
        // The shared pointer copied here keeps the surface alive once the lock is released.
        std::lock_guard<std::mutex> guard(window->fGeometry);
        frame = fFrame;
        displayID = window->fDisplayID;
        surface = window->fSurface;
    }
    // Every frame a view gets is made finite; should one slip through, the
    // offsets below would point anywhere.
    if (!std::isfinite(frame.left) || !std::isfinite(frame.top) || !std::isfinite(frame.right) ||
        !std::isfinite(frame.bottom))
        return;
    const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
    const int32 rowBytes = bitmap->BytesPerRow();
    const int32 columns = rowBytes / 4;
    const int32 rows = bitmap->BitsLength() / rowBytes;
    {
        std::lock_guard<std::mutex> guard(surface->lock);
        // Pixels the view covers, in window pixels, edges inclusive.
        double viewLeft = std::max(0.0, std::ceil((double)frame.left));
        double viewTop = std::max(0.0, std::ceil((double)frame.top));
        double viewRight = std::min((double)surface->width - 1, std::floor((double)frame.right));
        double viewBottom = std::min((double)surface->height - 1, std::floor((double)frame.bottom));
        double originX = std::floor((double)frame.left + where.x);
        double originY = std::floor((double)frame.top + where.y);
        // With frame.left 10.5 and where.x 0, viewLeft is 11 and originX 10: copying starts at
        // window column 11 with the bitmap's column 1.
        double fromX = std::max(viewLeft, originX);
        double toX = std::min(viewRight, originX + columns - 1);
        double fromY = std::max(viewTop, originY);
        double toY = std::min(viewBottom, originY + rows - 1);
        // No overlap, so nothing to copy or present. Past this test the differences cast to size_t
        // below cannot be negative.
        if (fromX > toX || fromY > toY)
            return;
        const size_t count = size_t(toX - fromX + 1) * 4;
        for (double y = fromY; y <= toY; y++) {
            const uint8* source = bits + size_t(y - originY) * rowBytes + size_t(fromX - originX) * 4;
            uint8* target = surface->pixels.data() + (size_t(y) * surface->width + size_t(fromX)) * 4;
            memcpy(target, source, count);
        }
    }
    // Both locks are released by now; a negative id means the window has no display window.
    if (displayID >= 0) {
        if (zplatform::Display* display = zplatform::Display::Get())
            display->Present(displayID);
    }
}
