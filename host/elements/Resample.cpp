/*
 * Turns a stream's interleaved float frames, block by block, into another rate and channel count.
 * Open builds the channel matrix and finds out whether rate, channels or both change; Push then
 * takes each block through the steps in use, and Finish drains what the resampler still holds.
 * Results are appended to the caller's vector, with fBetween carrying the frames from one step to
 * the other when both are in use. The resampler keeps running totals of frames in and out, and
 * these bound its output. Open must have succeeded before frames are pushed.
 */
#include "elements/Resample.h"

#include <algorithm>
#include <cmath>
#include "elements/LazyLibraries.h"

#include <soxr.h>

namespace zmedia::host {

// A value outside the enum falls through to "high", matching the recipe Open starts from.
const char* ResampleQualityName(ResampleQuality quality)
{
    switch (quality) {
        case ResampleQuality::kQuick: return "quick";
        case ResampleQuality::kLow: return "low";
        case ResampleQuality::kMedium: return "medium";
        case ResampleQuality::kHigh: return "high";
        case ResampleQuality::kVeryHigh: return "very-high";
    }
    return "high";
}

struct Resampler::State {
    soxr_t soxr = nullptr;
    uint32 channels = 0;
    double ratio = 1.0;
    int64 framesIn = 0;
    int64 framesOut = 0;
    std::vector<float> scratch;

    ~State()
    {
        if (soxr != nullptr)
            soxr_delete(soxr);
    }

