/*
 * Draws UTF-8 text into an RGB picture with FreeType, which is opened at run time rather than
 * linked. Opening a font first resolves the library's functions, once per process, then loads one
 * fixed font file at the wanted pixel height. Measuring and drawing walk the text with the same
 * decoder and add up the same whole-pixel advances, so a measured width matches what is drawn.
 * Both use the face without checking it, so the font must have been opened successfully first.
 */
#include "elements/PictureText.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace zmedia::host {

const char* const kPictureFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace {

// The types come from FreeType's header through decltype, which makes no link-time reference to
// the library.
struct FreeTypeCalls {
    decltype(&FT_Init_FreeType) init = nullptr;
    decltype(&FT_Done_FreeType) done = nullptr;
    decltype(&FT_New_Face) newFace = nullptr;
    decltype(&FT_Done_Face) doneFace = nullptr;
    decltype(&FT_Set_Pixel_Sizes) setPixelSizes = nullptr;
    decltype(&FT_Load_Char) loadChar = nullptr;
};

// Opened once per process, on first use; the handle stays open.
const FreeTypeCalls* LoadFreeType(std::string* error)
{
    // A failure is remembered like a success: later calls return the same message without trying
    // again.
    static std::once_flag once;
    static FreeTypeCalls calls;
    static bool good = false;
    static std::string why;
    std::call_once(once, [] {
        void* handle = dlopen("libfreetype.so.6", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror clears its message when read, so it is called once and the result kept.
            const char* text = dlerror();
            why = std::string("cannot load FreeType: ") + (text != nullptr ? text : "libfreetype.so.6");
            return;
        }
        struct {
            const char* name;
            void** slot;
        } symbols[] = {
            {"FT_Init_FreeType", reinterpret_cast<void**>(&calls.init)},
            {"FT_Done_FreeType", reinterpret_cast<void**>(&calls.done)},
            {"FT_New_Face", reinterpret_cast<void**>(&calls.newFace)},
            {"FT_Done_Face", reinterpret_cast<void**>(&calls.doneFace)},
            {"FT_Set_Pixel_Sizes", reinterpret_cast<void**>(&calls.setPixelSizes)},
            {"FT_Load_Char", reinterpret_cast<void**>(&calls.loadChar)},
        };
        for (auto& symbol : symbols) {
            *symbol.slot = dlsym(handle, symbol.name);
            // good stays false here, so a partly filled table is never handed out.
            if (*symbol.slot == nullptr) {
                why = std::string("cannot load FreeType: libfreetype.so.6 has no ") + symbol.name;
                return;
            }
        }
        good = true;
    });
    if (!good) {
        *error = why;
        return nullptr;
    }
    return &calls;
}

// One code point from UTF-8 at text[*at]; a bad byte stands for itself.
uint32 NextCodePoint(const std::string& text, size_t* at)
{
    // Needs *at inside the text and moves it on by at least one byte, so the callers' loops end.
    // For C3 A9, the lead byte leaves 0x03 and the next adds 0x29, giving 0xE9 with *at two
    // further.
    const unsigned char c = static_cast<unsigned char>(text[*at]);
    int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    // A sequence cut off by the end of the text is treated as a bad byte, so nothing past the end
    // is read.
    if (more > 0 && *at + size_t(more) >= text.size())
        more = 0;
    uint32 code = more == 0 ? c : more == 1 ? (c & 0x1f) : more == 2 ? (c & 0x0f) : (c & 0x07);
    for (int i = 1; i <= more; i++) {
        const unsigned char next = static_cast<unsigned char>(text[*at + size_t(i)]);
        // Only the lead byte is consumed; the byte that broke the sequence is decoded afresh on
        // the next call.
        if ((next & 0xc0) != 0x80) {
            more = 0;
            code = c;
            break;
        }
        code = (code << 6) | (next & 0x3f);
    }
    *at += size_t(more) + 1;
    return code;
}

}  // namespace

