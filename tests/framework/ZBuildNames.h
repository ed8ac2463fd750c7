// Test suite names carry the framework build, so that the three test
// executables built from one source list distinct tests.
#pragma once

#include "ZMediaBuild.h"

#if ZMEDIA_VISUALIZER
#define ZFW(name) Visualizer##name
#elif ZMEDIA_RDC
#define ZFW(name) Rdc##name
#else
#define ZFW(name) AudioFilter##name
#endif
