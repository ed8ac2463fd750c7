/*
 * Wraps a sample source or a sample sink so that rate and channels can change on the way through.
 * ConvertingGenerator cuts a part out of its inner stream, runs it through a StreamConverter and
 * keeps surplus output for the next Fill. ConvertingWriter converts, applies gain, limits,
 * measures and hands the result to its inner writer with a recomputed due time. Both need a
 * successful Open before samples flow, and both skip the float path when nothing is to change.
 * FloatsToShorts and ParseFrameTime stand alone as helpers.
 */
#include "elements/Conversion.h"

#include "elements/Loudness.h"
#include "elements/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zmedia::host {

namespace {

std::string Seconds(int64 frames, double rate)
{
    char text[48];
    snprintf(text, sizeof text, "%.6g s", double(frames) / rate);
    return text;
}

// Start and length count frames of the inner stream at its own rate; a negative length means up to
// the end. Converted samples that were not asked for yet wait in fPending.
class ConvertingGenerator : public SampleGenerator {
public:
    ConvertingGenerator(std::unique_ptr<SampleGenerator> inner, const ConversionSettings& settings)
        : fInner(std::move(inner)), fSettings(settings)
    {
    }

    bool Open(std::string* error)
    {
        // A negative total means that the inner generator does not know its length. The range
        // tests are then skipped here, and mFillPart makes them as frames arrive.
        const int64 total = fInner->TotalFrames();
        const double rate = fInner->Rate();
        if (total >= 0 && fSettings.start > total) {
            *error = "the part starts at " + Seconds(fSettings.start, rate) + ", past the input's end at " +
                     Seconds(total, rate);
            return false;
        }
        if (total >= 0 && fSettings.length >= 0 && fSettings.start + fSettings.length > total) {
            *error = "the part ends at " + Seconds(fSettings.start + fSettings.length, rate) +
                     ", past the input's end at " + Seconds(total, rate);
            return false;
        }
        if (!fConverter.Open(rate, fInner->Channels(), fSettings, error))
            return false;
        int64 part = -1;
        if (total >= 0)
            part = fSettings.length >= 0 ? fSettings.length : total - fSettings.start;
        else if (fSettings.length >= 0)
            part = fSettings.length;
        // The length is computed, not counted: 44100 frames going from 44100 Hz to 48000 Hz give
        // 48000. It stays -1 when neither the input's length nor the part's is known.
        fTotal = part < 0 ? -1 : fConverter.PassesThrough() ? part : std::llround(double(part) * Ratio());
        fInFrameBytes = BytesPerSample(fInner->Format()) * fInner->Channels();
        // What comes before the part is not read where the container can
        // seek; elsewhere the first fill reads and drops it.
        if (fSettings.start > 0 && fInner->SkipTo(fSettings.start))
            fSkipped = fSettings.start;
        return true;
    }

    float Rate() const override { return float(fConverter.OutRate()); }
    uint32 Channels() const override { return fConverter.OutChannels(); }
    // Fill converts back to the inner sample format, so this does not change even when rate and
    // channels do.
    SampleFormat Format() const override { return fInner->Format(); }
    int64 TotalFrames() const override { return fTotal; }
    std::string ErrorText() const override { return fError.empty() ? fInner->ErrorText() : fError; }
    std::string Truncation() const override { return fInner->Truncation(); }

    void Describe(StreamSummary* out) const override
    {
        fInner->Describe(out);
        std::string text = fConverter.Describe(fInner->Rate(), fInner->Channels());
        if (fSettings.start > 0 || fSettings.length >= 0) {
            std::string part = "part from " + Seconds(fSettings.start, fInner->Rate());
            if (fSettings.length >= 0)
                part += ", " + Seconds(fSettings.length, fInner->Rate()) + " long";
            text = part + (text.empty() ? "" : "; " + text);
        }
        // Replaces whatever conversion text the inner generator's Describe, called first, may have
        // left.
        out->conversion = text;
    }

