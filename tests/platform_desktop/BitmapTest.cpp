// Bitmaps: layout of the rows, and refusals that leave Bits() null.

#include <Bitmap.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// One constructor call and what it must give. A bytesPerRow of 0 sends the case down the refused
// branch of the loop, where rows is not looked at.
struct BitmapCase {
    const char* name;
    BRect bounds;
    color_space space;
    status_t init;
    int32 bytesPerRow;  // 0: no bits
    int32 rows;
};

TEST(Bitmap, RowsAreFourBytesAPixelWithoutGapsOrRefusedWithoutBits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Edges are inclusive, so a side holds its truncated width plus one: 0 to 200 is 201 pixels,
    // at four bytes 804 a row. 3.9 truncates to 3, which makes 4 pixels and 16 bytes. The last
    // side accepted is 16384 pixels (65536 bytes); one more is B_NO_MEMORY, while bounds that
    // describe no rectangle are B_BAD_VALUE.
    const BitmapCase cases[] = {
        {"one pixel", BRect(0, 0, 0, 0), B_RGBA32, B_OK, 4, 1},
        {"inclusive edges", BRect(0, 0, 200, 100), B_RGBA32, B_OK, 804, 101},
        {"odd width", BRect(0, 0, 2, 6), B_RGBA32, B_OK, 12, 7},
        {"not at the origin", BRect(10, 20, 14, 21), B_RGBA32, B_OK, 20, 2},
        {"fractions truncate", BRect(0, 0, 3.9f, 1.5f), B_RGBA32, B_OK, 16, 2},
        {"rgb32 too", BRect(0, 0, 3, 3), B_RGB32, B_OK, 16, 4},
        {"largest side", BRect(0, 0, 16383, 0), B_RGBA32, B_OK, 65536, 1},
        {"too wide", BRect(0, 0, 16384, 0), B_RGBA32, B_NO_MEMORY, 0, 0},
        {"too tall", BRect(0, 0, 0, 1e9f), B_RGBA32, B_NO_MEMORY, 0, 0},
        {"invalid", BRect(), B_RGBA32, B_BAD_VALUE, 0, 0},
        {"negative width", BRect(5, 0, 4, 3), B_RGBA32, B_BAD_VALUE, 0, 0},
        {"nan", BRect(0, 0, nan, 3), B_RGBA32, B_BAD_VALUE, 0, 0},
        {"infinite", BRect(0, 0, inf, 3), B_RGBA32, B_BAD_VALUE, 0, 0},
        {"other colour space", BRect(0, 0, 3, 3), B_NO_COLOR_SPACE, B_BAD_VALUE, 0, 0},
    };
    for (const BitmapCase& c : cases) {
        SCOPED_TRACE(c.name);
        BBitmap bitmap(c.bounds, c.space, false, false);
        EXPECT_EQ(bitmap.InitCheck(), c.init);
        BRect bounds = bitmap.Bounds();
        // Compared as bytes because a NaN never equals itself. Even a refused bitmap hands back
        // the bounds it was given.
        EXPECT_EQ(memcmp(&bounds, &c.bounds, sizeof bounds), 0);  // NaN too
        if (c.bytesPerRow == 0) {
            EXPECT_EQ(bitmap.Bits(), nullptr);
            EXPECT_FALSE(bitmap.IsValid());
            EXPECT_EQ(bitmap.BitsLength(), 0);
            continue;
        }
        ASSERT_NE(bitmap.Bits(), nullptr);
        EXPECT_EQ(bitmap.BytesPerRow(), c.bytesPerRow);
        // Exactly rows times row length, so there is no padding after the last row either.
        EXPECT_EQ(bitmap.BitsLength(), c.bytesPerRow * c.rows);
        // Every byte is ours to write (the sanitizer build checks the span).
        memset(bitmap.Bits(), 0xab, bitmap.BitsLength());
    }
}

TEST(Rect, EdgesAreInclusive)
{
    // Width is right minus left, 30 - 10 = 20, though the rectangle covers 21 columns of pixels.
    BRect r(10, 20, 30, 25);
    EXPECT_FLOAT_EQ(r.Width(), 20);
    EXPECT_FLOAT_EQ(r.Height(), 5);
    EXPECT_EQ(r.IntegerWidth(), 20);
    EXPECT_TRUE(r.IsValid());
    EXPECT_TRUE(r.Contains(BPoint(30, 25)));
    EXPECT_FALSE(r.Contains(BPoint(30.5f, 25)));
    EXPECT_FALSE(BRect().IsValid());
    EXPECT_EQ(BRect().Width(), -1);
    // Moves the left top and keeps the size: 20 by 5 before and after.
    r.OffsetTo(0, 0);
    EXPECT_EQ(r, BRect(0, 0, 20, 5));
    EXPECT_EQ(r.LeftTop() + BPoint(1, 2), BPoint(1, 2));
}

}  // namespace
