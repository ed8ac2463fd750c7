#include "elements/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zmedia::host {

void LevelMeter::Reset(uint32 channels, SampleFormat format)
{
    std::lock_guard<std::mutex> lock(fLock);
    fChannels = channels;
    fFormat = format;
    fShortPeaks.assign(channels, 0);
    fFloatPeaks.assign(channels, 0.0f);
    fFullScale.assign(channels, 0);
}

namespace {

// Lanes of whole frames: lane j of every block is channel j % channels, so
// a block is a plain loop over contiguous samples that the compiler turns
// into vector code, and the lanes fold into channels once per buffer.
constexpr size_t kBlockSamples = 64;

template <typename Sample, typename Magnitude>
void Scan(const Sample* x, size_t samples, uint32 channels, Magnitude fullScale, Magnitude* largest, int64* full)
{
    const size_t lanes = channels <= kBlockSamples ? kBlockSamples / channels * channels : channels;
    Magnitude peak[256] = {};
    int32_t count[256] = {};
    size_t i = 0;
    if (lanes <= 256) {
        for (; i + lanes <= samples; i += lanes) {
            for (size_t j = 0; j < lanes; j++) {
                const Magnitude magnitude = Magnitude(std::abs(x[i + j]));
                peak[j] = magnitude > peak[j] ? magnitude : peak[j];
                count[j] += magnitude >= fullScale;
            }
        }
        for (size_t j = 0; j < lanes; j++) {
            largest[j % channels] = std::max(largest[j % channels], peak[j]);
            full[j % channels] += count[j];
        }
    }
    for (size_t c = i % channels; i < samples; i++) {
        const Magnitude magnitude = Magnitude(std::abs(x[i]));
        largest[c] = std::max(largest[c], magnitude);
        full[c] += magnitude >= fullScale;
        if (++c == channels)
            c = 0;
    }
}

}  // namespace

void LevelMeter::Add(const void* data, int64 frames)
{
    if (fChannels == 0 || frames <= 0)
        return;
    const size_t samples = size_t(frames) * fChannels;
    // Only the host reads the figures, once at the end: the lock is never
    // contended.
    std::lock_guard<std::mutex> lock(fLock);
    // The filters clamp 16-bit samples to +-32767: that is their full scale
    // as much as -32768 is.
    if (fFormat == SampleFormat::kShort)
        Scan<int16_t, int32_t>(static_cast<const int16_t*>(data), samples, fChannels, 32767, fShortPeaks.data(),
                               fFullScale.data());
    else
        Scan<float, float>(static_cast<const float*>(data), samples, fChannels, 1.0f, fFloatPeaks.data(),
                           fFullScale.data());
}

std::vector<ChannelLevel> LevelMeter::Levels() const
{
    std::lock_guard<std::mutex> lock(fLock);
    std::vector<ChannelLevel> levels(fChannels);
    for (uint32 c = 0; c < fChannels; c++) {
        levels[c].peak = fFormat == SampleFormat::kShort
                         ? (fShortPeaks[c] >= 32767 ? 1.0 : double(fShortPeaks[c]) / 32768.0)
                         : double(fFloatPeaks[c]);
        levels[c].fullScale = fFullScale[c];
    }
    return levels;
}

}  // namespace zmedia::host
