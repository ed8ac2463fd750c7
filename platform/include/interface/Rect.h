// A rectangle with inclusive edges: (0, 0)-(9, 9) is ten pixels wide, and
// Width() is right - left, 9. Plain value; the default rectangle,
// (0, 0)-(-1, -1), is invalid (empty).
#pragma once

#include "Point.h"

// Stores its four edges exactly as given, neither reordering nor checking them, so callers test
// IsValid() themselves. Moves go through OffsetBy, which shifts opposite edges together; the
// copying variants leave the original alone.
class BRect {
public:
    float left = 0;
    float top = 0;
    float right = -1;
    float bottom = -1;

    constexpr BRect() = default;
    constexpr BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}
    constexpr BRect(BPoint leftTop, BPoint rightBottom)
        : left(leftTop.x), top(leftTop.y), right(rightBottom.x), bottom(rightBottom.y) {}

    constexpr void Set(float l, float t, float r, float b) { left = l; top = t; right = r; bottom = b; }
    constexpr float Width() const { return right - left; }
    constexpr float Height() const { return bottom - top; }
    // Pixel counts less one, truncated toward zero.
    constexpr int32 IntegerWidth() const { return int32(right - left); }
    // Edges 0 and 9.5 give 9, meaning ten rows; the default rectangle gives -1, meaning none.
    constexpr int32 IntegerHeight() const { return int32(bottom - top); }
    // Equal edges pass, being one pixel; a NaN edge fails.
    constexpr bool IsValid() const { return left <= right && top <= bottom; }
    constexpr BPoint LeftTop() const { return BPoint(left, top); }
    constexpr BPoint RightBottom() const { return BPoint(right, bottom); }
    constexpr BPoint RightTop() const { return BPoint(right, top); }
    constexpr BPoint LeftBottom() const { return BPoint(left, bottom); }
    constexpr bool Contains(BPoint p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }

    constexpr void OffsetBy(float dx, float dy) { left += dx; right += dx; top += dy; bottom += dy; }
    // The distances are computed before any edge changes: (2, 3)-(11, 12) sent to (0, 0) shifts by
    // -2 and -3, giving (0, 0)-(9, 9).
    constexpr void OffsetTo(float x, float y) { OffsetBy(x - left, y - top); }
    constexpr BRect OffsetByCopy(float dx, float dy) const { BRect r = *this; r.OffsetBy(dx, dy); return r; }
    constexpr BRect OffsetToCopy(float x, float y) const { BRect r = *this; r.OffsetTo(x, y); return r; }
    // Negative values grow the rectangle. Too large an inset crosses the edges: (0, 0)-(9, 9)
    // inset by 5 becomes (5, 5)-(4, 4), which is invalid.
    constexpr void InsetBy(float dx, float dy) { left += dx; right -= dx; top += dy; bottom -= dy; }

    constexpr bool operator==(const BRect& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    constexpr bool operator!=(const BRect& o) const { return !(*this == o); }

    // One line on standard output. Any thread.
    void PrintToStream() const;
};
