#include "ZAmplifierKernels.h"
#include "../ZSampleLoop.h"

#include <cmath>

// The clamp thresholds are compared against integer samples, so each one
// reduces exactly to an integer bound: x > hi holds for exactly the x above
// floor(hi), x < lo for exactly the x below ceil(lo). Integer bounds keep the
// loop free of control flow, which is what lets the compiler vectorise it;
// the run time then no longer depends on how many samples clip.
static int32 mUpperBound(double hi)
{
    if (!(hi < 32767.0))  // also NaN: nothing compares above it
        return 32767;
    if (hi < -32769.0)
        return -32769;
    return (int32)std::floor(hi);
}

static int32 mLowerBound(double lo)
{
    if (!(lo > -32768.0))
        return -32768;
    if (lo > 32768.0)
        return 32768;
    return (int32)std::ceil(lo);
}

ZMEDIA_SAMPLE_LOOP
void ZAmplifyShortSamples(int16* samples, size_t n, float gain)
{
    const int32 above = mUpperBound(32767.0 / (double)gain);
    const int32 below = mLowerBound(-32767.0 / (double)gain);
    // The product of an unclamped sample is within the 16-bit range; the
    // multiplication runs on the sample pulled into [below, above], so that
    // clamped samples never make a product the conversion cannot take. A
    // gain that is not finite multiplies as 0: its clamps decide every
    // nonzero sample, and 0 times it would be NaN.
    const double g = std::isfinite(gain) ? (double)gain : 0.0;
    for (size_t i = 0; i < n; i++) {
        const int32 x = samples[i];
        int32 inside = x < below ? below : x;
        inside = inside > above ? above : inside;
        int32 y = (int32)((double)inside * g);
        // Applied in this order so that the upper clamp wins, as in an
        // if / else-if on the two thresholds.
        y = x < below ? -32767 : y;
        y = x > above ? 32767 : y;
        samples[i] = (int16)y;
    }
}

ZMEDIA_SAMPLE_LOOP
void ZAmplifyFloatSamples(float* samples, size_t n, float gain)
{
    for (size_t i = 0; i < n; i++)
        samples[i] *= gain;
}
