// The picture sink's painting, pixel by pixel on small synthetic spectra:
// the sonogram's palette and arithmetic, the column order, scaling to a
// width and a height, the axes where the band edges put them, the colour
// maps, the PNG read back; the monitors' picture sizes read before a run
// and the analyser's defaults for a rate.
#include "TempDir.h"

#include "elements/ColourMaps.h"
#include "elements/MonitorFrames.h"
#include "elements/SpectrumPicture.h"
#include "Node.h"
#include "ZSpectrumColors.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <sys/stat.h>

namespace zmedia::host {
namespace {

// A spectrum of `elements` floats whose bands (elements 1 ...) are `bands`.
std::vector<float> Spectrum(int32 elements, const std::vector<float>& bands)
{
    std::vector<float> e(size_t(elements), 0.0f);
    for (size_t b = 0; b < bands.size(); b++)
        e[b + 1] = bands[b];
    return e;
}

// The value that picks palette entry `index` at brightness 10.
float Entry(int index)
{
    return (float(index) + 0.5f) / 12750.0f;
}

uint32 Palette(int index)
{
    ZMakeSpectrumColors();
    return ZSpectrumColors[index] & 0xffffff;
}

PictureSettings Plain()
{
    PictureSettings settings;
    settings.axes = false;
    return settings;
}

RgbPicture Paint(SpectrumPictureBuilder& builder, PictureGeometry* geometry = nullptr)
{
    RgbPicture picture;
    PictureGeometry g;
    std::string error;
    EXPECT_TRUE(builder.Render(&picture, &g, &error)) << error;
    if (geometry != nullptr)
        *geometry = g;
    return picture;
}

TEST(Picture, EachSpectrumIsAColumnInThePalettesColoursLowestBandAtTheBottom)
{
    // 10 elements: bands 1 to 4. Three spectra, each band its own entry.
    SpectrumPictureBuilder builder(Plain(), 10, std::nullopt, 10.0);
    const int entries[3][4] = {{0, 254, 255, 509}, {510, 765, 1019, 1020}, {1274, 637, 1, 900}};
    for (const auto& column : entries)
        builder.Add(Spectrum(10, {Entry(column[0]), Entry(column[1]), Entry(column[2]), Entry(column[3])}).data(),
                    10);
    const RgbPicture picture = Paint(builder);
    ASSERT_EQ(picture.width, 3);
    ASSERT_EQ(picture.height, 4);
    for (int x = 0; x < 3; x++) {
        for (int band = 0; band < 4; band++)
            EXPECT_EQ(picture.At(x, 3 - band), Palette(entries[x][band])) << "column " << x << " band " << band;
    }
    // Beyond the palette: the top entry; below zero and NaN: the first.
    SpectrumPictureBuilder edges(Plain(), 10, std::nullopt, 10.0);
    edges.Add(Spectrum(10, {5.0f, -1.0f, std::nanf(""), 0.0f}).data(), 10);
    const RgbPicture limits = Paint(edges);
    EXPECT_EQ(limits.At(0, 3), Palette(1274));
    EXPECT_EQ(limits.At(0, 2), Palette(0));
    EXPECT_EQ(limits.At(0, 1), Palette(0));
}

TEST(Picture, BrightnessAndColourMapsPickTheirEntries)
{
    std::vector<uint32> viridis;
    ASSERT_TRUE(MakeColourMap("viridis", &viridis));
    ASSERT_EQ(viridis.size(), 1275u);
    EXPECT_EQ(viridis.front(), 0x440154u);
    EXPECT_EQ(viridis.back(), 0xfde725u);
    std::vector<uint32> grey;
    ASSERT_TRUE(MakeColourMap("grey", &grey));
    EXPECT_EQ(grey.front(), 0u);
    EXPECT_EQ(grey.back(), 0xffffffu);
    std::vector<uint32> sonogram;
    ASSERT_TRUE(MakeColourMap("sonogram", &sonogram));
    EXPECT_EQ(sonogram[765], 0xffffffu);
    EXPECT_EQ(sonogram[1274], 0xff0100u);
    std::vector<uint32> none;
    EXPECT_FALSE(MakeColourMap("rainbow", &none));

    PictureSettings settings = Plain();
    settings.colourMap = "viridis";
    settings.brightness = 5.0f;
    SpectrumPictureBuilder builder(settings, 6, std::nullopt, 10.0);
    // At brightness 5 the value picks entry value * 1275 * 5.
    builder.Add(Spectrum(6, {(100.5f) / 6375.0f, (1000.5f) / 6375.0f}).data(), 6);
    const RgbPicture picture = Paint(builder);
    ASSERT_EQ(picture.height, 2);
    EXPECT_EQ(picture.At(0, 1), viridis[100]);
    EXPECT_EQ(picture.At(0, 0), viridis[1000]);
}

TEST(Picture, ScalingToAWidthTakesTheLoudestOfEachColumnsSpectra)
{
    struct Case {
        int32 spectra, width;
        std::vector<std::vector<int>> columnSources;  // the spectra each column shows
    };
    const Case cases[] = {
        {6, 3, {{0, 1}, {2, 3}, {4, 5}}},
        {5, 2, {{0, 1}, {2, 3, 4}}},
        {3, 6, {{0}, {0}, {1}, {1}, {2}, {2}}},
        {4, 4, {{0}, {1}, {2}, {3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.spectra) + " to " + std::to_string(c.width));
        PictureSettings settings = Plain();
        settings.width = c.width;
        SpectrumPictureBuilder builder(settings, 6, std::nullopt, 10.0);
        // Spectrum k: band 1 rises with k, band 2 falls.
        for (int k = 0; k < c.spectra; k++)
            builder.Add(Spectrum(6, {Entry(100 * (k + 1)), Entry(1000 - 100 * k)}).data(), 6);
        const RgbPicture picture = Paint(builder);
        ASSERT_EQ(picture.width, c.width);
        for (int x = 0; x < c.width; x++) {
            int rising = 0, falling = 0;
            for (int k : c.columnSources[size_t(x)]) {
                rising = std::max(rising, 100 * (k + 1));
                falling = std::max(falling, 1000 - 100 * k);
            }
            EXPECT_EQ(picture.At(x, 1), Palette(rising)) << "column " << x;
            EXPECT_EQ(picture.At(x, 0), Palette(falling)) << "column " << x;
        }
    }
}

TEST(Picture, ScalingToAHeightTakesTheLoudestBandOfEachRow)
{
    // Bands 1..4 at entries 100, 400, 300, 1200 (elements 10).
    const std::vector<float> bands = {Entry(100), Entry(400), Entry(300), Entry(1200)};
    struct Case {
        int32 height;
        std::vector<int> rowsFromBottom;
    };
    const Case cases[] = {
        {2, {400, 1200}},
        {4, {100, 400, 300, 1200}},
        {8, {100, 100, 400, 400, 300, 300, 1200, 1200}},
        {1, {1200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        PictureSettings settings = Plain();
        settings.height = c.height;
        SpectrumPictureBuilder builder(settings, 10, std::nullopt, 10.0);
        builder.Add(Spectrum(10, bands).data(), 10);
        const RgbPicture picture = Paint(builder);
        ASSERT_EQ(picture.height, c.height);
        for (int r = 0; r < c.height; r++)
            EXPECT_EQ(picture.At(0, c.height - 1 - r), Palette(c.rowsFromBottom[size_t(r)])) << "row " << r;
    }
}

// 8000 Hz, 16 points, linear: element i is bin i at 500 Hz a bin, standing
// for i * 500 +- 250 Hz. 10 spectra a hop of 4000 apart: 0.5 s each.
TEST(Picture, TheAxesStandWhereTheBandEdgesAndTheHopSay)
{
    SpectrumLayout layout;
    layout.audioRate = 8000.0f;
    layout.fftSize = 16;
    layout.hop = 4000;
    layout.elements = 16;
    layout.layout = AnalyserLayout::kLinear;
    layout.scale = AnalyserScale::kDecibel;
    layout.floorDb = -90.0f;
    layout.ceilingDb = -20.0f;
    layout.gain = 0.1f;
    const std::vector<std::pair<double, double>> bands = layout.BandsHz();
    ASSERT_EQ(bands.size(), 7u);
    EXPECT_DOUBLE_EQ(bands[0].first, 250.0);
    EXPECT_DOUBLE_EQ(bands[6].second, 3750.0);

    PictureSettings settings;
    settings.title = "Ten";
    settings.height = 70;  // ten rows a band
    SpectrumPictureBuilder builder(settings, 16, layout, 0.0);
    for (int k = 0; k < 10; k++)
        builder.Add(Spectrum(16, {Entry(10 * k), 0, 0, 0, 0, 0, Entry(1200)}).data(), 16);
    PictureGeometry g;
    const RgbPicture picture = Paint(builder, &g);
    ASSERT_EQ(g.dataWidth, 10);
    ASSERT_EQ(g.dataHeight, 70);
    EXPECT_GT(g.dataLeft, 10) << "room for the Hz labels";
    EXPECT_GT(g.dataTop, 20) << "room for the title";
    EXPECT_GT(picture.width, g.dataLeft + g.dataWidth + 30) << "room for the legend";
    // The spectra sit in their area unchanged.
    for (int k = 0; k < 10; k++) {
        EXPECT_EQ(picture.At(g.dataLeft + k, g.dataTop + 69), Palette(10 * k));
        EXPECT_EQ(picture.At(g.dataLeft + k, g.dataTop), Palette(1200));
    }
    // 1000 Hz is element 2's middle: 15 rows up from the bottom; 2000 Hz
    // element 4's, 35 rows up; out of the bands: none.
    EXPECT_EQ(builder.RowOfHz(1000.0), g.dataTop + 69 - 15);
    EXPECT_EQ(builder.RowOfHz(2000.0), g.dataTop + 69 - 35);
    EXPECT_EQ(builder.RowOfHz(500.0), g.dataTop + 69 - 5);
    EXPECT_EQ(builder.RowOfHz(3500.0), g.dataTop + 69 - 65);
    EXPECT_EQ(builder.RowOfHz(100.0), -1);
    EXPECT_EQ(builder.RowOfHz(4000.0), -1);
    // A tick left of the frame at the labelled frequency's row (2 kHz: the
    // 1-2-5 step that leaves room for the labels), none a row off.
    const uint32 lines = 0x909090;
    EXPECT_EQ(picture.At(g.dataLeft - 2, builder.RowOfHz(2000.0)), lines);
    EXPECT_NE(picture.At(g.dataLeft - 2, builder.RowOfHz(2000.0) + 1), lines);
    EXPECT_NE(picture.At(g.dataLeft - 2, builder.RowOfHz(1000.0)), lines);
    EXPECT_EQ(picture.At(g.dataLeft - 1, g.dataTop + 3), lines) << "the frame";
    // 1 s is the third spectrum's start: column 2; a tick below the frame
    // at 0 s.
    EXPECT_EQ(builder.ColumnOfSeconds(1.0), g.dataLeft + 2);
    EXPECT_EQ(builder.ColumnOfSeconds(0.0), g.dataLeft);
    EXPECT_EQ(picture.At(g.dataLeft, g.dataTop + g.dataHeight + 2), lines);
    // The legend runs from the floor's colour at the bottom to the
    // ceiling's at the top (gain 0.1 at brightness 10: the whole palette).
    EXPECT_EQ(picture.At(g.legendLeft + 3, g.dataTop + 69), Palette(0));
    EXPECT_EQ(picture.At(g.legendLeft + 3, g.dataTop), Palette(1274));
    // Text was drawn: some pixels are neither background, lines nor data.
    size_t text = 0;
    for (int y = 0; y < g.dataTop - 2; y++) {
        for (int x = 0; x < picture.width; x++)
            text += picture.At(x, y) != 0;
    }
    EXPECT_GT(text, 20u) << "the title and the unit labels";
}

// The log layout: each band's low edge is where its row starts.
TEST(Picture, TheLogLayoutsRowsFollowItsBandEdges)
{
    SpectrumLayout layout;
    layout.audioRate = 44100.0f;
    layout.fftSize = 4096;
    layout.hop = 4096;
    layout.elements = 42;  // 20 bands
    layout.layout = AnalyserLayout::kLog;
    layout.lowHz = 100.0f;
    layout.highHz = 10000.0f;
    layout.gain = 0.1f;
    const auto bands = layout.BandsHz();
    ASSERT_EQ(bands.size(), 20u);
    // Evenly in log frequency from 100 Hz to 10 kHz: 10^(0.1) apart.
    for (size_t b = 0; b < bands.size(); b++) {
        EXPECT_NEAR(bands[b].first, 100.0 * std::pow(10.0, 0.1 * double(b)), 1e-6 * bands[b].first) << b;
        EXPECT_NEAR(bands[b].second, 100.0 * std::pow(10.0, 0.1 * double(b + 1)), 1e-6 * bands[b].second) << b;
    }
    SpectrumPictureBuilder builder(Plain(), 42, layout, 0.0);
    builder.Add(Spectrum(42, {}).data(), 42);
    Paint(builder);
    for (int b = 0; b < 20; b++)
        EXPECT_EQ(builder.RowOfHz(bands[size_t(b)].first * 1.0001), 19 - b) << b;
    EXPECT_EQ(builder.RowOfHz(1000.0 * 1.0001), 9) << "1 kHz: the middle band's low edge";
}

TEST(Picture, NoSpectrumIsAnErrorAndTheFileIsReadBackAsPainted)
{
    SpectrumPictureBuilder empty(Plain(), 10, std::nullopt, 10.0);
    RgbPicture picture;
    PictureGeometry g;
    std::string error;
    EXPECT_FALSE(empty.Render(&picture, &g, &error));
    EXPECT_EQ(error, "no spectrum arrived");

    SpectrumPictureBuilder builder(PictureSettings{}, 10, std::nullopt, 4.0);
    for (int k = 0; k < 20; k++)
        builder.Add(Spectrum(10, {Entry(k * 60), Entry(1274 - k * 60), Entry(637), 0}).data(), 10);
    ASSERT_TRUE(builder.Render(&picture, &g, &error)) << error;
    TempDir dir;
    const std::string path = dir / "p.png";
    ASSERT_TRUE(WriteRgbPng(picture, path, &error)) << error;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    ASSERT_EQ(int32(image.width), picture.width);
    ASSERT_EQ(int32(image.height), picture.height);
    for (size_t p = 0; p < picture.pixels.size(); p++) {
        const uint32 word = uint32(rgb[p * 3]) << 16 | uint32(rgb[p * 3 + 1]) << 8 | rgb[p * 3 + 2];
        ASSERT_EQ(word, picture.pixels[p]) << "pixel " << p;
    }
    EXPECT_FALSE(WriteRgbPng(picture, dir / "missing/p.png", &error));
    EXPECT_NE(error.find("missing/p.png"), std::string::npos) << error;
}

// ---- the monitors' pictures before a run ----

class MonitorFrames : public ::testing::Test {
protected:
    void SetUp() override { fConfig.emplace("XDG_CONFIG_HOME", fDir.Path().c_str()); }
    void Store(const char* deliverable, const float frame[4])
    {
        const std::string folder = fDir / deliverable;
        mkdir(folder.c_str(), 0755);
        const std::string file = folder + "/WindowStates";
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        BNode node(file.c_str());
        ASSERT_EQ(node.InitCheck(), B_OK);
        ASSERT_EQ(node.WriteAttr(deliverable, 0x52454354, 0, frame, 16), 16);
    }
    TempDir fDir;
    std::optional<ScopedEnv> fConfig;
};

TEST_F(MonitorFrames, TheAnalyserFitsItsBandsToTheWindowsAsTheyWillReopen)
{
    // Nothing stored: the frame the monitors ask for, 200 x 100.
    EXPECT_EQ(SonogramRows(), 100);
    EXPECT_EQ(ScopeBars(), 66);
    const std::vector<Element> pipeline = {
        {"testsrc", {}, 1}, {"spectrum", {}, 2}, {"ZSonogram", {}, 3}, {"ZSpectrogram", {}, 4}, {"null", {}, 5}};
    EXPECT_EQ(ElementsForFollowers(pipeline, 1), 202);
    const std::vector<Element> scope = {{"testsrc", {}, 1}, {"spectrum", {}, 2}, {"ZSpectrogram", {}, 3}, {"null", {}, 4}};
    EXPECT_EQ(ElementsForFollowers(scope, 1), 134);
    const std::vector<Element> picture = {
        {"testsrc", {}, 1}, {"spectrum", {}, 2}, {"picture", {{"location", "x.png"}, {"height", "300"}}, 3}};
    EXPECT_EQ(ElementsForFollowers(picture, 1), 602);
    const std::vector<Element> plain = {{"testsrc", {}, 1}, {"spectrum", {}, 2}, {"frames", {}, 3}};
    EXPECT_EQ(ElementsForFollowers(plain, 1), 0) << "nothing asks: the analyser's own default";

    // A window resized to 600 x 300 and stored.
    const float resized[4] = {100.0f, 300.0f, 700.0f, 600.0f};
    Store("ZSonogram", resized);
    EXPECT_EQ(SonogramRows(), 300);
    EXPECT_EQ(ElementsForFollowers(pipeline, 1), 602);
    EXPECT_EQ(ElementsForFollowers(picture, 1), 602);
    // Fractions come back on whole pixels, as the window restores them.
    const float fractional[4] = {100.4f, 300.6f, 700.5f, 600.4f};
    Store("ZSonogram", fractional);
    EXPECT_EQ(SonogramRows(), 299);
    const float wide[4] = {0.0f, 0.0f, 302.0f, 150.0f};
    Store("ZSpectrogram", wide);
    EXPECT_EQ(ScopeBars(), 100);
    EXPECT_EQ(ElementsForFollowers(scope, 1), 202);
}

TEST(AnalyserDefaults, TheHopGivesTenToTwentySpectraASecondAtEveryRate)
{
    const std::pair<double, int32> cases[] = {{8000, 512},    {11025, 1024}, {16000, 1024}, {22050, 2048},
                                              {32000, 2048},  {44100, 4096}, {48000, 4096}, {88200, 8192},
                                              {96000, 8192},  {176400, 16384}, {192000, 16384}};
    for (const auto& [rate, hop] : cases) {
        EXPECT_EQ(AnalyserSettings::DefaultHop(rate), hop) << rate;
        const double perSecond = rate / double(hop);
        EXPECT_GE(perSecond, 10.0) << rate;
        EXPECT_LE(perSecond, 20.0) << rate;
        AnalyserSettings settings;
        settings.rate = rate;
        EXPECT_EQ(settings.Hop(), hop);
        EXPECT_EQ(settings.FftSize(), hop) << "the log layout's transform";
        // Bins of 8 to 16 Hz: fine enough for a voice's harmonics.
        EXPECT_LE(rate / double(settings.FftSize()), 16.0) << rate;
    }
    AnalyserSettings given;
    given.rate = 8000;
    given.hop = 100;
    EXPECT_EQ(given.Hop(), 100);
    EXPECT_EQ(given.FftSize(), 512) << "a hop given keeps the rate's transform";
}

}  // namespace
}  // namespace zmedia::host
