// The host's conversions on their own: the resampler's frequency, level
// and length at the usual rates; the channel matrices and maps; a part of
// a stream, exact to the frame, from a file of known length and from a
// stream of unknown length; the times the part is given in; the limiter's
// ceiling.
#include "elements/Conversion.h"
#include "elements/FileSource.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <fstream>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <csignal>

namespace {

using namespace zmedia::host;

constexpr double kPi = 3.14159265358979323846;

// The phase is worked out afresh from the frame number, not added up step by step, so rounding
// does not build up over a long signal. Every channel gets the same value, interleaved; the
// resampling test later relies on that when it compares the two channels bit by bit.
std::vector<float> Sine(double frequency, double rate, int64 frames, uint32 channels, double amplitude)
{
    std::vector<float> samples(size_t(frames) * channels);
    for (int64 f = 0; f < frames; f++) {
        for (uint32 c = 0; c < channels; c++)
            samples[size_t(f) * channels + c] = float(amplitude * std::sin(2.0 * kPi * frequency * double(f) / rate));
    }
    return samples;
}

// The amplitude of the sine at `frequency` that fits channel 0 of the
// frames from `from` to `to` best (least squares), and what is left over,
// as RMS.
void FitSine(const std::vector<float>& samples, uint32 channels, double frequency, double rate, int64 from, int64 to,
             double* amplitude, double* residual)
{
    // The sums of the normal equations for y = a * sin + b * cos. The phase counts from frame 0,
    // not from `from`, so it lies on the same time axis as Sine().
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (int64 f = from; f < to; f++) {
        const double phase = 2.0 * kPi * frequency * double(f) / rate;
        const double s = std::sin(phase), c = std::cos(phase), y = samples[size_t(f) * channels];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    // Cramer's rule on a * ss + b * sc = ys and a * sc + b * cc = yc. Over many cycles ss and cc
    // are both near half the frame count and sc is near 0, so the determinant is large. A single
    // frame makes it 0, as ss * cc equals sc * sc there, so the range must be long enough to tell
    // sine from cosine.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    *amplitude = std::hypot(a, b);
    // A second pass over the same frames, now that a and b are known. A shift in phase goes into a
    // and b, so what is left is only what no sine of this frequency explains: noise, aliases and
    // distortion.
    double left = 0;
    for (int64 f = from; f < to; f++) {
        const double phase = 2.0 * kPi * frequency * double(f) / rate;
        const double e = samples[size_t(f) * channels] - (a * std::sin(phase) + b * std::cos(phase));
        left += e * e;
    }
    *residual = std::sqrt(left / double(to - from));
}

struct RatePair {
    double in;
    double out;
};

class ResampleRateTest : public ::testing::TestWithParam<RatePair> {};

TEST_P(ResampleRateTest, SineKeepsItsFrequencyAndLevelAndTheLengthIsExact)
{
    const RatePair pair = GetParam();
    const double frequency = 1000.0;  // under every rate's Nyquist frequency
    const double amplitude = 0.5;
    // The seven extra frames make most lengths come out uneven: 44100 Hz gives 22057 frames, which
    // at 48000 Hz are 24007.6 and must be rounded to 24008.
    const int64 inFrames = int64(pair.in / 2) + 7;  // half a second and a few frames
    const std::vector<float> in = Sine(frequency, pair.in, inFrames, 2, amplitude);
    Resampler resampler;
    std::string why;
    ASSERT_TRUE(resampler.Open(pair.in, pair.out, 2, ResampleQuality::kHigh, &why)) << why;
    std::vector<float> out;
    // Pieces of uneven sizes, as buffers come.
    int64 at = 0;
    // The sizes run 2, 5, 14, 41, 122 and so on, up to 5003. The remainder may be 0, and the + 1
    // below still moves the loop on by a frame. State that the resampler loses or repeats between
    // calls would show in the length or in the residual.
    for (int64 piece = 1; at < inFrames; piece = (piece * 3 + 1) % 5003) {
        const int64 n = std::min(piece + 1, inFrames - at);
        resampler.Process(in.data() + size_t(at) * 2, n, &out);
        at += n;
    }
    // The length is exact only after Finish(), which hands out the frames still owed once no more
    // input comes. It must follow the last Process().
    resampler.Finish(&out);
    const int64 expected = std::llround(double(inFrames) * pair.out / pair.in);
    ASSERT_EQ(int64(out.size() / 2), expected);
    // Away from the edges, where the filter sees silence beyond the ends.
    const int64 edge = int64(pair.out / 50);
    // The edge left out at each end is a fiftieth of a second, 960 frames at 48000 Hz.
    double fitted = 0, residual = 0;
    FitSine(out, 2, frequency, pair.out, edge, expected - edge, &fitted, &residual);
    // soxr's high quality: flat to well under 0.01 dB, noise under -100 dB.
    EXPECT_NEAR(20 * std::log10(fitted / amplitude), 0.0, 0.01) << pair.in << " -> " << pair.out;
    // The residual is an RMS value held against the sine's peak: 90 dB under 0.5 is about
    // 0.000016. The bound leaves some room above the noise named before.
    EXPECT_LT(20 * std::log10(residual / amplitude), -90.0) << pair.in << " -> " << pair.out;
    // Both channels alike.
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        ASSERT_EQ(out[i], out[i + 1]);
}

std::vector<RatePair> AllPairs()
{
    // Six rates give 30 ordered pairs, so each ratio is tried both up and down. Equal rates are
    // left out, as nothing would be resampled.
    const double rates[] = {8000, 22050, 44100, 48000, 96000, 192000};
    std::vector<RatePair> pairs;
    for (double in : rates)
        for (double out : rates)
            if (in != out)
                pairs.push_back({in, out});
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleRateTest, ::testing::ValuesIn(AllPairs()),
                         [](const ::testing::TestParamInfo<RatePair>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite, so the rates are written as whole numbers,
                             // such as 44100_to_48000.
                             return std::to_string(int(info.param.in)) + "_to_" + std::to_string(int(info.param.out));
                         });

// What each output channel gets of each input channel alone.
struct MatrixCase {
    uint32 in;
    uint32 out;
    // One row for each output, with one gain in it for each input: 2 to 1 is the single row {0.5,
    // 0.5}, and 1 to 2 is two rows of one gain.
    std::vector<std::vector<float>> gains;  // [output][input]
};

class StandardMatrixTest : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(StandardMatrixTest, EachInputChannelReachesTheOutputsAtTheMatrixGain)
{
    const MatrixCase& c = GetParam();
    ChannelMatrix matrix;
    std::string why;
    ASSERT_TRUE(StandardMatrix(c.in, c.out, &matrix, &why)) << why;
    // A frame with 1 in one channel and 0 in the others brings out one column of the matrix, so
    // each gain is checked by itself and a swapped channel cannot hide behind another.
    for (uint32 from = 0; from < c.in; from++) {
        std::vector<float> frame(c.in, 0.0f);
        frame[from] = 1.0f;
        std::vector<float> result(c.out);
        matrix.Apply(frame.data(), result.data(), 1);
        for (uint32 to = 0; to < c.out; to++)
            EXPECT_NEAR(result[to], c.gains[to][from], 1e-6) << c.in << "->" << c.out << " in " << from << " out " << to;
    }
    // Full scale on every channel never clips.
    std::vector<float> loud(c.in, 1.0f), result(c.out);
    // With all inputs at 1 each output is the sum of its row, so this holds every row's sum to 1
    // at most, within rounding.
    matrix.Apply(loud.data(), result.data(), 1);
    for (float v : result)
        EXPECT_LE(v, 1.0f + 1e-6f);
}

// The scale that brings a row of 1, 0.7071 and 0.7071 to a sum of 1: kA is about 0.4142 and kB
// about 0.2929, and kA + 2 * kB = 1. The mix to mono has the same sum, with the left and right
// parts halved.
constexpr float kA = 1.0f / (1.0f + 2.0f * 0.70710678f);  // 5.1 to stereo: L, R
constexpr float kB = 0.70710678f * kA;                  // C and the surrounds

// In the mixes from six channels the fourth input has gain 0 throughout, so it is dropped. Going
// up to six, mono goes to the third channel alone and stereo to the first two; the rest stay
// silent.
INSTANTIATE_TEST_SUITE_P(
    Matrices, StandardMatrixTest,
    ::testing::Values(MatrixCase{1, 1, {{1}}}, MatrixCase{2, 2, {{1, 0}, {0, 1}}}, MatrixCase{1, 2, {{1}, {1}}},
                      MatrixCase{2, 1, {{0.5f, 0.5f}}}, MatrixCase{1, 6, {{0}, {0}, {1}, {0}, {0}, {0}}},
                      MatrixCase{2, 6, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
                      MatrixCase{6, 2, {{kA, 0, kB, 0, kB, 0}, {0, kA, kB, 0, 0, kB}}},
                      MatrixCase{6, 1, {{kA / 2, kA / 2, kB, 0, kB / 2, kB / 2}}}));

TEST(StandardMatrixTest, CountsWithoutAUsualMixAskForAMap)
{
    // A refusal must also name the way out: the message has to mention the map setting, and any
    // rewording of it has to keep that text.
    for (auto [in, out] : std::vector<std::pair<uint32, uint32>>{{3, 2}, {2, 3}, {6, 4}, {4, 1}}) {
        ChannelMatrix matrix;
        std::string why;
        EXPECT_FALSE(StandardMatrix(in, out, &matrix, &why)) << in << "->" << out;
        EXPECT_NE(why.find("map="), std::string::npos) << why;
    }
}

TEST(ChannelMapTest, PicksReordersDoublesAndSilences)
{
    // A map lists one input channel for each output, counted from 1, and 0 stands for silence. So
    // "0,3" gives two outputs, the first silent and the second a copy of the third input.
    struct Case {
        const char* map;
        std::vector<float> expected;  // of the frame {0.1, 0.2, 0.3}
    };
    for (const Case& c : std::vector<Case>{{"1,2,3", {0.1f, 0.2f, 0.3f}},
                                           {"3,2,1", {0.3f, 0.2f, 0.1f}},
                                           {"2", {0.2f}},
                                           {"1,1", {0.1f, 0.1f}},
                                           {"0,3", {0.0f, 0.3f}}}) {
        std::vector<uint32> channels;
        std::string why;
        ASSERT_TRUE(ParseChannelMap(c.map, &channels, &why)) << c.map << ": " << why;
        ChannelMatrix matrix;
        ASSERT_TRUE(MapMatrix(channels, 3, &matrix, &why)) << c.map << ": " << why;
        const float frame[3] = {0.1f, 0.2f, 0.3f};
        // Sized by the matrix, not by the expected values, so that the comparison below also
        // catches a wrong number of outputs. It can be exact, without a tolerance, because a map
        // only copies at gain 1 or leaves out.
        std::vector<float> result(matrix.out);
        matrix.Apply(frame, result.data(), 1);
        EXPECT_EQ(result, c.expected) << c.map;
    }
}

TEST(ChannelMapTest, RefusesBadMapsAndChannelsTheInputLacks)
{
    // Empty fields are refused at the start, in the middle and at the end, as are signs and
    // fractions. "65" is well formed but still refused: the parser has an upper limit of its own,
    // since it is not told how many channels the input has.
    for (const char* bad : {"", "a", "1,,2", "-1", "1.5", "65", ",1", "1,"}) {
        std::vector<uint32> channels;
        std::string why;
        EXPECT_FALSE(ParseChannelMap(bad, &channels, &why)) << "'" << bad << "'";
    }
    std::vector<uint32> channels;
    std::string why;
    // The map itself is good, so parsing succeeds. Only MapMatrix() knows that the input has two
    // channels, and it must refuse and name the one that is lacking.
    ASSERT_TRUE(ParseChannelMap("1,3", &channels, &why));
    ChannelMatrix matrix;
    EXPECT_FALSE(MapMatrix(channels, 2, &matrix, &why));
    EXPECT_NE(why.find("channel 3"), std::string::npos) << why;
}

TEST(FrameTimeTest, SecondsClockTimesMillisecondsAndSamples)
{
    struct Case {
        const char* text;
        int64 frames;  // at 48 kHz; -1: refused
    };
    // Times are multiplied by the rate, so "1:02.5" is 62.5 s, or 3000000 frames; a count of
    // samples is taken as it stands and must be whole. "1e400" is beyond the range of a double and
    // "nan" is no number: neither can become a frame count, so both must be refused.
    for (const Case& c : std::vector<Case>{{"0", 0},
                                           {"1.5", 72000},
                                           {"2s", 96000},
                                           {"250ms", 12000},
                                           {"1:02.5", 3000000},
                                           {"1:00:00", 172800000},
                                           {"4410 samples", 4410},
                                           {"4410samples", 4410},
                                           {"0samples", 0},
                                           {"", -1},
                                           {"-1", -1},
                                           {"1:2:3:4", -1},
                                           {"1.5 samples", -1},
                                           {"x", -1},
                                           {"1e400", -1},
                                           {"nan", -1},
                                           {"1::2", -1}}) {
        // A value that no case expects, so that a parser which reports success without setting the
        // result is caught.
        int64 frames = -7;
        std::string why;
        const bool ok = ParseFrameTime(c.text, 48000.0, &frames, &why);
        EXPECT_EQ(ok, c.frames >= 0) << "'" << c.text << "'";
        if (ok && c.frames >= 0)
            EXPECT_EQ(frames, c.frames) << "'" << c.text << "'";
    }
}

// s16 frames of two channels whose samples count the frames, handed out
// at most 7 at a time; of known length or, like a pipe, not.
class CountingGenerator : public SampleGenerator {
public:
    CountingGenerator(int64 frames, bool knownLength) : fFrames(frames), fKnown(knownLength) {}
    float Rate() const override { return 1000.0f; }
    uint32 Channels() const override { return 2; }
    SampleFormat Format() const override { return SampleFormat::kShort; }
    // Only the answer about the length differs between the two kinds; the frames are the same. -1
    // means that the length is not known.
    int64 TotalFrames() const override { return fKnown ? fFrames : -1; }
    int64 Fill(void* data, int64 frames) override
    {
        // Fewer frames than asked for is not the end; only 0 is. A hundred frames come as fourteen
        // pieces of 7 and one of 2, so a caller that takes a short piece for the end loses frames.
        const int64 n = std::min({frames, int64(7), fFrames - fAt});
        auto* out = static_cast<int16*>(data);
        for (int64 f = 0; f < n; f++) {
            // Each frame carries its own number, with the sign turned in the second channel, so a
            // frame lost, repeated or out of place shows in the values. The numbers must fit an
            // int16, which the hundred frames used here do.
            out[2 * f] = int16(fAt + f);
            out[2 * f + 1] = int16(-(fAt + f));
        }
        fAt += n;
        return n;
    }

private:
    int64 fFrames;
    bool fKnown;
    int64 fAt = 0;
};

struct PartCase {
    const char* name;
    int64 start;
    int64 length;   // -1: to the end
    int64 expectedFirst;
    int64 expectedCount;  // -1: an error
};

// The bool is whether the input knows its length, so each part runs once as a file and once as a
// pipe.
class PartTest : public ::testing::TestWithParam<std::tuple<PartCase, bool>> {};

TEST_P(PartTest, ThePartIsExactToTheFrameOrAClearError)
{
    const auto& [c, known] = GetParam();
    const int64 total = 100;
    ConversionSettings settings;
    settings.start = c.start;
    settings.length = c.length;
    std::string error;
    std::unique_ptr<SampleGenerator> part =
        MakeConvertingGenerator(std::make_unique<CountingGenerator>(total, known), settings, &error);
    // With a known length, start and length can be checked at once, so no generator is made. With
    // an unknown one the same part is accepted here, and the error can come only from Fill().
    if (c.expectedCount < 0 && known) {
        // Known length: refused before the run.
        EXPECT_EQ(part, nullptr);
        EXPECT_NE(error.find("past the input's end"), std::string::npos) << error;
        return;
    }
    ASSERT_NE(part, nullptr) << error;
    if (known)
        EXPECT_EQ(part->TotalFrames(), c.expectedCount);
    std::vector<int16> got;
    int16 buffer[2 * 64];
    int64 n = 0;
    // Asking for 13 frames while the source gives at most 7 keeps the two sizes out of step. n
    // must outlive the loop: 0 afterwards means a proper end and -1 an error.
    while ((n = part->Fill(buffer, 13)) > 0)
        got.insert(got.end(), buffer, buffer + 2 * n);
    if (c.expectedCount < 0) {
        EXPECT_EQ(n, -1);
        // The message gives the end that was found: 100 frames at 1000 Hz are 0.1 s.
        EXPECT_NE(part->ErrorText().find("past the input's end at 0.1 s"), std::string::npos) << part->ErrorText();
        return;
    }
    ASSERT_EQ(n, 0) << part->ErrorText();
    ASSERT_EQ(int64(got.size() / 2), c.expectedCount);
    for (int64 f = 0; f < c.expectedCount; f++) {
        ASSERT_EQ(got[2 * f], int16(c.expectedFirst + f));
        ASSERT_EQ(got[2 * f + 1], int16(-(c.expectedFirst + f)));
    }
}

// The cases sit on both sides of the limits. Starting at frame 100 of 100 is allowed and gives
// nothing, while 101 is an error; 90 + 10 just fits and 90 + 11 does not. A length of 0 means no
// frames, unlike -1, which means all the rest.
INSTANTIATE_TEST_SUITE_P(Parts, PartTest,
                         ::testing::Combine(::testing::Values(PartCase{"Whole", 0, -1, 0, 100},
                                                              PartCase{"FromZero", 0, 10, 0, 10},
                                                              PartCase{"MidBuffer", 13, 29, 13, 29},
                                                              PartCase{"ToTheEnd", 95, -1, 95, 5},
                                                              PartCase{"EndingAtTheEnd", 90, 10, 90, 10},
                                                              PartCase{"AtTheEndEmpty", 100, -1, 100, 0},
                                                              PartCase{"NothingLong", 40, 0, 40, 0},
                                                              PartCase{"StartPastTheEnd", 101, -1, 0, -1},
                                                              PartCase{"LengthPastTheEnd", 90, 11, 0, -1}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_File" : "_Pipe");
                         });

TEST(ConvertingGeneratorTest, ResamplesAndMixesAPartToTheExactLength)
{
    ConversionSettings settings;
    // Start and length count frames at the input's 1000 Hz, not at the new rate: they are
    // described below as 0.01 s and 0.05 s.
    settings.start = 10;
    settings.length = 50;
    settings.rate = 2205.0;
    settings.channels = 1;
    std::string error;
    std::unique_ptr<SampleGenerator> part =
        MakeConvertingGenerator(std::make_unique<CountingGenerator>(100, true), settings, &error);
    ASSERT_NE(part, nullptr) << error;
    EXPECT_EQ(part->Channels(), 1u);
    EXPECT_EQ(part->Rate(), 2205.0f);
    // The length is given at the output's rate: 50 * 2.205 = 110.25, rounded to 110 frames. It
    // must be right before the first Fill(), and the loop below must then deliver just as many.
    EXPECT_EQ(part->TotalFrames(), std::llround(50 * 2.205));
    int16 buffer[256];
    int64 total = 0, n;
    while ((n = part->Fill(buffer, 17)) > 0) {
        // The channels cancel: the mix is silence.
        for (int64 i = 0; i < n; i++)
            ASSERT_EQ(buffer[i], 0);
        total += n;
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(total, part->TotalFrames());
    StreamSummary summary;
    part->Describe(&summary);
    EXPECT_NE(summary.conversion.find("1000 -> 2205 Hz (soxr high)"), std::string::npos) << summary.conversion;
    EXPECT_NE(summary.conversion.find("2 -> 1 channel (mixed down)"), std::string::npos) << summary.conversion;
    EXPECT_NE(summary.conversion.find("part from 0.01 s, 0.05 s long"), std::string::npos) << summary.conversion;
}

// Keeps what it is given.
class KeepingWriter : public SampleWriter {
public:
    // The writer is handed over to the converting writer, so what it keeps goes to vectors and a
    // rate that belong to the test. They must outlive the writer.
    KeepingWriter(std::vector<float>* floats, std::vector<int16>* shorts, float* rate, float deviceRate = 0)
        : fFloats(floats), fShorts(shorts), fRate(rate), fDeviceRate(deviceRate)
    {
    }
    bool Accepts(SampleFormat, uint32, std::string*) const override { return true; }
    bool Open(float rate, uint32 channels, SampleFormat format, std::string*) override
    {
        *fRate = rate;
        fChannels = channels;
        fFormat = format;
        return true;
    }
    bool Write(const void* data, int64 frames) override
    {
        const size_t n = size_t(frames) * fChannels;
        // Only the vector of the format given to Open() is filled; the other stays empty.
        if (fFormat == SampleFormat::kFloat)
            fFloats->insert(fFloats->end(), static_cast<const float*>(data), static_cast<const float*>(data) + n);
        else
            fShorts->insert(fShorts->end(), static_cast<const int16*>(data), static_cast<const int16*>(data) + n);
        return true;
    }
    // Stands in for a device with a fixed rate: whatever rate is offered, it answers with its own.
    // With 0 it takes the offered rate as it is.
    float RateFor(float rate) const override { return fDeviceRate > 0 ? fDeviceRate : rate; }

private:
    std::vector<float>* fFloats;
    std::vector<int16>* fShorts;
    float* fRate;
    float fDeviceRate;
    uint32 fChannels = 0;
    SampleFormat fFormat = SampleFormat::kFloat;
};

TEST(ConvertingWriterTest, TheLimiterLeavesNoSampleOverTheCeiling)
{
    for (double ceilingDb : {-0.1, -1.0, -6.0, -20.0}) {
        for (SampleFormat format : {SampleFormat::kFloat, SampleFormat::kShort}) {
            std::vector<float> floats;
            std::vector<int16> shorts;
            float rate = 0;
            SinkConversion conversion;
            conversion.limit = true;
            conversion.ceilingDb = ceilingDb;
            auto writer = MakeConvertingWriter(std::make_unique<KeepingWriter>(&floats, &shorts, &rate), conversion);
            std::string error;
            ASSERT_TRUE(writer->Open(44100, 2, format, &error)) << error;
            // A loud sine (float: past full scale) with sudden peaks.
            std::vector<float> loud = Sine(997, 44100, 44100, 2, format == SampleFormat::kFloat ? 1.8 : 0.99);
            // The step is odd and the samples are interleaved, so the peaks fall on the left and
            // the right channel in turn: sample 0 is left, 1001 right, 2002 left.
            for (size_t i = 0; i < loud.size(); i += 1001)
                loud[i] = format == SampleFormat::kFloat ? -3.0f : -1.0f;
            // Blocks of 1000 frames, the last one of 100, so the limiter has to carry its state
            // from one Write() to the next.
            for (size_t at = 0; at < loud.size(); at += 2 * 1000) {
                const size_t n = std::min<size_t>(2000, loud.size() - at);
                if (format == SampleFormat::kFloat) {
                    ASSERT_TRUE(writer->Write(loud.data() + at, int64(n / 2)));
                } else {
                    std::vector<int16> s(n);
                    for (size_t i = 0; i < n; i++)
                        s[i] = int16(std::clamp(std::lrint(loud[at + i] * 32768.0f), -32768L, 32767L));
                    ASSERT_TRUE(writer->Write(s.data(), int64(n / 2)));
                }
            }
            // The output is looked at only after Commit(), as the writer may hold back frames
            // until then. The counts must then match the input, so a delay in the limiter may
            // neither add nor drop frames.
            ASSERT_TRUE(writer->Commit(&error)) << error;
            const double ceiling = std::pow(10.0, ceilingDb / 20.0);
            if (format == SampleFormat::kFloat) {
                ASSERT_EQ(floats.size(), loud.size());
                float peak = 0;
                for (float v : floats)
                    peak = std::max(peak, std::fabs(v));
                EXPECT_LE(peak, float(ceiling)) << ceilingDb;
                // The lower bound keeps the limiter from passing by turning everything down too
                // far: at -6 dB the ceiling is about 0.501 and the peak must be above 0.496.
                EXPECT_GT(peak, float(ceiling) * 0.99f) << ceilingDb;
            } else {
                ASSERT_EQ(shorts.size(), loud.size());
                // An int, since the magnitude of -32768 does not fit an int16.
                int peak = 0;
                for (int16 v : shorts)
                    peak = std::max(peak, std::abs(int(v)));
                // The ceiling holds for the rounded samples too: -20 dB is 3276.8 steps, so 3276
                // is the largest magnitude allowed and rounding up to 3277 would fail.
                EXPECT_LE(double(peak) / 32768.0, ceiling) << ceilingDb;
                EXPECT_GT(double(peak) / 32768.0, ceiling * 0.99) << ceilingDb;
            }
            EXPECT_NE(writer->Conversion().find("limited to"), std::string::npos);
        }
    }
}

TEST(ConvertingWriterTest, OpusAndDevicesGetTheirRateAndTheLengthIsExact)
{
    struct Case {
        const char* name;
        bool opus;
        float deviceRate;
        double asked;
        float in;
        float expected;
    };
    // A 0 means that no device rate is set, or that none is asked for. For Opus, 16000 Hz passes
    // unchanged, while 44100 and 22050 Hz go to 48000.
    for (const Case& c : std::vector<Case>{{"Opus44k", true, 0, 0, 44100, 48000},
                                           {"Opus16k", true, 0, 0, 16000, 16000},
                                           {"Opus22k", true, 0, 0, 22050, 48000},
                                           {"Device", false, 44100, 0, 22050, 44100},
                                           {"AskedRate", false, 0, 96000, 44100, 96000},
                                           {"Nothing", false, 0, 0, 44100, 44100}}) {
        std::vector<float> floats;
        std::vector<int16> shorts;
        float rate = 0;
        SinkConversion conversion;
        conversion.opus = c.opus;
        conversion.conversion.rate = c.asked;
        auto writer =
            MakeConvertingWriter(std::make_unique<KeepingWriter>(&floats, &shorts, &rate, c.deviceRate), conversion);
        std::string error;
        ASSERT_TRUE(writer->Open(c.in, 1, SampleFormat::kFloat, &error)) << error;
        EXPECT_EQ(rate, c.expected) << c.name;
        // The three extra frames again make the length uneven: 11028 frames at 44100 Hz are
        // 12003.27 at 48000 Hz, so 12003 must arrive.
        const std::vector<float> in = Sine(440, c.in, int64(c.in) / 4 + 3, 1, 0.25);
        ASSERT_TRUE(writer->Write(in.data(), int64(in.size())));
        ASSERT_TRUE(writer->Commit(&error)) << error;
        EXPECT_EQ(int64(floats.size()), std::llround(double(in.size()) * c.expected / c.in)) << c.name;
        // The description is empty exactly when the rate stays as it was; a conversion must not go
        // unmentioned, nor one be claimed that did not happen.
        EXPECT_EQ(writer->Conversion().empty(), c.expected == c.in) << c.name << ": " << writer->Conversion();
    }
}


// Bytes this process has read with read() and its kin so far.
int64 BytesRead()
{
    // Linux lists the counters here as a name and a number on each line. rchar counts what read
    // calls return even when it comes from the page cache, so a file just written counts as well.
    // It covers all threads of the process. -1 means that the counter was not found.
    std::ifstream io("/proc/self/io");
    std::string key;
    int64 value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return -1;
}

// Every frame a generator gives, as float.
std::vector<float> AllFrames(SampleGenerator* generator)
{
    std::vector<float> out;
    std::vector<float> block(size_t(4096) * generator->Channels());
    std::vector<int16> shorts(block.size());
    while (true) {
        // The generator writes in its own format, so it gets the buffer of that type. Shorts are
        // divided by 32768 below, which is exact in a float, so results can be compared for
        // equality.
        void* data = generator->Format() == SampleFormat::kFloat ? static_cast<void*>(block.data()) : shorts.data();
        const int64 got = generator->Fill(data, 4096);
        // EXPECT and not ASSERT, as the function returns a value; the check below ends the loop on
        // an error as well as at the end.
        EXPECT_GE(got, 0) << generator->ErrorText();
        if (got <= 0)
            break;
        for (size_t i = 0; i < size_t(got) * generator->Channels(); i++)
            out.push_back(generator->Format() == SampleFormat::kFloat ? block[i] : float(shorts[i]) / 32768.0f);
    }
    return out;
}

// A part of a file whose container can seek starts there: what comes
// before it is not read, and the frames are the ones reading from the
// start gives. A pipe cannot seek: its part is read and dropped, the
// same frames.
TEST(PartOfAFile, IsSoughtWhereTheContainerAllowsAndIsTheSameFrames)
{
    struct Case {
        const char* extension;
        int format;
        bool pipe;  // through a FIFO, which cannot seek
        // What it reads tells: libsndfile reads an Ogg stream through to
        // learn its length, and its seek reads pages on the way.
        bool counted = true;
    };
    const int rate = 48000;
    const int64 frames = int64(rate) * 6;
    // The odd 123 frames keep the start off a round position. The part ends at frame 244444 of
    // 288000, so there is more stream behind it.
    const int64 start = int64(rate) * 5 + 123;
    const int64 length = 4321;
    TempDir dir;
    for (const Case& c : std::vector<Case>{{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
                                           {"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, false},
                                           {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, false},
                                           {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, false},
                                           {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_32, false},
                                           {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, false},
                                           {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
                                           {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, false},
                                           {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false, false},
                                           {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true}}) {
        // The format's number keeps the two kinds of WAV apart. The FIFO case has the same number
        // as the first one and writes that file anew.
        const std::string path = dir / (std::string("in") + std::to_string(c.format) + "." + c.extension);
        SCOPED_TRACE(path + (c.pipe ? " through a FIFO" : ""));
        SF_INFO info = {};
        info.samplerate = rate;
        info.channels = 2;
        info.format = c.format;
        // A build of libsndfile may lack a codec. That counts as a failure and is not passed over,
        // but the other formats are still tried.
        if (!sf_format_check(&info)) {
            ADD_FAILURE() << "libsndfile here does not write it";
            continue;
        }
        {
            // The file has to be closed before it is opened for reading, since closing completes
            // the header and writes out what is buffered.
            SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
            std::vector<float> noise(size_t(frames) * 2);
            uint32 seed = 7;
            // Noise from a fixed seed is the same on every run, and it barely repeats, so frames
            // from a wrong place would not match. It also compresses badly, which keeps the FLAC
            // file large enough for the count of bytes to mean something. The top 24 bits, less
            // 2^23 and divided by 2^24, give -0.5 up to just under 0.5, so nothing clips.
            for (float& v : noise) {
                seed = seed * 1664525u + 1013904223u;
                v = float(int32(seed >> 8) - (1 << 23)) / float(1 << 24);
            }
            sf_writef_float(file, noise.data(), frames);
            sf_close(file);
        }
        std::string error;
        auto whole = OpenFileSource(path, std::nullopt, &error);
        ASSERT_NE(whole, nullptr) << error;
        // The reference is read back from the file, not taken from the noise, because 16-bit and
        // lossy formats change the samples.
        const std::vector<float> everything = AllFrames(whole.get());
        ASSERT_EQ(int64(everything.size()), frames * 2);

        std::string opened = path;
        std::thread writer;
        if (c.pipe) {
            // The part ends before the stream: the writer finds the pipe
            // closed behind it.
            signal(SIGPIPE, SIG_IGN);
            opened = dir / "fifo";
            unlink(opened.c_str());
            ASSERT_EQ(0, mkfifo(opened.c_str(), 0600));
            // Opening a FIFO for writing waits until someone opens it for reading, so it needs a
            // thread of its own; on this one it would wait for ever. The paths are captured by
            // copy, so the thread does not depend on the loop's variables.
            writer = std::thread([path, opened] {
                std::ifstream in(path, std::ios::binary);
                std::ofstream out(opened, std::ios::binary);
                out << in.rdbuf();
            });
        }
        ConversionSettings part;
        part.start = start;
        part.length = length;
        struct stat status;
        ASSERT_EQ(0, stat(path.c_str(), &status));
        // Taken after the whole file was read for the reference and before the source is opened,
        // so that the header and any index count towards the part.
        const int64 before = BytesRead();
        auto inner = OpenFileSource(opened, std::nullopt, &error);
        ASSERT_NE(inner, nullptr) << error;
        auto generator = MakeConvertingGenerator(std::move(inner), part, &error);
        ASSERT_NE(generator, nullptr) << error;
        const std::vector<float> got = AllFrames(generator.get());
        const int64 read = BytesRead() - before;
        // Must come before the join: the file is larger than a pipe holds, so the writer is
        // blocked until the reading end is closed and its write fails.
        generator.reset();
        if (writer.joinable())
            writer.join();
        ASSERT_EQ(int64(got.size()), length * 2);
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], everything[size_t(start) * 2 + i]) << "sample " << i;
        // Seeking reads the header, maybe an index, and the part: far less
        // than the five sixths of the file before it.
        if (!c.pipe && c.counted) {
            // Reading up to the start would take about five sixths of the file, far over a third,
            // while the part itself is under 2 %. The FIFO case is left out also because its
            // writer thread reads the whole file in this same process, and the counter would
            // include that.
            EXPECT_LT(read, int64(status.st_size) / 3) << "read " << read << " of " << status.st_size << " bytes";
        }
    }
}

}  // namespace
