// The analyser's arithmetic: frames of mono samples in, one magnitude
// spectrum of N elements out per frame, on FFTW3 (single precision).
//
// Everything is sized and planned in the constructor and in Prepare, on the
// host thread before the run; Add and Analyse allocate nothing.
#pragma once

#include "SupportDefs.h"

#include <string>
#include <vector>

namespace zmedia::host {

enum class AnalyserWindow { kHann, kHamming, kBlackman, kRectangular };
enum class AnalyserScale { kLinear, kDecibel };
enum class AnalyserLayout { kLinear, kLog };

struct AnalyserSettings {
    // N, the elements per spectrum. The monitors show elements 1 to N/2 - 1:
    // 202 gives 100 bands, one for each row of a sonogram window of the
    // default size, so that its columns are painted from top to bottom.
    int32 elements = 202;
    // Samples per transform. 0: N for the linear layout (element i is bin i),
    // DefaultHop(rate) for the log layout (or N when that is larger).
    int32 fftSize = 0;
    // Samples from one frame's start to the next. 0: DefaultHop(rate), 4096
    // at 44.1 kHz: 10.8 spectra a second, few enough for a monitor to paint
    // each.
    int32 hop = 0;
    // The rate the defaults are chosen for (the input's, once known).
    double rate = 44100.0;
    AnalyserWindow window = AnalyserWindow::kHann;
    // 0: the mean of all channels; 1 to C: that channel alone.
    uint32 channel = 0;
    AnalyserScale scale = AnalyserScale::kDecibel;
    // Decibel scale: floorDb maps to 0, ceilingDb to 1 (full scale is 0 dB).
    // A loud part of speech or music reaches about -20 dB in one band.
    double floorDb = -90.0;
    double ceilingDb = -20.0;
    // Multiplies every element last. Negative: the scale's default, 1 for
    // linear and 0.1 for decibels, which puts the whole decibel range onto
    // the sonogram's palette at its default brightness of 10.
    double gain = -1.0;
    AnalyserLayout layout = AnalyserLayout::kLog;
    // Log layout: the bands run from low to high Hz (high is held to half
    // the rate).
    double lowHz = 40.0;
    double highHz = 16000.0;

    // The values the defaults stand for. Any thread.
    int32 FftSize() const;
    int32 Hop() const { return hop > 0 ? hop : DefaultHop(rate); }
    // The largest power of two up to a tenth of a second of samples: 10 to
    // 20 spectra a second at any rate, and as a transform 8 to 16 Hz a bin
    // (512 at 8 kHz, 4096 at 44.1 and 48 kHz, 16384 at 192 kHz).
    static int32 DefaultHop(double rate);
    double Gain() const { return gain >= 0.0 ? gain : (scale == AnalyserScale::kLinear ? 1.0 : 0.1); }
    // "" when the settings make sense together, else why not.
    std::string Check() const;
};

// One band of the log layout, in bins (fractional positions of the
// transform's bins: bin k sits at k * rate / fftSize Hz). The band holds
// [low, high).
struct AnalyserBand {
    double low = 0.0;
    double high = 0.0;
};

// count bands spaced evenly in log frequency from lowHz to highHz, for a
// transform of fftSize points at rate. Any thread.
std::vector<AnalyserBand> LogBands(int32 fftSize, int32 count, double rate, double lowHz, double highHz);

// Collects samples into overlapping (or spaced) frames: frame k starts at
// sample k * hop and holds size samples.
class AnalyserFramer {
public:
    AnalyserFramer(int32 size, int32 hop);
    // Adds one sample; true when it completed a frame, which Frame() then
    // holds in time order until the next Add.
    bool Add(float sample)
    {
        fRing[fPosition] = sample;
        fRing[fPosition + fSize] = sample;
        fPosition = fPosition + 1 == fSize ? 0 : fPosition + 1;
        fTotal++;
        if (fTotal != fNextEnd)
            return false;
        fCompleted = fNextEnd - fSize;
        fNextEnd += fHop;
        return true;
    }
    // Adds samples up to the end of the next frame, a run at a time rather
    // than one by one: returns how many of the count it took, with
    // *completed true when the last of them completed a frame (which Frame()
    // then holds). A null `samples` adds silence.
    int64 Add(const float* samples, int64 count, bool* completed);
    const float* Frame() const { return fRing.data() + fPosition; }
    // Start (in samples) of the frame Frame() holds.
    int64 FrameStart() const { return fCompleted; }
    // Samples added so far.
    int64 Total() const { return fTotal; }
    int32 Size() const { return fSize; }
    // Start of the next frame that is not complete yet.
    int64 NextStart() const { return fNextEnd - fSize; }

private:
    int32 fSize;
    int32 fHop;
    std::vector<float> fRing;  // each sample twice, so that a frame is contiguous
    int32 fPosition = 0;
    int64 fTotal = 0;
    int64 fNextEnd;
    int64 fCompleted = 0;
};

// One value per frame of interleaved samples, as the analyser reads them:
// channel `pick` (1 to channels) alone, or with 0 the channels' mean;
// 16-bit samples are scaled to -1 .. 1 first. Any thread.
void MixToMono(const int16* samples, int64 frames, uint32 channels, uint32 pick, float* out);
void MixToMono(const float* samples, int64 frames, uint32 channels, uint32 pick, float* out);

class SpectrumAnalyser {
public:
    // Host thread. Plans the transform; Check() must have passed.
    explicit SpectrumAnalyser(const AnalyserSettings& settings);
    ~SpectrumAnalyser();
    SpectrumAnalyser(const SpectrumAnalyser&) = delete;
    SpectrumAnalyser& operator=(const SpectrumAnalyser&) = delete;

    // Host or control thread, before the first Analyse: lays out the bands
    // for the rate.
    void Prepare(double rate);

    // Control thread: one frame of FftSize() samples (time order) into
    // Elements() floats.
    void Analyse(const float* frame, float* out);

    int32 Elements() const { return fSettings.elements; }
    int32 FftSize() const { return fSize; }
    const AnalyserSettings& Settings() const { return fSettings; }
    // The log layout's bands, elements 1 to N/2 - 1 (empty for linear).
    const std::vector<AnalyserBand>& Bands() const { return fBands; }

private:
    float mScaled(float magnitude) const;

    AnalyserSettings fSettings;
    int32 fSize;
    std::vector<float> fWindow;
    float fNormal = 1.0f;  // 1 / sum of the window
    float* fIn = nullptr;
    void* fOut = nullptr;  // fftwf_complex[fSize / 2 + 1]
    void* fPlan = nullptr;
    std::vector<float> fMagnitudes;  // power per bin, 0 .. fSize / 2
    std::vector<AnalyserBand> fBands;
    // The bands laid out for Analyse, worked out once in Prepare: those
    // holding whole bins show the largest, those between two bins read
    // between them.
    struct WholeBins {
        int32 element;  // where the band goes in the output
        int32 first;    // its first whole bin
        int32 count;    // and how many
    };
    struct BetweenBins {
        int32 element;
        int32 below;  // the bins around the band's middle
        int32 above;
        float t;      // how far the middle lies from `below` towards `above`
    };
    std::vector<WholeBins> fWholeBins;
    std::vector<BetweenBins> fBetweenBins;
    std::vector<float> fLowMagnitudes;  // of the bins up to the last `above`
    float fGain = 1.0f;
};

}  // namespace zmedia::host
