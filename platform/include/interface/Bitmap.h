// A picture in memory. B_RGBA32 and B_RGB32 are four bytes a pixel (blue,
// green, red, alpha in memory), BytesPerRow() = 4 * (IntegerWidth() + 1),
// rows one after another without gaps. Bits() is null when the memory
// cannot be had (or the picture would be larger than 16384 x 16384 pixels),
// for a bad rectangle and for other colour spaces; InitCheck() says which.
// New bits are not cleared. One thread at a time (the caller's hand-off
// decides which).
#pragma once

#include "GraphicsDefs.h"
#include "Rect.h"
#include "Errors.h"

class B_EXPORT BBitmap {
public:
    BBitmap(BRect bounds, color_space space, bool acceptsViews = false, bool needsContiguous = false);
    virtual ~BBitmap();

    // B_OK; B_NO_MEMORY; B_BAD_VALUE (bad bounds or colour space).
    status_t InitCheck() const { return fInit; }
    bool IsValid() const { return fBits != nullptr; }
    void* Bits() const { return fBits; }
    int32 BitsLength() const { return fBits ? fBytesPerRow * fRows : 0; }
    int32 BytesPerRow() const { return fBytesPerRow; }
    BRect Bounds() const { return fBounds; }
    color_space ColorSpace() const { return fSpace; }

    static constexpr int32 kMaxSide = 16384;

private:
    BBitmap(const BBitmap&) = delete;
    BBitmap& operator=(const BBitmap&) = delete;

    BRect fBounds;
    color_space fSpace;
    status_t fInit;
    uint8* fBits;
    int32 fBytesPerRow;
    int32 fRows;
};