    int64 Fill(void* data, int64 frames) override
    {
        // With nothing to convert, the inner frames go straight into the caller's buffer.
        if (fConverter.PassesThrough())
            return mFillPart(data, frames);
        const uint32 channels = fConverter.OutChannels();
        // fPending counts samples, not frames, hence the product with channels. The loop goes on
        // until the request is covered or the input ends, so a short count comes back only at the
        // end of the part.
        while (int64(fPending.size() - fPendingAt) < frames * int64(channels) && !fEnded) {
            // Enough input for what is asked, in one read: the nodes' buffers
            // are large offline, and the resampler is quicker on long runs.
            const int64 want = std::max<int64>(4096, int64(double(frames) / Ratio()) + 64);
            // Going from 48000 to 24000 Hz the ratio is 0.5, so 8192 frames asked for make `want`
            // 16384 + 64 = 16448. Small requests read 4096.
            fRaw.resize(size_t(want) * fInFrameBytes);
            const int64 got = mFillPart(fRaw.data(), want);
            if (got < 0)
                return -1;
            // Samples already handed out are dropped just before more are added, so a Fill served
            // from fPending alone moves nothing.
            if (fPendingAt > 0) {
                fPending.erase(fPending.begin(), fPending.begin() + ptrdiff_t(fPendingAt));
                fPendingAt = 0;
            }
            // Finish gives what the converter still holds and must run once. fEnded keeps later
            // calls out of the loop; they drain fPending and then return 0.
            if (got == 0) {
                fConverter.Finish(&fPending);
                fEnded = true;
                break;
            }
            fFloats.resize(size_t(got) * fInner->Channels());
            ToFloat(fRaw.data(), fInner->Format(), fFloats.size(), fFloats.data());
            fConverter.Push(fFloats.data(), got, &fPending);
        }
        const int64 ready = std::min<int64>(frames, int64(fPending.size() - fPendingAt) / channels);
        const size_t samples = size_t(ready) * channels;
        if (Format() == SampleFormat::kFloat)
            memcpy(data, fPending.data() + fPendingAt, samples * sizeof(float));
        else
            FloatsToShorts(fPending.data() + fPendingAt, samples, static_cast<int16*>(data));
        fPendingAt += samples;
        return ready;
    }

private:
    // Output frames per input frame: 48000 over 44100 is about 1.088.
    double Ratio() const { return fConverter.OutRate() / double(fInner->Rate()); }

    // The inner frames of the part: what comes before it, if not sought
    // over, is read and dropped; what comes after it is not read.
    int64 mFillPart(void* data, int64 frames)
    {
        // The caller's buffer doubles as scratch space for the dropped frames, so no read may
        // exceed `frames`. fSkipped persists between calls, which makes this a one-time job.
        while (fSkipped < fSettings.start) {
            const int64 got = fInner->Fill(data, std::min(frames, fSettings.start - fSkipped));
            if (got < 0)
                return -1;
            if (got == 0) {
                // The input has ended, so fSkipped is now its true length and the message can name
                // it.
                fError = "the part starts at " + Seconds(fSettings.start, fInner->Rate()) +
                         ", past the input's end at " + Seconds(fSkipped, fInner->Rate());
                return -1;
            }
            fSkipped += got;
        }
        // Once fKept reaches the length, `frames` becomes 0 and the part ends without touching the
        // input again.
        if (fSettings.length >= 0)
            frames = std::min(frames, fSettings.length - fKept);
        if (frames <= 0)
            return 0;
        const int64 got = fInner->Fill(data, frames);
        if (got < 0)
            return -1;
        // The input ran dry inside the part, which can happen when its length was unknown in Open.
        // It counts as an error, not as a shorter result.
        if (got == 0 && fSettings.length >= 0 && fKept < fSettings.length) {
            fError = "the part ends at " + Seconds(fSettings.start + fSettings.length, fInner->Rate()) +
                     ", past the input's end at " + Seconds(fSettings.start + fKept, fInner->Rate());
            return -1;
        }
        fKept += got;
        return got;
    }

