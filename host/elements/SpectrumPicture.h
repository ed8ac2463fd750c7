// The host's picture sink: every spectrum that arrives becomes one column
// (or a share of one, scaled to width=) of a single picture of the whole
// input, painted with the sonogram's own column code and a colour map of
// its palette's size, with a time axis in seconds, a frequency axis in Hz
// along the analyser's bands, a legend of the analyser's scale and an
// optional title. The PNG is written under a temporary name and renamed
// into place once the run has ended well.
#pragma once

#include "elements/HostSink.h"
#include "elements/PictureText.h"
#include "elements/SpectrumLayout.h"

#include <optional>

namespace zmedia::host {

// The largest side and area a picture may have.
constexpr int32 kMaxPictureSide = 8192;
constexpr int64 kMaxPicturePixels = int64(1) << 25;

struct PictureSettings {
    std::string location;
    int32 width = 0;   // of the spectra's area; 0: one column per spectrum (at most kMaxPictureSide)
    int32 height = 0;  // 0: one row per band
    std::string colourMap = "sonogram";
    float brightness = 10.0f;  // as the sonogram's: times the palette's size
    std::string title;
    bool axes = true;  // false: the spectra's area alone
};

// Where the parts of a picture lie, in pixels from its top left.
struct PictureGeometry {
    int32 width = 0, height = 0;  // the whole picture
    int32 dataLeft = 0, dataTop = 0, dataWidth = 0, dataHeight = 0;
    int32 legendLeft = 0, legendWidth = 0;
};

// Collects the spectra of one run and paints them. Host thread for the
// constructor and Render; Add on the sink's control thread.
class SpectrumPictureBuilder {
public:
    // `elements` floats a spectrum; `layout` when the spectra carry one,
    // else `spectraPerSecond` (from their format) times the columns.
    SpectrumPictureBuilder(const PictureSettings& settings, int32 elements, std::optional<SpectrumLayout> layout,
                           double spectraPerSecond);

    // One spectrum of `count` floats (count must be the elements).
    void Add(const float* spectrum, int32 count);
    int64 Spectra() const { return fSpectra; }

    // The picture; false with one line in *error (no spectra, no font).
    bool Render(RgbPicture* out, PictureGeometry* geometry, std::string* error);

    // The pixel row (from the picture's top) that shows `hz`, or -1 when
    // the bands do not reach it; the pixel column of `seconds`. After
    // Render.
    int32 RowOfHz(double hz) const;
    int32 ColumnOfSeconds(double seconds) const;

private:
    void mMerge();
    void mColumn(int32 x, std::vector<float>* column) const;

    PictureSettings fSettings;
    int32 fElements;
    int32 fBands;
    int32 fRows;
    std::optional<SpectrumLayout> fLayout;
    double fSecondsPerSpectrum;
    std::vector<std::pair<double, double>> fBandsHz;
    // Each stored entry holds fRows values, the largest of fSpan spectra.
    std::vector<float> fStore;
    int64 fSpan = 1;
    int64 fSpectra = 0;
    PictureGeometry fGeometry;
};

// The picture sink's writer. Open checks the font and that the file can
// be made; Commit paints and renames.
std::unique_ptr<SampleWriter> MakePictureWriter(const PictureSettings& settings);

// Writes `picture` as an RGB PNG at `path` through a temporary file beside
// it. False with one line in *error.
bool WriteRgbPng(const RgbPicture& picture, const std::string& path, std::string* error);

}  // namespace zmedia::host
