// Colour spaces of bitmaps.
#pragma once

#include "SupportDefs.h"

// One list for bitmaps and for the media formats that describe video.
// Bitmaps take B_RGB32 and B_RGBA32 only.
enum color_space : uint32 {
    B_NO_COLOR_SPACE = 0x0000,
    B_GRAY1 = 0x0001,
    B_GRAY8 = 0x0002,
    B_CMAP8 = 0x0004,
    // Four bytes a pixel, in memory order blue, green, red, alpha: the word
    // red * 65536 + green * 256 + blue on this little-endian machine.
    B_RGB32 = 0x0008,
    B_RGB24 = 0x0003,
    B_RGB16 = 0x0005,
    B_RGB15 = 0x0010,
    B_RGBA32 = 0x2008,
    B_RGBA15 = 0x2010,
};

struct rgb_color {
    uint8 red;
    uint8 green;
    uint8 blue;
    uint8 alpha;
};
