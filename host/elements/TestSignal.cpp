/*
 * Computes a synthetic signal block by block, each value from its frame number, with nothing
 * stored ahead. Fill asks mValueAt for one value per frame, writes it to every channel and moves
 * fDone on, so the next call continues where this one ended. Noise alone depends on state: each
 * value steps fNoise, so frames must be drawn once and in order.
 */
#include "elements/TestSignal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zmedia::host {

namespace {

class TestSignal : public SampleGenerator {
public:
    // Five seconds at 44100 Hz give 220500 frames. A seed of 0 becomes 1 because xorshift never
    // leaves a zero state.
    explicit TestSignal(const TestSignalSettings& settings)
        : fSettings(settings),
          fTotal(int64(std::llround(settings.seconds * double(settings.rate)))),
          fNoise(settings.seed == 0 ? 1 : settings.seed)
    {
        // Zero or any negative end frequency selects the default: at 44100 Hz that is 19845 Hz,
        // below half the rate.
        fEnd = settings.endFrequency > 0 ? settings.endFrequency : 0.45 * double(settings.rate);
    }

    float Rate() const override { return fSettings.rate; }
    uint32 Channels() const override { return fSettings.channels; }
    SampleFormat Format() const override { return fSettings.format; }
    int64 TotalFrames() const override { return fTotal; }

    void Describe(StreamSummary* out) const override
    {
        char what[96];
        switch (fSettings.wave) {
            case TestSignalSettings::Wave::kSine:
                snprintf(what, sizeof what, "test signal (sine %g Hz)", fSettings.frequency);
                break;
            case TestSignalSettings::Wave::kSweep:
                snprintf(what, sizeof what, "test signal (sweep %g to %g Hz)", fSettings.frequency, fEnd);
                break;
            case TestSignalSettings::Wave::kNoise:
                snprintf(what, sizeof what, "test signal (noise)");
                break;
            case TestSignalSettings::Wave::kSilence:
                snprintf(what, sizeof what, "test signal (silence)");
                break;
        }
        out->what = what;
        out->sampleFormat = SampleFormatName(fSettings.format);
        out->channels = fSettings.channels;
        out->rate = fSettings.rate;
        out->frames = fTotal;
    }

    int64 Fill(void* data, int64 frames) override
    {
        // At the end this leaves a short block, then 0 frames on each later call.
        frames = std::min(frames, fTotal - fDone);
        const uint32 channels = fSettings.channels;
        for (int64 i = 0; i < frames; i++) {
            // Drawn outside the channel loop: a draw per channel would step the noise more than
            // once a frame.
            const double value = mValueAt(fDone + i);
            for (uint32 c = 0; c < channels; c++) {
                if (fSettings.format == SampleFormat::kShort) {
                    // Amplitude and DC can add up beyond full scale: 1.3 scales to about 42597 and
                    // is held at 32767. The clamp must precede the cast, which is undefined for a
                    // double out of int16's range. Float output is not clamped.
                    double scaled = std::nearbyint(value * 32767.0);
                    static_cast<int16*>(data)[i * channels + c] =
                        int16(std::clamp(scaled, -32768.0, 32767.0));
                } else {
                    static_cast<float*>(data)[i * channels + c] = float(value);
                }
            }
        }
        fDone += frames;
        return frames;
    }

private:
    double mValueAt(int64 frame)
    {
        const double rate = double(fSettings.rate);
        double wave = 0.0;
        switch (fSettings.wave) {
            case TestSignalSettings::Wave::kSine:
                wave = std::sin(2.0 * M_PI * fSettings.frequency * double(frame) / rate);
                break;
            case TestSignalSettings::Wave::kSweep: {
                // Exponential sweep over the whole length: equal time per octave.
                const double t = double(frame) / rate;
                const double length = std::max(fSettings.seconds, 1e-9);
                const double ratio = std::max(fEnd / fSettings.frequency, 1e-9);
                const double k = std::log(ratio) / length;
                // The phase is the integral of frequency * exp(k * t), which keeps the sine
                // continuous as the pitch moves. From 440 to 880 Hz in one second, k is about
                // 0.693 and the pitch at half a second about 622 Hz. With equal ends k is 0 and
                // the formula would divide by zero, so a plain sine takes over.
                wave = std::fabs(k) < 1e-12
                           ? std::sin(2.0 * M_PI * fSettings.frequency * t)
                           : std::sin(2.0 * M_PI * fSettings.frequency * (std::exp(k * t) - 1.0) / k);
                break;
            }
            case TestSignalSettings::Wave::kNoise:
                // xorshift32: the same noise on every run and machine.
                fNoise ^= fNoise << 13;
                fNoise ^= fNoise >> 17;
                fNoise ^= fNoise << 5;
                // The state runs from 1 to 4294967295, which maps to just above -1 up to 1.
                wave = double(fNoise) / 2147483647.5 - 1.0;
                break;
            case TestSignalSettings::Wave::kSilence:
                break;
        }
        return fSettings.amplitude * wave + fSettings.dc;
    }

    TestSignalSettings fSettings;
    int64 fTotal;
    int64 fDone = 0;
    double fEnd;
    uint32 fNoise;
};

}  // namespace

std::unique_ptr<SampleGenerator> MakeTestSignal(const TestSignalSettings& settings)
{
    return std::make_unique<TestSignal>(settings);
}

}  // namespace zmedia::host
