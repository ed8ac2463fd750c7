// The levels --levels measures of a stream: per channel its peak, true
// peak, RMS and DC; of all channels its integrated loudness and loudness
// range (EBU R 128, with libebur128).
#pragma once

#include "core/Summary.h"
#include "elements/AudioFileFormats.h"
#include "elements/HostSource.h"

#include <memory>
#include <mutex>

namespace zmedia::host {

class LoudnessMeter {
public:
    LoudnessMeter();
    ~LoudnessMeter();
    // Host thread, before the run. False when libebur128 refuses the layout.
    bool Reset(uint32 channels, double rate);
    // `frames` interleaved float frames. One thread at a time.
    void Add(const float* samples, int64 frames);
    // Any thread.
    MeasuredLevels Levels() const;

private:
    struct State;
    std::unique_ptr<State> fState;
    mutable std::mutex fLock;
};

// `inner`, measured as it is read.
std::unique_ptr<SampleGenerator> MakeMeasuringGenerator(std::unique_ptr<SampleGenerator> inner);

}  // namespace zmedia::host