    std::unique_ptr<SampleGenerator> fInner;
    ConversionSettings fSettings;
    StreamConverter fConverter;
    int64 fTotal = -1;
    size_t fInFrameBytes = 0;
    // Inner frames before the part that are done with, either sought over or read and dropped.
    int64 fSkipped = 0;
    int64 fKept = 0;
    bool fEnded = false;
    std::vector<char> fRaw;
    std::vector<float> fFloats;
    std::vector<float> fPending;
    // Index, in samples, of the first one in fPending not yet handed out.
    size_t fPendingAt = 0;
    std::string fError;
};

// A peak limiter that looks at each frame before it goes: the gain falls
// at once to what keeps the frame's largest sample at the ceiling and
// comes back to 1 over about 50 ms.
class Limiter {
public:
    void Open(double rate, uint32 channels, double ceiling)
    {
        fChannels = channels;
        fCeiling = float(ceiling);
        // The share of the missing gain won back per frame. At 48000 Hz it is 1 - exp(-1/2400),
        // about 0.000417, so 2400 quiet frames bring the gap to 1 down to about 37 per cent.
        fRelease = float(1.0 - std::exp(-1.0 / (0.05 * rate)));
    }

    void Apply(float* samples, int64 frames)
    {
        for (int64 f = 0; f < frames; f++) {
            float* frame = samples + size_t(f) * fChannels;
            float peak = 0.0f;
            for (uint32 c = 0; c < fChannels; c++)
                peak = std::max(peak, std::fabs(frame[c]));
            // Recovery comes before the test, so a frame too loud for the recovered gain pulls it
            // down in the same step. With a ceiling of 0.5, a peak of 2.0 sets the gain to 0.25.
            fGain += (1.0f - fGain) * fRelease;
            if (peak * fGain > fCeiling) {
                fGain = fCeiling / peak;
                fEngaged++;
            }
            // One gain for all channels keeps the balance between them. The clamp catches products
            // that float rounding leaves just above the ceiling.
            for (uint32 c = 0; c < fChannels; c++)
                frame[c] = std::clamp(frame[c] * fGain, -fCeiling, fCeiling);
        }
    }

    int64 Engaged() const { return fEngaged; }

private:
    uint32 fChannels = 1;
    float fCeiling = 1.0f;
    float fRelease = 0.0f;
    float fGain = 1.0f;
    int64 fEngaged = 0;
};

// Expects Open, then Write or WriteAt, then Commit, which also writes the converter's tail.
// Settings are copied; the inner writer is owned.
class ConvertingWriter : public SampleWriter {
public:
    ConvertingWriter(std::unique_ptr<SampleWriter> inner, const SinkConversion& settings)
        : fInner(std::move(inner)), fSettings(settings)
    {
    }

    bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const override
    {
        // The stream's rate is not known here, so the probe opens at 48000 Hz with no output rate
        // asked for. The inner writer is then asked about the channel count after the mix, not the
        // one offered.
        StreamConverter probe;
        if (!probe.Open(48000.0, channels, mWithoutRate(), whyNot))
            return false;
        return fInner->Accepts(format, probe.OutChannels(), whyNot);
    }
    bool AcceptsType(media_type type) const override { return fInner->AcceptsType(type); }

    bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) override
    {
        ConversionSettings conversion = fSettings.conversion;
        // With no rate set, the inner writer says which one it takes for this input, and for Opus
        // the answer also goes through OpusRateFor.
        if (conversion.rate <= 0.0) {
            conversion.rate = fInner->RateFor(rate);
            if (fSettings.opus)
                conversion.rate = OpusRateFor(conversion.rate);
        }
        if (!fConverter.Open(rate, channels, conversion, error))
            return false;
        // Set before the ceilings are worked out below, because mStoredCeiling reads it.
        fFormat = format;
        fInChannels = channels;
        fInRate = rate;
        fGain = fSettings.gainDb != 0.0;
        // Gain, limiter and loudness all work on floats, so any of them rules out the direct path
        // even when rate and channels stay the same.
        fDirect = fConverter.PassesThrough() && !fSettings.limit && !fGain && !fSettings.measure;
        if (!fInner->Open(float(fConverter.OutRate()), fConverter.OutChannels(), format, error))
            return false;
        // Worked out after the inner Open, since the ceiling depends on the StoredFormat the inner
        // writer reports.
        if (fSettings.limit) {
            fCeiling = mStoredCeiling(std::pow(10.0, fSettings.ceilingDb / 20.0));
            fLimiter.Open(fConverter.OutRate(), fConverter.OutChannels(), fCeiling);
        }
        if (!fDirect)
            fMeter.Reset(fConverter.OutChannels(), format);
        if (fSettings.measure)
            fLoudness.Reset(fConverter.OutChannels(), fConverter.OutRate());
        // A gain to a target may not take the stored samples past it by a
        // rounding: the ceiling is the stored step under full scale.
        fGainCeiling = mStoredCeiling(fSettings.gainToPeak ? std::pow(10.0, fSettings.gainCeilingDb / 20.0) : 1.0);
        return true;
    }

