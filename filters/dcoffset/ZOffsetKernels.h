// The DC offset node's sample loops, kept apart from the node so that the
// benchmarks time the very code the node runs. Any thread (pure functions
// over caller-owned memory).
//
// Samples are interleaved frames of `channels` samples; a trailing partial
// frame is processed too, each sample with its channel index. A channel
// count of 0 leaves the data alone (there are no per-channel values).
#pragma once

#include <SupportDefs.h>

#include <cstddef>

// Scratch the 16-bit loops need: per-lane copies of the per-channel values,
// laid out over a block of lanes that is a whole number of frames and of
// vector widths, so that the loops run lane by lane without a modulo.
// Sized once per channel count (off the buffer path).
struct ZOffsetScratch {
    ZOffsetScratch();
    ~ZOffsetScratch();
    // false on a channel count the scratch cannot be sized for.
    bool SetChannelCount(int32 channels);

    int32 channels;
    int32 lanes;       // channels * ZOffsetLaneFrames
    double* offsets;   // manual 16-bit: per-lane offset in sample units
    float* floatOffsets;  // float: per-lane offset
    int16* maxima;     // automatic: per-lane running extremes
    int16* minima;
    int16* up;         // automatic: per-lane level rounded up
    int16* half;       // automatic: 1 where the level has a half

private:
    ZOffsetScratch(const ZOffsetScratch&) = delete;
    ZOffsetScratch& operator=(const ZOffsetScratch&) = delete;
};

enum { ZOffsetLaneFrames = 16 };

// Manual 16-bit: x + 32767 * offsets[c], truncated toward zero, then
// saturated to the 16-bit range. Uses scratch filled by
// ZOffsetPrepareManual for the same offsets (which also serves the float
// loop).
void ZOffsetPrepareManual(ZOffsetScratch* scratch, const float* offsets);
void ZOffsetManualShort(int16* samples, size_t n, const ZOffsetScratch* scratch);

// Float: s + offsets[c], no clamping. Uses scratch filled by
// ZOffsetPrepareManual.
void ZOffsetFloat(float* samples, size_t n, const ZOffsetScratch* scratch);

// Automatic 16-bit: measures each channel's extremes (starting from -32767
// as maximum and 32767 as minimum), stores them in maxima / minima, sets
// levels[c] to their midpoint in sample units and subtracts it from every
// sample, truncated toward zero.
void ZOffsetAutomaticShort(int16* samples, size_t n, ZOffsetScratch* scratch, float* maxima,
                           float* minima, float* levels);
