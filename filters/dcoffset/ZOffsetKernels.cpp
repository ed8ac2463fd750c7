#include "ZOffsetKernels.h"
#include "../ZSampleLoop.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <type_traits>

ZOffsetScratch::ZOffsetScratch()
    : channels(0), lanes(0), offsets(nullptr), floatOffsets(nullptr), maxima(nullptr),
      minima(nullptr), up(nullptr), half(nullptr)
{
}

ZOffsetScratch::~ZOffsetScratch()
{
    delete[] offsets;
    delete[] floatOffsets;
    delete[] maxima;
    delete[] minima;
    delete[] up;
    delete[] half;
}

bool ZOffsetScratch::SetChannelCount(int32 count)
{
    delete[] offsets;
    delete[] floatOffsets;
    delete[] maxima;
    delete[] minima;
    delete[] up;
    delete[] half;
    offsets = nullptr;
    floatOffsets = nullptr;
    up = half = nullptr;
    maxima = minima = nullptr;
    channels = 0;
    lanes = 0;
    if (count <= 0 || count > INT_MAX / ZOffsetLaneFrames)
        return count == 0;
    int32 n = count * ZOffsetLaneFrames;
    offsets = new (std::nothrow) double[n]();
    floatOffsets = new (std::nothrow) float[n]();
    maxima = new (std::nothrow) int16[n]();
    minima = new (std::nothrow) int16[n]();
    up = new (std::nothrow) int16[n]();
    half = new (std::nothrow) int16[n]();
    if (!offsets || !floatOffsets || !maxima || !minima || !up || !half) {
        SetChannelCount(0);
        return false;
    }
    channels = count;
    lanes = n;
    return true;
}

// An offset beyond +-70000 sample units saturates every sample the same way
// as any larger one, so the per-lane offsets are capped there: sums then
// always convert to int32, and the saturation is plain integer work. A NaN
// offset adds nothing.
void ZOffsetPrepareManual(ZOffsetScratch* scratch, const float* offsets)
{
    for (int32 lane = 0, c = 0; lane < scratch->lanes; lane++) {
        double d = 32767.0 * (double)offsets[c];
        if (d != d)
            d = 0.0;
        d = d < 70000.0 ? d : 70000.0;
        d = d > -70000.0 ? d : -70000.0;
        scratch->offsets[lane] = d;
        scratch->floatOffsets[lane] = offsets[c];
        if (++c == scratch->channels)
            c = 0;
    }
}

static inline int16 mManualSample(int32 x, double offset)
{
    int32 y = (int32)((double)x + offset);
    y = y < 32767 ? y : 32767;
    y = y > -32768 ? y : -32768;
    return (int16)y;
}

ZMEDIA_SAMPLE_LOOP
void ZOffsetManualShort(int16* samples, size_t n, const ZOffsetScratch* scratch)
{
    const size_t lanes = scratch->lanes;
    if (lanes == 0)
        return;
    const double* __restrict offsets = scratch->offsets;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        int16* __restrict block = samples + i;
        for (size_t j = 0; j < lanes; j++)
            block[j] = mManualSample(block[j], offsets[j]);
    }
    for (size_t j = 0; i < n; i++, j++)
        samples[i] = mManualSample(samples[i], offsets[j]);
}

ZMEDIA_SAMPLE_LOOP
void ZOffsetFloat(float* samples, size_t n, const ZOffsetScratch* scratch)
{
    const size_t lanes = scratch->lanes;
    if (lanes == 0)
        return;
    const float* __restrict offsets = scratch->floatOffsets;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        float* __restrict block = samples + i;
        for (size_t j = 0; j < lanes; j++)
            block[j] += offsets[j];
    }
    for (size_t j = 0; i < n; i++, j++)
        samples[i] += offsets[j];
}

// The extremes start at -32767 (maximum) and 32767 (minimum) and only move
// on a strictly larger or smaller sample, so over integers they are plain
// max / min. The level is a multiple of one half: with q the level rounded
// up, x - level truncated toward zero is x - q, plus one when the level had
// a half and x - q is negative. x lies between the two extremes, at most
// 65535 apart, so x - q stays within the 16-bit range: the whole pass is
// 16-bit integer work, exact, and never wraps.
//
// With a lane count known at compile time (mono and stereo) the per-lane
// state of each pass lives in local arrays the compiler keeps in registers,
// and the per-channel set-up unrolls; otherwise it lives in the scratch.
template <size_t Lanes>
static inline __attribute__((always_inline)) void mExtremes(const int16* samples, size_t n,
                                                            size_t lanes, int16* maxima,
                                                            int16* minima)
{
    int16 localMax[Lanes ? Lanes : 1], localMin[Lanes ? Lanes : 1];
    int16* __restrict laneMax = Lanes ? localMax : maxima;
    int16* __restrict laneMin = Lanes ? localMin : minima;
    if (Lanes)
        lanes = Lanes;
    for (size_t j = 0; j < lanes; j++) {
        laneMax[j] = -32767;
        laneMin[j] = 32767;
    }
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const int16* __restrict block = samples + i;
        for (size_t j = 0; j < lanes; j++) {
            int16 x = block[j];
            laneMax[j] = x > laneMax[j] ? x : laneMax[j];
            laneMin[j] = x < laneMin[j] ? x : laneMin[j];
        }
    }
    for (size_t j = 0; i < n; i++, j++) {
        int16 x = samples[i];
        laneMax[j] = x > laneMax[j] ? x : laneMax[j];
        laneMin[j] = x < laneMin[j] ? x : laneMin[j];
    }
    if (Lanes) {
        for (size_t j = 0; j < lanes; j++) {
            maxima[j] = laneMax[j];
            minima[j] = laneMin[j];
        }
    }
}

