/*
 * Packs what a spectrum's elements mean into a media_format's user data and unpacks it again.
 * LayoutFor gathers the values from the analyser's settings, StoreSpectrumLayout writes them as
 * one fixed record under a type code, and ReadSpectrumLayout checks that code before it copies the
 * record out. BandsHz turns the numbers into Hz ranges for labels.
 */
#include "elements/SpectrumLayout.h"

#include <cstring>

namespace zmedia::host {

namespace {

// 'ZSpL': the user data holds the record below.
constexpr type_code kLayoutType = 0x5a53704c;

// Writer and reader copy this record byte for byte, so the order and sizes of its fields are the
// format. pad fills the two enum bytes up to four, which keeps the floats after them aligned.
struct StoredLayout {
    float audioRate;
    int32 fftSize;
    int32 hop;
    int32 elements;
    uint8 layout;
    uint8 scale;
    uint8 pad[2];
    float lowHz;
    float highHz;
    float floorDb;
    float ceilingDb;
    float gain;
};
static_assert(sizeof(StoredLayout) <= sizeof(media_format::user_data), "the layout fits the user data");

}  // namespace

std::vector<std::pair<double, double>> SpectrumLayout::BandsHz() const
{
    std::vector<std::pair<double, double>> bands;
    const int32 count = elements / 2 - 1;
    if (count <= 0 || fftSize <= 0 || !(audioRate > 0.0f))
        return bands;
    // At 44100 Hz and 4096 points a bin is 10.77 Hz wide, so linear element 1 runs from 5.38 to
    // 16.15 Hz.
    const double binHz = double(audioRate) / double(fftSize);
    if (layout == AnalyserLayout::kLinear) {
        // Element i is bin i: it stands for the half bin either side.
        for (int32 i = 1; i <= count; i++)
            bands.push_back({(double(i) - 0.5) * binHz, (double(i) + 0.5) * binHz});
        return bands;
    }
    for (const AnalyserBand& band : LogBands(fftSize, count, audioRate, lowHz, highHz))
        bands.push_back({band.low * binHz, band.high * binHz});
    return bands;
}

SpectrumLayout LayoutFor(const AnalyserSettings& settings, int32 fftSize, double rate)
{
    SpectrumLayout layout;
    layout.audioRate = float(rate);
    layout.fftSize = fftSize;
    // An unset hop is derived from settings.rate, not from the rate argument, so the two need to
    // agree.
    layout.hop = settings.Hop();
    layout.elements = settings.elements;
    layout.layout = settings.layout;
    layout.scale = settings.scale;
    layout.lowHz = float(settings.lowHz);
    layout.highHz = float(settings.highHz);
    layout.floorDb = float(settings.floorDb);
    layout.ceilingDb = float(settings.ceilingDb);
    // Gain() resolves the negative default, so the record holds the factor itself, 0.1 for
    // decibels.
    layout.gain = float(settings.Gain());
    return layout;
}

void StoreSpectrumLayout(const SpectrumLayout& layout, media_format* format)
{
    StoredLayout stored{};
    stored.audioRate = layout.audioRate;
    stored.fftSize = layout.fftSize;
    stored.hop = layout.hop;
    stored.elements = layout.elements;
    stored.layout = layout.layout == AnalyserLayout::kLog ? 1 : 0;
    stored.scale = layout.scale == AnalyserScale::kDecibel ? 1 : 0;
    stored.lowHz = layout.lowHz;
    stored.highHz = layout.highHz;
    stored.floorDb = layout.floorDb;
    stored.ceilingDb = layout.ceilingDb;
    stored.gain = layout.gain;
    memset(format->user_data, 0, sizeof format->user_data);
    memcpy(format->user_data, &stored, sizeof stored);
    format->user_data_type = kLayoutType;
}

bool ReadSpectrumLayout(const media_format& format, SpectrumLayout* layout)
{
    if (format.user_data_type != kLayoutType)
        return false;
    StoredLayout stored;
    memcpy(&stored, format.user_data, sizeof stored);
    // Four elements are the fewest that show a band (4 / 2 - 1 = 1). The negated test turns away a
    // NaN rate too, and *layout stays untouched on failure.
    if (!(stored.audioRate > 0.0f) || stored.fftSize <= 0 || stored.hop <= 0 || stored.elements < 4)
        return false;
    layout->audioRate = stored.audioRate;
    layout->fftSize = stored.fftSize;
    layout->hop = stored.hop;
    layout->elements = stored.elements;
    layout->layout = stored.layout == 1 ? AnalyserLayout::kLog : AnalyserLayout::kLinear;
    layout->scale = stored.scale == 1 ? AnalyserScale::kDecibel : AnalyserScale::kLinear;
    layout->lowHz = stored.lowHz;
    layout->highHz = stored.highHz;
    layout->floorDb = stored.floorDb;
    layout->ceilingDb = stored.ceilingDb;
    layout->gain = stored.gain;
    return true;
}

}  // namespace zmedia::host
