/*
 * Gathers spectra during a run and paints them as one sonogram picture, with optional axes, legend
 * and title, that is saved as a PNG. PictureWriter is the way in: SetFormat must come before Open,
 * which checks the settings, makes a temporary file and creates the builder; Write hands spectra
 * to the builder, and Commit renders, encodes and renames. The builder reduces each spectrum to
 * picture rows on arrival and halves its time resolution when its store is full. Render fixes the
 * geometry first, because mColumn, RowOfHz and ColumnOfSeconds all compute from it.
 */
#include "elements/SpectrumPicture.h"

#include "elements/ColourMaps.h"
#include "elements/LazyLibraries.h"
#include "ZSonogramColumn.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

// Colours are 0xRRGGBB words, the order in which WriteRgbPng takes them apart; the sizes below are
// in pixels.
constexpr uint32 kBackground = 0x000000;
constexpr uint32 kText = 0xe0e0e0;
constexpr uint32 kLines = 0x909090;
constexpr int32 kTick = 4;
constexpr int32 kFontPixels = 12;
constexpr int32 kTitlePixels = 15;
constexpr int32 kLegendBar = 14;
// Stored entries beyond this are merged in pairs: a long input keeps its
// memory bounded and still has twice the widest picture's columns.
constexpr int64 kMaxStored = 2 * int64(kMaxPictureSide);

std::string Format(double value)
{
    // %g keeps six significant digits and drops trailing zeros, so a tick that rounding left at
    // 0.30000000000000004 reads 0.3.
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string HzLabel(double hz)
{
    return hz >= 1000.0 ? Format(hz / 1000.0) + "k" : Format(hz);
}

// 1, 2, 5 times a power of ten: the smallest step at least `least`.
double NiceStep(double least)
{
    // Zero, negative and NaN take this way out, as log10 has no use for them.
    if (!(least > 0.0))
        return 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        // For least = 0.03 the power is 0.01, and 1 and 2 times that are too small, so the step is
        // 0.05. The tolerance keeps a value that rounding pushed just above 0.05 from jumping to
        // 0.1.
        if (m * power >= least * (1.0 - 1e-9))
            return m * power;
    }
    return 10.0 * power;
}

// Fills the rectangle between the two points, both ends included, and clips it to the picture. It
// is a line only when x0 == x1 or y0 == y1.
void Line(RgbPicture* p, int32 x0, int32 y0, int32 x1, int32 y1, uint32 colour)
{
    for (int32 y = std::max(0, std::min(y0, y1)); y <= std::min(p->height - 1, std::max(y0, y1)); y++) {
        for (int32 x = std::max(0, std::min(x0, x1)); x <= std::min(p->width - 1, std::max(x0, x1)); x++)
            p->At(x, y) = colour;
    }
}

}  // namespace

// A stored layout takes precedence over spectraPerSecond. Without either the time per spectrum is
// 0, which later leaves out the time axis.
SpectrumPictureBuilder::SpectrumPictureBuilder(const PictureSettings& settings, int32 elements,
                                               std::optional<SpectrumLayout> layout, double spectraPerSecond)
    : fSettings(settings), fElements(elements), fBands(std::max(0, elements / 2 - 1)), fLayout(layout)
{
    fRows = settings.height > 0 ? settings.height : std::max(1, fBands);
    if (fLayout) {
        fSecondsPerSpectrum = fLayout->SecondsPerSpectrum();
        fBandsHz = fLayout->BandsHz();
        // RowOfHz scales positions by fBands, so a band list of another length would put labels on
        // wrong rows; no frequency labels are drawn then.
        if (int32(fBandsHz.size()) != fBands)
            fBandsHz.clear();
    } else {
        fSecondsPerSpectrum = spectraPerSecond > 0.0 ? 1.0 / spectraPerSecond : 0.0;
    }
}

