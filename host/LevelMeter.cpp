#include "LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zmedia::host {

void LevelMeter::Reset(uint32 channels, SampleFormat format)
{
    std::lock_guard<std::mutex> lock(fLock);
    fChannels = channels;
    fFormat = format;
    fPeaks.assign(channels, 0.0);
    fFullScale.assign(channels, 0);
}

void LevelMeter::Add(const void* data, int64 frames)
{
    if (fChannels == 0 || frames <= 0)
        return;
    const uint32 channels = fChannels;
    // Only the host reads the figures, once at the end: the lock is never
    // contended, and the per-channel loops stay plain so they vectorise.
    std::lock_guard<std::mutex> lock(fLock);
    for (uint32 c = 0; c < channels; c++) {
        double peak = 0.0;
        int64 full = 0;
        if (fFormat == SampleFormat::kShort) {
            const int16_t* samples = static_cast<const int16_t*>(data) + c;
            int largest = 0;
            for (int64 f = 0; f < frames; f++) {
                const int magnitude = std::abs(int(samples[f * channels]));
                largest = std::max(largest, magnitude);
                // The filters clamp 16-bit samples to +-32767: that is
                // their full scale as much as -32768 is.
                full += magnitude >= 32767;
            }
            peak = double(largest) / 32768.0;
            if (largest >= 32767)
                peak = 1.0;
        } else {
            const float* samples = static_cast<const float*>(data) + c;
            float largest = 0.0f;
            for (int64 f = 0; f < frames; f++) {
                const float magnitude = std::fabs(samples[f * channels]);
                largest = std::max(largest, magnitude);
                full += magnitude >= 1.0f;
            }
            peak = double(largest);
        }
        fPeaks[c] = std::max(fPeaks[c], peak);
        fFullScale[c] += full;
    }
}

std::vector<ChannelLevel> LevelMeter::Levels() const
{
    std::lock_guard<std::mutex> lock(fLock);
    std::vector<ChannelLevel> levels(fChannels);
    for (uint32 c = 0; c < fChannels; c++) {
        levels[c].peak = fPeaks[c];
        levels[c].fullScale = fFullScale[c];
    }
    return levels;
}

}  // namespace zmedia::host
