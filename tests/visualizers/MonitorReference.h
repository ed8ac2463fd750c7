// A reference painter for the monitors' pictures, written from what the
// pictures must show (not from the nodes' code): the palette, the
// sonogram's columns with their cursor, the scope's bars with their peaks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace monitor_reference {

using uint32 = std::uint32_t;
using int32 = std::int32_t;

constexpr uint32 kRed = 0xff0000;
constexpr uint32 kGreen = 0x00ff00;

// The spectrum palette: five runs of 255 from black over blue, cyan, white
// and yellow to red.
uint32 Palette(int32 j)
{
    auto rgb = [](uint32 r, uint32 g, uint32 b) { return (r << 16) | (g << 8) | b; };
    if (j < 255)
        return rgb(0, 0, j);
    if (j < 510)
        return rgb(0, j - 255, 255);
    if (j < 765)
        return rgb(j - 510, 255, 255);
    if (j < 1020)
        return rgb(255, 255, 255 - (j - 765));
    return rgb(255, 255 - (j - 1020), 0);
}

struct Picture {
    int32 w = 0, h = 0;  // bounds (0, 0)-(w, h): w + 1 columns, h + 1 rows
    std::vector<uint32> px;
    uint32& At(int32 row, int32 column) { return px[size_t(row) * size_t(w + 1) + size_t(column)]; }
    uint32 At(int32 row, int32 column) const { return px[size_t(row) * size_t(w + 1) + size_t(column)]; }
    void Clear(int32 width, int32 height)
    {
        w = width;
        h = height;
        px.assign(size_t(w + 1) * size_t(h + 1), 0);
    }
};

// The palette index of one element: scaled by the palette size and the
// brightness, held inside the palette; anything that is not a number is 0.
int32 SonogramIndex(float element, float brightness)
{
    float v = element * 1275.0f * brightness;
    if (v >= 1275.0f)
        v = 1274.0f;
    if (!(v >= 0.0f))
        v = 0.0f;
    return int32(v);
}

struct SonogramModel {
    Picture picture;
    int32 x = 0;
    float brightness = 10.0f;

    void Resize(int32 w, int32 h)
    {
        picture.Clear(w, h);
        x = 0;
    }
    // One painted buffer: a column from the bottom up, one element a row
    // from element 1 to half - 1, then the cursor one column to the right.
    void Paint(const std::vector<float>& e)
    {
        const uint32 half = uint32(e.size()) / 2;
        int32 y = picture.h - 1;
        uint32 i = 1;
        bool any = false;
        for (; y >= 0 && i < half; y--, i++) {
            picture.At(y, x) = Palette(SonogramIndex(e[i], brightness));
            any = true;
        }
        if (any && x < picture.w) {
            for (int32 row = 0; row < picture.h; row++)
                picture.At(row, x + 1) = kRed;
        }
        x = x + 1 >= picture.w ? 0 : x + 1;
    }
};

struct ScopeModel {
    Picture picture;
    std::vector<float> peaks;
    std::vector<int32> holds;
    float scale = 5.0f;

    // One painted buffer on a fresh black picture of the view's size.
    void Paint(const std::vector<float>& e, int32 w, int32 h)
    {
        picture.Clear(w, h);
        if (e.size() != peaks.size()) {
            peaks.assign(e.size(), 1000.0f);
            holds.assign(e.size(), 0);
        }
        const uint32 half = uint32(e.size()) / 2;
        const float height = float(h);
        uint32 i = 1;
        for (int32 x = 1; x < w - 1 && i < half; x += 3) {
            const float v = scale * e[i];
            i++;
            float y = v * height;
            if (y >= height)
                y = height - 1.0f;
            if (!(y >= 1.0f))
                y = 1.0f;
            const float t = height - y;
            for (int32 row = std::max(int32(t), 0); row < h; row++)
                picture.At(row, x) = picture.At(row, x + 1) = kGreen;
            if (i < peaks.size()) {
                if (holds[i] <= 0 || t < peaks[i]) {
                    peaks[i] = t;
                    holds[i] = 5;
                } else {
                    holds[i]--;
                }
                if (peaks[i] >= 0.0f && peaks[i] < height + 1.0f)
                    picture.At(int32(peaks[i]), x) = picture.At(int32(peaks[i]), x + 1) = kGreen;
            }
        }
    }
};

}  // namespace monitor_reference