    // A negative due time stands for no schedule.
    bool Write(const void* data, int64 frames) override { return WriteAt(data, frames, -1); }

    bool WriteAt(const void* data, int64 frames, bigtime_t due) override
    {
        if (fDirect)
            return due < 0 ? fInner->Write(data, frames) : fInner->WriteAt(data, frames, due);
        fFloats.resize(size_t(frames) * fInChannels);
        ToFloat(data, fFormat, fFloats.size(), fFloats.data());
        // Holds the output of this call alone. The converter may give nothing yet, and mPass then
        // writes nothing.
        fOut.clear();
        fConverter.Push(fFloats.data(), frames, &fOut);
        // The resampler holds frames back and gives them with later
        // buffers: the output is heard that much later than the input was
        // due, and each piece where the one before it ends, so the device
        // plays it without gaps. Only a move of the input's own schedule (a
        // later delay granted) moves it too.
        if (due >= 0) {
            if (!fScheduled) {
                fFirstDue = due;
                fShift = bigtime_t(std::ceil(fConverter.DelaySeconds() * 1e6));
                fScheduled = true;
            }
            // If the first buffer is due at 1000000 and holds 480 frames at 48000 Hz, the second
            // is expected at 1010000. Due at 1015000 instead, it adds 5000 to fMoved and fShift,
            // so a third of the same size is expected at 1025000. A buffer due early moves
            // nothing.
            const bigtime_t expected = fFirstDue + fMoved + bigtime_t(double(fFramesIn) * 1e6 / fInRate);
            if (due > expected) {
                fMoved += due - expected;
                fShift += due - expected;
            }
            // fFramesOut still counts just the earlier pieces, as mPass adds this one later, so
            // the time is where the last piece ended.
            due = fFirstDue + fShift + bigtime_t(double(fFramesOut) * 1e6 / fConverter.OutRate());
        }
        fFramesIn += frames;
        return mPass(due);
    }

    std::string ErrorText() const override { return fInner->ErrorText(); }
    std::string StoredFormat() const override { return fInner->StoredFormat(); }

    bool Commit(std::string* error) override
    {
        // fFinished keeps a second Commit from writing the tail twice. The tail goes out with no
        // due time, and if that fails the inner writer is not committed.
        if (!fDirect && !fFinished) {
            fFinished = true;
            fOut.clear();
            fConverter.Finish(&fOut);
            if (!mPass(-1)) {
                *error = fInner->ErrorText();
                return false;
            }
        }
        return fInner->Commit(error);
    }
    void Abandon() override { fInner->Abandon(); }
    int64 Underruns() const override { return fInner->Underruns(); }
    int ServerPriority() const override { return fInner->ServerPriority(); }
    int64 Xruns() const override { return fInner->Xruns(); }
    std::string Destination() const override { return fInner->Destination(); }
    bigtime_t Latency() const override { return fInner->Latency(); }
    float RateFor(float rate) const override { return fInner->RateFor(rate); }

    MeasuredLevels Measured() const override { return fLoudness.Levels(); }

    std::string Conversion() const override
    {
        std::string text = fConverter.Describe(fInRate, fInChannels);
        if (fGain) {
            char line[64];
            snprintf(line, sizeof line, "gain %+.2f dB", fSettings.gainDb);
            text += (text.empty() ? "" : "; ") + std::string(line) +
                    (fSettings.gainNote.empty() ? "" : " (" + fSettings.gainNote + ")");
        }
        if (fSettings.limit) {
            char line[96];
            snprintf(line, sizeof line, "limited to %.1f dBFS (%lld frames)", fSettings.ceilingDb,
                     (long long)fLimiter.Engaged());
            text += (text.empty() ? "" : "; ") + std::string(line);
        }
        return text;
    }
    std::vector<ChannelLevel> StoredLevels() const override
    {
        // The direct path never feeds fMeter, so an empty list says that nothing was measured
        // here.
        return fDirect ? std::vector<ChannelLevel>() : fMeter.Levels();
    }
    double OutputRate() const override { return fConverter.OutRate(); }
    uint32 OutputChannels() const override { return fConverter.OutChannels(); }

private:
    ConversionSettings mWithoutRate() const
    {
        ConversionSettings s = fSettings.conversion;
        s.rate = 0.0;
        return s;
    }

