// zmedia runs that end in the picture sink: a sweep is a line where its
// frequency is, on both layouts; speech and music look as they sound; the
// one-line form; refusals that write nothing; and the monitors: a window
// resized taller than the analyser's bands shows no red block on the next
// run, and a --png-dir run that painted few spectra points at the picture.
#include "ZmediaChild.h"

#include "../support/SampleSignals.h"

#include <Message.h>
#include <Node.h>
#include <Process.h>

#include <dirent.h>
#include <png.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;

struct Png {
    int width = 0, height = 0;
    std::vector<uint32_t> px;  // 0x00RRGGBB
    uint32_t At(int row, int column) const { return px[size_t(row) * size_t(width) + size_t(column)]; }
    int Brightness(int row, int column) const
    {
        const uint32_t p = At(row, column);
        return int(p >> 16 & 0xff) + int(p >> 8 & 0xff) + int(p & 0xff);
    }
};

bool ReadPng(const std::string& path, Png* out)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        return false;
    out->width = int(image.width);
    out->height = int(image.height);
    out->px.resize(size_t(out->width) * size_t(out->height));
    for (size_t p = 0; p < out->px.size(); p++)
        out->px[p] = (uint32_t(rgb[p * 3]) << 16) | (uint32_t(rgb[p * 3 + 1]) << 8) | rgb[p * 3 + 2];
    return true;
}