// Folds one spectrum into the store, where each entry holds fRows values and covers fSpan
// consecutive spectra by their maximum.
void SpectrumPictureBuilder::Add(const float* spectrum, int32 count)
{
    const int64 entry = fSpectra / fSpan;
    // Merging doubles fSpan, so the repeated call lands at half of kMaxStored and does not merge
    // again. The store is full at this point and kMaxStored is even, so the spectrum that arrives
    // starts a fresh entry.
    if (entry >= kMaxStored) {
        mMerge();
        Add(spectrum, count);
        return;
    }
    if (size_t(entry + 1) * size_t(fRows) > fStore.size())
        fStore.resize(size_t(entry + 1) * size_t(fRows), 0.0f);
    float* row = fStore.data() + size_t(entry) * size_t(fRows);
    const bool first = fSpectra % fSpan == 0;
    // A spectrum shorter than announced has its fewer bands spread over all the rows; one with no
    // band at all adds zeros.
    const int32 bands = std::min(fBands, std::max(0, count / 2 - 1));
    for (int32 r = 0; r < fRows; r++) {
        float v = 0.0f;
        if (bands > 0) {
            // Row r (from the bottom) shows the loudest of its bands, or the
            // nearest band when rows outnumber bands.
            int32 from = int32(int64(r) * bands / fRows);
            // With 100 bands on 50 rows, row 3 takes bands 6 and 7. With 100 bands on 200 rows,
            // row 2 would run from 1 to 1, which is empty, so the middle of the row picks band 5 *
            // 100 / 400 = 1.
            int32 to = int32(int64(r + 1) * bands / fRows);
            if (to <= from) {
                from = std::min(bands - 1, int32((int64(2 * r + 1) * bands) / (2 * int64(fRows))));
                to = from + 1;
            }
            // Band b is element b + 1, as element 0 is not shown.
            v = spectrum[from + 1];
            for (int32 b = from + 1; b < to; b++)
                v = std::max(v, spectrum[b + 1]);
        }
        // NaN counts as nothing, as the monitor paints it.
        if (!(v >= 0.0f))
            v = v != v ? 0.0f : v;
        // The first spectrum of an entry overwrites the zeros left by resize; a maximum with them
        // would lose negative values.
        row[r] = first ? v : std::max(row[r], v);
    }
    fSpectra++;
}

// Halves the store in place by taking the row-wise maximum of neighbouring entries, so short peaks
// survive where a mean would flatten them. Entry e is written from 2e and 2e + 1, which never lie
// before e, so nothing is overwritten before it is read.
void SpectrumPictureBuilder::mMerge()
{
    const int64 entries = fSpectra / fSpan + (fSpectra % fSpan != 0 ? 1 : 0);
    const int64 merged = (entries + 1) / 2;
    for (int64 e = 0; e < merged; e++) {
        float* to = fStore.data() + size_t(e) * size_t(fRows);
        const float* a = fStore.data() + size_t(2 * e) * size_t(fRows);
        // With an odd number of entries the last has no partner and is copied as it is.
        const float* b = 2 * e + 1 < entries ? a + fRows : nullptr;
        for (int32 r = 0; r < fRows; r++)
            to[r] = b != nullptr ? std::max(a[r], b[r]) : a[r];
    }
    fStore.resize(size_t(merged) * size_t(fRows));
    fSpan *= 2;
}

// Fills one picture column with the maximum of the entries that its stretch of time touches. It
// needs fGeometry.dataWidth from Render and room for fRows + 1 floats.
void SpectrumPictureBuilder::mColumn(int32 x, std::vector<float>* column) const
{
    // The column's element array as a monitor gets it: element 0 unused,
    // elements 1 .. rows from the bottom up.
    const int32 width = fGeometry.dataWidth;
    const int64 entries = fSpectra / fSpan + (fSpectra % fSpan != 0 ? 1 : 0);
    // 1000 spectra on 100 columns give column 3 the spectra 30 to 39. With 10 spectra on 100
    // columns, column 15 would be empty, so `to` is held to at least from + 1 and spectrum 1 is
    // repeated.
    int64 from = int64(x) * fSpectra / width;
    int64 to = std::max(from + 1, int64(x + 1) * fSpectra / width);
    // From spectra to entries: the start rounds down and the end up, so a partly covered entry
    // counts, and neighbouring columns may share one.
    from /= fSpan;
    to = std::min(entries, (to + fSpan - 1) / fSpan);
    std::fill(column->begin(), column->end(), 0.0f);
    for (int64 e = from; e < to; e++) {
        const float* row = fStore.data() + size_t(e) * size_t(fRows);
        for (int32 r = 0; r < fRows; r++)
            (*column)[size_t(r + 1)] = e == from ? row[r] : std::max((*column)[size_t(r + 1)], row[r]);
    }
}

