// zmedia runs with the analyser and the frame files: spectra of known
// signals read back from the frames sink, the channel choice, frames passed
// through the monitors unchanged, the speed factor, and the refusals.
#include "ZmediaChild.h"

#include "../visualizers/MonitorReference.h"

#include <Message.h>
#include <Node.h>

#include <png.h>
#include <sndfile.h>

#include <sys/mount.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

std::vector<float> ReadFloats(const std::string& path)
{
    const std::string bytes = ReadWholeFile(path);
    std::vector<float> floats(bytes.size() / sizeof(float));
    memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
    return floats;
}

void WriteFloats(const std::string& path, const std::vector<float>& floats)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(floats.data(), sizeof(float), floats.size(), file), floats.size());
    fclose(file);
}

class AnalysisRunTest : public zmedia_test::ZmediaFixture {
protected:
    // Monitors stay off-screen and keep their window frames in the test's
    // own settings directory.
    ChildOptions Quiet() const
    {
        ChildOptions options;
        options.environment = {"ZMEDIA_HEADLESS=1", "XDG_CONFIG_HOME=" + fDir + "/config"};
        return options;
    }
};

// 32768 Hz and 1024 points put 32 Hz on each bin: 1600 Hz is bin 50. Every
// frame that starts inside the second of audio is a spectrum; the last one
// runs past the end into silence.
TEST_F(AnalysisRunTest, ASineComesOutInItsBinWithItsAmplitude)
{
    const std::string out = Work("sine.f32");
    ChildResult result = Run("testsrc wave=sine freq=1600 amplitude=0.5 seconds=1 rate=32768 channels=1 format=float"
                             " ! spectrum layout=linear scale=linear size=1024 hop=512 ! frames location=" + out,
                             {}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> floats = ReadFloats(out);
    ASSERT_EQ(floats.size(), size_t(64 * 1024)) << "32768 samples, a frame every 512: 64 frames start inside";
    for (size_t frame = 0; frame < 64; frame++) {
        const float* e = floats.data() + frame * 1024;
        size_t loudest = 1;
        for (size_t i = 1; i < 512; i++)
            loudest = e[i] > e[loudest] ? i : loudest;
        EXPECT_EQ(loudest, 50u) << "frame " << frame;
        if (frame < 63)
            EXPECT_NEAR(e[50], 0.5f, 1e-3) << "frame " << frame;
        else
            EXPECT_LT(e[50], 0.45f) << "the last frame is half silence";
    }
    EXPECT_NE(result.err.find("64 spectra of 1024 elements"), std::string::npos) << result.err;
}

// One input buffer gives four times the analyser's 32 spectrum buffers:
// on the runner's one thread the spectra wait for the sink to give buffers
// back, and go on in order; every one arrives, the same as with a thread
// for each node.
TEST_F(AnalysisRunTest, MoreSpectraInABufferThanTheAnalyserHasBuffersAllArriveInOrder)
{
    std::vector<std::string> files;
    for (const char* scheduler : {"runner", "threads"}) {
        SCOPED_TRACE(scheduler);
        const std::string out = Work(std::string(scheduler) + ".f32");
        ChildOptions options = Quiet();
        options.environment.push_back(std::string("ZMEDIA_OFFLINE_SCHEDULER=") + scheduler);
        ChildResult result = Run("testsrc wave=sweep seconds=1 rate=32768 channels=1 format=float"
                                 " ! spectrum layout=linear scale=linear size=128 hop=64 ! frames location=" + out,
                                 {"--buffer-frames", "8192"}, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("512 spectra of 128 elements"), std::string::npos) << result.err;
        files.push_back(ReadWholeFile(out));
        EXPECT_EQ(files.back().size(), size_t(512 * 128 * sizeof(float)));
    }
    EXPECT_TRUE(files[0] == files[1]) << "the runner's spectra differ from the threads'";
}

struct ChannelCase {
    const char* name;
    const char* channel;
    float at20, at60;  // the elements at bins 20 and 60
};

class ChannelTest : public AnalysisRunTest, public ::testing::WithParamInterface<ChannelCase> {};

// Left a sine on bin 20 at 0.8, right one on bin 60 at 0.4: the mix is
// their mean, a channel number takes that channel alone.
TEST_P(ChannelTest, MixOrOneChannel)
{
    const std::string input = Work("stereo.wav");
    {
        SF_INFO info = {};
        info.samplerate = 25600;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> samples(2 * 25600);
        for (size_t i = 0; i < 25600; i++) {
            samples[2 * i] = float(0.8 * std::sin(2.0 * M_PI * 20.0 * double(i) / 512.0));
            samples[2 * i + 1] = float(0.4 * std::sin(2.0 * M_PI * 60.0 * double(i) / 512.0));
        }
        ASSERT_EQ(sf_writef_float(file, samples.data(), 25600), 25600);
        sf_close(file);
    }
    const std::string out = Work("spectra.f32");
    ChildResult result = Run("file location=" + input + " ! spectrum layout=linear scale=linear size=512 hop=512 channel=" +
                                 GetParam().channel + " ! frames location=" + out,
                             {}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<float> floats = ReadFloats(out);
    ASSERT_EQ(floats.size(), size_t(50 * 512));
    for (size_t frame = 0; frame < 50; frame++) {
        EXPECT_NEAR(floats[frame * 512 + 20], GetParam().at20, 1e-3) << "frame " << frame;
        EXPECT_NEAR(floats[frame * 512 + 60], GetParam().at60, 1e-3) << "frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelTest,
                         ::testing::Values(ChannelCase{"Mix", "mix", 0.4f, 0.2f}, ChannelCase{"Left", "1", 0.8f, 0.0f},
                                           ChannelCase{"Right", "2", 0.0f, 0.4f}),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// The monitors forward every buffer unchanged: frames in, the same bytes out.
TEST_F(AnalysisRunTest, FramesGoThroughBothMonitorsUnchanged)
{
    std::vector<float> frames;
    for (int f = 0; f < 30; f++) {
        for (int i = 0; i < 16; i++)
            frames.push_back(float(f) * 0.01f + float(i) * 0.001f - 0.05f);
    }
    const std::string in = Work("in.f32");
    const std::string out = Work("out.f32");
    WriteFloats(in, frames);
    ChildResult result = Run("frames location=" + in + " elements=16 rate=50 ! ZSonogram ! ZSpectrogram ! frames location=" +
                                 out,
                             {}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadWholeFile(out), ReadWholeFile(in));
    EXPECT_NE(result.err.find("sink wrote 30 frames"), std::string::npos) << result.err;
}

// Four seconds of audio at eight times the clock: well under the four
// seconds a run at the clock's own pace needs.
TEST_F(AnalysisRunTest, SpeedRunsPerformanceTimeFaster)
{
    ChildResult result = Run("testsrc seconds=4 ! spectrum ! null", {"--speed", "8"}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(result.seconds, 3.0);
    EXPECT_NE(result.err.find("paced by the clock"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("44 spectra"), std::string::npos) << result.err;
}

struct RefusalCase {
    const char* name;
    std::string pipeline;  // @IN@: a 10-byte file, @F@: 4 frames of 4 floats, @OUT@: in the work folder
    std::vector<std::string> says;
    std::vector<std::string> options;
};

class RefusalTest : public AnalysisRunTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, FailsWithTheReason)
{
    const std::string odd = Work("odd.f32");
    {
        std::ofstream file(odd, std::ios::binary);
        file << "0123456789";
    }
    const std::string frames = Work("four.f32");
    WriteFloats(frames, std::vector<float>(16, 0.25f));
    std::string pipeline = GetParam().pipeline;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@IN@", odd}, {"@F@", frames},
                                     {"@OUT@", Work("out")}}) {
        for (size_t at; (at = pipeline.find(key)) != std::string::npos;)
            pipeline.replace(at, key.size(), value);
    }
    std::vector<std::string> options = GetParam().options;
    for (std::string& option : options) {
        for (size_t at; (at = option.find("@F@")) != std::string::npos;)
            option.replace(at, 3, frames);
    }
    ChildResult result = Run(pipeline, options, Quiet());
    EXPECT_NE(result.status, 0);
    for (const std::string& text : GetParam().says)
        EXPECT_NE(result.err.find(text), std::string::npos) << "missing '" << text << "' in: " << result.err;
    for (const std::string& name : WorkFiles())
        EXPECT_TRUE(name == "odd.f32" || name == "four.f32") << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"SpectraIntoAnAudioFile", "testsrc seconds=1 ! spectrum ! file location=@OUT@.wav",
                    {"cannot connect", "raw audio, not spectra", "frames location=FILE"}},
        RefusalCase{"ChannelTheInputLacks", "testsrc seconds=1 channels=2 ! spectrum channel=3 ! null",
                    {"channel=3", "input has 2 channels"}},
        RefusalCase{"UnknownWindow", "testsrc seconds=1 ! spectrum window=triangle ! null",
                    {"bad value 'triangle'", "hann, hamming, blackman or rect"}},
        RefusalCase{"TooFewElements", "testsrc seconds=1 ! spectrum size=2 ! null", {"size must be from 4"}},
        RefusalCase{"UnknownAnalyserSetting", "testsrc seconds=1 ! spectrum bins=4 ! null",
                    {"unknown setting 'bins'", "size, fft, hop"}},
        RefusalCase{"AnalyserAtTheEnd", "testsrc seconds=1 ! spectrum", {"'spectrum'", "turns audio into spectra"}},
        RefusalCase{"SpectraIntoTheAnalyser", "frames location=@F@ elements=4 rate=10 ! spectrum ! null",
                    {"cannot connect", "frequency spectra"}},
        RefusalCase{"FramesWithoutElements", "frames location=@F@ rate=10 ! null", {"needs location=PATH elements=N"}},
        RefusalCase{"FramesNotWhole", "frames location=@IN@ elements=4 rate=10 ! null",
                    {"10 bytes are not a whole number of frames of 4 floats"}},
        RefusalCase{"FramesMissing", "frames location=@OUT@.none elements=4 rate=10 ! null",
                    {"cannot open input", "No such file"}},
        RefusalCase{"FramesBadRate", "frames location=@F@ elements=4 rate=0 ! null", {"bad value '0' for frames rate"}},
        RefusalCase{"FramesInTheMiddle", "testsrc ! frames location=@F@ ! null", {"'frames'", "start or end"}},
        RefusalCase{"PngDirBlockedByAFile", "testsrc seconds=1 ! null", {"--png-dir", "is not a directory"},
                    {"--png-dir", "@F@/pictures"}},
        RefusalCase{"PngEveryWithoutADirectory", "testsrc seconds=1 ! null", {"--png-every needs --png-dir"},
                    {"--png-every", "1"}},
        RefusalCase{"SpeedOfNothing", "testsrc seconds=1 ! null", {"--speed needs a factor"}, {"--speed", "0"}},
        RefusalCase{"PngEveryTooOften", "testsrc seconds=1 ! null", {"--png-every needs seconds"},
                    {"--png-every", "0.001"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- the monitors' pictures as PNG ----

struct Png {
    int width = 0, height = 0;
    std::vector<uint32_t> px;  // 0x00RRGGBB, row by row
    uint32_t At(int row, int column) const { return px[size_t(row) * size_t(width) + size_t(column)]; }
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

void WriteFrames(const std::string& path, const std::vector<std::vector<float>>& frames)
{
    std::vector<float> all;
    for (const auto& frame : frames)
        all.insert(all.end(), frame.begin(), frame.end());
    WriteFloats(path, all);
}

// Painted count from the summary's line for a monitor, or -1.
long long PaintedBy(const std::string& summary, const std::string& monitor)
{
    const std::string head = monitor + ": painted ";
    const size_t at = summary.find(head);
    return at == std::string::npos ? -1 : std::atoll(summary.c_str() + at + head.size());
}

// Spectra a fifth of a second apart, paced by the clock: the monitor paints
// every one. The last spectrum comes twice, so that the scope's last
// picture is the same whether or not the window drew the second copy before
// it closed.
TEST_F(AnalysisRunTest, TheScopesPngIsItsPicture)
{
    using namespace monitor_reference;
    std::vector<std::vector<float>> frames;
    // Bars that never shrink keep every marker on its bar's top, so the
    // last two pictures are the same whatever the holds count.
    for (int f = 0; f < 6; f++) {
        std::vector<float> e(24);
        for (size_t i = 0; i < e.size(); i++)
            e[i] = 0.008f * float((i * 7) % 19) + 0.01f * float(f);
        frames.push_back(e);
    }
    frames.push_back(frames.back());
    frames.push_back(frames.back());
    const std::string in = Work("spectra.f32");
    WriteFrames(in, frames);
    const std::string pictures = fDir + "/pictures";
    ChildResult result = Run("frames location=" + in + " elements=24 rate=5 ! ZSpectrogram ! null",
                             {"--realtime", "--png-dir", pictures}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    // One picture, written when the run ends and again as the window
    // closes: one file.
    EXPECT_NE(result.err.find("pictures: 1 PNG file in " + pictures + "\n"), std::string::npos) << result.err;
    EXPECT_EQ(FilesIn(pictures), std::set<std::string>{"ZSpectrogram.png"});
    // Growing bars keep each marker on its bar's top whichever buffers a
    // busy machine let pass unpainted, so the last picture is the last
    // spectrum's.
    EXPECT_GE(PaintedBy(result.err, "ZSpectrogram"), 1) << result.err;
    ScopeModel model;
    for (const auto& frame : frames)
        model.Paint(frame, 200, 100);
    Png png;
    ASSERT_TRUE(ReadPng(pictures + "/ZSpectrogram.png", &png));
    ASSERT_EQ(png.width, 201);
    ASSERT_EQ(png.height, 101);
    int wrong = 0;
    for (int r = 0; r <= 100; r++) {
        for (int c = 0; c <= 200; c++) {
            if (png.At(r, c) != model.picture.At(r, c) && wrong++ < 5)
                ADD_FAILURE() << "pixel (" << r << ", " << c << ") " << std::hex << png.At(r, c) << ", expected "
                              << model.picture.At(r, c);
        }
    }
}

// The sonogram's PNG holds every column painted before the last one (the
// frames are all alike, so which of them a busy machine let pass unpainted
// does not matter: the columns are the painted count); the window opens at
// the frame the last run's window stored, with its size.
TEST_F(AnalysisRunTest, TheSonogramsPngAndItsWindowFrameAcrossRuns)
{
    using namespace monitor_reference;
    std::vector<float> frame(240);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = 0.004f + 0.0003f * float(i % 50);
    const std::vector<std::vector<float>> frames(6, frame);
    const std::string in = Work("spectra.f32");
    WriteFrames(in, frames);
    const std::string pictures = fDir + "/pictures";
    const std::string pipeline = "frames location=" + in + " elements=240 rate=5 ! ZSonogram ! null";
    ChildResult first = Run(pipeline, {"--realtime", "--png-dir", pictures}, Quiet());
    ASSERT_EQ(first.status, 0) << first.err;
    const long long painted = PaintedBy(first.err, "ZSonogram");
    ASSERT_GE(painted, 2) << first.err;

    SonogramModel model;
    model.Resize(200, 100);
    for (long long f = 0; f < painted; f++)
        model.Paint(frame);
    Png png;
    ASSERT_TRUE(ReadPng(pictures + "/ZSonogram.png", &png));
    ASSERT_EQ(png.width, 201);
    ASSERT_EQ(png.height, 101);
    const int last = int(painted) - 1;
    for (int r = 0; r <= 100; r++) {
        for (int c = 0; c <= 200; c++) {
            if (c == last || c == last + 1)
                continue;  // the last column and its cursor: drawn or not before the window closed
            ASSERT_EQ(png.At(r, c), model.picture.At(r, c)) << "pixel (" << r << ", " << c << ")";
        }
    }

    // The window stored its frame when it closed; a frame stored there
    // meanwhile is where the next run's window opens.
    const std::string states = fDir + "/config/ZSonogram/WindowStates";
    BNode node(states.c_str());
    ASSERT_EQ(node.InitCheck(), B_OK) << states;
    float rect[4] = {};
    ASSERT_EQ(node.ReadAttr("ZSonogram", B_RECT_TYPE, 0, rect, sizeof rect), ssize_t(sizeof rect))
        << "no frame stored in " << states;
    EXPECT_EQ(rect[0], 100.0f);
    EXPECT_EQ(rect[1], 300.0f);
    EXPECT_EQ(rect[2], 300.0f);
    EXPECT_EQ(rect[3], 400.0f);
    const float moved[4] = {20.0f, 30.0f, 139.0f, 89.0f};
    ASSERT_EQ(node.WriteAttr("ZSonogram", B_RECT_TYPE, 0, moved, sizeof moved), ssize_t(sizeof moved));
    ChildResult second = Run(pipeline, {"--realtime", "--png-dir", pictures}, Quiet());
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(ReadPng(pictures + "/ZSonogram.png", &png));
    EXPECT_EQ(png.width, 120);
    EXPECT_EQ(png.height, 60);
}

// The README's line, headless and offline: two pictures that show the
// speech, and numbered ones while it runs.
TEST_F(AnalysisRunTest, BothMonitorsMakePicturesOfARecording)
{
    const std::string input = Work("tones.wav");
    {
        SF_INFO info = {};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<short> samples(44100 * 2);
        for (size_t i = 0; i < samples.size(); i++) {
            const double t = double(i) / 44100.0;
            const double f = i < samples.size() / 2 ? 300.0 : 2500.0;
            samples[i] = short(12000.0 * std::sin(2.0 * M_PI * f * t));
        }
        ASSERT_EQ(sf_write_short(file, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
        sf_close(file);
    }
    const std::string pictures = fDir + "/out/pictures";
    ChildResult result = Run("file location=" + input + " ! spectrum ! ZSonogram ! ZSpectrogram ! null",
                             {"--speed", "2", "--png-dir", pictures, "--png-every", "0.4"}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* name : {"ZSonogram", "ZSpectrogram"}) {
        Png png;
        ASSERT_TRUE(ReadPng(pictures + "/" + name + ".png", &png)) << name;
        EXPECT_EQ(png.width, 201) << name;
        EXPECT_EQ(png.height, 101) << name;
        size_t lit = 0;
        for (uint32_t word : png.px)
            lit += word != 0;
        EXPECT_GT(lit, 100u) << name << " shows next to nothing";
        Png numbered;
        EXPECT_TRUE(ReadPng(pictures + "/" + name + "-0001.png", &numbered)) << name;
    }
    const size_t at = result.err.find("pictures: ");
    ASSERT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(std::atoll(result.err.c_str() + at + 10), (long long)FilesIn(pictures).size())
        << "the count is not the files written: " << result.err;
}

// A small tmpfs of the test's own, gone again when the test ends.
struct PrivateTmpfs {
    std::string directory;
    bool mounted = false;
    std::string problem;

    PrivateTmpfs(const std::string& path, unsigned long flags, const std::string& options) : directory(path)
    {
        mkdir(path.c_str(), 0755);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", flags, options.c_str()) == 0;
        if (!mounted)
            problem = strerror(errno);
    }
    ~PrivateTmpfs()
    {
        if (mounted)
            umount2(directory.c_str(), MNT_DETACH);
    }
};

// Writes into a file in `directory` until the file system is full.
void FillUp(const std::string& directory)
{
    const int fd = open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::vector<char> chunk(1024, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

struct UnusableFolderCase {
    const char* name;
    const char* mountOptions;  // nullptr: a folder on the test's own file system
    unsigned long mountFlags;
    bool fill;                 // filled up before the run
    long long fileSizeLimit;   // -1: none
};

void PrintTo(const UnusableFolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnusablePictureFolderTest : public AnalysisRunTest,
                                  public ::testing::WithParamInterface<UnusableFolderCase> {};

// A folder that takes no file fails the run before it starts: an hour of
// real-time recording is refused at once, with one line, and nothing is
// made, neither the output nor anything in the folder.
TEST_P(UnusablePictureFolderTest, IsRefusedBeforeTheRunStarts)
{
    const UnusableFolderCase& c = GetParam();
    // Without a mount of its own the folder is made for the run, with its
    // parents.
    const std::string pictures = fDir + (c.mountOptions != nullptr ? "/pictures" : "/pictures/made/for/it");
    std::unique_ptr<PrivateTmpfs> mounted;
    if (c.mountOptions != nullptr) {
        mounted = std::make_unique<PrivateTmpfs>(pictures, c.mountFlags, c.mountOptions);
        if (!mounted->mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted->problem;
        if (c.fill)
            FillUp(pictures);
    }
    const std::set<std::string> before = FilesIn(pictures);
    ChildOptions options = Quiet();
    options.fileSizeLimit = c.fileSizeLimit;
    options.deadlineSeconds = 20;
    ChildResult result = Run("testsrc seconds=3600 ! ZAmplifier Factor=1 ! file location=" + Work("take.wav"),
                             {"--realtime", "--png-dir", pictures}, options);
    EXPECT_FALSE(result.timedOut) << "the run started";
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("zmedia: error: --png-dir '" + pictures + "': cannot write there: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(WorkFiles(), std::set<std::string>{});
    EXPECT_EQ(FilesIn(pictures), before);
    // The folders made for the pictures go again.
    struct stat status;
    EXPECT_EQ(stat((fDir + "/pictures").c_str(), &status) == 0, c.mountOptions != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusablePictureFolderTest,
    ::testing::Values(UnusableFolderCase{"ReadOnly", "size=64k", MS_RDONLY, false, -1},
                      UnusableFolderCase{"Full", "size=4k", 0, true, -1},
                      UnusableFolderCase{"BeyondTheFileSizeLimit", nullptr, 0, false, 1024}),
    [](const ::testing::TestParamInfo<UnusableFolderCase>& info) { return std::string(info.param.name); });

struct LostPicturesCase {
    const char* name;
    bool fillsMidRun;     // a tmpfs that fills once the first numbered picture is there
    bool blockTheLast;    // a folder where the last picture of the scope goes
    const char* because;  // in the error line
};

void PrintTo(const LostPicturesCase& c, std::ostream* out)
{
    *out << c.name;
}

class LostPicturesTest : public AnalysisRunTest, public ::testing::WithParamInterface<LostPicturesCase> {};

// Pictures that cannot be written once the run is under way cost the
// pictures, not the output: the frames are all there, the summary and the
// report say how many pictures were lost and why, and the run exits 1 with
// a line that says the output was kept.
TEST_P(LostPicturesTest, KeepTheOutputAndAreReported)
{
    const LostPicturesCase& c = GetParam();
    std::vector<std::vector<float>> frames;
    for (int f = 0; f < 8; f++)
        frames.push_back(std::vector<float>(24, 0.01f * float(f + 1)));
    const std::string in = Work("spectra.f32");
    WriteFrames(in, frames);
    const std::string pictures = fDir + "/pictures";
    std::unique_ptr<PrivateTmpfs> mounted;
    ChildOptions options = Quiet();
    if (c.fillsMidRun) {
        mounted = std::make_unique<PrivateTmpfs>(pictures, 0, "size=256k");
        if (!mounted->mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted->problem;
        // Asked every few milliseconds while the run goes on; it never
        // asks for a signal, it fills the disk once.
        auto filled = std::make_shared<bool>(false);
        options.signalWhen = [pictures, filled](pid_t) {
            if (!*filled && access((pictures + "/ZSpectrogram-0001.png").c_str(), F_OK) == 0) {
                FillUp(pictures);
                *filled = true;
            }
            return false;
        };
    } else {
        ASSERT_EQ(mkdir(pictures.c_str(), 0755), 0);
    }
    if (c.blockTheLast) {
        ASSERT_EQ(mkdir((pictures + "/ZSpectrogram.png").c_str(), 0755), 0);
        WriteFloats(pictures + "/ZSpectrogram.png/inside", {1.0f});
    }
    const std::string out = Work("kept.f32");
    const std::string report = Work("report.json");
    ChildResult result = Run("frames location=" + in + " elements=24 rate=5 ! ZSpectrogram ! frames location=" + out,
                             {"--realtime", "--png-dir", pictures, "--png-every", "0.2", "--report", report},
                             options);
    EXPECT_EQ(result.status, 1) << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("zmedia: error: ", 0), 0u) << result.err;
    EXPECT_NE(last.find("could not be saved"), std::string::npos) << last;
    EXPECT_NE(last.find(c.because), std::string::npos) << last;
    EXPECT_NE(last.find("the output was kept"), std::string::npos) << last;
    // The summary comes first, as after a run that went well.
    EXPECT_NE(result.err.find("pictures: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" lost ("), std::string::npos) << result.err;

    std::vector<float> expected;
    for (const auto& frame : frames)
        expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(ReadFloats(out), expected) << "the output is not the input's frames";
    const std::string json = ReadWholeFile(report);
    EXPECT_NE(json.find("\"committed\": true"), std::string::npos) << json;
    EXPECT_NE(json.find(" lost ("), std::string::npos) << json;
    EXPECT_NE(json.find("\"ok\": false"), std::string::npos) << json;
    for (const std::string& name : WorkFiles())
        EXPECT_TRUE(name == "spectra.f32" || name == "kept.f32" || name == "report.json") << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostPicturesTest,
    ::testing::Values(LostPicturesCase{"TheFolderFills", true, false, "No space left on device"},
                      LostPicturesCase{"AFolderInTheLastPicturesPlace", false, true, "ZSpectrogram.png"}),
    [](const ::testing::TestParamInfo<LostPicturesCase>& info) { return std::string(info.param.name); });

struct SettingsCase {
    const char* name;
    bool folderIsAFile;      // the monitor's settings folder is a file
    bool readOnly;           // the settings directory is a read-only tmpfs
    const char* program;     // the line the command printed starts so
};

void PrintTo(const SettingsCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnusableSettingsTest : public AnalysisRunTest, public ::testing::WithParamInterface<SettingsCase> {};

// The commands that make a monitor's settings folder and file print their
// failures as the node's own lines: into the log under the node's name,
// never on the terminal of a quiet run.
TEST_P(UnusableSettingsTest, CommandLinesGoToTheLogAsTheNodes)
{
    const SettingsCase& c = GetParam();
    const std::string config = fDir + "/config";
    std::unique_ptr<PrivateTmpfs> mounted;
    if (c.readOnly) {
        mounted = std::make_unique<PrivateTmpfs>(config, MS_RDONLY, "size=64k");
        if (!mounted->mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted->problem;
    } else {
        ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    }
    if (c.folderIsAFile)
        WriteFloats(config + "/ZSpectrogram", {1.0f});
    const std::string in = Work("spectra.f32");
    WriteFrames(in, {std::vector<float>(24, 0.1f)});
    ChildResult result = Run("frames location=" + in + " elements=24 rate=50 ! ZSpectrogram ! null", {"-q"}, Quiet());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    const std::string log = ReadWholeFile(fDir + "/state/zmedia/last-run.log");
    EXPECT_NE(log.find(std::string("[ZSpectrogram] ") + c.program), std::string::npos) << log;
    EXPECT_NE(log.find("[ZSpectrogram] ZStateSaveWindow: Cannot"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableSettingsTest,
                         ::testing::Values(SettingsCase{"FolderIsAFile", true, false, "touch: "},
                                           SettingsCase{"ReadOnly", false, true, "mkdir: "}),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

TEST_F(AnalysisRunTest, ListShowsTheMonitorsTakeSpectra)
{
    ChildResult result = Zmedia({"list", "--addon-path", ZMEDIA_TEST_ADDON_DIR}, Quiet());
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* name : {"ZSonogram", "ZSpectrogram"}) {
        const size_t at = result.out.find(std::string("flavor: ") + name + "\n");
        ASSERT_NE(at, std::string::npos) << result.out;
        const std::string entry = result.out.substr(at, result.out.find("\n/", at) - at);
        EXPECT_NE(entry.find("node input \"FrequencyIn\": frequency spectra (type 103900)"), std::string::npos)
            << entry;
        EXPECT_NE(entry.find("node output \"FrequencyOut\": frequency spectra (type 103900)"), std::string::npos)
            << entry;
    }
}

// Spectra are written in large pieces, the last when the run ends: a file
// that cannot take them fails the run, whether the limit is met by a piece
// on the way or by the last one, and leaves nothing behind.
class FramesBeyondTheLimitTest : public AnalysisRunTest, public ::testing::WithParamInterface<long long> {};

TEST_P(FramesBeyondTheLimitTest, FailTheRunAndLeaveNothing)
{
    ChildOptions options = Quiet();
    options.fileSizeLimit = GetParam();
    options.deadlineSeconds = 20;
    const std::string out = Work("spectra.f32");
    // 10 s of 172 spectra a second, 202 floats each: about 1.4 MB.
    ChildResult result =
        Run("testsrc seconds=10 ! spectrum fft=1024 hop=256 ! frames location=" + out, {"-q"}, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("cannot write '" + out + "': File too large"), std::string::npos) << result.err;
    EXPECT_EQ(WorkFiles(), std::set<std::string>{});
}

// Below one piece, the last write finds the limit; above it, a piece on the
// way does.
INSTANTIATE_TEST_SUITE_P(Limits, FramesBeyondTheLimitTest, ::testing::Values(100 * 1024LL, 1024 * 1024LL));

}  // namespace
