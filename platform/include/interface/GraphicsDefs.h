// Colour spaces of bitmaps.
#pragma once

#include "SupportDefs.h"

enum color_space : uint32 {
    B_NO_COLOR_SPACE = 0,
    // Four bytes a pixel, in memory order blue, green, red, alpha: the word
    // red * 65536 + green * 256 + blue on this little-endian machine.
    B_RGB32 = 0x0008,
    B_RGBA32 = 0x2008,
};

struct rgb_color {
    uint8 red;
    uint8 green;
    uint8 blue;
    uint8 alpha;
};