// Gives the picture's y for a frequency, or -1 outside the bands. The negated comparisons send NaN
// to -1 as well.
int32 SpectrumPictureBuilder::RowOfHz(double hz) const
{
    if (fBandsHz.empty() || !(hz >= fBandsHz.front().first) || !(hz < fBandsHz.back().second))
        return -1;
    const bool log = fLayout && fLayout->layout == AnalyserLayout::kLog;
    double position = 0.0;
    for (size_t b = 0; b < fBandsHz.size(); b++) {
        const auto [low, high] = fBandsHz[b];
        if (hz >= low && hz < high) {
            // How far hz lies into its band, from 0 to 1, measured in log frequency when the bands
            // are spaced that way.
            const double part = log ? std::log(hz / low) / std::log(high / low) : (hz - low) / (high - low);
            position = double(b) + part;
            break;
        }
    }
    // Position 10.5 of 100 bands on 200 rows is row 21 from the bottom. The limit catches rounding
    // at the top edge, and y counts downwards, hence the subtraction below.
    const int32 fromBottom = std::min(fRows - 1, int32(std::floor(position * double(fRows) / double(fBands))));
    return fGeometry.dataTop + fRows - 1 - fromBottom;
}

// Gives the picture's x for a time, or -1 when the time per spectrum is unknown. Nothing holds the
// result to the picture: Render stops its ticks by comparing it with the right edge.
int32 SpectrumPictureBuilder::ColumnOfSeconds(double seconds) const
{
    if (!(fSecondsPerSpectrum > 0.0) || fSpectra == 0)
        return -1;
    // At 0.1 seconds a spectrum, 5 seconds are 50 spectra; of 100 spectra on 200 columns that is
    // column 100 from the left edge of the data.
    const double spectra = seconds / fSecondsPerSpectrum;
    return fGeometry.dataLeft + int32(std::floor(spectra * double(fGeometry.dataWidth) / double(fSpectra)));
}

