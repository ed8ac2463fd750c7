#include "ZAmplifierKernels.h"
#include "../ZSampleLoop.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
void ZAmplifyShortSamplesPortable(int16* samples, size_t n, float gain)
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

#if defined(__x86_64__)

// The double-precision loop above runs four samples to a vector and pays
// for conversions both ways; this one runs eight in single precision and
// stays exact through one fused multiply-add. For a finite gain g >= +0 the
// two clamps ask whether |x| * g exceeds 32767, so the result is
// sign(x) * min(floor(|x| * g), 32767). With a = |x| (exact as a float):
// - q = fma(a, g, 2^23), capped at 2^23 + 32767. Floats in [2^23, 2^24) are
//   exactly the integers, so q = 2^23 + n with n the product rounded once
//   to a nearest integer: floor(a * g) or one above it.
// - r = fma(a, g, -n) rounds a * g - n once, which keeps its sign; a nonzero
//   difference is a multiple of the gain's last bit and never rounds to 0.
//   So floor(a * g) = n - (r < 0), also where the cap made n = 32767.
// - q's bits are 0x4B000000 + n: their low half is n, and adding the
//   all-ones mask of r < 0 subtracts the one (n >= 1 whenever r < 0).
// Even and odd samples go to separate vectors, so that putting the halves
// back together is one blend.
__attribute__((target("avx2,fma"))) static void mAmplifyShortAvx2(int16* samples, size_t n, float gain)
{
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 magic = _mm256_set1_ps(8388608.0f);  // 2^23
    const __m256 cap = _mm256_set1_ps(8388608.0f + 32767.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i x = _mm256_loadu_si256((const __m256i*)(samples + i));
        const __m256i a = _mm256_abs_epi16(x);  // -32768 becomes 32768 read unsigned
        const __m256 even = _mm256_cvtepi32_ps(_mm256_and_si256(a, lowHalf));
        const __m256 odd = _mm256_cvtepi32_ps(_mm256_srli_epi32(a, 16));
        const __m256 qEven = _mm256_min_ps(_mm256_fmadd_ps(even, g, magic), cap);
        const __m256 qOdd = _mm256_min_ps(_mm256_fmadd_ps(odd, g, magic), cap);
        const __m256 rEven = _mm256_fmsub_ps(even, g, _mm256_sub_ps(qEven, magic));
        const __m256 rOdd = _mm256_fmsub_ps(odd, g, _mm256_sub_ps(qOdd, magic));
        const __m256i yEven = _mm256_add_epi32(_mm256_castps_si256(qEven),
                                               _mm256_castps_si256(_mm256_cmp_ps(rEven, zero, _CMP_LT_OQ)));
        const __m256i yOdd = _mm256_add_epi32(_mm256_castps_si256(qOdd),
                                              _mm256_castps_si256(_mm256_cmp_ps(rOdd, zero, _CMP_LT_OQ)));
        const __m256i y = _mm256_blend_epi16(yEven, _mm256_slli_epi32(yOdd, 16), 0xAA);
        _mm256_storeu_si256((__m256i*)(samples + i), _mm256_sign_epi16(y, x));
    }
    ZAmplifyShortSamplesPortable(samples + i, n - i, gain);
}

bool ZAmplifierUsesAvx2ShortLoop()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

bool ZAmplifierUsesAvx2ShortLoop()
{
    return false;
}

#endif

void ZAmplifyShortSamples(int16* samples, size_t n, float gain)
{
#if defined(__x86_64__)
    // Negative gains (-0 included) and gains that are not finite lie outside
    // what the single-precision loop is shown exact for; no user factor
    // gives one, yet they keep the results the portable loop defines.
    if (std::isfinite(gain) && !std::signbit(gain) && ZAmplifierUsesAvx2ShortLoop()) {
        mAmplifyShortAvx2(samples, n, gain);
        return;
    }
#endif
    ZAmplifyShortSamplesPortable(samples, n, gain);
}

ZMEDIA_SAMPLE_LOOP
void ZAmplifyFloatSamples(float* samples, size_t n, float gain)
{
    for (size_t i = 0; i < n; i++)
        samples[i] *= gain;
}
