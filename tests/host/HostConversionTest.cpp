// The file source's and sink's conversions end to end: a part of a file
// in every container and from a pipe, sample-exact where the container is
// lossless; rates and channels converted at either end, with Opus from
// 44.1 kHz; the limiter; what the summary and the report say of it; and
// the settings' errors.
#include "HostTestSupport.h"

#include <nlohmann/json.hpp>

namespace {

using namespace zmedia_test;

// Two channels whose samples count the frames: the first up, the second
// down, so any frame lost, doubled or moved shows.
AudioData CountingFrames(int frames, int rate)
{
    // The 16-bit count would repeat only after 65536 frames, and the 6000 and 3000 frames asked
    // for below stay far under that, so a sample's value alone tells which frame it came from.
    AudioData data;
    data.channels = 2;
    data.rate = rate;
    data.subtype = SF_FORMAT_PCM_16;
    data.shorts.resize(size_t(frames) * 2);
    for (int f = 0; f < frames; f++) {
        data.shorts[2 * f] = int16_t(f);
        data.shorts[2 * f + 1] = int16_t(-f);
    }
    return data;
}

// The input is written straight through libsndfile and not by zmedia, so a test of reading does
// not rest on zmedia's own writing. On false, `why` holds the reason: the container test then
// skips, while the pipe test, which cannot go on without its WAV, fails.
bool WriteIn(const std::string& path, int format, const AudioData& data, std::string* why)
{
    SF_INFO info = {};
    info.samplerate = data.rate;
    info.channels = data.channels;
    info.format = format;
    // A library built without some codec refuses its format here, before any file is made, which
    // lets the caller tell an absent codec from a broken conversion.
    if (!sf_format_check(&info)) {
        *why = "libsndfile here does not write it";
        return false;
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // With no handle to ask, sf_strerror takes a null one and gives the error of the last failed
    // open.
    if (file == nullptr) {
        *why = sf_strerror(nullptr);
        return false;
    }
    // The count is in frames, not samples: 6000 stereo frames take 12000 values from the vector.
    sf_writef_short(file, data.shorts.data(), data.Frames());
    // Closing completes the header and flushes the codec, so it has to come before zmedia opens
    // the file.
    sf_close(file);
    return true;
}

// One container to read from. The extension names both the input file and the test instance, so it
// may hold only letters and digits, and no two cases may share one.
struct ContainerCase {
    const char* extension;
    int format;
    // False for the codecs that change sample values: for those only the number of frames is
    // checked.
    bool lossless;
};

// HostTest brings the work directory and the helpers that run zmedia; WithParamInterface adds the
// container, so each one is a test of its own and can be skipped alone.
class PartContainerTest : public HostTest, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(PartContainerTest, APartOfAFileInEveryContainerIsExactToTheFrame)
{
    const ContainerCase& c = GetParam();
    const std::string in = Work(std::string("in.") + c.extension);
    std::string why;
    // A container that cannot be written here says nothing about reading it, so the case is
    // skipped with the reason and not failed.
    if (!WriteIn(in, c.format, CountingFrames(6000, 48000), &why))
        GTEST_SKIP() << c.extension << ": " << why;
    // Mid-buffer at both ends: the source's buffers hold 1000 frames here.
    Result result = Zmedia({"run", "--buffer-frames", "1000",
                            "file location=" + in + " start=1234samples length=2777samples ! file location=" +
                                Work("out.wav") + " format=s16"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("converted input: part from")) << result.err;
    AudioData out;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &out, &why)) << why;
    // The part is frames 1234 to 4010. With buffers of 1000 it begins 234 frames into the second
    // and ends 11 frames into the fifth, so trimming has to work inside a buffer at both ends. The
    // length must be exact for the lossy codecs too.
    ASSERT_EQ(out.Frames(), 2777) << c.extension;
    if (!c.lossless)
        return;
    // Output frame 0 must hold 1234 and -1234, and the last one 4010 and -4010. A start off by one
    // frame would fail at once, and swapped channels show in the sign.
    for (int f = 0; f < 2777; f++) {
        ASSERT_EQ(out.shorts[2 * f], int16_t(1234 + f)) << c.extension << " frame " << f;
        ASSERT_EQ(out.shorts[2 * f + 1], int16_t(-(1234 + f))) << c.extension << " frame " << f;
    }
}

// The output is a WAV in each case, so what varies is only the decoding of the input and the way
// to its start.
INSTANTIATE_TEST_SUITE_P(Containers, PartContainerTest,
                         ::testing::Values(ContainerCase{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, true},
                                           ContainerCase{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
                                           ContainerCase{"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false}),
                         [](const auto& info) { return std::string(info.param.extension); });

TEST_F(HostTest, APartFromAPipeAndItsEnds)
{
    std::string why;
    // 3000 frames at 8000 Hz last 0.375 s, the end named in the errors expected below. The low
    // rate makes times in seconds fall on whole frames: 0.125 s is frame 1000.
    ASSERT_TRUE(WriteIn(Work("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, CountingFrames(3000, 8000), &why)) << why;
    // The same bytes as a pipe gives them: a WAV stream, read to its end.
    const std::string wav = ReadWhole(Work("in.wav"));
    // A part to ask for and what comes of it: the first input frame that should be kept and how
    // many follow, or the message when the part cannot be had.
    struct Row {
        const char* part;
        int first;
        int frames;  // -1: the run fails
        const char* says;
    };
    // Times and sample counts may be mixed. From 0.25 to 0.3 s is frames 2000 to 2399, so 400. A
    // start alone runs to the end: 3000 - 1001 = 1999. Sample 2999 is the last one there is, while
    // 3001 and 1 s (frame 8000) lie past the end.
    for (const Row& row : std::vector<Row>{{"start=0 length=0.125", 0, 1000, ""},
                                           {"start=1001samples", 1001, 1999, ""},
                                           {"start=0.25 end=0:00.3", 2000, 400, ""},
                                           {"start=2999samples length=1samples", 2999, 1, ""},
                                           {"start=3001samples", 0, -1, "past the input's end at 0.375 s"},
                                           {"start=1 length=1000samples", 0, -1, "past the input's end at 0.375 s"}}) {
        SCOPED_TRACE(row.part);
        // A file can be positioned at the start, but a pipe can only be read up to it; both ways
        // must give the same frames and the same errors.
        for (bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "pipe" : "file");
            const std::string source = piped ? "file location=-" : "file location=" + Work("in.wav");
            const std::vector<std::string> args = {"run", source + " " + row.part + " ! file location=" + Work("out.wav")};
            Result result = piped ? ZmediaPiped(args, wav) : Zmedia(args);
            // A failed row leaves nothing to compare, so it goes on to the next source once the
            // status and the message have been checked.
            if (row.frames < 0) {
                EXPECT_NE(0, result.status);
                EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
                continue;
            }
            ASSERT_EQ(0, result.status) << result.err;
            AudioData out;
            ASSERT_TRUE(ReadAudio(Work("out.wav"), &out, &why)) << why;
            ASSERT_EQ(out.Frames(), row.frames);
            // The first channel is enough to place each frame: the part from 0.25 s must begin
            // with 2000 and count up without a gap.
            for (int f = 0; f < row.frames; f++)
                ASSERT_EQ(out.shorts[2 * f], int16_t(row.first + f)) << f;
        }
    }
}

// The level and frequency of a 1 kHz sine in channel `channel`, away from
// the edges: the RMS and the zero crossings per second.
void SineOf(const AudioData& data, int channel, double* rmsDb, double* frequency)
{
    const int64_t frames = data.Frames();
    // A tenth is cut from each end to keep the edges of a resampler or codec out of the figures.
    // It also makes `f - 1` below a valid frame, as long as there are at least ten frames: 44100
    // frames are measured from 4410 up to 39690.
    const int64_t from = frames / 10, to = frames - frames / 10;
    double sum = 0;
    int64_t crossings = 0;
    // The samples are in one of the two vectors, by how the file was stored. The 16-bit ones are
    // scaled to full scale 1, so both kinds are measured on one scale.
    auto at = [&](int64_t f) {
        const size_t i = size_t(f) * size_t(data.channels) + size_t(channel);
        return data.floats.empty() ? double(data.shorts[i]) / 32768.0 : double(data.floats[i]);
    };
    // A crossing is a change of sign from the frame before, zero counting as positive, and a sine
    // has two per cycle: 1600 crossings over 0.8 s give 1000 Hz. A silent channel has a sum of 0,
    // whose logarithm is minus infinity, which still passes a test for being below a level.
    for (int64_t f = from; f < to; f++) {
        sum += at(f) * at(f);
        crossings += (at(f - 1) < 0) != (at(f) < 0);
    }
    *rmsDb = 10 * std::log10(sum / double(to - from));
    *frequency = double(crossings) / 2.0 / (double(to - from) / data.rate);
}

TEST_F(HostTest, RatesAndChannelsConvertAtTheSourceAndAtTheSink)
{
    Result made = Zmedia({"run", "testsrc freq=1000 amplitude=0.5 rate=44100 channels=2 seconds=1 format=float ! "
                                 "file location=" + Work("in.wav")});
    ASSERT_EQ(0, made.status) << made.err;
    // One conversion, asked for at the source, at the sink, or at both. Empty settings leave that
    // end to follow the file or the format it writes.
    struct Row {
        const char* source;  // settings of the source
        const char* sink;    // and of the sink
        const char* output;
        int rate;
        int channels;
        int silent;  // a channel that gets nothing; -1: none
        const char* says;
    };
    // An amplitude of 0.5 has an RMS of 0.354, or -9.03 dB. One figure serves all rows because
    // mixing must keep the level: two equal channels mixed to one are not to come out 6 dB louder,
    // nor one spread over two 3 dB quieter.
    const double sineDb = 20 * std::log10(0.5 / std::sqrt(2.0));
    // Each row needs an output name of its own, since the extension picks the container and the
    // name also singles out the Opus case. Map entries count input channels from 1, with 0 for
    // silence, so `0,2` leaves the first output channel empty. The Opus row asks for no rate: the
    // format itself brings the 48000 Hz.
    for (const Row& row : std::vector<Row>{
             {"rate=48000", "", "a.wav", 48000, 2, -1, "converted input: 44100 -> 48000 Hz (soxr high)"},
             {"rate=8000 channels=1 quality=vhq", "", "b.wav", 8000, 1, -1,
              "44100 -> 8000 Hz (soxr very-high); 2 -> 1 channel (mixed down)"},
             {"", "rate=96000 channels=6", "c.wav", 96000, 6, 2, "converted output: 44100 -> 96000 Hz"},
             {"channels=1", "channels=2 format=s16", "d.flac", 44100, 2, -1, "converted output: 1 -> 2 channels (mixed up)"},
             {"map=0,2", "", "e.wav", 44100, 2, 0, "2 -> 2 channels (map 0,2)"},
             {"", "", "f.opus", 48000, 2, -1, "converted output: 44100 -> 48000 Hz (soxr high)"},
         }) {
        SCOPED_TRACE(row.output);
        Result result = Zmedia({"run", "--report", Work("report.json"),
                                std::string("file location=") + Work("in.wav") + " " + row.source +
                                    " ! file location=" + Work(row.output) + " " + row.sink});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
        AudioData out;
        std::string why;
        ASSERT_TRUE(ReadAudio(Work(row.output), &out, &why)) << why;
        EXPECT_EQ(out.rate, row.rate);
        EXPECT_EQ(out.channels, row.channels);
        // Opus codes a little before and after: its length is its own.
        if (std::string(row.output) != "f.opus") {
            // The input lasts exactly one second, so the right number of frames equals the output
            // rate: 44100 frames in must give 96000 out at 96 kHz, with no resampler delay or tail
            // left in the file.
            EXPECT_EQ(out.Frames(), row.rate);
        }
        // Every channel the sine at its level and frequency, but the one
        // that gets nothing (the map's 0; 5.1's centre gets nothing of
        // stereo), and those the up-mix leaves out (2 to 6: only the front
        // pair).
        for (int channel = 0; channel < row.channels; channel++) {
            SCOPED_TRACE("channel " + std::to_string(channel + 1));
            double rms = 0, frequency = 0;
            SineOf(out, channel, &rms, &frequency);
            // For the 5.1 row these are channel indexes 2 to 5. Their frequency is not looked at,
            // as silence has none.
            if (channel == row.silent || (row.channels == 6 && channel >= 2)) {
                EXPECT_LT(rms, -100);
                continue;
            }
            // Opus is lossy and gets ten times the tolerance of the other formats, which must hold
            // the level to 0.05 dB.
            EXPECT_NEAR(rms, sineDb, std::string(row.output) == "f.opus" ? 0.5 : 0.05);
            EXPECT_NEAR(frequency, 1000.0, 3.0);
        }
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        // The report's fields are the summary's lines.
        int fields = 0;
        for (const char* end : {"input", "output"}) {
            // An end that converts nothing has no string here. Most rows convert at one end only;
            // the one with `channels=1` and `channels=2` converts at both.
            if (!report[end]["conversion"].is_string())
                continue;
            fields++;
            EXPECT_NE(std::string::npos, result.err.find(std::string("converted ") + end + ": " +
                                                         report[end]["conversion"].get<std::string>() + "\n"))
                << result.err;
        }
        // Without this, a report lacking both fields would pass the loop unnoticed.
        EXPECT_GE(fields, 1);
        EXPECT_EQ(report["output"]["rate"].get<double>(), row.rate);
        EXPECT_EQ(report["output"]["channels"].get<int>(), row.channels);
        // A second went through, counted at the rate it was stored at.
        EXPECT_NEAR(report["media_seconds"].get<double>(), 1.0, 1e-3);
        EXPECT_NE(std::string::npos, result.err.find("speed: 1.000 s of audio in ")) << result.err;
    }
}

TEST_F(HostTest, TheLimiterStoresNoSampleOverTheCeiling)
{
    // Each width rounds differently, and rounding after limiting could lift a sample over the
    // ceiling, so the ceiling is tested on the stored values of all three.
    for (const char* format : {"s16", "s24", "float"}) {
        SCOPED_TRACE(format);
        // Factor 1.5 is a gain of 1.5 squared, 2.25 or about +7 dB, so full-scale noise goes well
        // over the ceiling and the limiter has to act.
        Result result = Zmedia({"run", "--report", Work("report.json"),
                                "testsrc wave=noise amplitude=1 seconds=0.5 format=float ! ZAmplifier Factor=1.5 ! "
                                "file location=" + Work("out.wav") + " format=" + format + " limit=-1.5"});
        ASSERT_EQ(0, result.status) << result.err;
        AudioData out;
        std::string why;
        // Read back as float: every stored sample, whatever its width.
        SF_INFO info = {};
        SNDFILE* file = sf_open(Work("out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> samples(size_t(info.frames) * size_t(info.channels));
        // libsndfile scales integer files to full scale 1 when it reads them as float, so one
        // comparison serves all three formats.
        sf_readf_float(file, samples.data(), info.frames);
        sf_close(file);
        float peak = 0;
        for (float v : samples)
            peak = std::max(peak, std::fabs(v));
        // The ceiling of -1.5 dBFS is 0.8414 and the lower bound of -1.6 is 0.8318. The peak must
        // fall between them: the second check catches a limiter that meets the ceiling by turning
        // the sound down too far.
        EXPECT_LE(peak, std::pow(10.0f, -1.5f / 20.0f));
        EXPECT_GT(peak, std::pow(10.0f, -1.6f / 20.0f));
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        // The report gives decibels, so a peak right on the ceiling may differ in the last digits;
        // the stored samples above get no such allowance.
        for (const auto& level : report["output"]["levels"])
            EXPECT_LE(level["peak_dbfs"].get<double>(), -1.5 + 1e-6);
        EXPECT_NE(std::string::npos, result.err.find("limited to -1.5 dBFS")) << result.err;
    }
}

TEST_F(HostTest, ConversionSettingsThatCannotBeMetAreErrors)
{
    // Two channels lasting 0.1 s are what the messages below count on: channel 3 is not there, and
    // start=0.05 lies inside the file, so that row can fail only for its end coming first.
    Result made = Zmedia({"run", "testsrc seconds=0.1 channels=2 ! file location=" + Work("in.wav")});
    ASSERT_EQ(0, made.status) << made.err;
    const std::string in = "file location=" + Work("in.wav");
    const std::string out = " ! file location=" + Work("out.wav");
    struct Row {
        std::string pipeline;
        const char* says;
    };
    // Each row has a single thing wrong, so the message can be tied to it. The last one shows that
    // the sink does not take the source's settings: `start` is known at one end and unknown at the
    // other.
    for (const Row& row : std::vector<Row>{
             {in + " channels=3" + out, "no usual mix from 2 to 3 channels"},
             {in + out + " channels=4", "no usual mix from 2 to 4 channels"},
             {in + " map=1,3" + out, "the map names channel 3 and the input has 2"},
             {in + " map=1,x" + out, "bad value '1,x' for file map"},
             {in + " map=1 channels=2" + out, "the map gives 1 channels and channels= asks for 2"},
             {in + " start=abc" + out, "bad value 'abc' for file start"},
             {in + " length=1 end=2" + out, "give length= or end=, not both"},
             {in + " start=0.05 end=0.04" + out, "the end comes before the start"},
             {in + " quality=best" + out, "quality"},
             {in + out + " limit=1", "limit"},
             {in + out + " start=1", "unknown setting 'start'"},
         }) {
        SCOPED_TRACE(row.pipeline);
        Result result = Zmedia({"run", row.pipeline});
        EXPECT_NE(0, result.status);
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
    }
}

// A gain given in dB sets the value whose gain that is: ZAmplifier's gain
// is its Factor squared. Its limits and its unit are held like a
// number's, in the pipeline and on the control socket's path alike.
TEST_F(HostTest, GainsInDecibels)
{
    // A way to write the Factor and the value it must set, or NAN and the reason when it must be
    // refused.
    struct Row {
        const char* value;  // of Factor
        double factor;      // NAN: refused
        const char* says;
    };
    // With the gain the square of the Factor, decibels are 40 log10(Factor), so the Factor is
    // 10^(dB/40): -6 dB gives 0.708. The limit of 32 is 60.206 dB, which is why +60.2dB (31.99) is
    // taken and +60.3dB (32.17) is not. No gain at all, -inf dB, is Factor 0.
    for (const Row& row : std::vector<Row>{
             {"-6dB", std::pow(10.0, -6.0 / 40.0), ""},
             {"-6 dB", std::pow(10.0, -6.0 / 40.0), ""},
             {"'-6 dB'", std::pow(10.0, -6.0 / 40.0), ""},
             {"+6dB", std::pow(10.0, 6.0 / 40.0), ""},
             {"0dB", 1.0, ""},
             {"6 DB", std::pow(10.0, 6.0 / 40.0), ""},
             {"+60.2dB", std::pow(10.0, 60.2 / 40.0), ""},
             {"'-inf dB'", 0.0, ""},
             {"0.5", 0.5, ""},
             {"+60.3dB", NAN, "out of range 0 to 32 (-inf dB to +60.2 dB)"},
             {"'+inf dB'", NAN, "out of range 0 to 32 (-inf dB to +60.2 dB)"},
             {"6dBFS", NAN, "unknown unit 'dBFS' (a gain takes dB)"},
             {"6dx", NAN, "unknown unit 'dx' (a gain takes dB)"},
             {"dB", NAN, "not a number or a gain in dB"},
             {"6dB,3dB", NAN, "expects one number"},
         }) {
        SCOPED_TRACE(row.value);
        Result result = Zmedia({"run", "-q", "--report", Work("report.json"),
                                std::string("testsrc seconds=0.05 ! ZAmplifier Factor=") + row.value + " ! null"});
        // NAN equals nothing, itself included, so it has to be tested with isnan.
        if (std::isnan(row.factor)) {
            EXPECT_NE(0, result.status);
            EXPECT_NE(std::string::npos, result.err.find(std::string("for ZAmplifier Factor: ") + row.says))
                << result.err;
            continue;
        }
        ASSERT_EQ(0, result.status) << result.err;
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        // -1 lies outside the range 0 to 32, so a report without the parameter fails the
        // comparison instead of passing for a Factor of 0.
        double factor = -1;
        for (const auto& node : report["nodes"])
            for (const auto& parameter : node["parameters"])
                if (parameter["name"] == "Factor")
                    factor = parameter["values"][0].get<double>();
        EXPECT_NEAR(factor, row.factor, 1e-6);
    }
    // A parameter that is no gain takes no dB.
    Result offset = Zmedia({"run", "-q", "testsrc seconds=0.05 ! ZOffset Offset=-6dB ! null"});
    EXPECT_NE(0, offset.status);
    EXPECT_NE(std::string::npos, offset.err.find("takes a number, not dB (Offset is not a gain)")) << offset.err;
    // info says how.
    Result info = Zmedia({"info", "ZAmplifier"});
    EXPECT_NE(std::string::npos, info.out.find("Factor=-6dB sets the Factor whose square gives -6 dB")) << info.out;
}

// --levels on signals whose levels are known: a sine of amplitude A has
// an RMS of A/sqrt(2), a DC added is the mean, and a 1 kHz sine in both
// channels of a stereo file is 20 log10(A) LUFS (EBU R 128's calibration:
// -3.01 LUFS for one channel at full scale).
TEST_F(HostTest, LevelsOfKnownSignals)
{
    // A test signal and its true figures. NAN stands for a level that has no finite value, as for
    // silence.
    struct Row {
        const char* signal;
        double peakDb, rmsDb, dc, lufs;  // NAN: not checked
    };
    const double a = 0.5;
    // In the second row the sine and the DC add to a peak of 0.5, and their powers add for the
    // RMS: 0.03125 + 0.0625 = 0.09375, or -10.28 dB. The loudness stays that of the sine alone,
    // -12.04, because its weighting filter takes out the DC.
    for (const Row& row : std::vector<Row>{
             {"wave=sine freq=1000 amplitude=0.5", 20 * std::log10(a), 20 * std::log10(a / std::sqrt(2.0)), 0.0,
              20 * std::log10(a)},
             {"wave=sine freq=1000 amplitude=0.25 dc=0.25", 20 * std::log10(0.5),
              10 * std::log10(0.25 * 0.25 / 2 + 0.25 * 0.25), 0.25, 20 * std::log10(0.25)},
             {"wave=silence", NAN, NAN, 0.0, NAN},
         }) {
        SCOPED_TRACE(row.signal);
        Result result = Zmedia({"run", "--levels", "--report", Work("report.json"),
                                std::string("testsrc ") + row.signal + " rate=48000 channels=2 format=float seconds=3 ! "
                                "file location=" + Work("out.wav")});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("  input levels: ch1 peak")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("  output levels: ch1 peak")) << result.err;
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        // Nothing between the ends changes the signal and both are float, so the same figures are
        // expected at the input and at the output.
        for (const char* end : {"input", "output"}) {
            SCOPED_TRACE(end);
            const nlohmann::json& m = report[end]["levels_measured"];
            ASSERT_TRUE(m.is_object()) << report[end].dump();
            ASSERT_EQ(m["channels"].size(), 2u);
            for (const auto& channel : m["channels"]) {
                if (std::isnan(row.peakDb)) {
                    // JSON has no infinity, so the level of silence must be null and not a number.
                    EXPECT_TRUE(channel["peak_dbfs"].is_null());
                    EXPECT_TRUE(channel["rms_dbfs"].is_null());
                } else {
                    EXPECT_NEAR(channel["peak_dbfs"].get<double>(), row.peakDb, 0.01);
                    // The true peak is estimated between the samples, hence its wider tolerance.
                    // It may lie above the highest sample but never below it, which the next check
                    // holds it to.
                    EXPECT_NEAR(channel["true_peak_dbtp"].get<double>(), row.peakDb, 0.05);
                    EXPECT_GE(channel["true_peak_dbtp"].get<double>(), channel["peak_dbfs"].get<double>());
                    EXPECT_NEAR(channel["rms_dbfs"].get<double>(), row.rmsDb, 0.01);
                }
                EXPECT_NEAR(channel["dc"].get<double>(), row.dc, 1e-4);
            }
            if (std::isnan(row.lufs))
                EXPECT_TRUE(m["integrated_lufs"].is_null());
            else
                EXPECT_NEAR(m["integrated_lufs"].get<double>(), row.lufs, 0.1);
        }
        // The same file, where sox is here to ask.
        if (!std::isnan(row.peakDb) && system("command -v sox >/dev/null 2>&1") == 0) {
            // sox writes its statistics to standard error, so that is the stream sent to the file.
            const std::string stats = Work("stats.txt");
            ASSERT_EQ(0, system(("sox " + Work("out.wav") + " -n stats 2>" + stats).c_str()));
            const std::string text = ReadWhole(stats);
            double soxPeak = 0, soxRms = 0;
            // Each sscanf gives 1 when it finds its number, so the sum is 2 only if both were
            // read. The first number after a label is the overall one; it can be compared with
            // channel 1 because both channels carry the same signal.
            ASSERT_EQ(2, sscanf(text.substr(text.find("Pk lev dB")).c_str(), "Pk lev dB %lf", &soxPeak) +
                             sscanf(text.substr(text.find("RMS lev dB")).c_str(), "RMS lev dB %lf", &soxRms))
                << text;
            const auto& channel = report["output"]["levels_measured"]["channels"][0];
            EXPECT_NEAR(channel["peak_dbfs"].get<double>(), soxPeak, 0.01) << text;
            EXPECT_NEAR(channel["rms_dbfs"].get<double>(), soxRms, 0.01) << text;
        }
    }
}

TEST_F(HostTest, NormalizeToAPeakOrALoudnessNeverAboveIt)
{
    // Noise has peaks that cannot be worked out beforehand, so the gain has to come from
    // measuring. All rows read this one file.
    Result made = Zmedia({"run", "testsrc wave=noise amplitude=0.3 rate=44100 channels=2 seconds=2 format=float ! "
                                 "file location=" + Work("in.wav") + " format=s24"});
    ASSERT_EQ(0, made.status) << made.err;
    struct Row {
        const char* target;
        bool loudness;
        double value;
        const char* format;
    };
    // A target without a unit, or in plain dB, is a peak like one in dBFS; LUFS asks for a
    // loudness. The formats vary because the target has to hold after rounding to the stored
    // width.
    for (const Row& row : std::vector<Row>{{"-1dBFS", false, -1.0, "s16"},
                                           {"-0.1", false, -0.1, "s24"},
                                           {"-6 dB", false, -6.0, "float"},
                                           {"-23LUFS", true, -23.0, "s16"},
                                           {"-14 LUFS", true, -14.0, "s24"}}) {
        SCOPED_TRACE(row.target);
        // The amplifier takes the signal down by 12 dB on the way (0.5 squared is 0.25). A gain
        // worked out from the input file alone would miss the target by that much, so this shows
        // that the end of the chain is what is measured.
        Result result = Zmedia({"run", "--normalize", row.target,
                                "file location=" + Work("in.wav") + " ! ZAmplifier Factor=0.5 ! file location=" +
                                    Work("out.wav") + " format=" + row.format});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("converted output: gain ")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("(normalized from ")) << result.err;
        // The stored file, measured afresh.
        Result measured = Zmedia({"run", "-q", "--levels", "--report", Work("report.json"),
                                  "file location=" + Work("out.wav") + " ! null"});
        ASSERT_EQ(0, measured.status) << measured.err;
        const nlohmann::json m = nlohmann::json::parse(ReadWhole(Work("report.json")))["input"]["levels_measured"];
        // A start below any real level, so the loudest channel decides the peak.
        double got = -1000;
        if (row.loudness) {
            got = m["integrated_lufs"].get<double>();
        } else {
            for (const auto& channel : m["channels"])
                got = std::max(got, channel["peak_dbfs"].get<double>());
        }
        // The target is a ceiling with no tolerance above it, and the result may be at most 0.1 dB
        // under it: for -1 dBFS, above -1.1 and up to -1.0.
        EXPECT_LE(got, row.value);
        EXPECT_GT(got, row.value - 0.1);
    }
    // What cannot be normalized says why.
    struct Bad {
        std::vector<std::string> args;
        const char* says;
    };
    // These are refused for different reasons: an input that cannot be read a second time, a live
    // run, a peak above full scale, a word that is no level, and silence, which no gain can bring
    // to a peak.
    for (const Bad& bad : std::vector<Bad>{
             {{"run", "--normalize", "-1dBFS", "file location=- ! file location=" + Work("x.wav")},
              "--normalize reads the input twice: give a file, not standard input"},
             {{"run", "--normalize", "-1", "--realtime", "testsrc seconds=0.1 ! null"}, "leave out --realtime"},
             {{"run", "--normalize", "+1dBFS", "testsrc seconds=0.1 ! null"}, "a peak from -60 to 0 dBFS"},
             {{"run", "--normalize", "loud", "testsrc seconds=0.1 ! null"}, "--normalize takes a peak in dBFS"},
             {{"run", "--normalize", "-1", "testsrc wave=silence seconds=0.1 ! null"}, "the output is silent"},
         }) {
        SCOPED_TRACE(bad.args.back());
        Result result = Zmedia(bad.args);
        EXPECT_NE(0, result.status);
        EXPECT_NE(std::string::npos, result.err.find(bad.says)) << result.err;
    }
}

TEST_F(HostTest, InfoOfTheOffsetNodeSaysWhatAutomaticModeMeasures)
{
    Result info = Zmedia({"info", "ZOffset"});
    ASSERT_EQ(0, info.status) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("midpoint of its lowest and highest sample")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("on float input (24- and 32-bit files) it does nothing")) << info.out;
    // ZAmplifier serves as the counterexample: the text on automatic mode must not appear for a
    // node that lacks it.
    EXPECT_EQ(std::string::npos, Zmedia({"info", "ZAmplifier"}).out.find("automatic:"));
}

// Harm is one warning line each, also under -q, and a field of the
// report; a run without harm has none.
TEST_F(HostTest, WarningsUnderQuietOnlyWhereTheyApply)
{
    Result made = Zmedia({"run", "testsrc amplitude=0.5 seconds=0.2 format=float ! file location=" + Work("in24.wav") +
                                 " format=s24"});
    ASSERT_EQ(0, made.status) << made.err;
    struct Row {
        std::string pipeline;
        // The order matters: entry i is compared with warning i of the report. An empty list means
        // the run must be silent.
        std::vector<std::string> warnings;  // what each line says
    };
    const std::string out = " ! file location=" + Work("out.wav");
    // Factor 2 is a gain of 4, so 0.9 becomes 3.6 and clips in a 16-bit file. It does no harm
    // where a limiter holds it, where the output is float, or where nothing is stored. Asking the
    // source for s16 gives ZOffset the 16-bit buffers it measures. The last row does two kinds of
    // harm, and clipping is reported first.
    for (const Row& row : std::vector<Row>{
             {"testsrc amplitude=0.9 seconds=0.2 ! ZAmplifier Factor=2" + out,
              {"at full scale in the output: probably clipped"}},
             {"testsrc amplitude=0.9 seconds=0.2 ! ZAmplifier Factor=2" + out + " limit=-1", {}},
             {"testsrc amplitude=0.5 format=float seconds=0.2" + out + " format=s16",
              {"stored as s16 from float input: 8 bits of precision lost"}},
             {"testsrc amplitude=0.9 format=float seconds=0.2 ! ZAmplifier Factor=2" + out + " format=float", {}},
             {"testsrc amplitude=0.9 format=float seconds=0.2 ! ZAmplifier Factor=2 ! null", {}},
             {"testsrc amplitude=0.5 seconds=0.2 ! ZAmplifier Factor=1" + out, {}},
             {"file location=" + Work("in24.wav") + out + " format=s16",
              {"stored as s16 from s24 input: 8 bits of precision lost"}},
             {"file location=" + Work("in24.wav") + out, {}},
             {"file location=" + Work("in24.wav") + " ! ZOffset Automatic=true" + out,
              {"ZOffset Automatic=true measures 16-bit buffers only: on this float input it removed nothing"}},
             {"file location=" + Work("in24.wav") + " format=s16 ! ZOffset Automatic=true ! null", {}},
             {"file location=" + Work("in24.wav") + " ! ZOffset Offset=0.001" + out, {}},
             {"file location=" + Work("in24.wav") + " ! ZAmplifier Factor=2" + out + " format=s16",
              {"probably clipped", "8 bits of precision lost"}},
         }) {
        SCOPED_TRACE(row.pipeline);
        // -q leaves out the summary, so whatever lines remain on standard error are the warnings
        // and can simply be counted.
        Result result = Zmedia({"run", "-q", "--report", Work("report.json"), row.pipeline});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_EQ(CountLines(result.err), int(row.warnings.size())) << result.err;
        const nlohmann::json report = nlohmann::json::parse(ReadWhole(Work("report.json")));
        // An ASSERT, because the loop below indexes the report's list by the expected count and
        // must not run past its end.
        ASSERT_EQ(report["warnings"].size(), row.warnings.size()) << report["warnings"].dump();
        for (size_t i = 0; i < row.warnings.size(); i++) {
            EXPECT_NE(std::string::npos, result.err.find("zmedia: warning: ")) << result.err;
            EXPECT_NE(std::string::npos, result.err.find(row.warnings[i])) << result.err;
            EXPECT_NE(std::string::npos, report["warnings"][i].get<std::string>().find(row.warnings[i]));
        }
    }
}

}  // namespace
