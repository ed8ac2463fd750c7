/*
 * Predicts, before a run, how large the monitors' pictures will be and fits the pipeline to them.
 * Window sizes come from an attribute the windows stored, with a fixed default behind it. They
 * become a number of bands and then a transform size for the analyser, according to which elements
 * follow it. A separate pass over the pipeline gives the scope a scale that suits the analyser
 * before it. Nothing is cached, so each call reads the stored frames again.
 */
#include "elements/MonitorFrames.h"

#include "elements/HostElements.h"

#include "FindDirectory.h"
#include "Node.h"
#include "Path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zmedia::host {

namespace {

// 'RECT': the attribute's type.
constexpr type_code kRectType = 0x52454354;

// Assembled byte by byte, so the host's byte order doesn't matter: 00 00 80 3f gives 0x3f800000,
// which is 1.0.
float LittleEndianFloat(const uint8* at)
{
    uint32 word = 0;
    for (int i = 0; i < 4; i++)
        word |= uint32(at[i]) << (8 * i);
    float value;
    memcpy(&value, &word, 4);
    return value;
}

// The node's name in the pipeline: a path to an add-on file counts by its
// file name.
std::string NodeName(const Element& element)
{
    const std::string::size_type slash = element.name.rfind('/');
    return slash == std::string::npos ? element.name : element.name.substr(slash + 1);
}

}  // namespace

// The defaults are written first, so each early return below leaves a usable size.
void MonitorViewSize(const char* deliverable, const char* title, int32* width, int32* height)
{
    *width = int32(kMonitorFrameWidth);
    *height = int32(kMonitorFrameHeight);
    BPath path;
    if (find_directory(B_USER_SETTINGS_DIRECTORY, &path, false) != B_OK)
        return;
    path.Append(deliverable);
    path.Append("WindowStates");
    BNode node(path.Path());
    if (node.InitCheck() != B_OK)
        return;
    uint8 bytes[16];
    // The attribute is four floats: left, top, right, bottom. A missing or shorter one keeps the
    // default.
    if (node.ReadAttr(title, kRectType, 0, bytes, sizeof bytes) != 16)
        return;
    // As the window restores it: each edge on a whole pixel.
    const double left = std::round(LittleEndianFloat(bytes));
    // Rounding the edges is not the same as rounding the size: 10.4 to 210.6 gives 211 - 10 = 201,
    // not 200.
    const double top = std::round(LittleEndianFloat(bytes + 4));
    const double right = std::round(LittleEndianFloat(bytes + 8));
    const double bottom = std::round(LittleEndianFloat(bytes + 12));
    // One NaN or infinity makes the whole sum non-finite, so a single test covers four edges. The
    // clamp below turns an inverted frame into 0 and keeps the conversion to int32 in range.
    if (!std::isfinite(left + top + right + bottom))
        return;
    *width = int32(std::clamp(right - left, 0.0, 65536.0));
    *height = int32(std::clamp(bottom - top, 0.0, 65536.0));
}

int32 SonogramRows()
{
    int32 width, height;
    MonitorViewSize("ZSonogram", "ZSonogram", &width, &height);
    return height;
}

// The default width of 200 gives 66 bars, the last at column 196.
int32 ScopeBars()
{
    int32 width, height;
    MonitorViewSize("ZSpectrogram", "ZSpectrogram", &width, &height);
    // Bars at columns 1, 4, 7, ... while the column is below W - 1.
    return std::max(0, width / 3);
}

int32 ElementsForFollowers(const std::vector<Element>& pipeline, size_t position)
{
    bool sonogram = false, scope = false;
    long long pictureRows = 0;
    for (size_t i = position + 1; i < pipeline.size(); i++) {
        const std::string name = NodeName(pipeline[i]);
        const ElementDeclaration* declaration = FindHostElement(name);
        if (declaration != nullptr && declaration->make == MakeSpectrumElement)
            break;  // a later analyser makes its own spectra
        sonogram = sonogram || name == "ZSonogram";
        scope = scope || name == "ZSpectrogram";
        // The last picture before the next analyser decides; one without a readable height sets
        // the rows back to 0.
        if (declaration != nullptr && declaration->make == MakePictureElement) {
            const std::string* height = pipeline[i].Find("height");
            if (height == nullptr || !ParseInteger(*height, &pictureRows))
                pictureRows = 0;
        }
    }
    // The first kind present decides alone: a sonogram with no rows gives 0 and does not fall
    // through to the scope.
    int32 bands = 0;
    if (sonogram)
        bands = SonogramRows();
    else if (scope)
        bands = ScopeBars();
    else if (pictureRows > 0)
        bands = int32(std::min<long long>(pictureRows, 32766));
    if (bands <= 0)
        return 0;
    // Elements 1 to N/2 - 1 are shown: N/2 - 1 bands.
    return std::clamp(2 * (bands + 1), 4, 65536);
}

bool ApplyScopeDefault(std::vector<Element>* pipeline)
{
    bool applied = false;
    const Element* analyser = nullptr;
    for (Element& element : *pipeline) {
        const ElementDeclaration* declaration = FindHostElement(element.name);
        if (declaration != nullptr && declaration->make == MakeSpectrumElement) {
            analyser = &element;
            continue;
        }
        // A scope is judged by the nearest analyser before it; with none before it, it is left
        // alone.
        if (NodeName(element) != "ZSpectrogram" || analyser == nullptr)
            continue;
        if (element.Find("Scale") != nullptr || analyser->Find("gain") != nullptr)
            continue;
        // An absent scale counts as decibels; only an explicit "linear" rules the default out.
        const std::string* scale = analyser->Find("scale");
        if (scale != nullptr && *scale == "linear")
            continue;
        // Only the element's own settings grow, so the analyser pointer into the pipeline stays
        // valid. A second call finds Scale set and changes nothing.
        element.settings.push_back({"Scale", "10"});
        applied = true;
    }
    return applied;
}

}  // namespace zmedia::host