struct PictureFont::Face {
    const FreeTypeCalls* calls = nullptr;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

PictureFont::PictureFont() : fFace(std::make_unique<Face>()) {}

// The face goes before its library, because FT_Done_FreeType frees the faces still open. Handles
// that Open never obtained are null and skipped.
PictureFont::~PictureFont()
{
    if (fFace->face != nullptr)
        fFace->calls->doneFace(fFace->face);
    if (fFace->library != nullptr)
        fFace->calls->done(fFace->library);
}

bool PictureFont::Open(int32 pixels, std::string* error)
{
    const FreeTypeCalls* calls = LoadFreeType(error);
    if (calls == nullptr)
        return false;
    fFace->calls = calls;
    if (access(kPictureFontPath, R_OK) != 0) {
        *error = std::string("cannot read the font ") + kPictureFontPath + " (install fonts-dejavu-core)";
        return false;
    }
    if (calls->init(&fFace->library) != 0) {
        // Nulled so that the destructor doesn't release a handle that was never made.
        fFace->library = nullptr;
        *error = "cannot start FreeType";
        return false;
    }
    if (calls->newFace(fFace->library, kPictureFontPath, 0, &fFace->face) != 0) {
        fFace->face = nullptr;
        *error = std::string("cannot open the font ") + kPictureFontPath;
        return false;
    }
    if (calls->setPixelSizes(fFace->face, 0, FT_UInt(pixels)) != 0) {
        *error = std::string("cannot size the font ") + kPictureFontPath;
        return false;
    }
    // Read after sizing, since the metrics scale with it. They are in 64ths of a pixel: 960 gives
    // 15. The descender is negative below the baseline, so -256 becomes a descent of 4.
    fAscent = int32(fFace->face->size->metrics.ascender >> 6);
    fDescent = int32(-(fFace->face->size->metrics.descender >> 6));
    return true;
}

int32 PictureFont::Width(const std::string& text)
{
    int32 width = 0;
    for (size_t at = 0; at < text.size();) {
        const uint32 code = NextCodePoint(text, &at);
        // A character that fails to load adds no width, just as Draw skips it without moving on.
        if (fFace->calls->loadChar(fFace->face, code, FT_LOAD_DEFAULT) == 0)
            width += int32(fFace->face->glyph->advance.x >> 6);
    }
    return width;
}

// x is the pen's start and y the baseline, not the top of the text; colour is 0xRRGGBB. Parts
// outside the picture are clipped pixel by pixel.
void PictureFont::Draw(RgbPicture* picture, int32 x, int32 y, const std::string& text, uint32 colour)
{
    const int32 red = int32(colour >> 16 & 0xff), green = int32(colour >> 8 & 0xff), blue = int32(colour & 0xff);
    for (size_t at = 0; at < text.size();) {
        const uint32 code = NextCodePoint(text, &at);
        if (fFace->calls->loadChar(fFace->face, code, FT_LOAD_RENDER) != 0)
            continue;
        // The face has one glyph slot, overwritten by the next load, so this glyph is drawn before
        // going on.
        const FT_GlyphSlot glyph = fFace->face->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        const int32 left = x + glyph->bitmap_left;
        const int32 top = y - glyph->bitmap_top;
        for (int32 row = 0; row < int32(bitmap.rows); row++) {
            const int32 py = top + row;
            if (py < 0 || py >= picture->height)
                continue;
            // Rows are pitch bytes apart, which can differ from the width because of padding or
            // one-bit pixels.
            const unsigned char* line = bitmap.buffer + row * bitmap.pitch;
            for (int32 column = 0; column < int32(bitmap.width); column++) {
                const int32 px = left + column;
                if (px < 0 || px >= picture->width)
                    continue;
                // One-bit glyphs hold eight pixels a byte, leftmost in the high bit: column 10 is
                // bit 5 of byte 1. Either way a becomes a coverage from 0 to 255.
                const int32 a = bitmap.pixel_mode == FT_PIXEL_MODE_MONO
                                    ? ((line[column >> 3] >> (7 - (column & 7))) & 1) * 255
                                    : int32(line[column]);
                if (a == 0)
                    continue;
                uint32& p = picture->At(px, py);
                const int32 r = int32(p >> 16 & 0xff), g = int32(p >> 8 & 0xff), b = int32(p & 0xff);
                // Moves each channel towards the text colour by a/255. From 200 to 0 at a = 128
                // the step is -25600 / 255 = -100, leaving 100; at 255 the colour is reached
                // exactly. The differences can be negative, hence the signed channels.
                p = uint32((r + (red - r) * a / 255) << 16 | (g + (green - g) * a / 255) << 8 |
                           (b + (blue - b) * a / 255));
            }
        }
        x += int32(glyph->advance.x >> 6);
    }
}

}  // namespace zmedia::host