void WriteWav(const std::string& path, const std::vector<float>& samples, int rate)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(sf_write_float(file, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
    sf_close(file);
}

std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// The row (from the top) of column x's brightest pixel: on the grey map,
// the loudest band.
int LoudestRow(const Png& png, int x)
{
    int best = 0;
    for (int y = 1; y < png.height; y++)
        best = png.Brightness(y, x) > png.Brightness(best, x) ? y : best;
    return best;
}

class PictureRunTest : public zmedia_test::ZmediaFixture {
protected:
    ChildOptions Quiet() const
    {
        ChildOptions options;
        options.environment = {"ZMEDIA_HEADLESS=1", "XDG_CONFIG_HOME=" + fDir + "/config"};
        return options;
    }
};

// 200 Hz to 3 kHz in 2 s, exponentially: f(t) = 200 * 15^(t / 2). Each
// column's brightest row is the band of the frequency at its frame's
// middle. Linear magnitudes on a grey map that none reaches the top of, so
// that the loudest band is the brightest pixel.
TEST_F(PictureRunTest, ASweepIsALineWhereItsFrequencyIsOnBothLayouts)
{
    const double rate = 8000.0;
    auto frequency = [](double t) { return 200.0 * std::pow(15.0, t / 2.0); };
    struct Layout {
        const char* name;
        const char* settings;
        int fft, hop, rows, tolerance;
        std::function<int(double)> rowFromBottom;
    };
    const Layout layouts[] = {
        // Element i is bin i of 256 points: 31.25 Hz a bin.
        {"linear", "layout=linear size=256 hop=256 scale=linear", 256, 256, 127, 1,
         [](double f) { return int(std::lround(f / 31.25)) - 1; }},
        // 100 bands evenly in log frequency from 100 Hz to 4 kHz.
        {"log", "size=202 low=100 high=4000 hop=256 scale=linear", 512, 256, 100, 3,
         [](double f) { return int(std::floor(std::log(f / 100.0) / std::log(40.0) * 100.0)); }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string out = Work(std::string(layout.name) + ".png");
        ChildResult result = Run(std::string("testsrc wave=sweep freq=200 to=3000 seconds=2 rate=8000 channels=1 "
                                             "! spectrum ") +
                                     layout.settings + " ! picture axes=false colormap=grey brightness=1 location=" + out,
                                 {}, Quiet());
        ASSERT_EQ(result.status, 0) << result.err;
        Png png;
        ASSERT_TRUE(ReadPng(out, &png));
        ASSERT_EQ(png.height, layout.rows);
        ASSERT_EQ(png.width, int(std::ceil(16000.0 / layout.hop)));
        int wrong = 0;
        for (int x = 1; x + 2 < png.width; x++) {
            const double middle = (double(x) * layout.hop + layout.fft / 2.0) / rate;
            const int expected = layout.rows - 1 - layout.rowFromBottom(frequency(middle));
            const int got = LoudestRow(png, x);
            if (std::abs(got - expected) > layout.tolerance && wrong++ < 5)
                ADD_FAILURE() << "column " << x << " (" << frequency(middle) << " Hz): row " << got << ", expected "
                              << expected;
        }
    }
}

// The tests' own recordings: speech is dark in its pauses and lit in its
// syllables; the music's low A (110 Hz) is held through the first chord.
TEST_F(PictureRunTest, SpeechAndMusicLookAsTheySound)
{
    const std::string speech = Work("speech.wav");
    WriteWav(speech, sample_signals::Speech(2.0, 16000.0), 16000);
    const std::string out = Work("speech.png");
    // 100 spectra a second: column c is 10 ms from c * 10 ms.
    ChildResult result = Run("file location=" + speech + " ! spectrum hop=160 ! picture axes=false colormap=grey location=" + out,
                             {}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    Png png;
    ASSERT_TRUE(ReadPng(out, &png));
    ASSERT_EQ(png.width, 200);
    auto columnLight = [&](int x) {
        long long sum = 0;
        for (int y = 0; y < png.height; y++)
            sum += png.Brightness(y, x);
        return sum;
    };
    // Syllables 0 - 0.35 s, 0.45 - 0.8 s ...; pauses 0.35 - 0.45 s, ...;
    // frames are 1024 samples (64 ms) long, so look at the pauses' middles
    // (a frame there lies inside the pause) and the syllables' middles.
    for (int syllable = 0; syllable < 4; syllable++) {
        const int start = syllable * 45;
        const long long lit = columnLight(start + 15);
        const long long pause = columnLight(start + 36);
        EXPECT_GT(lit, 8 * pause + 1000) << "syllable " << syllable << " against its pause";
    }

    const std::string music = Work("music.wav");
    WriteWav(music, sample_signals::Music(2.0, 44100.0), 44100);
    const std::string musicOut = Work("music.png");
    result = Run("file location=" + music + " ! spectrum size=202 low=40 high=16000 ! picture axes=false colormap=grey location=" +
                     musicOut,
                 {}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(ReadPng(musicOut, &png));
    // 110 Hz in 100 log bands from 40 Hz to 16 kHz.
    const int row = png.height - 1 - int(std::floor(std::log(110.0 / 40.0) / std::log(400.0) * 100.0));
    for (int x = 0; x + 1 < png.width; x++)
        EXPECT_GT(png.Brightness(row, x), 200) << "column " << x;
}

// zmedia picture IN OUT: 800 columns (one spectrum each) by 300 rows, the
// file's name on top.
TEST_F(PictureRunTest, TheOneLineFormMakesAPictureOfTheWholeFile)
{
    const std::string in = Work("talk.wav");
    WriteWav(in, sample_signals::Speech(3.0, 16000.0), 16000);
    const std::string out = Work("talk.png");
    ChildResult result = Zmedia({"picture", in, out, "colormap=magma"}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("800 spectra of 602 elements"), std::string::npos) << result.err;
    Png png;
    ASSERT_TRUE(ReadPng(out, &png));
    EXPECT_GT(png.width, 800);
    EXPECT_GT(png.height, 300);
    EXPECT_LT(png.width, 1000);
    EXPECT_LT(png.height, 400);
    EXPECT_EQ(Entries(fWork).size(), 2u) << "the input and the picture, no temporary left";

    ChildResult bad = Zmedia({"picture", in, out, "colour=magma"}, Quiet());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("'colour' is no setting of picture or spectrum"), std::string::npos) << bad.err;
    ChildResult alone = Zmedia({"picture", in}, Quiet());
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("needs an input and a PNG file"), std::string::npos) << alone.err;
}

TEST_F(PictureRunTest, BadSettingsAreOneLineAndWriteNothing)
{
    const std::string folder = fDir + "/outputs";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string settings;
        const char* says;
    };
    const Case cases[] = {
        {"width 0", "location=" + folder + "/a.png width=0", "width"},
        {"height 0", "location=" + folder + "/a.png height=0", "height"},
        {"huge", "location=" + folder + "/a.png width=100000 height=100000", "width"},
        {"too many pixels", "location=" + folder + "/a.png width=8192 height=8192", "larger than 33554432 pixels"},
        {"unknown colour map", "location=" + folder + "/a.png colormap=rainbow", "colormap"},
        {"no folder", "location=" + folder + "/missing/a.png", "cannot create output file in"},
        {"a folder", "location=" + folder, "is a directory"},
        {"no location", "width=10", "location"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult result =
            Run("testsrc seconds=0.5 rate=8000 channels=1 ! spectrum ! picture " + c.settings, {}, Quiet());
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("zmedia: error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_TRUE(Entries(folder).empty()) << "something was written";
    }
    // Audio straight into the picture: it paints spectra only.
    ChildResult audio = Run("testsrc seconds=0.5 ! picture location=" + folder + "/a.png", {}, Quiet());
    EXPECT_NE(audio.status, 0);
    EXPECT_EQ(std::count(audio.err.begin(), audio.err.end(), '\n'), 1) << audio.err;
    EXPECT_TRUE(Entries(folder).empty());
}

// The sonogram's window was resized to 600 x 300 and stored; the analyser,
// not told its size, gives it 300 bands, so every row of every painted
// column holds data and no column keeps a cursor's red above the spectra.
TEST_F(PictureRunTest, AResizedSonogramShowsNoRedBlockOnTheNextRun)
{
    const std::string folder = fDir + "/config/ZSonogram";
    ASSERT_EQ(zplatform::RunCommand({"mkdir", "-p", "--", folder}), 0);
    const std::string states = folder + "/WindowStates";
    FILE* file = fopen(states.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    {
        BNode node(states.c_str());
        ASSERT_EQ(node.InitCheck(), B_OK);
        const float frame[4] = {100.0f, 300.0f, 700.0f, 600.0f};
        ASSERT_EQ(node.WriteAttr("ZSonogram", B_RECT_TYPE, 0, frame, sizeof frame), ssize_t(sizeof frame));
    }
    const std::string pictures = fDir + "/pictures";
    ChildResult result = Run("testsrc wave=noise amplitude=0.5 seconds=2 rate=8000 channels=1 ! spectrum ! ZSonogram "
                             "! null",
                             {"--speed", "4", "--png-dir", pictures}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("of 602 elements"), std::string::npos) << result.err;
    const std::string head = "ZSonogram: painted ";
    const size_t at = result.err.find(head);
    ASSERT_NE(at, std::string::npos) << result.err;
    const long long painted = std::atoll(result.err.c_str() + at + head.size());
    ASSERT_GE(painted, 3) << result.err;
    Png png;
    ASSERT_TRUE(ReadPng(pictures + "/ZSonogram.png", &png));
    ASSERT_EQ(png.width, 601);
    ASSERT_EQ(png.height, 301);
    int red = 0, black = 0;
    for (int x = 0; x + 1 < painted; x++) {
        for (int y = 0; y < 300; y++) {
            red += png.At(y, x) == 0xff0000;
            black += png.At(y, x) == 0;
        }
    }
    EXPECT_EQ(red, 0) << "rows the spectra did not reach";
    EXPECT_EQ(black, 0) << "noise at -6 dB lights every band";
}

// The scope alone after the analyser: one band per bar (66 in a window of
// 200), so its bars reach across the whole picture, and a band at the
// analyser's ceiling reaches its top; a Scale given is kept.
TEST_F(PictureRunTest, TheScopeShowsTheWholeRangeOverItsWholeHeight)
{
    const std::string pictures = fDir + "/pictures";
    const std::string source = "testsrc freq=1000 amplitude=0.5 seconds=1 rate=8000 channels=1 ! spectrum";
    ChildResult result = Run(source + " ! ZSpectrogram ! null", {"--speed", "4", "--png-dir", pictures}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("of 134 elements"), std::string::npos) << result.err;
    Png png;
    ASSERT_TRUE(ReadPng(pictures + "/ZSpectrogram.png", &png));
    ASSERT_EQ(png.width, 201);
    ASSERT_EQ(png.height, 101);
    auto topOfBars = [&png]() {
        int top = 100;
        for (int x = 0; x < png.width; x++) {
            for (int y = 0; y < png.height; y++) {
                if (png.At(y, x) == 0x00ff00) {
                    top = std::min(top, y);
                    break;
                }
            }
        }
        return top;
    };
    EXPECT_EQ(png.At(99, 196), 0x00ff00u) << "the last band's bar, at the picture's right";
    EXPECT_EQ(png.At(99, 197), 0x00ff00u);
    EXPECT_LE(topOfBars(), 2) << "the sine's band is at the ceiling: a full bar";

    ChildResult given = Run(source + " ! ZSpectrogram Scale=5 ! null", {"--speed", "4", "--png-dir", pictures},
                            Quiet());
    ASSERT_EQ(given.status, 0) << given.err;
    ASSERT_TRUE(ReadPng(pictures + "/ZSpectrogram.png", &png));
    EXPECT_GE(topOfBars(), 49) << "Scale=5 as given: half the height at most";
}

TEST_F(PictureRunTest, AnOfflineRunThatPaintedFewSpectraPointsAtThePicture)
{
    const std::string pictures = fDir + "/pictures";
    ChildResult result = Run("testsrc seconds=3 ! spectrum ! ZSonogram ! null", {"--png-dir", pictures}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("pictures: a monitor paints only the spectra that find its picture free (ZSonogram "
                              "painted "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("end the pipeline with 'picture location=FILE.png'"), std::string::npos) << result.err;
    // A run that paints most of them says nothing of it.
    ChildResult paced = Run("testsrc seconds=0.6 ! spectrum hop=22050 ! ZSonogram ! null",
                            {"--realtime", "--png-dir", pictures}, Quiet());
    ASSERT_EQ(paced.status, 0) << paced.err;
    EXPECT_EQ(paced.err.find("a monitor paints only"), std::string::npos) << paced.err;
}

}  // namespace
