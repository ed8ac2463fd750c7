// The amplifier's sample loops, kept apart from the node so that the
// benchmarks time the very code the node runs. Any thread (pure functions).
#pragma once

#include <SupportDefs.h>

#include <cstddef>

// Multiplies n signed 16-bit samples in place by gain: a sample above
// 32767 / gain becomes 32767, one below -32767 / gain becomes -32767, any
// other becomes sample * gain truncated toward zero (double precision).
// On machines with AVX2 and fused multiply-add, finite gains of +0 and up
// take a single-precision loop with exactly the same results.
void ZAmplifyShortSamples(int16* samples, size_t n, float gain);

// The same results from the portable loop alone, whatever the machine: the
// tests hold both loops to one reference.
void ZAmplifyShortSamplesPortable(int16* samples, size_t n, float gain);

// Whether ZAmplifyShortSamples can take the single-precision loop here.
bool ZAmplifierUsesAvx2ShortLoop();

// Multiplies n float samples in place by gain, without clamping.
void ZAmplifyFloatSamples(float* samples, size_t n, float gain);
