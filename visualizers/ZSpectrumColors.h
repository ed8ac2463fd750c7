// The spectrum palette and the channel colours of the visualizer add-ons.
// Every entry is a B_RGBA32 pixel word, red * 65536 + green * 256 + blue,
// alpha 0.
#pragma once

#include <SupportDefs.h>

// Null until ZMakeSpectrumColors has run; then 1275 entries that live as
// long as the add-on.
extern uint32* ZSpectrumColors;
extern int32 nSpectrumColors;
// Green, red, blue, yellow, cyan, magenta.
extern uint32 ChannelColors[6];
extern int32 nChannelColors;

// Builds the palette once per add-on; later calls return at once. Safe from
// any number of threads at the same moment (every caller returns with the
// table built). Any thread.
void ZMakeSpectrumColors();
