#include "elements/SpectrumAnalyser.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace zmedia::host {

namespace {

constexpr int32 kMaxSize = 1 << 16;

// FFTW's planner keeps process-wide tables: making and destroying plans
// must be one thread at a time (running a made plan need not be). Runs at
// once in one process each make their analyser's plan.
std::mutex gPlannerLock;

}  // namespace

int32 AnalyserSettings::FftSize() const
{
    if (fftSize > 0)
        return fftSize;
    if (layout == AnalyserLayout::kLinear)
        return elements;
    return std::max(elements, DefaultHop(rate));
}

int32 AnalyserSettings::DefaultHop(double rate)
{
    if (!(rate > 0.0))
        rate = 44100.0;
    int32 hop = 16;
    while (hop * 2 <= std::min(rate / 10.0, double(1 << 20)))
        hop *= 2;
    return hop;
}

std::string AnalyserSettings::Check() const
{
    if (elements < 4 || elements > kMaxSize)
        return "size must be from 4 to 65536 elements";
    if (layout == AnalyserLayout::kLinear && fftSize > 0 && fftSize != elements)
        return "the linear layout takes one element per bin: fft must equal size (or be left out)";
    if (FftSize() < 4 || FftSize() > kMaxSize)
        return "fft must be from 4 to 65536 samples";
    if (hop < 0 || hop > (1 << 24))
        return "hop must be from 1 to 16777216 samples";
    if (!(ceilingDb > floorDb))
        return "the decibel ceiling must lie above the floor";
    if (!(lowHz > 0.0) || !(highHz > lowHz))
        return "the bands need 0 < low < high";
    if (!std::isfinite(gain))
        return "gain must be a number";
    return {};
}

std::vector<AnalyserBand> LogBands(int32 fftSize, int32 count, double rate, double lowHz, double highHz)
{
    std::vector<AnalyserBand> bands;
    if (count <= 0 || fftSize <= 0 || !(rate > 0.0))
        return bands;
    highHz = std::min(highHz, rate / 2.0);
    lowHz = std::min(lowHz, highHz / 2.0);
    const double toBin = double(fftSize) / rate;
    const double ratio = std::log(highHz / lowHz) / double(count);
    bands.resize(size_t(count));
    double low = lowHz * toBin;
    for (int32 b = 0; b < count; b++) {
        // The last edge is exactly the top, not a rounded power.
        const double high = b + 1 == count ? highHz * toBin : lowHz * std::exp(ratio * double(b + 1)) * toBin;
        bands[size_t(b)] = {low, high};
        low = high;
    }
    return bands;
}

AnalyserFramer::AnalyserFramer(int32 size, int32 hop)
    : fSize(size), fHop(hop), fRing(size_t(size) * 2, 0.0f), fNextEnd(size)
{
}

int64 AnalyserFramer::Add(const float* samples, int64 count, bool* completed)
{
    // As far as the frame's end and the ring's, in one piece: into both
    // copies of the ring at once.
    const int64 take = std::min({count, fNextEnd - fTotal, int64(fSize - fPosition)});
    float* first = fRing.data() + fPosition;
    float* second = first + fSize;
    if (take > 0) {
        if (samples != nullptr) {
            std::memcpy(first, samples, size_t(take) * sizeof(float));
            std::memcpy(second, samples, size_t(take) * sizeof(float));
        } else {
            std::memset(first, 0, size_t(take) * sizeof(float));
            std::memset(second, 0, size_t(take) * sizeof(float));
        }
    }
    fPosition += int32(take);
    if (fPosition == fSize)
        fPosition = 0;
    fTotal += take;
    *completed = take > 0 && fTotal == fNextEnd;
    if (*completed) {
        fCompleted = fNextEnd - fSize;
        fNextEnd += fHop;
    }
    return take;
}

