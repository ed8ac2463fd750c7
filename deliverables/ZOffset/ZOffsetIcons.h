// The ZOffset icons, drawn at build time: a sine wave lifted off its
// centre line, the picture of a DC offset, on a rounded dark tile.
#pragma once

#include "../common/ZResources.h"

namespace zoffset_icons {

constexpr double kPi = 3.14159265358979323846;

// A sine good to a few thousandths, enough for pixels (Bhaskara's formula
// on each half period).
constexpr double Sine(double x)
{
    while (x < 0)
        x += 2 * kPi;
    while (x >= 2 * kPi)
        x -= 2 * kPi;
    double sign = 1;
    if (x > kPi) {
        x -= kPi;
        sign = -1;
    }
    return sign * 16 * x * (kPi - x) / (5 * kPi * kPi - 4 * x * (kPi - x));
}

constexpr double Abs(double v)
{
    return v < 0 ? -v : v;
}

template <size_t Size>
constexpr ZIcon<Size> Draw()
{
    ZIcon<Size> icon{};
    const double s = Size;
    const double radius = s / 5;
    const double centre = s / 2;
    const double lift = s / 8;        // the offset: the wave's centre above the line
    const double amplitude = s / 5;
    for (size_t y = 0; y < Size; y++) {
        for (size_t x = 0; x < Size; x++) {
            const double px = x + 0.5, py = y + 0.5;
            // Rounded tile: outside the corner circles stays transparent.
            double cx = px < radius ? radius : (px > s - radius ? s - radius : px);
            double cy = py < radius ? radius : (py > s - radius ? s - radius : py);
            double dx = px - cx, dy = py - cy;
            if (dx * dx + dy * dy > radius * radius)
                continue;
            uint8 r = 24, g = 32, b = 64;
            if (Abs(py - centre) < 0.5 + s / 64)
                r = 120, g = 130, b = 150;  // the zero line
            double wave = centre - lift - amplitude * Sine(2 * kPi * (px - 1) / (s - 2));
            if (Abs(py - wave) < 0.6 + s / 40)
                r = 250, g = 200, b = 40;   // the lifted signal
            icon.Set(x, y, r, g, b, 255);
        }
    }
    return icon;
}

}  // namespace zoffset_icons
