#include "ZOffsetKernels.h"

#include <algorithm>
#include <climits>
#include <new>

ZOffsetScratch::ZOffsetScratch()
    : channels(0), lanes(0), offsets(nullptr), maxima(nullptr), minima(nullptr), sums(nullptr)
{
}

ZOffsetScratch::~ZOffsetScratch()
{
    delete[] offsets;
    delete[] maxima;
    delete[] minima;
    delete[] sums;
}

bool ZOffsetScratch::SetChannelCount(int32 count)
{
    delete[] offsets;
    delete[] maxima;
    delete[] minima;
    delete[] sums;
    offsets = nullptr;
    sums = nullptr;
    maxima = minima = nullptr;
    channels = 0;
    lanes = 0;
    if (count <= 0 || count > INT_MAX / ZOffsetLaneFrames)
        return count == 0;
    int32 n = count * ZOffsetLaneFrames;
    offsets = new (std::nothrow) double[n]();
    maxima = new (std::nothrow) int16[n]();
    minima = new (std::nothrow) int16[n]();
    sums = new (std::nothrow) int32[n]();
    if (!offsets || !maxima || !minima || !sums) {
        SetChannelCount(0);
        return false;
    }
    channels = count;
    lanes = n;
    return true;
}

void ZOffsetPrepareManual(ZOffsetScratch* scratch, const float* offsets)
{
    for (int32 lane = 0, c = 0; lane < scratch->lanes; lane++) {
        scratch->offsets[lane] = 32767.0 * (double)offsets[c];
        if (++c == scratch->channels)
            c = 0;
    }
}

// Saturating in double before the conversion gives what truncating and then
// saturating would, and keeps the conversion defined for any offset.
static inline int16 mManualSample(int32 x, double offset)
{
    double y = (double)x + offset;
    y = y < 32767.0 ? y : 32767.0;
    y = y > -32768.0 ? y : -32768.0;
    return (int16)(int32)y;
}

__attribute__((target_clones("arch=x86-64-v3", "default")))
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

__attribute__((target_clones("arch=x86-64-v3", "default")))
void ZOffsetFloat(float* samples, size_t n, int32 channels, const float* offsets)
{
    if (channels <= 0)
        return;
    if (channels == 1) {
        const float d = offsets[0];
        for (size_t i = 0; i < n; i++)
            samples[i] += d;
        return;
    }
    for (size_t i = 0, c = 0; i < n; i++) {
        samples[i] += offsets[c];
        if (++c == (size_t)channels)
            c = 0;
    }
}

// The extremes start at -32767 (maximum) and 32767 (minimum) and only move
// on a strictly larger or smaller sample, so over integers they are plain
// max / min. The level is a multiple of one half, so x - level truncated
// toward zero is (2x - (min + max)) / 2 in integer arithmetic, exactly. The
// difference stays within +-32767: x lies between the two extremes, which
// are at most 65535 apart.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void ZOffsetAutomaticShort(int16* samples, size_t n, ZOffsetScratch* scratch, float* maxima,
                           float* minima, float* levels)
{
    const int32 channels = scratch->channels;
    const size_t lanes = scratch->lanes;
    if (lanes == 0)
        return;
    int16* __restrict laneMax = scratch->maxima;
    int16* __restrict laneMin = scratch->minima;
    int32* __restrict sums = scratch->sums;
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
    for (size_t j = 0, k = i; k < n; k++, j++) {
        int16 x = samples[k];
        laneMax[j] = x > laneMax[j] ? x : laneMax[j];
        laneMin[j] = x < laneMin[j] ? x : laneMin[j];
    }

    for (int32 c = 0; c < channels; c++) {
        int32 hi = -32767, lo = 32767;
        for (size_t j = c; j < lanes; j += channels) {
            hi = std::max<int32>(hi, laneMax[j]);
            lo = std::min<int32>(lo, laneMin[j]);
        }
        maxima[c] = (float)hi;
        minima[c] = (float)lo;
        levels[c] = minima[c] + (maxima[c] - minima[c]) * 0.5f;
    }
    for (size_t lane = 0, c = 0; lane < lanes; lane++) {
        sums[lane] = (int32)maxima[c] + (int32)minima[c];
        if (++c == (size_t)channels)
            c = 0;
    }

    i = 0;
    for (; i + lanes <= n; i += lanes) {
        int16* __restrict block = samples + i;
        for (size_t j = 0; j < lanes; j++)
            block[j] = (int16)((2 * (int32)block[j] - sums[j]) / 2);
    }
    for (size_t j = 0; i < n; i++, j++)
        samples[i] = (int16)((2 * (int32)samples[i] - sums[j]) / 2);
}
