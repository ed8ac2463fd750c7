// End-to-end runs of the zmedia binary: generated WAV, FLAC and AIFF files
// go through real add-on nodes in a running graph, and the output is read
// back with libsndfile and compared sample by sample with a reference
// computed here.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HostTestSupport.h"

namespace {

using namespace zmedia_test;

// One filter step of a pipeline, and what it does to a sample.
struct Step {
    // Selects the reference formula in both Apply overloads and the element name in Text.
    // kCompensator stands for a node that must hand samples on unchanged.
    enum Kind { kAmplifier, kOffset, kCompensator } kind;
    // Stays empty for kCompensator, so Value must not be called for that kind: with no entry it
    // would index past the end. Otherwise it holds one entry or one for each channel.
    std::vector<double> values;  // Factor, or Offset per channel (one: all)

    // Renders the step as one element of a pipeline, so the text the binary parses and the
    // arithmetic in Apply come from the same numbers. A factor of 0.5 gives "ZAmplifier
    // Factor=0.5", and two offsets are joined by a comma.
    std::string Text() const
    {
        if (kind == kCompensator)
            return "ZRDC";
        std::string text = kind == kAmplifier ? "ZAmplifier Factor=" : "ZOffset Offset=";
        for (size_t i = 0; i < values.size(); i++) {
            // Seventeen significant digits bring a double back exactly when it is parsed, so the
            // node and the reference start from the same value. A comma, sign, point, exponent and
            // terminator still fit in 32 bytes.
            char number[32];
            snprintf(number, sizeof number, "%s%.17g", i == 0 ? "" : ",", values[i]);
            text += number;
        }
        return text;
    }

    // A single value serves all channels. With more than one, channel must be below the number of
    // values, as nothing checks it here.
    double Value(int channel) const { return values.size() == 1 ? values[0] : values[size_t(channel)]; }

    // Reference for 16-bit samples. The test compares for equality, so the order of narrowing,
    // limiting and truncating decides the result and can't be rearranged freely.
    int16_t Apply(int16_t x, int channel) const
    {
        if (kind == kCompensator)
            return x;
        if (kind == kAmplifier) {
            // The factor is narrowed to float before it is squared, and the square is narrowed
            // again. Keeping everything in double could move a product across a whole number and
            // change the truncated sample.
            const float gain = float(std::pow(double(float(Value(channel))), 2.0));
            // The limits apply to the input, before multiplying. With gain 4, hi is 8191.75: 8191
            // becomes 32764, while 8192 is replaced by 32767. With gain 0 the divisions give
            // infinities, so nothing is limited and the product is 0.
            const double hi = 32767.0 / gain;
            const double lo = -32767.0 / gain;
            if (x > hi)
                return 32767;
            // The lower limit mirrors the upper one, so the amplifier never yields -32768, unlike
            // the offset below.
            if (x < lo)
                return -32767;
            // Truncation moves toward zero on both sides: -7 at gain 0.25 is -1.75 and becomes -1,
            // where rounding down would give -2.
            return int16_t(std::trunc(double(x) * double(gain)));
        }
        // Sums past the 16-bit range saturate instead of wrapping.
        const double sum = std::trunc(double(x) + 32767.0 * double(float(Value(channel))));
        // The clamp has to come before the cast, because converting a double outside the 16-bit
        // range is undefined. An offset of 0.005 adds about 163.8, so 100 becomes 263 and 32700
        // stops at 32767. Here -32768 is a permitted result.
        return int16_t(std::clamp(sum, -32768.0, 32767.0));
    }

    // Reference for float samples, picked by the argument type. It neither limits nor truncates,
    // so values beyond full scale pass through, and the last operation stays in single precision
    // because the results are compared exactly.
    float Apply(float s, int channel) const
    {
        if (kind == kCompensator)
            return s;
        if (kind == kAmplifier)
            return s * float(std::pow(double(float(Value(channel))), 2.0));
        return s + float(Value(channel));
    }
};

struct FileCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold just
    // letters, digits and underscores.
    const char* name;
    // Both names are relative to the test's work directory. They also form the exact set of files
    // expected there after the run, so they must differ.
    const char* inputName;
    const char* outputName;
    Sample sample;
    int channels;
    // Also feeds the seed of the generated input, so cases of different lengths start from
    // different seeds.
    int frames;
    // Applied in list order, both in the pipeline text and in the reference. An empty list means
    // the file must come through unchanged.
    std::vector<Step> steps;
    int bufferFrames;  // 0: the host's default
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it the struct would
// be shown as raw bytes, pointers included.
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileToFileTest : public HostTest, public ::testing::WithParamInterface<FileCase> {};

// Writes a generated input, runs it through the steps as a child process, then recomputes each
// output sample from the input kept in memory. The file read back has to agree in layout and
// length before any sample is compared.
TEST_P(FileToFileTest, OutputMatchesReferenceSampleBySample)
{
    const FileCase& c = GetParam();
    const AudioData input = MakeInput(c.sample, c.channels, c.frames, 0x1234567u + uint32_t(c.frames));
    const std::string in = Work(c.inputName);
    const std::string out = Work(c.outputName);
    WriteAudio(in, input);

    std::string pipeline = "file location=" + in;
    // An identity case adds nothing here, which leaves the source linked directly to the sink.
    for (const Step& step : c.steps)
        pipeline += " ! " + step.Text();
    pipeline += " ! file location=" + out;
    std::vector<std::string> options;
    if (c.bufferFrames > 0)
        options = {"--buffer-frames", std::to_string(c.bufferFrames)};
    Result result = Run(pipeline, options);
    ASSERT_EQ(result.status, 0) << pipeline << "\n" << result.err;
    EXPECT_EQ(result.out, "") << "standard output is for data only";
    // The sink's own count is checked apart from the length of the file, so a wrong summary fails
    // even when the audio is right.
    EXPECT_NE(result.err.find("sink wrote " + std::to_string(c.frames) + " frames"), std::string::npos)
        << result.err;

    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(out, &output, &why)) << why;
    ASSERT_EQ(output.channels, c.channels);
    ASSERT_EQ(output.rate, input.rate);
    ASSERT_EQ(output.subtype, input.subtype) << "the sink writes the connection's sample format";
    // These checks stop the test on failure because the loops below index the output by the
    // input's size: a shorter file would be read past its end.
    ASSERT_EQ(output.Frames(), sf_count_t(c.frames));

