/*
 * Measures a stream's levels while it is being read. A wrapping generator lets the inner source
 * fill the caller's buffer, converts what arrived to float in a scratch vector and hands it to a
 * meter, which adds it to running per-channel sums and to a libebur128 state. The final figures
 * are worked out from these only when asked for. One mutex guards the meter's state, so they can
 * be asked for during a run. Until a reset succeeds, samples are ignored and the result is a
 * default one.
 */
#include "elements/Loudness.h"

#include "elements/LazyLibraries.h"
#include "elements/SampleConversion.h"

#include <cmath>
#include <ebur128.h>

namespace zmedia::host {

struct LoudnessMeter::State {
    ebur128_state* ebur = nullptr;
    uint32 channels = 0;
    int64 frames = 0;
    std::vector<double> peak, sumSquares, sum;

    // ebur is still null when Reset gives up after ebur128_init failed.
    ~State()
    {
        if (ebur != nullptr)
            ebur128_destroy(&ebur);
    }
};

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
LoudnessMeter::LoudnessMeter() = default;
LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::Reset(uint32 channels, double rate)
{
    // The run checked at its start that the library opens (--levels).
    if (!LoadEbur128Library(nullptr))
        return false;
    std::lock_guard<std::mutex> lock(fLock);
    // Built aside and moved into fState only at the end, so a failed Reset leaves the earlier
    // state in place.
    auto state = std::make_unique<State>();
    state->channels = channels;
    state->peak.assign(channels, 0.0);
    state->sumSquares.assign(channels, 0.0);
    state->sum.assign(channels, 0.0);
    // Each mode enables one query in Levels: integrated loudness, loudness range, true peak. The
    // library takes a whole rate, so 44099.6 becomes 44100.
    state->ebur = ebur128_init(channels, (unsigned long)std::lround(rate),
                               EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (state->ebur == nullptr)
        return false;
    // WAV order for 5.1: the LFE counts for nothing, the surrounds more.
    if (channels == 6) {
        const int roles[6] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                              EBUR128_RIGHT_SURROUND};
        for (unsigned c = 0; c < 6; c++)
            ebur128_set_channel(state->ebur, c, roles[c]);
    }
    fState = std::move(state);
    return true;
}

void LoudnessMeter::Add(const float* samples, int64 frames)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (!fState || frames <= 0)
        return;
    State& s = *fState;
    for (int64 f = 0; f < frames; f++) {
        for (uint32 c = 0; c < s.channels; c++) {
            // Interleaved: channel 1 of stereo frame 2 is sample 5.
            const double v = samples[size_t(f) * s.channels + c];
            s.peak[c] = std::max(s.peak[c], std::fabs(v));
            s.sumSquares[c] += v * v;
            s.sum[c] += v;
        }
    }
    s.frames += frames;
    ebur128_add_frames_float(s.ebur, samples, size_t(frames));
}

MeasuredLevels LoudnessMeter::Levels() const
{
    std::lock_guard<std::mutex> lock(fLock);
    MeasuredLevels levels;
    if (!fState)
        return levels;
    const State& s = *fState;
    levels.measured = true;
    for (uint32 c = 0; c < s.channels; c++) {
        ChannelMeasure m;
        m.peak = s.peak[c];
        double truePeak = 0.0;
        // The larger of the two is kept, so a true peak is not reported below the plain sample
        // peak.
        if (ebur128_true_peak(s.ebur, c, &truePeak) == EBUR128_SUCCESS)
            m.truePeak = std::max(truePeak, m.peak);
        // Avoids 0/0 before the first frame. For samples 0.5 and -0.5 the squares sum to 0.5, so
        // the RMS is sqrt(0.25) = 0.5 and the DC is 0.
        if (s.frames > 0) {
            m.rms = std::sqrt(s.sumSquares[c] / double(s.frames));
            m.dc = s.sum[c] / double(s.frames);
        }
        levels.channels.push_back(m);
    }
    double lufs = -HUGE_VAL, range = 0.0;
    if (ebur128_loudness_global(s.ebur, &lufs) == EBUR128_SUCCESS)
        levels.integratedLufs = lufs;
    if (ebur128_loudness_range(s.ebur, &range) == EBUR128_SUCCESS)
        levels.rangeLu = range;
    return levels;
}

namespace {

// Device calls such as StartCapture and FramesReady are not passed on to the inner generator, so a
// device must not be wrapped in this.
class MeasuringGenerator : public SampleGenerator {
public:
    explicit MeasuringGenerator(std::unique_ptr<SampleGenerator> inner) : fInner(std::move(inner))
    {
        // If this fails the stream still plays: Add then does nothing.
        fMeter.Reset(fInner->Channels(), fInner->Rate());
    }
    float Rate() const override { return fInner->Rate(); }
    uint32 Channels() const override { return fInner->Channels(); }
    SampleFormat Format() const override { return fInner->Format(); }
    int64 TotalFrames() const override { return fInner->TotalFrames(); }
    int64 Fill(void* data, int64 frames) override
    {
        // Only the frames really delivered are measured; a zero or negative result goes straight
        // back to the caller.
        const int64 got = fInner->Fill(data, frames);
        if (got > 0) {
            fFloats.resize(size_t(got) * Channels());
            ToFloat(data, Format(), fFloats.size(), fFloats.data());
            fMeter.Add(fFloats.data(), got);
        }
        return got;
    }
    std::string ErrorText() const override { return fInner->ErrorText(); }
    media_type Type() const override { return fInner->Type(); }
    void Describe(StreamSummary* out) const override { fInner->Describe(out); }
    std::string Truncation() const override { return fInner->Truncation(); }
    MeasuredLevels Measured() const override { return fMeter.Levels(); }

private:
    std::unique_ptr<SampleGenerator> fInner;
    LoudnessMeter fMeter;
    std::vector<float> fFloats;
};

}  // namespace

std::unique_ptr<SampleGenerator> MakeMeasuringGenerator(std::unique_ptr<SampleGenerator> inner)
{
    if (inner->IsDevice() || inner->Type() != B_MEDIA_RAW_AUDIO)
        return inner;
    return std::make_unique<MeasuringGenerator>(std::move(inner));
}

}  // namespace zmedia::host
