// The amplifier's sample loops, kept apart from the node so that the
// benchmarks time the very code the node runs. Any thread (pure functions).
#pragma once

#include <SupportDefs.h>

#include <cstddef>

// Multiplies n signed 16-bit samples in place by gain: a sample above
// 32767 / gain becomes 32767, one below -32767 / gain becomes -32767, any
// other becomes sample * gain truncated toward zero (double precision).
void ZAmplifyShortSamples(int16* samples, size_t n, float gain);

// Multiplies n float samples in place by gain, without clamping.
void ZAmplifyFloatSamples(float* samples, size_t n, float gain);
