// The sonogram's column painting, apart from the node so that a host
// picture of a whole file paints with the same arithmetic and colours.
#pragma once

#include <SupportDefs.h>

// Paints one column of a sonogram picture of bounds (0, 0)-(width, height)
// and its cursor; the palette must be built. Any thread holding the
// picture.
void ZPaintSonogramColumn(uint32* bits, int32 width, int32 height, int32 column, const float* data, uint32 count,
                          float brightness);

// The same with a palette of `size` entries of its own: elements 1 to
// count/2 - 1 go from the bottom row up, each value times size times
// brightness, limited to the table, picks its entry.
void ZPaintSonogramColumnWith(const uint32* palette, int32 size, uint32* bits, int32 width, int32 height,
                              int32 column, const float* data, uint32 count, float brightness);
