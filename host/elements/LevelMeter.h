// The output's peak level and full-scale count per channel, measured on
// the frames the sink takes.
#pragma once

#include "elements/AudioFileFormats.h"
#include "core/Summary.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zmedia::host {

class LevelMeter {
public:
    // Host thread, before the run.
    void Reset(uint32 channels, SampleFormat format);
    // The sink's control thread; `frames` whole frames at `data`.
    void Add(const void* data, int64 frames);
    // Any thread.
    std::vector<ChannelLevel> Levels() const;

private:
    mutable std::mutex fLock;
    uint32 fChannels = 0;
    SampleFormat fFormat = SampleFormat::kShort;
    std::vector<int32_t> fShortPeaks;
    std::vector<float> fFloatPeaks;
    std::vector<int64> fFullScale;
};

}  // namespace zmedia::host
