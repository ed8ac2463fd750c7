// Five ramps of 255 steps, black to blue to cyan to white to yellow to red;
// exactly one component changes by one from an entry to the next.

#include "ZSpectrumColors.h"

#include <mutex>

uint32* ZSpectrumColors = nullptr;
int32 nSpectrumColors = 0;
uint32 ChannelColors[6] = {
    0x00ff00,  // green
    0xff0000,  // red
    0x0000ff,  // blue
    0xffff00,  // yellow
    0x00ffff,  // cyan
    0xff00ff,  // magenta
};
int32 nChannelColors = 6;

namespace {

constexpr int32 kSegment = 255;
constexpr int32 kEntries = 5 * kSegment;

constexpr uint32 Pixel(uint32 red, uint32 green, uint32 blue)
{
    return red * 65536 + green * 256 + blue;
}

// Two sonogram nodes may be made on two threads at once: one of them builds.
std::once_flag gBuilt;
// The table's storage goes with the add-on file: one that is unloaded and
// loaded again leaves no block behind.
uint32 gTable[kEntries];

}  // namespace

void ZMakeSpectrumColors()
{
    std::call_once(gBuilt, [] {
        uint32* table = gTable;
        for (uint32 j = 0; j < kSegment; j++) {
            table[0 * kSegment + j] = Pixel(0, 0, j);
            table[1 * kSegment + j] = Pixel(0, j, 255);
            table[2 * kSegment + j] = Pixel(j, 255, 255);
            table[3 * kSegment + j] = Pixel(255, 255, 255 - j);
            table[4 * kSegment + j] = Pixel(255, 255 - j, 0);
        }
        nSpectrumColors = kEntries;
        ZSpectrumColors = table;
    });
}