// Lays out, paints and labels the whole picture from the stored entries. On failure *error says
// why and *geometry is left alone.
bool SpectrumPictureBuilder::Render(RgbPicture* out, PictureGeometry* geometry, std::string* error)
{
    if (fSpectra == 0) {
        *error = "no spectrum arrived";
        return false;
    }
    std::vector<uint32> palette;
    if (!MakeColourMap(fSettings.colourMap, &palette)) {
        *error = "unknown colour map '" + fSettings.colourMap + "'";
        return false;
    }
    // A reference to the member, not a copy: the helpers called below read what is filled in here.
    PictureGeometry& g = fGeometry;
    g = PictureGeometry();
    // Without a set width each spectrum gets its own column, up to the largest side allowed.
    g.dataWidth = fSettings.width > 0 ? fSettings.width : int32(std::min<int64>(fSpectra, kMaxPictureSide));
    g.dataHeight = fRows;

    PictureFont font;
    PictureFont titleFont;
    std::vector<std::pair<double, std::string>> hzTicks, secondTicks, legendTicks;
    std::string legendUnit;
    double legendLow = 0.0, legendHigh = 1.0;
    if (fSettings.axes) {
        if (!font.Open(kFontPixels, error))
            return false;
        if (!fSettings.title.empty() && !titleFont.Open(kTitlePixels, error))
            return false;
    }
    const int32 lineHeight = font.Ascent() + font.Descent();

    // The legend's range: what the lowest and the top colour stand for.
    if (fLayout && fLayout->scale == AnalyserScale::kDecibel) {
        legendLow = fLayout->floorDb;
        legendHigh = fLayout->ceilingDb;
        legendUnit = "dB";
    } else {
        const double gain = fLayout ? double(fLayout->gain) : 1.0;
        // The value that gain and brightness together bring to 1, the top of the palette: gain 1
        // and brightness 10 give 0.1.
        legendHigh = 1.0 / (gain * double(fSettings.brightness));
        legendUnit = fLayout ? "magnitude" : "value";
    }

    if (fSettings.axes) {
        const int32 titleHeight = fSettings.title.empty() ? 0 : titleFont.Ascent() + titleFont.Descent() + 6;
        // Frequency labels, low to high, none closer than a line.
        std::vector<double> candidates;
        if (!fBandsHz.empty()) {
            const double low = fBandsHz.front().first, high = fBandsHz.back().second;
            if (fLayout->layout == AnalyserLayout::kLog) {
                // Yields 1, 2, 5, 10, 20, 50 and so on; the filter below drops those outside the
                // bands, and drawing later drops those that would crowd.
                for (double decade = 1.0; decade <= high; decade *= 10.0) {
                    for (double m : {1.0, 2.0, 5.0})
                        candidates.push_back(m * decade);
                }
            } else {
                // The frequency range covered by 2.5 lines of text, rounded up. For 1000 Hz on 200
                // rows with 16-pixel lines that is 200 Hz.
                const double step = NiceStep((high - low) * 2.5 * lineHeight / std::max(1, fRows));
                for (double f = step; f < high; f += step)
                    candidates.push_back(f);
            }
            for (double f : candidates) {
                if (f >= low && f < high)
                    hzTicks.push_back({f, HzLabel(f)});
            }
        }
        // dB (or value) labels along the legend.
        const double span = legendHigh - legendLow;
        const double step = NiceStep(span * 2.0 * lineHeight / std::max(1, fRows));
        // Starts at the first multiple of step inside the range: from -90 to -20 dB in steps of 20
        // the ticks are -80, -60, -40 and -20. The small tolerances keep a tick that lies exactly
        // on an end, and a sum that misses zero by rounding is labelled 0.
        for (double v = std::ceil(legendLow / step - 1e-9) * step; v <= legendHigh + span * 1e-9; v += step)
            legendTicks.push_back({v, Format(std::fabs(v) < step * 1e-6 ? 0.0 : v)});

        int32 hzWidth = font.Width("Hz");
        for (const auto& [f, text] : hzTicks)
            hzWidth = std::max(hzWidth, font.Width(text));
        int32 legendTextWidth = font.Width(legendUnit);
        for (const auto& [v, text] : legendTicks)
            legendTextWidth = std::max(legendTextWidth, font.Width(text));
        // From the left: margin, widest label, gap, tick and one pixel for the frame line. The
        // text has to be measured before this, as the data area starts where the labels end.
        g.dataLeft = 6 + hzWidth + 4 + kTick + 1;
        g.dataTop = titleHeight + lineHeight + 6;
        g.legendLeft = g.dataLeft + g.dataWidth + 1 + 12;
        g.legendWidth = kLegendBar;
        g.width = g.legendLeft + kLegendBar + 1 + kTick + 4 + legendTextWidth + 8;
        g.height = g.dataTop + g.dataHeight + 1 + kTick + 2 + lineHeight + 6;
    } else {
        g.width = g.dataWidth;
        g.height = g.dataHeight;
    }
    // Checked before the pixels are allocated, and multiplied in 64 bits so that large sides
    // cannot overflow.
    if (int64(g.width) * int64(g.height) > 4 * kMaxPicturePixels) {
        *error = "the picture would be too large";
        return false;
    }

    out->width = g.width;
    out->height = g.height;
    out->pixels.assign(size_t(g.width) * size_t(g.height), kBackground);

    // The spectra: painted into a monitor's picture layout, (W + 1) × (H + 1)
    // words, by the monitor's own column code; each column's cursor falls
    // on the next column, which paints over it, and the last one on the
    // extra column, which is not copied.
    {
        const int32 W = g.dataWidth, H = g.dataHeight;
        std::vector<uint32> bits(size_t(W + 1) * size_t(H + 1), 0);
        // The painter gets 2 * (H + 1) elements, and half of that less one is H, so each shown
        // element has a row of its own.
        std::vector<float> column(size_t(2 * (H + 1)), 0.0f);
        for (int32 x = 0; x < W; x++) {
            mColumn(x, &column);
            ZPaintSonogramColumnWith(palette.data(), int32(palette.size()), bits.data(), W, H, x, column.data(),
                                     uint32(column.size()), fSettings.brightness);
        }
        for (int32 y = 0; y < H; y++) {
            // Rows of bits are W + 1 words apart because of the extra column; the mask keeps the
            // three colour bytes.
            for (int32 x = 0; x < W; x++)
                out->At(g.dataLeft + x, g.dataTop + y) = bits[size_t(y) * size_t(W + 1) + size_t(x)] & 0xffffff;
        }
    }
    if (!fSettings.axes) {
        *geometry = g;
        return true;
    }

    // right and bottom are one past the data, so the frame surrounds the spectra without covering
    // them.
    const int32 left = g.dataLeft, top = g.dataTop, right = g.dataLeft + g.dataWidth, bottom = g.dataTop + g.dataHeight;
    // A frame around the spectra.
    Line(out, left - 1, top - 1, right, top - 1, kLines);
    Line(out, left - 1, bottom, right, bottom, kLines);
    Line(out, left - 1, top - 1, left - 1, bottom, kLines);
    Line(out, right, top - 1, right, bottom, kLines);

    // Frequency: ticks where the bands put each label's frequency.
    const int32 half = (font.Ascent() - font.Descent()) / 2;
    if (!fBandsHz.empty())
        font.Draw(out, 6, top - 6, "Hz", kText);
    // The largest value lets the first tick pass the distance test. Ticks come in rising
    // frequency, so y falls from one to the next.
    int32 lastRow = INT32_MAX;
    for (const auto& [f, text] : hzTicks) {
        const int32 y = RowOfHz(f);
        // A skipped label leaves lastRow alone, so the distance is measured from the last label
        // drawn.
        if (y < 0 || lastRow - y < lineHeight)
            continue;
        lastRow = y;
        Line(out, left - 1 - kTick, y, left - 2, y, kLines);
        font.Draw(out, left - 1 - kTick - 3 - font.Width(text), y + half, text, kText);
    }

    // Time: seconds from the start of the input, 1, 2, 5 steps.
    if (fSecondsPerSpectrum > 0.0) {
        const double total = double(fSpectra) * fSecondsPerSpectrum;
        const double perPixel = total / double(g.dataWidth);
        // Room for five digits and a gap of 16 pixels. If that makes 50 pixels, 100 seconds on 500
        // columns need at least 10 seconds a step.
        const double step = NiceStep(perPixel * double(font.Width("00000") + 16));
        int32 lastEnd = -1;
        for (double t = 0.0; t <= total + step * 1e-9; t += step) {
            const int32 x = ColumnOfSeconds(t);
            // A tick exactly at the end of the input falls on the frame's right line and is still
            // drawn.
            if (x > right)
                break;
            // Rounds to a whole multiple of step, as repeated addition lets t drift.
            const std::string text = Format(std::round(t / step) * step);
            const int32 width = font.Width(text);
            Line(out, x, bottom + 1, x, bottom + kTick, kLines);
            const int32 textLeft = std::max(0, x - width / 2);
            // A label that would touch the one before or leave the picture is dropped, while its
            // tick stays.
            if (textLeft > lastEnd + 4 && textLeft + width <= g.width) {
                font.Draw(out, textLeft, bottom + 1 + kTick + 2 + font.Ascent(), text, kText);
                lastEnd = textLeft + width;
            }
        }
        const int32 unitWidth = font.Width("s");
        if (right + 4 + unitWidth <= g.width && right + 4 > lastEnd + 2)
            font.Draw(out, right + 4, bottom + 1 + kTick + 2 + font.Ascent(), "s", kText);
    }

    // The legend: the colours from the floor (bottom) to the ceiling (top),
    // painted by the same column code.
    {
        const int32 H = g.dataHeight;
        // One column wide, plus the painter's extra column, so its rows are two words apart.
        std::vector<uint32> bits(size_t(2) * size_t(H + 1), 0);
        std::vector<float> column(size_t(2 * (H + 1)), 0.0f);
        for (int32 r = 0; r < H; r++) {
            // Runs from 0 in the bottom row to 1 in the top one; a bar of a single row shows the
            // top colour.
            const double q = H > 1 ? double(r) / double(H - 1) : 1.0;
            // Produces the element that a spectrum would hold at this height. Decibel elements run
            // from 0 to gain; the others take the legend's value times gain, so brightness brings
            // the top to 1.
            const double element = fLayout && fLayout->scale == AnalyserScale::kDecibel
                                       ? double(fLayout->gain) * q
                                       : q * legendHigh * (fLayout ? double(fLayout->gain) : 1.0);
            column[size_t(r + 1)] = float(element);
        }
        ZPaintSonogramColumnWith(palette.data(), int32(palette.size()), bits.data(), 1, H, 0, column.data(),
                                 uint32(column.size()), fSettings.brightness);
        for (int32 y = 0; y < H; y++) {
            for (int32 x = 0; x < kLegendBar; x++)
                out->At(g.legendLeft + x, top + y) = bits[size_t(y) * 2] & 0xffffff;
        }
        const int32 barRight = g.legendLeft + kLegendBar;
        Line(out, g.legendLeft - 1, top - 1, barRight, top - 1, kLines);
        Line(out, g.legendLeft - 1, bottom, barRight, bottom, kLines);
        Line(out, g.legendLeft - 1, top - 1, g.legendLeft - 1, bottom, kLines);
        Line(out, barRight, top - 1, barRight, bottom, kLines);
        font.Draw(out, g.legendLeft, top - 6, legendUnit, kText);
        int32 lastY = INT32_MAX;
        for (const auto& [v, text] : legendTicks) {
            const double q = (v - legendLow) / (legendHigh - legendLow);
            // Uses the same H - 1 steps as the bar, so a label stands beside the row painted in
            // its colour: legendLow at the bottom row, legendHigh at the top.
            const int32 y = top + H - 1 - int32(std::floor(q * double(H - 1) + 0.5));
            if (lastY - y < lineHeight)
                continue;
            lastY = y;
            Line(out, barRight + 1, y, barRight + kTick, y, kLines);
            font.Draw(out, barRight + kTick + 4, y + half, text, kText);
        }
    }

    if (!fSettings.title.empty()) {
        const int32 width = titleFont.Width(fSettings.title);
        // Centred over the spectra rather than the whole picture; a title too wide for that starts
        // 2 pixels from the left edge.
        const int32 x = std::max(2, left + (g.dataWidth - width) / 2);
        titleFont.Draw(out, x, 3 + titleFont.Ascent(), fSettings.title, kText);
    }
    *geometry = g;
    return true;
}