    // Runs soxr over `frames` (null: the end) and appends what it gives,
    // never more than the exact length allows.
    void Run(const float* in, int64 frames, std::vector<float>* out)
    {
        size_t done = 0;
        size_t consumed = 0;
        do {
            // Room for the expected output plus some slack: 10000 frames at ratio 2 get 20064,
            // while a drain, with frames at 0, gets 4096.
            const size_t room = std::max<size_t>(4096, size_t(double(frames) * ratio) + 64);
            scratch.resize(room * channels);
            size_t got = 0;
            consumed = 0;
            // soxr may take only part of the block, so each round resumes at the first unconsumed
            // frame. Samples are interleaved, hence `channels` floats per frame.
            soxr_process(soxr, in == nullptr ? nullptr : in + done * channels, in == nullptr ? 0 : size_t(frames) - done,
                         &consumed, scratch.data(), room, &got);
            done += consumed;
            // Rounding the running total rather than each block stops errors adding up. From 44100
            // to 48000 Hz, 1000 frames in allow 1088 out and 2000 allow 2177, so the second
            // thousand may bring 1089. Frames beyond the allowance are dropped.
            const int64 allowed = std::llround(double(framesIn) * ratio) - framesOut;
            const int64 kept = std::min<int64>(int64(got), std::max<int64>(0, allowed));
            out->insert(out->end(), scratch.begin(), scratch.begin() + size_t(kept) * channels);
            framesOut += kept;
            // A drain has no input to count down, so an empty result is what ends it.
            if (in == nullptr && got == 0)
                break;
        } while (in == nullptr || done < size_t(frames));
    }
};

Resampler::Resampler() = default;
Resampler::~Resampler() = default;

bool Resampler::Open(double inRate, double outRate, uint32 channels, ResampleQuality quality, std::string* why)
{
    std::string missing;
    if (!LoadSoxrLibrary(&missing)) {
        *why = "cannot resample: " + missing;
        return false;
    }
    unsigned long recipe = SOXR_HQ;
    switch (quality) {
        case ResampleQuality::kQuick: recipe = SOXR_QQ; break;
        case ResampleQuality::kLow: recipe = SOXR_LQ; break;
        case ResampleQuality::kMedium: recipe = SOXR_MQ; break;
        case ResampleQuality::kHigh: recipe = SOXR_HQ; break;
        case ResampleQuality::kVeryHigh: recipe = SOXR_VHQ; break;
    }
    auto state = std::make_unique<State>();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    soxr_error_t error = nullptr;
    // Channels are resampled each on its own, in parallel where libsoxr
    // was built for it: up to as many threads as there are channels.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(std::min<unsigned>(channels, 4));
    // The thread count asked for is the channel count, held to 4.
    state->soxr = soxr_create(inRate, outRate, channels, &error, &io, &q, &runtime);
    if (state->soxr == nullptr || error != nullptr) {
        *why = std::string("cannot resample: ") + (error != nullptr ? error : "soxr refused");
        return false;
    }
    state->channels = channels;
    state->ratio = outRate / inRate;
    // Stored only once soxr has accepted the settings: after an earlier failure fState is
    // untouched, and the local State frees any handle it got.
    fState = std::move(state);
    // Measured on a twin fed with silence: the input it takes before its
    // first output frame.
    soxr_t twin = soxr_create(inRate, outRate, 1, &error, &io, &q, nullptr);
    if (twin != nullptr) {
        const size_t block = 64;
        std::vector<float> silence(block, 0.0f), out(size_t(double(block) * outRate / inRate) + 64);
        size_t fed = 0;
        // Input is fed in blocks of 64, so the delay is a multiple of 64 frames: if output first
        // appears in the 16th block, fed is 1024, or about 21 ms at 48000 Hz. The loop's limit
        // ends the measurement even if no output comes.
        for (int i = 0; i < 100000; i++) {
            size_t used = 0, got = 0;
            soxr_process(twin, silence.data(), block, &used, out.data(), out.size(), &got);
            fed += used;
            if (got > 0)
                break;
        }
        soxr_delete(twin);
        fDelaySeconds = double(fed) / inRate;
    }
    return true;
}

void Resampler::Process(const float* in, int64 frames, std::vector<float>* out)
{
    if (frames <= 0)
        return;
    // Counted before Run, which works out its allowance from framesIn; otherwise this block's own
    // output would be cut off.
    fState->framesIn += frames;
    fState->Run(in, frames, out);
}

// Ends the stream: the null input makes soxr flush, then zeros fill any gap. With 1088 frames due
// and 1080 delivered, 8 frames of silence follow in every channel.
void Resampler::Finish(std::vector<float>* out)
{
    fState->Run(nullptr, 0, out);
    // soxr's tail is a little short at some ratios: the last frames are
    // silence, so the length is exact.
    const int64 missing = std::llround(double(fState->framesIn) * fState->ratio) - fState->framesOut;
    if (missing > 0) {
        out->insert(out->end(), size_t(missing) * fState->channels, 0.0f);
        fState->framesOut += missing;
    }
}

bool StreamConverter::Open(double inRate, uint32 inChannels, const ConversionSettings& settings, std::string* why)
{
    fOutRate = settings.rate > 0.0 ? settings.rate : inRate;
    fQuality = settings.quality;
    if (settings.mapped) {
        if (!MapMatrix(settings.map, inChannels, &fMatrix, why))
            return false;
        // A map fixes the output channel count by itself, so a count given as well has to agree
        // with it.
        if (settings.channels != 0 && settings.channels != fMatrix.out) {
            *why = "the map gives " + std::to_string(fMatrix.out) + " channels and channels= asks for " +
                   std::to_string(settings.channels);
            return false;
        }
    } else if (!StandardMatrix(inChannels, settings.channels != 0 ? settings.channels : inChannels, &fMatrix, why)) {
        return false;
    }
    fOutChannels = fMatrix.out;
    fMatrixUsed = !fMatrix.Identity();
    // Resampling cost grows with the channel count, so the matrix goes first unless it adds
    // channels. Stereo to mono resamples one channel after mixing; mono to stereo resamples one
    // channel before spreading it.
    fMatrixFirst = fMatrix.out <= fMatrix.in;
    fResampling = std::fabs(fOutRate - inRate) > 1e-9;
    if (fResampling &&
        !fResampler.Open(inRate, fOutRate, fMatrixFirst ? fMatrix.out : fMatrix.in, settings.quality, why))
        return false;
    return true;
}

void StreamConverter::mMatrix(const float* in, int64 frames, std::vector<float>* out)
{
    // Appends like the resampler does. The write pointer is taken after the resize, which may move
    // the vector's storage.
    const size_t at = out->size();
    out->resize(at + size_t(frames) * fMatrix.out);
    fMatrix.Apply(in, out->data() + at, frames);
}

void StreamConverter::Push(const float* in, int64 frames, std::vector<float>* out)
{
    if (PassesThrough()) {
        out->insert(out->end(), in, in + size_t(frames) * fMatrix.in);
    } else if (!fResampling) {
        mMatrix(in, frames, out);
    } else if (!fMatrixUsed) {
        fResampler.Process(in, frames, out);
    } else if (fMatrixFirst) {
        fBetween.clear();
        mMatrix(in, frames, &fBetween);
        fResampler.Process(fBetween.data(), frames, out);
    } else {
        // Cleared because Process appends. The frame count for the matrix comes from what the
        // resampler gave, which differs from `frames` and may be zero.
        fBetween.clear();
        fResampler.Process(in, frames, &fBetween);
        mMatrix(fBetween.data(), int64(fBetween.size() / fMatrix.in), out);
    }
}

void StreamConverter::Finish(std::vector<float>* out)
{
    if (!fResampling)
        return;
    if (!fMatrixUsed || fMatrixFirst) {
        fResampler.Finish(out);
        return;
    }
    // Here the tail still has the input's channel count, so it must pass through the matrix too.
    fBetween.clear();
    fResampler.Finish(&fBetween);
    mMatrix(fBetween.data(), int64(fBetween.size() / fMatrix.in), out);
}

std::string StreamConverter::Describe(double inRate, uint32 inChannels) const
{
    std::string text;
    if (fResampling) {
        char line[96];
        snprintf(line, sizeof line, "%.9g -> %.9g Hz (soxr %s)", inRate, fOutRate, ResampleQualityName(fQuality));
        text = line;
    }
    if (fMatrixUsed) {
        // The plural follows the output count: "2 -> 1 channel", "1 -> 2 channels".
        text += (text.empty() ? "" : "; ") + std::to_string(inChannels) + " -> " + std::to_string(fOutChannels) +
                " channel" + (fOutChannels == 1 ? "" : "s") + " (" + fMatrix.how + ")";
    }
    return text;
}

// Rates are compared exactly, with no nearest match: 16000 stays, while 11025 and 44100 both
// become 48000.
double OpusRateFor(double rate)
{
    for (double r : {8000.0, 12000.0, 16000.0, 24000.0, 48000.0}) {
        if (rate == r)
            return rate;
    }
    return 48000.0;
}

}  // namespace zmedia::host