// Loops over frames with the channel loop inside: for one or two channels
// the compiler vectorises them.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void MixToMono(const int16* samples, int64 frames, uint32 channels, uint32 pick, float* out)
{
    constexpr float kScale = 1.0f / 32768.0f;
    const int16* __restrict from = samples;
    float* __restrict to = out;
    if (pick > 0) {
        for (int64 f = 0; f < frames; f++)
            to[f] = float(from[f * channels + pick - 1]) * kScale;
        return;
    }
    const float mix = 1.0f / float(channels);
    if (channels == 1) {
        for (int64 f = 0; f < frames; f++)
            to[f] = float(int32(from[f])) * kScale * mix;
    } else if (channels == 2) {
        for (int64 f = 0; f < frames; f++)
            to[f] = float(int32(from[2 * f]) + int32(from[2 * f + 1])) * kScale * mix;
    } else {
        for (int64 f = 0; f < frames; f++) {
            int32 sum = 0;
            for (uint32 c = 0; c < channels; c++)
                sum += from[f * channels + c];
            to[f] = float(sum) * kScale * mix;
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void MixToMono(const float* samples, int64 frames, uint32 channels, uint32 pick, float* out)
{
    const float* __restrict from = samples;
    float* __restrict to = out;
    if (pick > 0) {
        for (int64 f = 0; f < frames; f++)
            to[f] = from[f * channels + pick - 1];
        return;
    }
    const float mix = 1.0f / float(channels);
    if (channels == 1) {
        for (int64 f = 0; f < frames; f++)
            to[f] = (0.0f + from[f]) * mix;
    } else if (channels == 2) {
        for (int64 f = 0; f < frames; f++)
            to[f] = (0.0f + from[2 * f] + from[2 * f + 1]) * mix;
    } else {
        for (int64 f = 0; f < frames; f++) {
            float sum = 0.0f;
            for (uint32 c = 0; c < channels; c++)
                sum += from[f * channels + c];
            to[f] = sum * mix;
        }
    }
}

SpectrumAnalyser::SpectrumAnalyser(const AnalyserSettings& settings)
    : fSettings(settings), fSize(settings.FftSize())
{
    fWindow.resize(size_t(fSize));
    double sum = 0.0;
    const double n = double(fSize);
    for (int32 i = 0; i < fSize; i++) {
        // Periodic forms: the window's own spectrum then falls on whole bins.
        const double phase = 2.0 * M_PI * double(i) / n;
        double w = 1.0;
        switch (settings.window) {
            case AnalyserWindow::kHann: w = 0.5 - 0.5 * std::cos(phase); break;
            case AnalyserWindow::kHamming: w = 0.54 - 0.46 * std::cos(phase); break;
            case AnalyserWindow::kBlackman:
                w = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
                break;
            case AnalyserWindow::kRectangular: w = 1.0; break;
        }
        fWindow[size_t(i)] = float(w);
        sum += w;
    }
    // A full-scale sine centred on a bin gives sum(w) / 2 there, so this
    // brings it to 1.0 once the two sides of the spectrum are counted.
    fNormal = float(1.0 / sum);
    fIn = fftwf_alloc_real(size_t(fSize));
    fOut = fftwf_alloc_complex(size_t(fSize / 2 + 1));
    std::fill(fIn, fIn + fSize, 0.0f);
    {
        std::lock_guard<std::mutex> planning(gPlannerLock);
        fPlan = fftwf_plan_dft_r2c_1d(fSize, fIn, static_cast<fftwf_complex*>(fOut), FFTW_ESTIMATE);
    }
    fMagnitudes.assign(size_t(fSize / 2 + 1), 0.0f);
    fGain = float(settings.Gain());
}

SpectrumAnalyser::~SpectrumAnalyser()
{
    if (fPlan != nullptr) {
        std::lock_guard<std::mutex> planning(gPlannerLock);
        fftwf_destroy_plan(static_cast<fftwf_plan>(fPlan));
    }
    fftwf_free(fIn);
    fftwf_free(fOut);
}

void SpectrumAnalyser::Prepare(double rate)
{
    fBands.clear();
    fWholeBins.clear();
    fBetweenBins.clear();
    fLowMagnitudes.clear();
    if (fSettings.layout != AnalyserLayout::kLog)
        return;
    fBands = LogBands(fSize, fSettings.elements / 2 - 1, rate, fSettings.lowHz, fSettings.highHz);
    const int32 topBin = fSize / 2;
    int32 lowBins = 0;
    for (size_t b = 0; b < fBands.size(); b++) {
        const AnalyserBand& band = fBands[b];
        const int32 element = int32(b) + 1;
        // Whole bins inside [low, high): the band shows the largest. A band
        // narrower than the bin spacing holds none and reads between the two
        // bins around its middle instead.
        int32 first = int32(std::ceil(band.low));
        int32 last = int32(std::ceil(band.high)) - 1;
        first = std::clamp(first, 0, topBin);
        last = std::clamp(last, 0, topBin);
        if (first > last || double(first) >= band.high) {
            const double middle = std::sqrt(band.low * band.high);
            const int32 below = std::clamp(int32(std::floor(middle)), 0, topBin);
            const int32 above = std::min(below + 1, topBin);
            fBetweenBins.push_back({element, below, above, float(middle - double(below))});
            lowBins = std::max(lowBins, above + 1);
        } else {
            fWholeBins.push_back({element, first, last - first + 1});
        }
    }
    fLowMagnitudes.assign(size_t(lowBins), 0.0f);
}

float SpectrumAnalyser::mScaled(float magnitude) const
{
    if (fSettings.scale == AnalyserScale::kLinear)
        return magnitude * fGain;
    const double db = 20.0 * std::log10(std::max(double(magnitude), 1e-30));
    const double v = (db - fSettings.floorDb) / (fSettings.ceilingDb - fSettings.floorDb);
    return float(std::clamp(v, 0.0, 1.0)) * fGain;
}

namespace {

// The largest of count powers, or 0 for none. Four lanes side by side so
// that the loop vectorises: a maximum does not depend on the order, and as
// with std::max from 0 up, a power that is not a number never wins.
inline float LargestPower(const float* __restrict power, int32 count)
{
    float value = 0.0f;
    int32 k = 0;
    if (count >= 8) {
        float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (; k + 4 <= count; k += 4)
            for (int32 j = 0; j < 4; j++)
                lanes[j] = lanes[j] < power[k + j] ? power[k + j] : lanes[j];
        for (int32 j = 0; j < 4; j++)
            value = value < lanes[j] ? lanes[j] : value;
    }
    for (; k < count; k++)
        value = value < power[k] ? power[k] : value;
    return value;
}

// log10 of a positive, finite float, to about 1e-7 relative; written so
// that a loop over it vectorises (no calls, no branches).
inline float Log10(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // x = m * 2^e with m in [sqrt(1/2), sqrt(2)).
    int32_t e = int32_t((bits >> 23) & 0xff) - 127;
    uint32_t mantissa = (bits & 0x7fffff) | 0x3f800000;
    const uint32_t high = mantissa > 0x3fb504f3 ? 1u : 0u;  // m > sqrt(2)
    mantissa -= high << 23;
    e += int32_t(high);
    float m;
    std::memcpy(&m, &mantissa, sizeof m);
    // ln m = 2 atanh(t), t = (m - 1) / (m + 1), |t| < 0.172.
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = 2.0f * t * (1.0f + t2 * (1.0f / 3.0f + t2 * (1.0f / 5.0f + t2 * (1.0f / 7.0f))));
    return (series + float(e) * 0.693147181f) * 0.434294482f;
}

}  // namespace

// Built as RelWithDebInfo (-O2), GCC vectorises only loops whose arrays
// need no check at run time: the analyser's loops are asked for in full.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
void SpectrumAnalyser::Analyse(const float* frame, float* out)
{
    {
        // Apart, as far as the compiler knows: the loop vectorises.
        float* __restrict in = fIn;
        const float* __restrict window = fWindow.data();
        const float* __restrict from = frame;
        for (int32 i = 0; i < fSize; i++)
            in[i] = from[i] * window[i];
    }
    fftwf_execute(static_cast<fftwf_plan>(fPlan));
    const float* __restrict bins = reinterpret_cast<const float*>(fOut);
    const int32 half = fSize / 2;
    const int32 n = fSettings.elements;
    const int32 nHalf = n / 2;
    // The decibel scale works on the power (a square root saved per bin), in
    // float; a floor far below what a float's power can hold keeps the
    // exact path.
    const bool fast = fSettings.scale == AnalyserScale::kDecibel && fSettings.floorDb > -300.0;
    float* __restrict power = fMagnitudes.data();
    {
        // DC and (for even sizes) the top bin have no mirror image to add.
        const float inner = 4.0f * fNormal * fNormal;
        const float edge = fNormal * fNormal;
        for (int32 k = 0; k <= half; k++) {
            const float re = bins[2 * k];
            const float im = bins[2 * k + 1];
            power[k] = (re * re + im * im) * inner;
        }
        power[0] = (bins[0] * bins[0] + bins[1] * bins[1]) * edge;
        if (fSize % 2 == 0)
            power[half] = (bins[2 * half] * bins[2 * half] + bins[2 * half + 1] * bins[2 * half + 1]) * edge;
    }
    // Until the scaling, `out` holds powers.
    if (fSettings.layout == AnalyserLayout::kLinear) {
        std::copy(power, power + nHalf + 1, out);
    } else {
        out[0] = power[0];
        for (const WholeBins& band : fWholeBins)
            out[band.element] = LargestPower(power + band.first, band.count);
        // Between two bins the magnitudes are interpolated. Such bands are
        // the narrow ones at the bottom: the bins under them are few and
        // shared, so their magnitudes are taken once, in one loop.
        float* __restrict magnitudes = fLowMagnitudes.data();
        const int32 low = int32(fLowMagnitudes.size());
        for (int32 k = 0; k < low; k++)
            magnitudes[k] = std::sqrt(power[k]);
        for (const BetweenBins& band : fBetweenBins) {
            const float magnitude = magnitudes[band.below] * (1.0f - band.t) + magnitudes[band.above] * band.t;
            out[band.element] = magnitude * magnitude;
        }
        out[nHalf] = power[half];
    }
    if (fast) {
        // 10 log10 p: the power's decibels, mapped from the floor to the
        // ceiling onto 0 .. 1.
        const float range = float(fSettings.ceilingDb - fSettings.floorDb);
        const float scale = 10.0f / range;
        const float offset = float(-fSettings.floorDb) / range;
        const float gain = fGain;
        for (int32 i = 0; i <= nHalf; i++) {
            const float p = std::max(out[i], 1e-35f);
            const float v = Log10(p) * scale + offset;
            out[i] = std::min(std::max(v, 0.0f), 1.0f) * gain;
        }
    } else {
        for (int32 i = 0; i <= nHalf; i++)
            out[i] = mScaled(std::sqrt(out[i]));
    }
    // The upper half mirrors the lower, as the full transform of a real
    // signal does.
    for (int32 i = nHalf + 1; i < n; i++)
        out[i] = out[n - i];
}

}  // namespace zmedia::host
