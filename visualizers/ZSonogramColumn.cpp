/*
 * Maps the lower half of a spectrum to palette pixels in one bitmap column, low elements at the
 * bottom, and puts a red line in the column after it.
 */
#include "ZSonogramColumn.h"

#include "ZSpectrumColors.h"

void ZPaintSonogramColumn(uint32* bits, int32 width, int32 height, int32 column, const float* data, uint32 count,
                          float brightness)
{
    ZPaintSonogramColumnWith(ZSpectrumColors, nSpectrumColors, bits, width, height, column, data, count,
                             brightness);
}

void ZPaintSonogramColumnWith(const uint32* palette, int32 size, uint32* bits, int32 width, int32 height,
                              int32 column, const float* data, uint32 count, float brightness)
{
    const uint32 half = count / 2;
    const int32 stride = width + 1;
    int32 y = height - 1;
    uint32 i = 1;
    bool any = false;
    while (y >= 0 && i < half) {
        // With 1275 entries and brightness 10, a value of 0.05 gives 637.5 and picks entry 637,
        // while 0.2 gives 2550 and is cut to entry 1274.
        float v = data[i] * float(size) * brightness;
        i++;
        if (v >= float(size))
            v = float(size - 1);
        // Also catches NaN, which no comparison above let through.
        if (!(v >= 0.0f))
            v = 0.0f;
        bits[y * stride + column] = palette[int32(v)];
        y--;
        any = true;
    }
    // For column width - 1 the line lands in the extra column that the stride of width + 1
    // provides.
    if (any && column < width) {
        for (int32 row = 0; row < height; row++)
            bits[row * stride + column + 1] = 0xff0000;
    }
}
