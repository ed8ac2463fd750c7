// Text for the host's pictures: glyphs rendered by FreeType from the DejaVu
// Sans font (Debian's fonts-dejavu-core), blended onto 0xRRGGBB pixels.
// FreeType is opened when the first picture needs it, like the host's other
// libraries. Host thread.
#pragma once

#include "SupportDefs.h"

#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

// Where the font is looked for.
extern const char* const kPictureFontPath;

struct RgbPicture {
    int32 width = 0;
    int32 height = 0;
    std::vector<uint32> pixels;  // row by row from the top, 0xRRGGBB

    uint32& At(int32 x, int32 y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    uint32 At(int32 x, int32 y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

class PictureFont {
public:
    PictureFont();
    ~PictureFont();
    PictureFont(const PictureFont&) = delete;
    PictureFont& operator=(const PictureFont&) = delete;

    // Loads FreeType and the font at `pixels` pixels a line. False with one
    // line in *error.
    bool Open(int32 pixels, std::string* error);

    // Advance width of `text` (UTF-8) in pixels.
    int32 Width(const std::string& text);
    // Pixels above and below the baseline of a line.
    int32 Ascent() const { return fAscent; }
    int32 Descent() const { return fDescent; }
    // Draws `text` with its baseline at y, starting at x; what falls outside
    // the picture is cut off.
    void Draw(RgbPicture* picture, int32 x, int32 y, const std::string& text, uint32 colour);

private:
    struct Face;
    std::unique_ptr<Face> fFace;
    int32 fAscent = 0;
    int32 fDescent = 0;
};

}  // namespace zmedia::host