    // Reporting ends after five wrong samples, so a fault that touches the whole file doesn't bury
    // the first useful lines.
    int mismatches = 0;
    if (c.sample == Sample::kShort) {
        for (size_t i = 0; i < input.shorts.size() && mismatches < 5; i++) {
            int16_t expected = input.shorts[i];
            // Samples are interleaved, so the remainder gives the channel: with 5 channels, sample
            // 12 is channel 2 of frame 2. Each step returns a whole 16-bit value to the next. For
            // 10, gain 2.25 gives 22, and adding 65.534 gives 87; truncating just once at the end
            // would give 88.
            for (const Step& step : c.steps)
                expected = step.Apply(expected, int(i % size_t(c.channels)));
            if (output.shorts[i] != expected) {
                ADD_FAILURE() << "sample " << i << " (frame " << i / size_t(c.channels) << "): input "
                              << input.shorts[i] << ", expected " << expected << ", got " << output.shorts[i];
                mismatches++;
            }
        }
    } else {
        for (size_t i = 0; i < input.floats.size() && mismatches < 5; i++) {
            // The float path uses exact equality too, with no tolerance, so the reference must
            // perform the same single-precision operations in the same order as the nodes.
            float expected = input.floats[i];
            for (const Step& step : c.steps)
                expected = step.Apply(expected, int(i % size_t(c.channels)));
            if (output.floats[i] != expected) {
                ADD_FAILURE() << "sample " << i << ": input " << input.floats[i] << ", expected " << expected
                              << ", got " << output.floats[i];
                mismatches++;
            }
        }
    }
    // Only the output itself is left: no temporary beside it.
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{c.inputName, c.outputName}));
}

using S = Sample;
const Step kAmp2{Step::kAmplifier, {2.0}};      // gain 4: most samples clip
const Step kAmpHalf{Step::kAmplifier, {0.5}};   // gain 0.25: truncation toward zero
const Step kAmp15{Step::kAmplifier, {1.5}};     // gain 2.25
const Step kAmp1{Step::kAmplifier, {1.0}};      // only -32768 changes (to -32767)
const Step kAmp0{Step::kAmplifier, {0.0}};      // silence