    // The order matters: the limiter must see the signal after the gain, loudness is taken after
    // both, and the rounding to shorts comes last before the level meter.
    bool mPass(bigtime_t due)
    {
        const uint32 channels = fConverter.OutChannels();
        const int64 frames = int64(fOut.size() / channels);
        if (frames == 0)
            return true;
        double ceiling = fSettings.limit ? fCeiling : 1.0;
        if (fGain) {
            // A gain of 6 dB is a factor of about 1.995. Only gainToPeak clamps here; a plain gain
            // may pass 1.0 and leaves the excess to the limiter or the rounding to shorts.
            const float gain = float(std::pow(10.0, fSettings.gainDb / 20.0));
            const float held = float(fGainCeiling);
            for (float& v : fOut)
                v = fSettings.gainToPeak ? std::clamp(v * gain, -held, held) : v * gain;
            ceiling = std::min(ceiling, fGainCeiling);
        }
        if (fSettings.limit)
            fLimiter.Apply(fOut.data(), frames);
        if (fSettings.measure)
            fLoudness.Add(fOut.data(), frames);
        const void* data = fOut.data();
        if (fFormat == SampleFormat::kShort) {
            fShorts.resize(fOut.size());
            FloatsToShorts(fOut.data(), fOut.size(), fShorts.data(), ceiling);
            data = fShorts.data();
        }
        // Fed from `data`, so on a 16-bit stream the meter sees the rounded shorts that the inner
        // writer gets.
        fMeter.Add(data, frames);
        fFramesOut += frames;
        return due < 0 ? fInner->Write(data, frames) : fInner->WriteAt(data, frames, due);
    }

    // The ceiling as the stored integers can hold it: the writer rounds to
    // the nearest step, so a sample just under the ceiling could be stored
    // just over it; under the step below, it cannot.
    double mStoredCeiling(double ceiling) const
    {
        const std::string stored = fInner->StoredFormat();
        // For s16, s24 and s32 the digits give the depth. A stored form without a fixed step, such
        // as float, leaves this at 0 and the ceiling unchanged, unless the stream itself is
        // 16-bit.
        int bits = 0;
        if (stored == "s8" || stored == "u8")
            bits = 8;
        else if (stored == "s16" || stored == "s24" || stored == "s32")
            bits = std::atoi(stored.c_str() + 1);
        else if (fFormat == SampleFormat::kShort)
            bits = 16;
        if (bits == 0)
            return ceiling;
        // Steps per unit of amplitude, 32768 for 16 bits. A ceiling of -1 dBFS is 0.891251, or
        // about 29204.5 steps, so what is held is 29204 / 32768 = 0.891235.
        const double step = std::ldexp(1.0, bits - 1);
        const double held = std::floor(ceiling * step) / step;
        // Samples are clamped as floats, whose 24 bits of precision can round a fine s32 step
        // upwards; the next float towards zero is under it again.
        float value = float(held);
        if (double(value) > held)
            value = std::nextafter(value, 0.0f);
        return double(value);
    }

    std::unique_ptr<SampleWriter> fInner;
    double fCeiling = 1.0;
    bool fGain = false;
    double fGainCeiling = 1.0;
    LoudnessMeter fLoudness;
    LevelMeter fMeter;
    SinkConversion fSettings;
    StreamConverter fConverter;
    Limiter fLimiter;
    SampleFormat fFormat = SampleFormat::kShort;
    uint32 fInChannels = 0;
    double fInRate = 0.0;
    bool fDirect = true;
    bool fFinished = false;
    bool fScheduled = false;
    bigtime_t fFirstDue = 0;
    bigtime_t fShift = 0;  // the resampler's delay and the moves
    bigtime_t fMoved = 0;  // the input's schedule's moves
    int64 fFramesIn = 0;
    int64 fFramesOut = 0;
    std::vector<float> fFloats;
    std::vector<float> fOut;
    std::vector<int16> fShorts;
};

}  // namespace

