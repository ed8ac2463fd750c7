// --normalize: a run in two passes. The first runs the pipeline with the
// sink measuring what it would store and storing nothing; the second runs
// it again with the gain that brings that to the target, never above it.
#pragma once

#include "graph/RunPipeline.h"

namespace zmedia::host {

struct NormalizeTarget {
    bool loudness = false;  // integrated loudness in LUFS; else the sample peak in dBFS
    double value = -1.0;
};

// "-1dBFS", "-1 dB", "-1" (a peak); "-23LUFS", "-23 LUFS" (a loudness).
// False with the reason.
bool ParseNormalizeTarget(const std::string& text, NormalizeTarget* target, std::string* why);

// The gain the measured output needs to reach the target (dB); false when
// it cannot be had (silence). *note says how it was found.
bool NormalizeGain(const MeasuredLevels& measured, const NormalizeTarget& target, double* gainDb, std::string* note,
                   std::string* why);

RunResult RunNormalized(const RunRequest& request, const NormalizeTarget& target);

}  // namespace zmedia::host