// Saves the picture as 8-bit RGB without alpha. The PNG library is loaded on demand, so
// LoadPngLibrary has to succeed before the first png_ call.
bool WriteRgbPng(const RgbPicture& picture, const std::string& path, std::string* error)
{
    std::string why;
    if (!LoadPngLibrary(&why)) {
        *error = "cannot write '" + path + "': " + why;
        return false;
    }
    std::vector<uint8> rgb(picture.pixels.size() * 3);
    for (size_t p = 0; p < picture.pixels.size(); p++) {
        // 0x123456 becomes the bytes 0x12, 0x34, 0x56, whatever the machine's byte order.
        rgb[p * 3] = uint8(picture.pixels[p] >> 16);
        rgb[p * 3 + 1] = uint8(picture.pixels[p] >> 8);
        rgb[p * 3 + 2] = uint8(picture.pixels[p]);
    }
    png_image image;
    // libpng's simplified interface expects a cleared structure with the version set, and leaves
    // its reason for a failure in message.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(picture.width);
    image.height = png_uint_32(picture.height);
    image.format = PNG_FORMAT_RGB;
    // The row stride is counted in bytes here, three a pixel with no padding between rows.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), png_int_32(picture.width) * 3, nullptr)) {
        *error = "cannot write '" + path + "': " + image.message;
        return false;
    }
    return true;
}

