// What a spectrum's elements mean, carried with the spectra in their
// format's user data so that a sink downstream can label them: the audio
// rate and hop (time), the transform and band layout (frequency) and the
// scale (what 0 and 1 stand for). Monitors pass the format on unchanged.
#pragma once

#include "MediaDefs.h"
#include "elements/SpectrumAnalyser.h"

#include <vector>

namespace zmedia::host {

struct SpectrumLayout {
    float audioRate = 0.0f;  // samples a second of the analysed audio
    int32 fftSize = 0;
    int32 hop = 0;
    int32 elements = 0;
    AnalyserLayout layout = AnalyserLayout::kLinear;
    AnalyserScale scale = AnalyserScale::kDecibel;
    float lowHz = 0.0f;
    float highHz = 0.0f;
    float floorDb = 0.0f;
    float ceilingDb = 0.0f;
    float gain = 1.0f;

    // Seconds of input from one spectrum's frame start to the next.
    double SecondsPerSpectrum() const { return audioRate > 0.0f ? double(hop) / double(audioRate) : 0.0; }
    // Each shown element's frequency range, elements 1 to elements/2 - 1:
    // entry b is element b + 1, {low, high} in Hz.
    std::vector<std::pair<double, double>> BandsHz() const;
};

// The layout of spectra made by `settings` from audio at `rate`.
SpectrumLayout LayoutFor(const AnalyserSettings& settings, int32 fftSize, double rate);

// Stores the layout in the format's user data; reads it back (false when
// the format carries none: spectra from a file, say). Any thread.
void StoreSpectrumLayout(const SpectrumLayout& layout, media_format* format);
bool ReadSpectrumLayout(const media_format& format, SpectrumLayout* layout);

}  // namespace zmedia::host