// Lengths and buffer sizes are mixed so that many runs end in a remainder: 12345 frames in buffers
// of 4096 leave 57, and 9999 in buffers of 13 leave 2. One-frame buffers cover the smallest size.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, FileToFileTest,
    ::testing::Values(
        FileCase{"wav_s16_mono_identity", "in.wav", "out.wav", S::kShort, 1, 10007, {}, 0},
        FileCase{"wav_float_6ch_identity", "in.wav", "out.wav", S::kFloat, 6, 12345, {}, 4096},
        FileCase{"flac_s16_stereo_identity", "in.flac", "out.flac", S::kShort, 2, 30011, {}, 4096},
        FileCase{"aiff_s16_3ch_identity_to_wav", "in.aiff", "out.wav", S::kShort, 3, 5003, {}, 0},
        FileCase{"wav_s16_stereo_amp2_clips", "in.wav", "out.wav", S::kShort, 2, 200003, {kAmp2}, 0},
        FileCase{"wav_s16_mono_amp_half_13_frame_buffers", "in.wav", "out.wav", S::kShort, 1, 9999,
                 {kAmpHalf}, 13},
        FileCase{"wav_s16_stereo_amp1_one_frame_buffers", "in.wav", "out.wav", S::kShort, 2, 3001, {kAmp1}, 1},
        FileCase{"wav_float_stereo_amp15", "in.wav", "out.wav", S::kFloat, 2, 7777, {kAmp15}, 0},
        FileCase{"wav_float_mono_amp0", "in.wav", "out.wav", S::kFloat, 1, 1001, {kAmp0}, 25},
        FileCase{"wav_float_stereo_offset_per_channel", "in.wav", "out.wav", S::kFloat, 2, 20001,
                 {{Step::kOffset, {0.01, -0.005}}}, 25},
        FileCase{"wav_s16_4ch_offset_one_value_saturates", "in.wav", "out.wav", S::kShort, 4, 10001,
                 {{Step::kOffset, {0.005}}}, 4096},
        FileCase{"wav_s16_stereo_negative_offset_saturates", "in.wav", "out.wav", S::kShort, 2, 4099,
                 {{Step::kOffset, {-0.01}}}, 1000},
        FileCase{"flac_s16_5ch_amp_then_offset", "in.flac", "out.flac", S::kShort, 5, 8191,
                 {kAmp15, {Step::kOffset, {0.002}}}, 0},
        // The compensator takes any media type: what leaves it is what reached it.
        FileCase{"wav_s16_stereo_compensator_then_amp", "in.wav", "out.wav", S::kShort, 2, 50001,
                 {{Step::kCompensator, {}}, kAmp15}, 4096},
        FileCase{"wav_float_6ch_amp_then_offset", "in.wav", "out.wav", S::kFloat, 6, 6007,
                 {kAmpHalf, {Step::kOffset, {0.001, -0.001, 0.002, -0.002, 0.0, 0.01}}}, 0}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Automatic mode measures each 16-bit buffer's midpoint and removes it: the
// reference needs the buffer boundaries, which --buffer-frames fixes.
TEST_F(HostTest, AutomaticOffsetRemovesEachBuffersMidpointAndBroadcastsLevels)
{
    const int channels = 2;
    // That is 88533 frames: 88 blocks of 1000 and a last one of 533, whose midpoint must be taken
    // over its own frames alone.
    const int frames = 44100 * 2 + 333;  // two seconds and a partial buffer
    const int bufferFrames = 1000;
    AudioData input;
    input.channels = channels;
    input.rate = 44100;
    input.subtype = SF_FORMAT_PCM_16;
    input.shorts.resize(size_t(frames) * channels);
    for (int f = 0; f < frames; f++) {
        // The wave peaks at 8000, so even with the larger shift it reaches about 11000 and no
        // sample clips. The expected levels then depend on the shifts alone.
        const double wave = 8000.0 * std::sin(2.0 * M_PI * 440.0 * f / 44100.0);
        input.shorts[size_t(f) * 2] = int16_t(std::lrint(wave + 3000.0));
        // The ripple of 0 to 6 lifts this channel's midpoint by about 3, which makes the two
        // channels differ in more than their constant shift.
        input.shorts[size_t(f) * 2 + 1] = int16_t(std::lrint(wave - 1200.0 + (f % 7)));
    }
    WriteAudio(Work("in.wav"), input);
    Result result = Run("file location=" + Work("in.wav") + " ! ZOffset Automatic=true ! file location=" +
                            Work("out.wav"),
                        {"--buffer-frames", std::to_string(bufferFrames)});
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<int16_t> expected(input.shorts);
    // Walks the same blocks as the host's buffers. The minimum in the next line cuts the last
    // block at the end of the input.
    for (int start = 0; start < frames; start += bufferFrames) {
        const int end = std::min(frames, start + bufferFrames);
        for (int c = 0; c < channels; c++) {
            // The extremes start at the opposite ends of the range, so the first sample of the
            // block replaces both. They are reset for each channel and block, as no level carries
            // over.
            float maximum = -32767.0f, minimum = 32767.0f;
            for (int f = start; f < end; f++) {
                const float x = input.shorts[size_t(f) * channels + c];
                maximum = std::max(maximum, x);
                minimum = std::min(minimum, x);
            }
            // This is the middle between the extremes, not the average of the samples. A maximum
            // of 11000 and a minimum of -5000 give -5000 + 16000 * 0.5 = 3000.
            const float level = minimum + (maximum - minimum) * 0.5f;
            for (int f = start; f < end; f++) {
                const size_t i = size_t(f) * channels + c;
                // The level can end in .5, and truncation then decides the result: 100 - 3000.5 is
                // -2900.5 and becomes -2900.
                expected[i] = int16_t(std::trunc(float(input.shorts[i]) - level));
            }
        }
    }
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    ASSERT_EQ(output.shorts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(output.shorts[i], expected[i]) << "sample " << i;
    // Two seconds of media: a broadcast at most every half second, at least
    // one, and the levels are those of a buffer (about 3000 and -1200).
    const std::string::size_type at = result.err.find("DC measured by ZOffset:");
    // The position must be valid before it is added to the text pointer in the scan below.
    ASSERT_NE(at, std::string::npos) << result.err;
    long long count = 0;
    float left = 0, right = 0;
    // Three conversions mean that both channels and the count were present in this order. The
    // count is the number of broadcasts, while the levels are those of the last one.
    ASSERT_EQ(sscanf(result.err.c_str() + at, "DC measured by ZOffset: ch1 %f, ch2 %f of full scale (last of %lld",
                     &left, &right, &count),
              3)
        << result.err;
    EXPECT_GE(count, 1);
    // Slightly over two seconds at half-second spacing allows about five broadcasts, counting one
    // at the start. The bound leaves room for one more.
    EXPECT_LE(count, 6);
    // The log gives levels as fractions of full scale, so they are scaled back to sample units:
    // about 0.0916 stands for 3000. The tolerance covers a buffer that doesn't contain the exact
    // peaks of the wave.
    EXPECT_NEAR(left * 32767.0f, 3000.0f, 2.0f);
    EXPECT_NEAR(right * 32767.0f, -1200.0f + 3.0f, 4.0f);
}

struct SignalCase {
    const char* name;
    // Goes into the pipeline text as it is. The test treats "float" as float samples and anything
    // else as 16-bit.
    const char* format;
    int channels;
};

class TestSignalTest : public HostTest, public ::testing::WithParamInterface<SignalCase> {};

// Generates the sine to a file and recomputes it frame by frame. The length follows from the
// settings: 0.75 seconds at 8000 frames a second is 6000 frames.
TEST_P(TestSignalTest, SineHasTheRequestedLengthLayoutAndValues)
{
    const SignalCase& c = GetParam();
    const std::string out = Work("sine.wav");
    Result result = Run(std::string("testsrc seconds=0.75 rate=8000 freq=440 amplitude=0.5 channels=") +
                        std::to_string(c.channels) + " format=" + c.format + " ! file location=" + out);
    ASSERT_EQ(result.status, 0) << result.err;
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(out, &output, &why)) << why;
    ASSERT_EQ(output.Frames(), 6000);
    ASSERT_EQ(output.channels, c.channels);
    ASSERT_EQ(output.rate, 8000);
    const bool isFloat = std::string(c.format) == "float";
    ASSERT_EQ(output.subtype, isFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    for (int f = 0; f < 6000; f++) {
        // The phase comes from the frame's index in the whole signal. A generator that restarted
        // or drifted at a buffer boundary would therefore fail from that frame on.
        const double value = 0.5 * std::sin(2.0 * M_PI * 440.0 * f / 8000.0);
        // The channels all carry the same value, so a swapped or skipped channel slot shows up as
        // a wrong sample.
        for (int ch = 0; ch < c.channels; ch++) {
            const size_t i = size_t(f) * c.channels + ch;
            // Float samples may differ by a few units in the last place. Integer samples must
            // match exactly and are rounded to nearest, not truncated: frame 5 is about 16181.8
            // and must be stored as 16182.
            if (isFloat)
                ASSERT_FLOAT_EQ(output.floats[i], float(value)) << "frame " << f;
            else
                ASSERT_EQ(output.shorts[i], int16_t(std::nearbyint(value * 32767.0))) << "frame " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TestSignalTest,
                         ::testing::Values(SignalCase{"s16_mono", "s16", 1}, SignalCase{"float_3ch", "float", 3}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HostTest, PipelineMayComeAsSeveralWords)
{
    // Each blank-separated word is an argument of its own, as a shell passes an unquoted pipeline.
    // The host has to join them to the same graph that a single string would give.
    Result result = Zmedia({"run", "--addon-path", kAddOns, "testsrc", "seconds=0.2", "!", "ZAmplifier",
                            "Factor=2", "!", "file", "location=" + Work("words.wav")});
    ASSERT_EQ(result.status, 0) << result.err;
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("words.wav"), &output, &why)) << why;
    // No rate is set, so this also fixes the test source's default: 0.2 seconds at 44100 is 8820
    // frames.
    EXPECT_EQ(output.Frames(), 8820);
}

TEST_F(HostTest, QuotesKeepBlanksAndBangsInsideAValue)
{
    // The quote marks are part of the argument's text, so the pipeline parser has to interpret
    // them. The name holds both a blank and the character that separates elements.
    Result result = Zmedia({"run", "--addon-path", kAddOns,
                            "testsrc seconds=0.1 rate=8000 ! file location=\"" + Work("a b!c.wav") + "\""});
    ASSERT_EQ(result.status, 0) << result.err;
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("a b!c.wav"), &output, &why)) << why;
    EXPECT_EQ(output.Frames(), 800);
}

TEST_F(HostTest, RealtimeRunIsPacedByTheClock)
{
    // The null sink writes no file, so the time measured is the pacing of the graph and not that
    // of the disk.
    Result result = Run("testsrc seconds=0.5 ! ZAmplifier Factor=1 ! null", {"--realtime"});
    ASSERT_EQ(result.status, 0) << result.err;
    double wall = 0.0;
    const std::string::size_type at = result.err.find(" of audio in ");
    ASSERT_NE(at, std::string::npos) << result.err;
    ASSERT_EQ(sscanf(result.err.c_str() + at, " of audio in %lf s", &wall), 1) << result.err;
    // Half a second of media cannot be sent faster than the clock allows.
    EXPECT_GE(wall, 0.4) << result.err;
    EXPECT_LT(wall, 10.0) << result.err;
}

// ---- failures: one line naming the cause, non-zero exit, no output ----

struct ErrorCase {
    const char* name;
    std::string pipeline;  // IN, FLOATIN, BAD, DIR and OUT are replaced by paths
    std::vector<std::string> expected;  // texts the one error line holds
    // BROKEN and FAULTY in these are replaced by add-on directories. They are added after the
    // options common to all cases.
    std::vector<std::string> options = {};
    // A node that never returns its buffers makes the platform keep their
    // memory on purpose: a leak checker would add its report to the line.
    bool buffersNeverReturn = false;
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class ErrorTest : public HostTest, public ::testing::WithParamInterface<ErrorCase> {};

// Replaces each occurrence of from, which must not be empty, since an empty string matches at any
// position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text. A replacement that itself contains the searched
    // word is thus not expanded again.
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Prepares the same set of good and bad files for each case, fills their paths into the pipeline,
// and expects a single error line with the work directory unchanged.
TEST_P(ErrorTest, FailsWithOneLineAndLeavesNoOutput)
{
    const ErrorCase& c = GetParam();
    WriteAudio(Work("in.wav"), MakeInput(Sample::kShort, 2, 5000, 7));
    WriteAudio(Work("float.wav"), MakeInput(Sample::kFloat, 2, 5000, 8));
    FILE* bad = fopen(Work("bad.wav").c_str(), "wb");
    ASSERT_NE(bad, nullptr);
    fputs("this is not audio at all, just words in a file", bad);
    fclose(bad);
    // A directory whose name looks like an audio file: a check of the extension alone would accept
    // it, so the host has to look at the file type.
    ASSERT_EQ(mkdir(Work("folder.wav").c_str(), 0755), 0);
    // An add-on directory holding a file that is not an add-on.
    const std::string broken = fDir + "/broken-addons";
    ASSERT_EQ(mkdir(broken.c_str(), 0755), 0);
    FILE* junk = fopen((broken + "/Broken").c_str(), "wb");
    ASSERT_NE(junk, nullptr);
    fputs("not a shared object", junk);
    fclose(junk);

    // A folder with no audio extension, and a named pipe where the output
    // should go: renaming a finished file over the pipe would replace it.
    ASSERT_EQ(mkdir(Work("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Work("pipe.wav").c_str(), 0644), 0);
    // Taken after the fixtures exist and before the run, so that any difference later comes from
    // the binary.
    const std::set<std::string> before = WorkFiles();

    std::string pipeline = c.pipeline;
    pipeline = Replace(pipeline, "FOLDER", Work("folder"));
    pipeline = Replace(pipeline, "FIFO", Work("pipe.wav"));
    // FLOATIN has to be replaced before IN, because it ends in those letters. In the other order
    // its tail would become a path and the name would never be found.
    pipeline = Replace(pipeline, "FLOATIN", Work("float.wav"));
    pipeline = Replace(pipeline, "IN", Work("in.wav"));
    pipeline = Replace(pipeline, "BAD", Work("bad.wav"));
    pipeline = Replace(pipeline, "DIR", Work("folder.wav"));
    // The path has no extension, so each case adds its own: OUT.xyz becomes a path ending in
    // out.xyz.
    pipeline = Replace(pipeline, "OUT", Work("out"));
    // A short limit keeps the case with the stalled graph from holding up the suite. The cases'
    // own options follow it.
    std::vector<std::string> options = {"--stall-timeout", "1"};
    for (const std::string& option : c.options)
        options.push_back(Replace(Replace(option, "BROKEN", broken), "FAULTY", kFaultyAddOns));
    std::vector<std::string> environment;
    if (c.buffersNeverReturn) {
        // The setting is appended to what the caller already has, with a colon between. With "a=1"
        // present the result is "a=1:detect_leaks=0"; with nothing set there is no leading colon.
        const char* asan = getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              (asan != nullptr && asan[0] != '\0' ? ":" : "") + "detect_leaks=0");
    }
    Result result = Run(pipeline, options, environment);

    EXPECT_NE(result.status, 0) << result.out;
    // Counting lines catches a second message or stray log output, which a search for the expected
    // texts would let through.
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    // Searching backward from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(result.err.rfind("zmedia: error: ", 0), 0u) << result.err;
    for (const std::string& text : c.expected)
        EXPECT_NE(result.err.find(text), std::string::npos) << "'" << text << "' not in: " << result.err;
    EXPECT_EQ(WorkFiles(), before) << "an output or a temporary was left behind";
    // The comparison above sees names only, and a regular file renamed over the pipe would keep
    // the name. The file type is what tells them apart.
    struct stat pipe;
    ASSERT_EQ(stat(Work("pipe.wav").c_str(), &pipe), 0);
    EXPECT_TRUE(S_ISFIFO(pipe.st_mode)) << "the named pipe was replaced";
}

// The expected texts are matched after the placeholders are filled in: IN.missing.wav becomes
// in.wav.missing.wav. The integer input has two channels, which is why three offsets must be
// answered with "expects 1 or 2", and FLAC has no float samples, so the float input can't reach
// that sink.
INSTANTIATE_TEST_SUITE_P(
    Causes, ErrorTest,
    ::testing::Values(
        ErrorCase{"missing_input", "file location=" "IN.missing.wav ! file location=OUT.wav",
                  {"missing.wav", "No such file"}},
        ErrorCase{"input_is_a_directory", "file location=DIR ! file location=OUT.wav", {"folder.wav", "directory"}},
        ErrorCase{"unsupported_input_format", "file location=BAD ! file location=OUT.wav",
                  {"bad.wav", "cannot read input"}},
        ErrorCase{"unsupported_output_format", "file location=IN ! file location=OUT.xyz",
                  {"unsupported output file format", "out.xyz"}},
        ErrorCase{"output_is_a_folder_without_extension", "file location=IN ! file location=FOLDER",
                  {"is a directory", "folder"}},
        ErrorCase{"output_is_a_folder_with_extension", "file location=IN ! file location=DIR",
                  {"is a directory", "folder.wav"}},
        ErrorCase{"output_is_not_a_regular_file", "file location=IN ! file location=FIFO",
                  {"pipe.wav", "not a regular file", "'null'"}},
        ErrorCase{"parameter_set_twice", "file location=IN ! ZAmplifier Factor=1 Factor=2 ! file location=OUT.wav",
                  {"'Factor' is set twice", "'ZAmplifier'", "element 2"}},
        ErrorCase{"setting_given_twice", "file location=IN location=FLOATIN ! file location=OUT.wav",
                  {"'location' is set twice", "'file'", "element 1"}},
        ErrorCase{"output_directory_missing", "file location=IN ! file location=DIR/missing/out.wav",
                  {"cannot create output file", "missing"}},
        ErrorCase{"unknown_element", "file location=IN ! Frobnicate ! file location=OUT.wav",
                  {"unknown element or node 'Frobnicate'"}},
        ErrorCase{"unknown_setting", "testsrc colour=blue ! file location=OUT.wav", {"unknown setting 'colour'"}},
        ErrorCase{"unknown_parameter", "file location=IN ! ZAmplifier Gain=2 ! file location=OUT.wav",
                  {"unknown parameter 'Gain'", "ZAmplifier", "Factor"}},
        ErrorCase{"bad_number", "file location=IN ! ZAmplifier Factor=loud ! file location=OUT.wav",
                  {"bad value 'loud'", "Factor"}},
        ErrorCase{"value_out_of_range", "file location=IN ! ZAmplifier Factor=40 ! file location=OUT.wav",
                  {"bad value '40'", "out of range"}},
        ErrorCase{"wrong_channel_count", "file location=IN ! ZOffset Offset=0.001,0.002,0.003 ! file location=OUT.wav",
                  {"bad value", "Offset", "expects 1 or 2"}},
        ErrorCase{"bad_switch", "file location=IN ! ZOffset Automatic=maybe ! file location=OUT.wav",
                  {"bad value 'maybe'", "Automatic"}},
        ErrorCase{"formats_cannot_connect", "file location=FLOATIN ! ZAmplifier ! file location=OUT.flac",
                  {"cannot connect", "'ZAmplifier'", "'file'", "float", "FLAC"}},
        ErrorCase{"monitor_takes_spectra_not_audio", "file location=IN ! ZSonogram ! file location=OUT.wav",
                  {"'ZSonogram' (element 2) takes frequency spectra", "put the host's analyser between them"}},
        ErrorCase{"addon_fails_to_load", "file location=IN ! Broken ! file location=OUT.wav",
                  {"Broken", "cannot load"}, {"--addon-path", "BROKEN"}},
        ErrorCase{"filter_without_source", "ZAmplifier ! file location=OUT.wav", {"filter node"}},
        ErrorCase{"sink_in_the_middle", "file location=IN ! null ! file location=OUT.wav", {"'null'", "end"}},
        ErrorCase{"stalled_graph_names_the_stage", "file location=IN ! ZHoarder ! file location=OUT.wav",
                  {"stalled", "ZHoarder"}, {"--addon-path", "FAULTY", "--buffer-frames", "100"}, true},
        ErrorCase{"lost_frames_are_reported", "file location=IN ! ZDropper ! file location=OUT.wav",
                  {"lost frames", "missing"}, {"--addon-path", "FAULTY", "--buffer-frames", "100"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Stops a run in mid-stream and checks that the partly written output is removed while the log is
// kept.
TEST_F(HostTest, InterruptedRunLeavesNoOutput)
{
    // Thirty seconds paced by the clock leave ample time to interrupt. Unpaced, the run could end
    // by itself before the condition is met.
    Result result = Zmedia({"run", "--addon-path", kAddOns, "--realtime",
                            "testsrc seconds=30 ! ZAmplifier ! file location=" + Work("out.wav")},
                           // Once the run writes audio (its output is open and past
                           // its header) and the amplifier's lines are in the log.
                           [this] {
                               // Both halves are needed: the byte count shows that there is a
                               // partial file to clean up, and the log line shows that there is
                               // node output to preserve.
                               return RunWorkBytes() > 1024 &&
                                      ReadWhole(DefaultLog()).find("[ZAmplifier] ") != std::string::npos;
                           });
    // Shells report a process ended by a signal as 128 plus its number, and SIGINT is 2.
    EXPECT_EQ(result.status, 130) << "the shell's status for a run stopped by Ctrl-C";
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    // The source is generated, so no input file exists and the directory must be completely empty.
    EXPECT_TRUE(WorkFiles().empty()) << "an output or a temporary was left behind";
    // What the nodes printed before the interrupt is kept.
    EXPECT_NE(ReadWhole(DefaultLog()).find("[ZAmplifier] "), std::string::npos) << ReadWhole(DefaultLog());
}

// ---- list, info, help ----

TEST_F(HostTest, ListShowsEveryDeliverableInTheBuildTree)
{
    Result result = Zmedia({"list"});
    ASSERT_EQ(result.status, 0) << result.err;
    int found = 0;
    for (const char* name : {"ZAmplifier", "ZOffset", "ZRDC", "ZSonogram", "ZSpectrogram"}) {
        struct stat status;
        // An add-on that isn't in the build tree is skipped instead of failing, so the test also
        // works for a partial build. The count below keeps it from passing with nothing checked.
        if (stat((kAddOns + "/" + name).c_str(), &status) != 0)
            continue;
        found++;
        // The newline is part of the search, so a longer flavor name that merely begins with this
        // one doesn't count.
        EXPECT_NE(result.out.find(std::string("flavor: ") + name + "\n"), std::string::npos)
            << name << " not listed:\n"
            << result.out;
    }
    EXPECT_GE(found, 2) << "the amplifier and the offset add-ons are built with the host";
    EXPECT_NE(result.out.find("Audio Amplifier"), std::string::npos);
    EXPECT_NE(result.out.find("raw_audio"), std::string::npos);
}

// Puts a file that is no add-on into an extra directory. Listing must name it and still succeed,
// unlike running a pipeline that needs it.
TEST_F(HostTest, ListReportsFilesThatFailToLoadWithoutFailing)
{
    const std::string broken = fDir + "/broken-addons";
    ASSERT_EQ(mkdir(broken.c_str(), 0755), 0);
    FILE* junk = fopen((broken + "/Broken").c_str(), "wb");
    ASSERT_NE(junk, nullptr);
    fputs("junk", junk);
    fclose(junk);
    Result result = Zmedia({"list", "--addon-path", broken});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Failed to load:"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(broken + "/Broken"), std::string::npos) << result.out;
    // The amplifier isn't in the directory given, so this shows that the option adds a place to
    // search and doesn't replace the usual ones.
    EXPECT_NE(result.out.find("flavor: ZAmplifier"), std::string::npos) << result.out;
}

TEST_F(HostTest, ListFindsAddOnsBelowTheUsersMediaFolder)
{
    const std::string media = fData + "/zmedia/add-ons/media/ZMedia";
    // The && carries a failure of either command into the status. Single quotes protect blanks in
    // the paths, which must not contain a single quote themselves.
    ASSERT_EQ(system(("mkdir -p '" + media + "' && cp '" + kAddOns + "/ZAmplifier' '" + media + "/'").c_str()), 0);
    Result result = Zmedia({"list"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The full path is compared because the copy in the build tree has the same flavor name and
    // would satisfy a search for that alone.
    EXPECT_NE(result.out.find(media + "/ZAmplifier"), std::string::npos) << result.out;
}

// Looks the node up once by flavor name and once by file path. Only the lookup by name is given a
// directory to search.
TEST_F(HostTest, InfoShowsFlavorResourcesEndpointsAndParameters)
{
    Result result = Zmedia({"info", "--verbose", "--addon-path", kAddOns, "ZAmplifier"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* text : {"flavor: ZAmplifier", "Audio Amplifier", "application/x-vnd.Be-elfexecutable",
                             "input \"AudioIn\"", "output \"AudioOut\"", "group \"ZAmplifier Parameters\"",
                             "1 \"Factor\": continuous", "range 0 to 32", "step 0.01", "value 1",
                             // The gain is the square of the slider's value: the web says so.
                             "response polynomial (factor 2, offset 1)"})
        EXPECT_NE(result.out.find(text), std::string::npos) << "'" << text << "' not in:\n" << result.out;

    Result byFile = Zmedia({"info", "-v", kAddOns + "/ZOffset"});
    ASSERT_EQ(byFile.status, 0) << byFile.err;
    for (const char* text : {"flavor: ZOffset", "\"Offset\": continuous", "\"Automatic\": discrete",
                             "application/x-vnd.orvane.ZMedia.DCOffset", "32 x 32 icon", "16 x 16 icon"})
        EXPECT_NE(byFile.out.find(text), std::string::npos) << "'" << text << "' not in:\n" << byFile.out;

    Result unknown = Zmedia({"info", "--addon-path", kAddOns, "NoSuchNode"});
    // A node that can't be found exits with 1; a misused command line, such as an unknown verb,
    // exits with 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("NoSuchNode"), std::string::npos);
}

TEST_F(HostTest, HelpForTheProgramAndEachVerb)
{
    Result program = Zmedia({"--help"});
    ASSERT_EQ(program.status, 0);
    // The two blanks tie the match to an indented entry in the list, so the verb's letters inside
    // a sentence or another word are less likely to pass.
    for (const char* verb : {"list", "info", "run"})
        EXPECT_NE(program.out.find(std::string("  ") + verb), std::string::npos) << program.out;

    for (const char* verb : {"list", "info", "run"}) {
        // Both ways to ask must give identical text, which keeps the two routes from drifting
        // apart.
        Result viaHelp = Zmedia({"help", verb});
        Result viaOption = Zmedia({verb, "--help"});
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(viaOption.status, 0);
        EXPECT_EQ(viaHelp.out, viaOption.out);
        EXPECT_NE(viaHelp.out.find(std::string("Usage: zmedia ") + verb), std::string::npos) << viaHelp.out;
    }
    Result version = Zmedia({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("zmedia ", 0), 0u);

    Result wrong = Zmedia({"frobnicate"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(CountLines(wrong.err), 1) << wrong.err;
}

// Every option the help texts list is one the command line takes, in both
// spellings of a value, and the parser takes none that the help leaves out.
TEST_F(HostTest, EveryOptionTheHelpListsWorks)
{
    // Reads the options out of the help of the program and of the run verb, then starts the binary
    // with each of them. Options of other verbs count only if these two texts mention them.
    std::string help = Zmedia({"--help"}).out + Zmedia({"help", "run"}).out;
    std::set<std::string> listed;
    for (size_t at = 0; (at = help.find('-', at)) != std::string::npos; at++) {
        // A hyphen opens an option only at the very start or after a blank, a slash or an opening
        // parenthesis. This skips hyphenated words, and the second hyphen of "--log" as well.
        if (at > 0 && help[at - 1] != ' ' && help[at - 1] != '/' && help[at - 1] != '(')
            continue;
        size_t end = at + 1;
        // The word ends at the first character that is no letter, digit or hyphen, so an equals
        // sign or a bracket after an option is left out. The cast is needed because these
        // functions are undefined for negative characters.
        while (end < help.size() && (isalnum((unsigned char)help[end]) || help[end] == '-'))
            end++;
        const std::string word = help.substr(at, end - at);
        // Keeps "--" followed by a letter, or a hyphen with a single letter. A lone "--" and a
        // value such as "-1dBFS" are dropped.
        if (word.size() >= 2 && (word.rfind("--", 0) == 0 ? word.size() > 2 && isalpha((unsigned char)word[2])
                                                            : word.size() == 2 && isalpha((unsigned char)word[1])))
            listed.insert(word);
    }
    // An option without an entry here is run as a plain switch, so a new one that takes a value
    // needs an entry as well as a place in the expected set.
    const std::map<std::string, std::string> values = {{"--addon-path", kAddOns},     {"--stall-timeout", "5"},
                                                       {"--buffer-frames", "100"},   {"--buffers", "2"},
                                                       {"--log", Work("nodes.log")}, {"--addon-timeout", "5"},
                                                       {"--report", Work("r.json")}, {"--speed", "4"},
                                                       {"--png-dir", Work("pictures")},      {"--png-every", "1"},
                                                       {"--normalize", "-1dBFS"}};
    // Options that only work beside another one.
    const std::map<std::string, std::vector<std::string>> companions = {{"--png-every", {"--png-dir", Work("pictures")}}};
    const std::set<std::string> expected = {"--addon-path", "--help", "-h", "--version", "--realtime", "--quiet",
                                            "-q", "--verbose", "-v", "--log", "--accept-truncated", "--keep-partial", "--no-progress", "--stall-timeout",
                                            "--buffer-frames", "--buffers", "--addon-timeout", "--report", "--json",
                                            "--speed", "--png-dir", "--png-every", "--levels", "--normalize"};
    EXPECT_EQ(listed, expected);
    for (const std::string& option : listed) {
        // Two command lines are built: the value as the next argument, and the value joined by an
        // equals sign. For a switch both come out the same.
        std::vector<std::string> spaced = {"run", option};
        std::vector<std::string> joined = {"run"};
        auto value = values.find(option);
        if (value != values.end()) {
            spaced.push_back(value->second);
            joined.push_back(option + "=" + value->second);
        } else {
            joined.push_back(option);
        }
        // Each list is copied, so the companion and the pipeline can be added without touching the
        // original. The companion goes before the pipeline, where options are still read.
        for (std::vector<std::string> args : {spaced, joined}) {
            auto companion = companions.find(option);
            if (companion != companions.end())
                args.insert(args.end(), companion->second.begin(), companion->second.end());
            args.push_back("testsrc seconds=0.05 ! ZAmplifier Factor=1 ! null");
            Result result = Zmedia(args);
            // This holds for --help and --version too: they must succeed even with a complete run
            // behind them.
            EXPECT_EQ(result.status, 0) << option << ": " << result.err;
            EXPECT_EQ(result.err.find("unknown option"), std::string::npos) << result.err;
        }
    }
    // "--" ends the options: a pipeline word that looks like one is taken as
    // a word.
    Result ended = Zmedia({"run", "--quiet", "--", "testsrc", "seconds=0.05", "!", "null"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    // With --quiet a successful run must print nothing at all, neither summary nor progress.
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
}

// A run of one buffer says so in the singular.
TEST_F(HostTest, SummaryCountsOneBufferInTheSingular)
{
    // At the default rate of 44100, a hundredth of a second is 441 frames, few enough for one
    // buffer. Limiting the group to one buffer puts the second count in the singular as well.
    Result result = Run("testsrc seconds=0.01 ! null", {"--buffers", "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The comma closes the match, so "1 buffers" can't pass for the singular.
    EXPECT_NE(result.err.find("in 1 buffer,"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the 1 buffer back in its group"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("1 buffers"), std::string::npos) << result.err;
}

}  // namespace