namespace {

// Ties the builder to the life of an output file: the final name appears in Commit alone, and
// until then the work sits in a temporary file that the destructor removes if it is still there.
class PictureWriter : public SampleWriter {
public:
    explicit PictureWriter(const PictureSettings& settings) : fSettings(settings) {}
    ~PictureWriter() override { Abandon(); }

    bool AcceptsType(media_type type) const override { return type == ZFrequencyMediaType; }
    bool Accepts(SampleFormat format, uint32, std::string* whyNot) const override
    {
        if (format != SampleFormat::kFloat) {
            *whyNot = "picture paints spectra of floats only";
            return false;
        }
        return true;
    }

    // Kept for Open, which reads the element count and the stored layout from it.
    void SetFormat(const media_format& format) override { fFormat = format; }

    // Runs the checks that need no file first, so a refusal there leaves nothing behind on disk.
    // `rate` is spectra a second, which gives the time axis its scale when the format carries no
    // layout.
    bool Open(float rate, uint32, SampleFormat, std::string* error) override
    {
        const int32 elements = int32(fFormat.u.raw_audio.channel_count);
        if (elements < 4) {
            *error = "picture '" + fSettings.location + "': spectra of " + std::to_string(elements) +
                     " floats show no band (4 or more are needed)";
            return false;
        }
        SpectrumLayout layout;
        std::optional<SpectrumLayout> known;
        if (ReadSpectrumLayout(fFormat, &layout))
            known = layout;
        const int32 rows = fSettings.height > 0 ? fSettings.height : elements / 2 - 1;
        // Possible here with a set width only; otherwise the width depends on how many spectra
        // arrive.
        if (fSettings.width > 0 && int64(fSettings.width) * rows > kMaxPicturePixels) {
            *error = "picture '" + fSettings.location + "': " + std::to_string(fSettings.width) + " x " +
                     std::to_string(rows) + " is larger than " + std::to_string(kMaxPicturePixels) + " pixels";
            return false;
        }
        // The font is needed at the end; a missing one is found now, before
        // the run.
        if (fSettings.axes) {
            PictureFont font;
            if (!font.Open(kFontPixels, error)) {
                *error = "picture '" + fSettings.location + "': " + *error;
                return false;
            }
        }
        // The file: made now, beside its final name, so that a folder that
        // cannot take it fails the run before it starts.
        std::string directory = ".";
        std::string base = fSettings.location;
        const std::string::size_type slash = base.rfind('/');
        if (slash != std::string::npos) {
            directory = slash == 0 ? "/" : base.substr(0, slash);
            base = base.substr(slash + 1);
        }
        // For out/a.png this is out/.a.png.zmedia-XXXXXX. Sharing the folder keeps the later
        // rename within one file system, where it replaces the target in one step.
        std::string pattern = directory + "/." + base + ".zmedia-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable buffer that ends in
        // a zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            *error = "cannot create output file in '" + directory + "': " + strerror(errno);
            return false;
        }
        // The mask can be read only by setting it, so it is set and put back. mkstemp makes the
        // file private to its owner; with a mask of 022 the next line makes it 0644, like an
        // ordinary new file.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        // The name is enough from here on, as the PNG writer opens the file again by path.
        close(fd);
        fTemporary = name.data();
        fBuilder = std::make_unique<SpectrumPictureBuilder>(fSettings, elements, known, double(rate));
        return true;
    }