static inline int16 mRemoveLevel(int16 x, int16 up, int16 half)
{
    int16 d = (int16)(x - up);
    return (int16)(d + (half & (d < 0)));
}

template <size_t Lanes>
static inline __attribute__((always_inline)) void mRemove(int16* samples, size_t n, size_t lanes,
                                                          const int16* up, const int16* half)
{
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        int16* __restrict block = samples + i;
        for (size_t j = 0; j < lanes; j++)
            block[j] = mRemoveLevel(block[j], up[j], half[j]);
    }
    for (size_t j = 0; i < n; i++, j++)
        samples[i] = mRemoveLevel(samples[i], up[j], half[j]);
}

// Per channel: the extremes as floats and the level, as the measurement
// keeps them, and the level rounded up with its half for the removal.
static inline void mLevel(int32 hi, int32 lo, int32 c, float* maxima, float* minima, float* levels,
                          int16* up, int16* half)
{
    maxima[c] = (float)hi;
    minima[c] = (float)lo;
    levels[c] = minima[c] + (maxima[c] - minima[c]) * 0.5f;
    int32 sum = hi + lo;
    *up = (int16)((sum + 1) >> 1);
    *half = (int16)(sum & 1);
}

// Mono and stereo: lane count and channel count are compile-time, so the
// per-lane state of both passes stays in registers.
template <size_t Lanes>
static inline __attribute__((always_inline)) void mAutomaticFixed(int16* samples, size_t n,
                                                                  float* maxima, float* minima,
                                                                  float* levels)
{
    constexpr size_t kChannels = Lanes / ZOffsetLaneFrames;
    int16 laneMax[Lanes], laneMin[Lanes];
    mExtremes<Lanes>(samples, n, Lanes, laneMax, laneMin);
    int16 upC[kChannels], halfC[kChannels];
    for (size_t c = 0; c < kChannels; c++) {
        int32 hi = -32767, lo = 32767;
        for (size_t j = c; j < Lanes; j += kChannels) {
            hi = std::max<int32>(hi, laneMax[j]);
            lo = std::min<int32>(lo, laneMin[j]);
        }
        mLevel(hi, lo, (int32)c, maxima, minima, levels, &upC[c], &halfC[c]);
    }
    // Built one frame-sized word at a time, so that the block is written
    // with the same vector stores it is read with (element stores followed
    // by vector loads stall on store forwarding).
    static_assert(kChannels == 1 || kChannels == 2, "mono or stereo");
    typedef std::conditional_t<kChannels == 1, uint16, uint32> Frame;
    Frame upFrame, halfFrame;
    memcpy(&upFrame, upC, sizeof(Frame));
    memcpy(&halfFrame, halfC, sizeof(Frame));
    Frame upFrames[ZOffsetLaneFrames], halfFrames[ZOffsetLaneFrames];
    for (size_t f = 0; f < ZOffsetLaneFrames; f++) {
        upFrames[f] = upFrame;
        halfFrames[f] = halfFrame;
    }
    int16 up[Lanes], half[Lanes];
    memcpy(up, upFrames, sizeof(up));
    memcpy(half, halfFrames, sizeof(half));
    mRemove<Lanes>(samples, n, Lanes, up, half);
}

static void mAutomaticAny(int16* samples, size_t n, ZOffsetScratch* scratch, float* maxima,
                          float* minima, float* levels)
{
    const int32 channels = scratch->channels;
    const size_t lanes = scratch->lanes;
    mExtremes<0>(samples, n, lanes, scratch->maxima, scratch->minima);
    for (int32 c = 0; c < channels; c++) {
        int32 hi = -32767, lo = 32767;
        for (size_t j = c; j < lanes; j += channels) {
            hi = std::max<int32>(hi, scratch->maxima[j]);
            lo = std::min<int32>(lo, scratch->minima[j]);
        }
        mLevel(hi, lo, c, maxima, minima, levels, &scratch->up[c], &scratch->half[c]);
    }
    // Each lane takes its channel's values; a counter rather than a copy
    // from one frame back keeps the stores independent of one another.
    for (size_t lane = channels, c = 0; lane < lanes; lane++) {
        scratch->up[lane] = scratch->up[c];
        scratch->half[lane] = scratch->half[c];
        if (++c == (size_t)channels)
            c = 0;
    }
    mRemove<0>(samples, n, lanes, scratch->up, scratch->half);
}

ZMEDIA_SAMPLE_LOOP
void ZOffsetAutomaticShort(int16* samples, size_t n, ZOffsetScratch* scratch, float* maxima,
                           float* minima, float* levels)
{
    switch (scratch->lanes) {
        case 0:
            return;
        case ZOffsetLaneFrames:
            mAutomaticFixed<ZOffsetLaneFrames>(samples, n, maxima, minima, levels);
            return;
        case 2 * ZOffsetLaneFrames:
            mAutomaticFixed<2 * ZOffsetLaneFrames>(samples, n, maxima, minima, levels);
            return;
        default:
            mAutomaticAny(samples, n, scratch, maxima, minima, levels);
            return;
    }
}
