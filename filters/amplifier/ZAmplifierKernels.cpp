#include "ZAmplifierKernels.h"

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

__attribute__((target_clones("arch=x86-64-v3", "default")))
void ZAmplifyShortSamples(int16* samples, size_t n, float gain)
{
    const double g = gain;
    const int32 above = mUpperBound(32767.0 / g);
    const int32 below = mLowerBound(-32767.0 / g);
    for (size_t i = 0; i < n; i++) {
        const int32 x = samples[i];
        double p = (double)x * g;
        // Only products of clamped samples can leave this band, and their
        // value is replaced below; keeping them inside it keeps the
        // conversion defined (NaN included).
        p = p < 40000.0 ? p : 40000.0;
        p = p > -40000.0 ? p : -40000.0;
        int32 y = (int32)p;
        // Applied in this order so that the upper clamp wins, as in an
        // if / else-if on the two thresholds.
        y = x < below ? -32767 : y;
        y = x > above ? 32767 : y;
        samples[i] = (int16)y;
    }
}

__attribute__((target_clones("arch=x86-64-v3", "default")))
void ZAmplifyFloatSamples(float* samples, size_t n, float gain)
{
    for (size_t i = 0; i < n; i++)
        samples[i] *= gain;
}