    bool Write(const void* data, int64 frames) override
    {
        // One call is one spectrum: `frames` reaches the builder as its number of floats.
        fBuilder->Add(static_cast<const float*>(data), int32(frames));
        return true;
    }

    std::string ErrorText() const override { return fError; }
    std::string StoredFormat() const override { return "PNG"; }

    // Does nothing when no temporary file is held, so a repeated call after a success returns
    // true. Each failure removes the temporary file and leaves the file at the final name as it
    // was.
    bool Commit(std::string* error) override
    {
        if (fTemporary.empty())
            return true;
        RgbPicture picture;
        PictureGeometry geometry;
        std::string why;
        if (!fBuilder->Render(&picture, &geometry, &why)) {
            *error = "picture '" + fSettings.location + "': " + why + ", nothing written";
            Abandon();
            return false;
        }
        if (!WriteRgbPng(picture, fTemporary, error)) {
            *error = "cannot write '" + fSettings.location + "': " +
                     error->substr(error->find("': ") != std::string::npos ? error->find("': ") + 3 : 0);
            Abandon();
            return false;
        }
        if (rename(fTemporary.c_str(), fSettings.location.c_str()) != 0) {
            *error = "cannot rename the output into '" + fSettings.location + "': " + strerror(errno);
            Abandon();
            return false;
        }
        // The name now belongs to nothing, and forgetting it keeps Abandon from trying to delete
        // it.
        fTemporary.clear();
        return true;
    }

    // Can be called repeatedly, and after Commit, because the cleared name marks that there is
    // nothing to remove.
    void Abandon() override
    {
        if (!fTemporary.empty()) {
            unlink(fTemporary.c_str());
            fTemporary.clear();
        }
    }

private:
    PictureSettings fSettings;
    media_format fFormat;
    std::unique_ptr<SpectrumPictureBuilder> fBuilder;
    std::string fTemporary;
    std::string fError;
};

}  // namespace

std::unique_ptr<SampleWriter> MakePictureWriter(const PictureSettings& settings)
{
    return std::make_unique<PictureWriter>(settings);
}

}  // namespace zmedia::host
