// Sample-rate conversion with libsoxr, and the whole conversion of a
// stream on its way in or out: a part of it (start and length), its
// channels through a matrix, its rate. Everything is float inside; s16
// goes back to s16, rounded and held at full scale.
#pragma once

#include "elements/ChannelMap.h"

#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

enum class ResampleQuality { kQuick, kLow, kMedium, kHigh, kVeryHigh };
const char* ResampleQualityName(ResampleQuality quality);

// One stream's resampler. The output has exactly round(in × out/in rate)
// frames once Finish has run: soxr's own start-up and tail are taken off
// and what is missing of the tail is silence.
class Resampler {
public:
    Resampler();
    ~Resampler();
    bool Open(double inRate, double outRate, uint32 channels, ResampleQuality quality, std::string* why);
    // Appends what `frames` more input frames give to *out.
    void Process(const float* in, int64 frames, std::vector<float>* out);
    // The input ended: appends the rest.
    void Finish(std::vector<float>* out);
    // How much input the resampler holds before its first output, s: a
    // device downstream gets its frames that much later than it gets the
    // input.
    double DelaySeconds() const { return fDelaySeconds; }

private:
    struct State;
    std::unique_ptr<State> fState;
    double fDelaySeconds = 0.0;
};

// What to do to a stream. Zero rate or channels: the input's.
struct ConversionSettings {
    double rate = 0.0;
    uint32 channels = 0;
    bool mapped = false;           // `map` says which input channel each output channel takes
    std::vector<uint32> map;
    ResampleQuality quality = ResampleQuality::kHigh;
    int64 start = 0;               // frames of the input to leave out first
    int64 length = -1;             // frames to keep after those; -1: to the end
};

// A stream of float frames through a channel matrix and a resampler, the
// one that leaves fewer channels to the resampler first.
class StreamConverter {
public:
    // False with the reason when the channels cannot be mapped.
    bool Open(double inRate, uint32 inChannels, const ConversionSettings& settings, std::string* why);
    double OutRate() const { return fOutRate; }
    uint32 OutChannels() const { return fOutChannels; }
    // Nothing to do: the frames pass as they are.
    bool PassesThrough() const { return !fResampling && !fMatrixUsed; }
    void Push(const float* in, int64 frames, std::vector<float>* out);
    void Finish(std::vector<float>* out);
    double DelaySeconds() const { return fResampling ? fResampler.DelaySeconds() : 0.0; }
    // "44100 -> 48000 Hz (soxr high); 2 -> 1 channels (mixed down)"; empty
    // when nothing is converted.
    std::string Describe(double inRate, uint32 inChannels) const;

private:
    void mMatrix(const float* in, int64 frames, std::vector<float>* out);

    ChannelMatrix fMatrix;
    bool fMatrixUsed = false;
    bool fMatrixFirst = true;
    bool fResampling = false;
    Resampler fResampler;
    ResampleQuality fQuality = ResampleQuality::kHigh;
    double fOutRate = 0.0;
    uint32 fOutChannels = 0;
    std::vector<float> fBetween;
};

// What the rate of `rate` Hz becomes for Opus, which codes 8, 12, 16, 24
// and 48 kHz only: itself when Opus takes it, else 48000.
double OpusRateFor(double rate);

}  // namespace zmedia::host
