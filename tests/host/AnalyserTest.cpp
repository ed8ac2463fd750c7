// The analyser's arithmetic against signals whose spectra are known: sines
// centred on a bin, for several sizes, windows and both scales; the log
// band layout; the framing of samples into frames.
#include <gtest/gtest.h>

#include "elements/SpectrumAnalyser.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace zmedia::host;

namespace {

// Runs the arithmetic on its own, with no host or node. The spectrum tests share one path: fill
// AnalyserSettings, call Prepare with the sample rate, then Analyse one frame of FftSize() samples
// into `elements` floats. Linear elements are read as bins, while in the log layout band b is read
// at element b + 1, and both are mirrored about the middle. Framing and mixing, which yield the
// samples of such a frame, are tested apart from the transform. The case structs carry the inputs,
// and no state passes from one test to another.
std::vector<float> Sine(int32 size, double cyclesPerFrame, double amplitude, double phase = 0.3)
{
    // The cast is needed: `samples(size_t(size))` would declare a function taking a parameter
    // named size.
    std::vector<float> samples(static_cast<size_t>(size));
    // A whole cyclesPerFrame fits the frame exactly and so lies on that bin. The phase is in
    // radians, so by default sample 0 is about 0.296 of the amplitude.
    for (int32 i = 0; i < size; i++)
        samples[size_t(i)] = float(amplitude * std::sin(2.0 * M_PI * cyclesPerFrame * i / size + phase));
    return samples;
}

// Searches [from, to) but returns an index counted from the start of `out`, so it compares
// directly with a bin or element number. The first of equal maxima wins; an empty range gives
// `to`.
int32 Loudest(const std::vector<float>& out, int32 from, int32 to)
{
    return int32(std::max_element(out.begin() + from, out.begin() + to) - out.begin());
}

// The results become part of test names, where GoogleTest takes only letters, digits and
// underscores.
const char* WindowName(AnalyserWindow window)
{
    switch (window) {
        case AnalyserWindow::kHann: return "hann";
        case AnalyserWindow::kHamming: return "hamming";
        case AnalyserWindow::kBlackman: return "blackman";
        case AnalyserWindow::kRectangular: return "rect";
    }
    // Reached only by a value outside the enumerators. GoogleTest would reject a test name holding
    // this character.
    return "?";
}

// `bin` must lie in 1 to size / 2 - 1, the range the test searches. `amplitude` is the sine's peak
// value, which its element is expected to show.
struct SineCase {
    int32 size;
    int32 bin;
    double amplitude;
    AnalyserWindow window;
};

class LinearSineTest : public ::testing::TestWithParam<SineCase> {};

// A sine centred on bin k: element k (and its mirror N - k) holds the
// amplitude in the linear scale, every element far from k holds next to
// nothing, whatever the window.
TEST_P(LinearSineTest, PeaksInItsBinWithItsAmplitude)
{
    const SineCase c = GetParam();
    AnalyserSettings settings;
    settings.elements = c.size;
    settings.layout = AnalyserLayout::kLinear;
    settings.scale = AnalyserScale::kLinear;
    settings.window = c.window;
    // An empty string means the settings are accepted; otherwise Check returns the reason.
    ASSERT_EQ(settings.Check(), "");
    SpectrumAnalyser analyser(settings);
    analyser.Prepare(44100.0);
    ASSERT_EQ(analyser.FftSize(), c.size);
    // Prefilled with a value no magnitude can have, so an element left unwritten at the peak or at
    // its mirror fails the checks.
    std::vector<float> out(size_t(c.size), -1.0f);
    // The temporary vector lives until the end of this statement, so its pointer is good for this
    // call only.
    analyser.Analyse(Sine(c.size, c.bin, c.amplitude).data(), out.data());

    // Stops short of size / 2 because the mirrored half holds an equal peak. For size 64 and bin 5
    // the twin is element 59.
    EXPECT_EQ(Loudest(out, 1, c.size / 2), c.bin);
    EXPECT_NEAR(out[size_t(c.bin)], c.amplitude, 1e-3 * c.amplitude + 1e-6);
    EXPECT_FLOAT_EQ(out[size_t(c.size - c.bin)], out[size_t(c.bin)]);
    // Four bins away even the rectangular window's own spectrum is zero for
    // a bin-centred sine, and the others' side lobes are far down.
    for (int32 i = 1; i < c.size / 2; i++) {
        // Nearer elements are skipped because a tapered window spreads even a centred sine into
        // its neighbours. For size 64 and bin 5 this checks elements 1 and 9 to 31.
        if (std::abs(i - c.bin) >= 4)
            EXPECT_LT(out[size_t(i)], 1e-3 * c.amplitude + 1e-5) << "element " << i;
    }
}

// Bin 2047 of 4096 is the edge case: the last bin below the middle, two elements away from its own
// mirror at 2049.
INSTANTIATE_TEST_SUITE_P(
    SizesAndWindows, LinearSineTest,
    ::testing::Values(SineCase{64, 5, 1.0, AnalyserWindow::kHann}, SineCase{256, 40, 1.0, AnalyserWindow::kHamming},
                      SineCase{1024, 100, 0.25, AnalyserWindow::kBlackman},
                      SineCase{1024, 7, 1.0, AnalyserWindow::kRectangular},
                      SineCase{4096, 1000, 0.5, AnalyserWindow::kHann},
                      SineCase{4096, 2047, 1.0, AnalyserWindow::kHann}),
    [](const ::testing::TestParamInfo<SineCase>& info) {
        // Size, bin and window together keep the names unique, as in 64_bin5_hann.
        return std::to_string(info.param.size) + "_bin" + std::to_string(info.param.bin) + "_" +
               WindowName(info.param.window);
    });

// `expected` is the level's place in the range, (20 * log10(amplitude) - floorDb) / (ceilingDb -
// floorDb), held to 0 to 1 and then multiplied by the gain. Amplitude 0.1 is -20 dB, so on -90 to
// 0 it gives 70 / 90.
struct DecibelCase {
    const char* name;
    double amplitude;
    // A gain of -1 asks for the default, which the expected value takes as 0.1. It applies after
    // the mapping: applied to the amplitude it would give -40 dB and 50 / 90 instead of 0.1 * 70 /
    // 90.
    double floorDb, ceilingDb, gain;
    float expected;  // the element at the sine's bin
};

class DecibelTest : public ::testing::TestWithParam<DecibelCase> {};

TEST_P(DecibelTest, MapsTheRangeOntoZeroToOne)
{
    const DecibelCase c = GetParam();
    AnalyserSettings settings;
    settings.elements = 512;
    settings.layout = AnalyserLayout::kLinear;
    settings.scale = AnalyserScale::kDecibel;
    settings.floorDb = c.floorDb;
    settings.ceilingDb = c.ceilingDb;
    settings.gain = c.gain;
    ASSERT_EQ(settings.Check(), "");
    SpectrumAnalyser analyser(settings);
    analyser.Prepare(48000.0);
    std::vector<float> out(512);
    // In the linear layout the transform is as long as the output, so the frame has 512 samples
    // and the sine's bin 32 is element 32.
    analyser.Analyse(Sine(512, 32, c.amplitude).data(), out.data());
    // With a gain of 1 on a 90 dB range, this tolerance is 0.018 dB.
    EXPECT_NEAR(out[32], c.expected, 2e-4);
    // Silence and leakage far below the floor map to 0, never below.
    EXPECT_GE(*std::min_element(out.begin(), out.end()), 0.0f);
    // Element 200 is far from both the sine at 32 and its mirror at 480, so it holds leakage
    // alone.
    EXPECT_FLOAT_EQ(out[200], 0.0f);
}

// Two cases leave the range: 0 dB against a ceiling of -6 is held at 1, and amplitude 0.0001,
// which is -80 dB, against a floor of -60 is held at 0.
INSTANTIATE_TEST_SUITE_P(
    Scales, DecibelTest,
    ::testing::Values(DecibelCase{"FullScaleIsTheCeiling", 1.0, -90, 0, 1.0, 1.0f},
                      DecibelCase{"Minus20dB", 0.1, -90, 0, 1.0, 70.0f / 90.0f},
                      DecibelCase{"Minus60dBOnAShortRange", 0.001, -80, -20, 1.0, 20.0f / 60.0f},
                      DecibelCase{"AboveTheCeilingIsHeld", 1.0, -60, -6, 1.0, 1.0f},
                      DecibelCase{"DefaultGainFitsThePalette", 0.1, -90, 0, -1.0, 0.1f * 70.0f / 90.0f},
                      DecibelCase{"BelowTheFloorIsZero", 0.0001, -60, 0, 1.0, 0.0f}),
    [](const ::testing::TestParamInfo<DecibelCase>& info) { return std::string(info.param.name); });

// highHz may exceed half the rate; the expected top edge is then half the rate.
struct BandCase {
    const char* name;
    int32 fftSize;
    int32 count;
    double rate, lowHz, highHz;
};

class LogBandTest : public ::testing::TestWithParam<BandCase> {};

// The bands follow one another without gap or overlap from the low edge to
// the high one (held to half the rate), each the same ratio wide.
TEST_P(LogBandTest, AreMonotonicEvenInLogAndCoverTheRange)
{
    const BandCase c = GetParam();
    const std::vector<AnalyserBand> bands = LogBands(c.fftSize, c.count, c.rate, c.lowHz, c.highHz);
    ASSERT_EQ(int32(bands.size()), c.count);
    // Band edges are fractional bin numbers. At 4096 points and 44100 Hz, 40 Hz is bin 3.715.
    const double toBin = c.fftSize / c.rate;
    // At a rate of 22050 the asked 16000 Hz is held to 11025 Hz, which is bin 2048 of 4096.
    const double top = std::min(c.highHz, c.rate / 2.0) * toBin;
    EXPECT_NEAR(bands.front().low, c.lowHz * toBin, 1e-9);
    // Allows only a few units in the last place, so rounding that piled up over a thousand bands
    // could fail here.
    EXPECT_DOUBLE_EQ(bands.back().high, top);
    // The count-th root of the whole span. From 40 to 16000 Hz in 63 bands it is 400^(1/63), so
    // each band ends about 10% above its start.
    const double ratio = std::pow(top / bands.front().low, 1.0 / c.count);
    for (size_t b = 0; b < bands.size(); b++) {
        EXPECT_LT(bands[b].low, bands[b].high) << "band " << b;
        EXPECT_NEAR(bands[b].high / bands[b].low, ratio, 1e-9 * ratio) << "band " << b;
        if (b > 0)
            EXPECT_DOUBLE_EQ(bands[b].low, bands[b - 1].high) << "band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LogBandTest,
    ::testing::Values(BandCase{"Defaults", 4096, 63, 44100, 40, 16000},
                      BandCase{"HighAboveNyquistIsHeld", 4096, 63, 22050, 40, 16000},
                      BandCase{"ManyNarrowBands", 8192, 1023, 48000, 20, 20000},
                      BandCase{"OneBand", 256, 1, 8000, 100, 4000}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// A plain TEST may share the fixture's name, since the parameterised tests are registered under
// Layouts/LogBandTest.
TEST(LogBandTest, NoBandsForNothing)
{
    // Zero bands and a zero rate, which would make the bins per Hz a division by zero, both give
    // an empty list.
    EXPECT_TRUE(LogBands(4096, 0, 44100, 40, 16000).empty());
    EXPECT_TRUE(LogBands(4096, 10, 0.0, 40, 16000).empty());
}

// In the log layout the band holding a sine's frequency is the loudest of
// the shown elements and, for a bin-centred sine, holds its amplitude.
TEST(LogLayoutTest, TheSinesBandIsTheLoudest)
{
    for (double frequency : {100.0, 1000.0, 8000.0}) {
        AnalyserSettings settings;  // the defaults: 128 elements, log, fft 4096
        settings.scale = AnalyserScale::kLinear;
        SpectrumAnalyser analyser(settings);
        const double rate = 44100.0;
        analyser.Prepare(rate);
        const int32 size = analyser.FftSize();
        // Moves the frequency onto the nearest bin so that the full amplitude is expected: 100 Hz
        // is bin 9.29 at 4096 points, so the sine is made at bin 9, or 96.9 Hz.
        const double bin = std::round(frequency * size / rate);
        std::vector<float> out(size_t(settings.elements));
        analyser.Analyse(Sine(size, bin, 0.5).data(), out.data());
        const std::vector<AnalyserBand>& bands = analyser.Bands();
        // 128 elements leave 63 bands, at elements 1 to 63; elements 0 and 64 belong to no band.
        ASSERT_EQ(bands.size(), size_t(settings.elements / 2 - 1));
        size_t holding = 0;
        for (size_t b = 0; b < bands.size(); b++) {
            // Bands include their low edge but not their high one, so at most one matches. The + 1
            // turns a band index into its element and leaves 0 to mean none.
            if (bands[b].low <= bin && bin < bands[b].high)
                holding = b + 1;
        }
        ASSERT_GT(holding, 0u) << frequency << " Hz lies in no band";
        EXPECT_EQ(Loudest(out, 1, settings.elements / 2), int32(holding)) << frequency << " Hz";
        EXPECT_NEAR(out[holding], 0.5f, 1e-3) << frequency << " Hz";
        for (int32 i = 1; i < settings.elements / 2; i++)
            EXPECT_FLOAT_EQ(out[size_t(settings.elements - i)], out[size_t(i)]);
    }
}

// A hop below the size makes frames overlap, an equal one makes them meet, and a larger one drops
// samples: size 16 with hop 37 skips 21 between frames.
struct FramerCase {
    int32 size;
    int32 hop;
};

class FramerTest : public ::testing::TestWithParam<FramerCase> {};

// Frame k holds samples k * hop to k * hop + size - 1, in order, however
// the frames overlap or leave gaps.
TEST_P(FramerTest, FramesStartEveryHop)
{
    const FramerCase c = GetParam();
    AnalyserFramer framer(c.size, c.hop);
    int64 frames = 0;
    // Leaves an unfinished frame at the end. Size 16 and hop 4 give 99 samples and (99 - 16) / 4 +
    // 1 = 21 frames; the next would start at 84 and has only 15 samples.
    const int64 total = int64(c.size) * 5 + int64(c.hop) * 3 + 7;
    for (int64 i = 0; i < total; i++) {
        // Add returns true on the sample that completes a frame. Each sample's value is its own
        // index, so a frame's contents show where it was taken from.
        if (!framer.Add(float(i)))
            continue;
        EXPECT_EQ(framer.FrameStart(), frames * c.hop);
        for (int32 j = 0; j < c.size; j++)
            ASSERT_EQ(framer.Frame()[j], float(frames * c.hop + j)) << "frame " << frames << " sample " << j;
        frames++;
    }
    // Samples falling in the gaps between frames count towards the total too.
    EXPECT_EQ(framer.Total(), total);
    EXPECT_EQ(frames, (total - c.size) / c.hop + 1);
    EXPECT_EQ(framer.NextStart(), frames * c.hop);
}

INSTANTIATE_TEST_SUITE_P(Hops, FramerTest,
                         ::testing::Values(FramerCase{16, 4}, FramerCase{16, 16}, FramerCase{16, 37},
                                           FramerCase{5, 1}),
                         [](const ::testing::TestParamInfo<FramerCase>& info) {
                             return std::to_string(info.param.size) + "_hop" + std::to_string(info.param.hop);
                         });

// Samples added in runs of any length (silence among them) make the same
// frames, at the same points, as the samples added one by one.
TEST_P(FramerTest, RunsMakeTheSameFramesAsSamples)
{
    const FramerCase c = GetParam();
    const int64 total = int64(c.size) * 5 + int64(c.hop) * 3 + 7;
    std::vector<float> samples(static_cast<size_t>(total));
    // Samples 11 to 21 are silent, then 44 to 54, and so on. The others are i + 1, so that sample
    // 0 is not mistaken for silence.
    for (int64 i = 0; i < total; i++)
        samples[size_t(i)] = (i / 11) % 3 == 1 ? 0.0f : float(i + 1);  // stretches of silence
    std::vector<std::vector<float>> expected;
    std::vector<int64> expectedStarts;
    // The reference, fed one sample at a time; its NextStart is compared again after every run
    // length.
    AnalyserFramer one(c.size, c.hop);
    for (float sample : samples) {
        if (one.Add(sample)) {
            // Copies the frame, so the expectation does not depend on what later samples do to the
            // framer's buffer.
            expected.emplace_back(one.Frame(), one.Frame() + c.size);
            expectedStarts.push_back(one.FrameStart());
        }
    }
    for (int64 run : {int64(1), int64(3), int64(c.size - 1), int64(c.size), int64(c.size) * 2 + 1, total}) {
        AnalyserFramer framer(c.size, c.hop);
        size_t frames = 0;
        int64 at = 0;
        while (at < total) {
            // A piece: at most `run` samples, all silent (added as silence)
            // or none.
            const bool silent = samples[size_t(at)] == 0.0f;
            // A piece also ends where silence begins or stops, so none is longer than 22 samples,
            // even when `run` is the whole total.
            int64 end = at + 1;
            while (end < total && end - at < run && (samples[size_t(end)] == 0.0f) == silent)
                end++;
            while (at < end) {
                bool completed = false;
                // A null pointer stands for silence. The call may take fewer samples than offered,
                // so the loop offers the rest again after looking at a completed frame.
                const int64 took = framer.Add(silent ? nullptr : samples.data() + at, end - at, &completed);
                // Without progress the loop would never end.
                ASSERT_GT(took, 0);
                at += took;
                if (!completed)
                    continue;
                // Guards the indexing of the expected frames below against a framer that makes too
                // many.
                ASSERT_LT(frames, expected.size()) << "run " << run;
                EXPECT_EQ(framer.FrameStart(), expectedStarts[frames]) << "run " << run;
                for (int32 j = 0; j < c.size; j++)
                    ASSERT_EQ(framer.Frame()[j], expected[frames][size_t(j)])
                        << "run " << run << " frame " << frames << " sample " << j;
                frames++;
            }
        }
        EXPECT_EQ(frames, expected.size()) << "run " << run;
        EXPECT_EQ(framer.Total(), total) << "run " << run;
        EXPECT_EQ(framer.NextStart(), one.NextStart()) << "run " << run;
    }
}

// `pick` counts channels from 1; 0 asks for the mean of all of them.
struct MixCase {
    uint32 channels;
    uint32 pick;
};

class MixTest : public ::testing::TestWithParam<MixCase> {};

// The mono samples the analyser frames: one channel alone, or the mean of
// all, 16-bit samples scaled by 1/32768 after the integer sum.
TEST_P(MixTest, IsTheChannelOrTheChannelsMean)
{
    const MixCase c = GetParam();
    // 1031 is 8 * 128 + 7, so mixing in blocks of 4, 8 or 16 frames would leave a remainder to
    // handle.
    const int64 frames = 1031;
    std::vector<int16> shorts(size_t(frames) * c.channels);
    std::vector<float> floats(shorts.size());
    for (size_t i = 0; i < shorts.size(); i++) {
        // Steps through the 16-bit range from -32768, wrapping within it. The multiplier is odd,
        // so no value repeats within these sample counts.
        shorts[i] = int16(int32((i * 7919u) % 65536u) - 32768);
        // Every fifth float is a negative zero, which compares equal to 0 and shows only in the
        // separate sign checks.
        floats[i] = i % 5 == 0 ? -0.0f : float(shorts[i]) / 3000.0f;
    }
    std::vector<float> fromShorts(static_cast<size_t>(frames)), fromFloats(static_cast<size_t>(frames));
    MixToMono(shorts.data(), frames, c.channels, c.pick, fromShorts.data());
    MixToMono(floats.data(), frames, c.channels, c.pick, fromFloats.data());
    for (int64 f = 0; f < frames; f++) {
        float wantShort, wantFloat;
        if (c.pick > 0) {
            wantShort = float(shorts[size_t(f) * c.channels + c.pick - 1]) * (1.0f / 32768.0f);
            wantFloat = floats[size_t(f) * c.channels + c.pick - 1];
        } else {
            // Six channels sum to at most 196608 in magnitude, which fits int32 and converts to
            // float exactly.
            int32 sum = 0;
            // Starting at positive zero matters: adding -0.0 gives +0.0, so the mean of a single
            // channel loses the sign that a picked channel keeps.
            float fsum = 0.0f;
            for (uint32 ch = 0; ch < c.channels; ch++) {
                sum += shorts[size_t(f) * c.channels + ch];
                fsum += floats[size_t(f) * c.channels + ch];
            }
            // The order and the multiplication by a reciprocal are part of the expected result.
            // 1/3 is rounded, so dividing by 3 could differ in the last bit.
            wantShort = float(sum) * (1.0f / 32768.0f) * (1.0f / float(c.channels));
            wantFloat = fsum * (1.0f / float(c.channels));
        }
        // Bit for bit, the sign of a zero included.
        ASSERT_EQ(std::signbit(fromShorts[size_t(f)]), std::signbit(wantShort)) << "frame " << f;
        ASSERT_EQ(fromShorts[size_t(f)], wantShort) << "frame " << f;
        ASSERT_EQ(std::signbit(fromFloats[size_t(f)]), std::signbit(wantFloat)) << "frame " << f;
        ASSERT_EQ(fromFloats[size_t(f)], wantFloat) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, MixTest,
                         ::testing::Values(MixCase{1, 0}, MixCase{2, 0}, MixCase{3, 0}, MixCase{6, 0},
                                           MixCase{1, 1}, MixCase{2, 2}, MixCase{5, 3}),
                         [](const ::testing::TestParamInfo<MixCase>& info) {
                             return std::to_string(info.param.channels) + "ch_pick" +
                                    std::to_string(info.param.pick);
                         });

// `elements` fixes the band count at elements / 2 - 1. 1000 elements over 256 points put 499 bands
// on 128 bins, so most fall between bins, while 40 over 65536 make 19 wide bands.
struct BandMapCase {
    int32 fftSize;
    int32 elements;
    double rate;
};

class BandMapTest : public ::testing::TestWithParam<BandMapCase> {};

// Each log band, against the bins' magnitudes of the same transform (the
// linear layout's elements): a band holding whole bins shows the largest of
// them, a band between two bins the magnitudes around its middle
// interpolated. Bit for bit, on noise.
TEST_P(BandMapTest, BandsAreTheirBinsLargestOrTheirNeighboursBlend)
{
    const BandMapCase c = GetParam();
    AnalyserSettings log;
    log.elements = c.elements;
    log.fftSize = c.fftSize;
    log.scale = AnalyserScale::kLinear;
    log.gain = 1.0;
    // Copied so that window, gain and scale agree. The linear layout then needs as many elements
    // as the transform has points.
    AnalyserSettings linear = log;
    linear.layout = AnalyserLayout::kLinear;
    linear.elements = c.fftSize;
    SpectrumAnalyser bands(log), bins(linear);
    bands.Prepare(c.rate);
    bins.Prepare(c.rate);
    std::vector<float> frame(size_t(c.fftSize));
    uint32 seed = 12345;
    std::vector<float> banded(size_t(c.elements)), binned(size_t(c.fftSize));
    int32 whole = 0, between = 0;
    for (int round = 0; round < 3; round++) {
        for (float& sample : frame) {
            // Wraps modulo 2^32, so the noise is the same on each run. The seed carries on between
            // rounds, giving each a different frame.
            seed = seed * 1664525u + 1013904223u;
            // Takes the top 24 bits and maps them onto -1 up to but not including 1, exactly
            // representable in a float.
            sample = float(int32(seed >> 8) - (1 << 23)) / float(1 << 23);
        }
        bands.Analyse(frame.data(), banded.data());
        bins.Analyse(frame.data(), binned.data());
        const int32 top = c.fftSize / 2;
        for (size_t b = 0; b < bands.Bands().size(); b++) {
            const AnalyserBand& band = bands.Bands()[b];
            const int32 first = std::clamp(int32(std::ceil(band.low)), 0, top);
            // The last whole bin strictly below the high edge. A band [3.2, 5.0) holds bin 4 only,
            // as bin 5 belongs to the next one.
            const int32 last = std::clamp(int32(std::ceil(band.high)) - 1, 0, top);
            float want;
            // A band such as [3.2, 3.8) gives first 4 and last 3: no whole bin, so it is blended.
            if (first <= last && double(first) < band.high) {
                want = *std::max_element(binned.begin() + first, binned.begin() + last + 1);
                whole++;
            } else {
                // The geometric mean is the middle of a band on a log axis. For [3.2, 3.8) it is
                // 3.487, blending bins 3 and 4 with t = 0.487.
                const double middle = std::sqrt(band.low * band.high);
                const int32 below = std::clamp(int32(std::floor(middle)), 0, top);
                // Past the top bin the linear output continues with the mirrored half, so the
                // upper neighbour stops at the top.
                const int32 above = std::min(below + 1, top);
                const float t = float(middle - double(below));
                want = binned[size_t(below)] * (1.0f - t) + binned[size_t(above)] * t;
                between++;
            }
            ASSERT_EQ(banded[b + 1], want) << "band " << b + 1 << " [" << band.low << ", " << band.high << ")";
        }
        // The first and middle elements lie outside the bands and show bin 0 and the top bin
        // directly.
        EXPECT_EQ(banded[0], binned[0]);
        EXPECT_EQ(banded[size_t(c.elements / 2)], binned[size_t(top)]);
    }
    // Both kinds of band are there to compare, and wide ones among them.
    EXPECT_GT(whole, 0);
    // With larger transforms every band may hold a whole bin, so blends are required only of the
    // small ones.
    if (c.fftSize <= 1024)
        EXPECT_GT(between, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BandMapTest,
                         ::testing::Values(BandMapCase{1024, 202, 44100.0}, BandMapCase{8192, 64, 44100.0},
                                           BandMapCase{256, 1000, 22050.0}, BandMapCase{4096, 512, 48000.0},
                                           BandMapCase{65536, 40, 192000.0}),
                         [](const ::testing::TestParamInfo<BandMapCase>& info) {
                             return "fft" + std::to_string(info.param.fftSize) + "_n" +
                                    std::to_string(info.param.elements) + "_" +
                                    std::to_string(int(info.param.rate));
                         });

// `change` is a plain function pointer, so its lambdas cannot capture. `says` need only occur
// somewhere in the reason, which leaves the rest of the wording free.
struct BadSettingsCase {
    const char* name;
    void (*change)(AnalyserSettings&);
    const char* says;
};

class BadSettingsTest : public ::testing::TestWithParam<BadSettingsCase> {};

TEST_P(BadSettingsTest, AreRefusedWithTheReason)
{
    AnalyserSettings settings;
    // The defaults must pass first, so that the refusal can come only from the change.
    ASSERT_EQ(settings.Check(), "");
    GetParam().change(settings);
    const std::string why = settings.Check();
    EXPECT_NE(why.find(GetParam().says), std::string::npos) << why;
}

// A low edge of 0 is refused along with reversed edges: log bands grow by a constant ratio, which
// cannot start from zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsTest,
    ::testing::Values(
        BadSettingsCase{"TooFewElements", [](AnalyserSettings& s) { s.elements = 3; }, "size"},
        BadSettingsCase{"TooManyElements", [](AnalyserSettings& s) { s.elements = 1 << 17; }, "size"},
        BadSettingsCase{"LinearWithAnotherFft",
                        [](AnalyserSettings& s) {
                            // The element count keeps its default of 128, so a transform of 2048
                            // points breaks the linear layout's rule.
                            s.layout = AnalyserLayout::kLinear;
                            s.fftSize = 2048;
                        },
                        "fft must equal size"},
        BadSettingsCase{"HugeFft", [](AnalyserSettings& s) { s.fftSize = 1 << 20; }, "fft"},
        BadSettingsCase{"FloorAboveCeiling",
                        [](AnalyserSettings& s) {
                            s.floorDb = 0;
                            s.ceilingDb = -10;
                        },
                        "ceiling"},
        BadSettingsCase{"LowAboveHigh",
                        [](AnalyserSettings& s) {
                            s.lowHz = 5000;
                            s.highHz = 100;
                        },
                        "low < high"},
        BadSettingsCase{"NoLowEdge", [](AnalyserSettings& s) { s.lowHz = 0; }, "low < high"}),
    [](const ::testing::TestParamInfo<BadSettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
