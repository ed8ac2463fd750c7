// Rectangles and bitmaps: plain memory.

#include "Bitmap.h"
#include "Rect.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

void BRect::PrintToStream() const
{
    printf("BRect(l:%.1f, t:%.1f, r:%.1f, b:%.1f)\n", left, top, right, bottom);
}

BBitmap::BBitmap(BRect bounds, color_space space, bool acceptsViews, bool needsContiguous)
    : fBounds(bounds), fSpace(space), fInit(B_BAD_VALUE), fBits(nullptr), fBytesPerRow(0), fRows(0)
{
    if (space != B_RGBA32 && space != B_RGB32)
        return;
    float width = bounds.right - bounds.left;
    float height = bounds.bottom - bounds.top;
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0)
        return;
    // Larger than the window system would ever show: refused like memory
    // that cannot be had, before any float is turned into an int.
    if (width >= kMaxSide || height >= kMaxSide) {
        fInit = B_NO_MEMORY;
        return;
    }
    int32 columns = int32(width) + 1;
    int32 rows = int32(height) + 1;
    fBits = static_cast<uint8*>(malloc((size_t)columns * 4 * rows));
    if (fBits == nullptr) {
        fInit = B_NO_MEMORY;
        return;
    }
    fBytesPerRow = columns * 4;
    fRows = rows;
    fInit = B_OK;
}

BBitmap::~BBitmap()
{
    free(fBits);
}
