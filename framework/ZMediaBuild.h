// Which of the framework's three builds this translation unit belongs to.
// Exactly one of ZMEDIA_BUILD_VISUALIZER, ZMEDIA_BUILD_AUDIO_FILTER,
// ZMEDIA_BUILD_RDC is defined by the build (the RDC build is the audio
// filter build with the compensator's two differences).
#pragma once

#if defined(ZMEDIA_BUILD_VISUALIZER) + defined(ZMEDIA_BUILD_AUDIO_FILTER) + defined(ZMEDIA_BUILD_RDC) != 1
#error "define exactly one of ZMEDIA_BUILD_VISUALIZER, ZMEDIA_BUILD_AUDIO_FILTER, ZMEDIA_BUILD_RDC"
#endif

#if defined(ZMEDIA_BUILD_VISUALIZER)
#define ZMEDIA_VISUALIZER 1
#define ZMEDIA_AUDIO_FILTER 0
#define ZMEDIA_RDC 0
#elif defined(ZMEDIA_BUILD_AUDIO_FILTER)
#define ZMEDIA_VISUALIZER 0
#define ZMEDIA_AUDIO_FILTER 1
#define ZMEDIA_RDC 0
#else
#define ZMEDIA_VISUALIZER 0
#define ZMEDIA_AUDIO_FILTER 1
#define ZMEDIA_RDC 1
#endif

// Build-dependent values of the node core.
#if ZMEDIA_VISUALIZER
#define ZMEDIA_INITIAL_LATENCY_MARGIN 1000
#define ZMEDIA_LATENCY_MARGIN_FLOOR 5000
#elif ZMEDIA_RDC
#define ZMEDIA_INITIAL_LATENCY_MARGIN 5000
#define ZMEDIA_LATENCY_MARGIN_FLOOR 5000
#else
#define ZMEDIA_INITIAL_LATENCY_MARGIN 5000
#define ZMEDIA_LATENCY_MARGIN_FLOOR 15000
#endif

// The format toolkit's diagnostics are printed only by the audio filter builds.
#define ZMEDIA_PRINT_FORMAT_DIAGNOSTICS ZMEDIA_AUDIO_FILTER