// Returns how many samples were held at a limit. At a ceiling of 1 the limits are 32767 and
// -32768, so an input of 1.0 is stored as 32767 and counted, while -1.0 fits.
int64 FloatsToShorts(const float* in, size_t samples, int16* out, double ceiling)
{
    // A lower ceiling is cut to a whole step and applies to both signs: 0.5 gives 16384 and
    // -16384.
    const float high = float(std::min(32767.0, std::floor(ceiling * 32768.0)));
    const float low = float(std::max(-32768.0, -std::floor(ceiling * 32768.0)));
    int64 held = 0;
    for (size_t i = 0; i < samples; i++) {
        // Rounding comes before the comparison, so a value that rounds up past the limit is caught
        // as well.
        float v = std::nearbyint(in[i] * 32768.0f);
        if (v > high) {
            v = high;
            held++;
        } else if (v < low) {
            v = low;
            held++;
        }
        out[i] = int16(v);
    }
    return held;
}

// Takes over `inner` even on failure: a null result means that *error is filled and the inner
// generator is gone.
std::unique_ptr<SampleGenerator> MakeConvertingGenerator(std::unique_ptr<SampleGenerator> inner,
                                                         const ConversionSettings& settings, std::string* error)
{
    auto generator = std::make_unique<ConvertingGenerator>(std::move(inner), settings);
    if (!generator->Open(error))
        return nullptr;
    return generator;
}

// Opens nothing; unsuitable settings show up in the writer's own Accepts or Open.
std::unique_ptr<SampleWriter> MakeConvertingWriter(std::unique_ptr<SampleWriter> inner, const SinkConversion& settings)
{
    return std::make_unique<ConvertingWriter>(std::move(inner), settings);
}

// *why is filled before anything is parsed, so it has a meaning only when the result is false.
// *frames is written on success alone.
bool ParseFrameTime(const std::string& text, double rate, int64* frames, std::string* why)
{
    *why = "a time: seconds (1.5), h:m:s or m:s (1:02.5), ms (250ms) or frames (4410 samples)";
    std::string t = text;
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    // strtod by itself would accept leading spaces, signs and words like inf, so these are refused
    // around it; the end test refuses trailing text.
    auto number = [](const std::string& s, double* out) {
        if (s.empty() || s[0] == '+' || s[0] == '-' || s[0] == ' ')
            return false;
        char* end = nullptr;
        *out = strtod(s.c_str(), &end);
        return *end == '\0' && std::isfinite(*out) && *out >= 0.0;
    };
    auto ends = [&t](const char* suffix) {
        const size_t n = strlen(suffix);
        return t.size() > n && t.compare(t.size() - n, n, suffix) == 0;
    };
    double value = 0.0;
    // The suffixes are tried from the longest to the shortest because all of them end in s: with s
    // tried first, "250ms" would become "250m" and fail as a number.
    if (ends("samples")) {
        std::string digits = t.substr(0, t.size() - 7);
        while (!digits.empty() && digits.back() == ' ')
            digits.pop_back();
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *frames = std::strtoll(digits.c_str(), nullptr, 10);
        return true;
    }
    if (ends("ms")) {
        if (!number(t.substr(0, t.size() - 2), &value))
            return false;
        value /= 1000.0;
    } else if (t.find(':') != std::string::npos) {
        // [h:]m:s, the seconds with a fraction.
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t colon; (colon = t.find(':', start)) != std::string::npos; start = colon + 1)
            parts.push_back(t.substr(start, colon - start));
        parts.push_back(t.substr(start));
        if (parts.size() > 3)
            return false;
        for (const std::string& part : parts) {
            double v = 0.0;
            if (!number(part, &v))
                return false;
            // For "1:02.5" the value goes from 0 to 1 and then to 1 * 60 + 2.5 = 62.5 seconds,
            // which is 3000000 frames at 48000 Hz. Parts over 59 are accepted, so "90:00" is 5400
            // seconds.
            value = value * 60.0 + v;
        }
    } else {
        if (ends("s"))
            t.pop_back();
        if (!number(t, &value))
            return false;
    }
    // Just below 2^53, up to which a double holds every whole frame count exactly.
    if (value * rate > 9.0e15)
        return false;
    *frames = std::llround(value * rate);
    return true;
}

}  // namespace zmedia::host
