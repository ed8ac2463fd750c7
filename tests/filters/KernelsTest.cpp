// The filters' sample loops on their own, exhaustively over every 16-bit
// sample value, against the plain formulas: the loops rewrite the
// double-precision comparisons and sums as integer work, and this is where
// that rewrite must hold for every input, not just the ones a graph test
// happens to send.
#include <ZAmplifierKernels.h>
#include <ZOffsetKernels.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

std::vector<int16> EverySample()
{
    std::vector<int16> all;
    for (int v = -32768; v <= 32767; v++)
        all.push_back((int16)v);
    return all;
}

int16 ReferenceAmplify(int16 x, float gain)
{
    double hi = 32767.0 / gain;
    double lo = -32767.0 / gain;
    if (x > hi)
        return 32767;
    if (x < lo)
        return -32767;
    return (int16)(int32)((double)x * gain);
}

// Both loops: the one the node takes on this machine and the portable one
// it falls back to elsewhere.
struct AmplifierLoop {
    const char* name;
    void (*run)(int16*, size_t, float);
};
const AmplifierLoop kAmplifierLoops[] = {
    {"node's loop", ZAmplifyShortSamples},
    {"portable loop", ZAmplifyShortSamplesPortable},
};

std::vector<float> ManyGains()
{
    std::vector<float> gains = {0.0f, 1.0f, 4.0f, 0.25f, 2.0f, 0.5f, 1024.0f, 1.8769f, 32767.0f,
                                32768.0f, 65534.0f, 65536.0f, 1e-6f, 1e-30f, FLT_MIN, 3e7f, 1e30f,
                                FLT_MAX, std::numeric_limits<float>::denorm_min()};
    // Gains whose thresholds land on or next to whole numbers.
    for (int k : {1, 2, 3, 7, 100, 16383, 16384, 32766, 32767}) {
        float g = (float)(32767.0 / k);
        gains.push_back(g);
        gains.push_back(std::nextafter(g, 0.0f));
        gains.push_back(std::nextafter(g, 1e9f));
    }
    // Squares of user factors, and any positive finite float at all.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> any(0.0f, 40.0f);
    for (int i = 0; i < 150; i++) {
        float f = any(random);
        gains.push_back((float)std::pow((double)f, 2.0));
    }
    std::uniform_int_distribution<uint32> bits(0, 0x7F7FFFFFu);
    for (int i = 0; i < 150; i++) {
        uint32 b = bits(random);
        float g;
        memcpy(&g, &b, sizeof(g));
        gains.push_back(g);
    }
    return gains;
}

TEST(AmplifierKernel, EverySampleForManyGains)
{
    const std::vector<int16> all = EverySample();
    const std::vector<float> gains = ManyGains();
    for (const AmplifierLoop& loop : kAmplifierLoops) {
        SCOPED_TRACE(loop.name);
        for (float gain : gains) {
            std::vector<int16> samples = all;
            loop.run(samples.data(), samples.size(), gain);
            for (size_t i = 0; i < all.size(); i++)
                ASSERT_EQ(ReferenceAmplify(all[i], gain), samples[i]) << "gain " << gain << " x " << all[i];
        }
    }
}

// The vector loop leaves a tail of fewer than 16 samples to the portable
// one: every length and starting offset around a block gives the same
// samples, and nothing past the end is touched.
TEST(AmplifierKernel, LengthsAndOffsetsAroundAVectorBlock)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<int16> source(80);
    for (int16& s : source)
        s = (int16)any(random);
    const float gain = 1.8769f;
    for (size_t offset = 0; offset < 3; offset++) {
        for (size_t n = 0; n + offset + 2 <= source.size(); n++) {
            std::vector<int16> samples = source;
            ZAmplifyShortSamples(samples.data() + offset, n, gain);
            for (size_t i = 0; i < samples.size(); i++) {
                const bool inside = i >= offset && i < offset + n;
                ASSERT_EQ(inside ? ReferenceAmplify(source[i], gain) : source[i], samples[i])
                    << "offset " << offset << " n " << n << " at " << i;
            }
        }
    }
}

// Gains no user factor gives (the factor is squared), yet the loop takes
// them without undefined conversions: their clamps decide, 0 stays 0.
TEST(AmplifierKernel, GainsThatAreNotFinite)
{
    std::vector<int16> samples = {0, 1, -1, 32767, -32768};
    for (const AmplifierLoop& loop : kAmplifierLoops) {
        SCOPED_TRACE(loop.name);
        std::vector<int16> copy = samples;
        loop.run(copy.data(), copy.size(), std::numeric_limits<float>::infinity());
        EXPECT_EQ((std::vector<int16>{0, 32767, -32767, 32767, -32767}), copy);
        copy = samples;
        loop.run(copy.data(), copy.size(), std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ((std::vector<int16>{0, 0, 0, 0, 0}), copy);
    }
}

// Negative gains, -0 among them, keep the thresholds' literal results on
// both loops (every sample lies above a negative threshold).
TEST(AmplifierKernel, NegativeGainsFollowTheThresholds)
{
    const std::vector<int16> all = EverySample();
    for (float gain : {-0.0f, -1.0f, -4.0f, -0.25f, -1e-30f}) {
        std::vector<int16> samples = all;
        ZAmplifyShortSamples(samples.data(), samples.size(), gain);
        for (size_t i = 0; i < all.size(); i++)
            ASSERT_EQ(ReferenceAmplify(all[i], gain), samples[i]) << "gain " << gain << " x " << all[i];
    }
}

int16 ReferenceManual(int16 x, float offset)
{
    double y = (double)x + 32767.0 * (double)offset;
    if (y >= 32767.0)
        return 32767;
    if (y <= -32768.0)
        return -32768;
    return (int16)(int32)y;
}

TEST(OffsetKernel, ManualEverySampleForManyOffsets)
{
    const std::vector<int16> all = EverySample();
    std::vector<float> offsets = {0.0f, 0.01f, -0.01f, 0.0001f, -0.0001f, 1e-9f, -1e-9f, 0.5f,
                                  -0.5f, 1.0f, -1.0f, 3.0f, -3.0f, 1e30f, -1e30f, 0.00737f};
    for (int k = 1; k < 40; k++)
        offsets.push_back((float)k / 32767.0f);  // whole sample steps, as near as a float gets
    ZOffsetScratch scratch;
    ASSERT_TRUE(scratch.SetChannelCount(1));
    for (float offset : offsets) {
        ZOffsetPrepareManual(&scratch, &offset);
        std::vector<int16> samples = all;
        ZOffsetManualShort(samples.data(), samples.size(), &scratch);
        for (size_t i = 0; i < all.size(); i++)
            ASSERT_EQ(ReferenceManual(all[i], offset), samples[i]) << "offset " << offset << " x " << all[i];
    }
}

// Per channel, with a trailing partial frame: every channel count the
// scratch lays out differently (compile-time mono and stereo, any other).
TEST(OffsetKernel, AutomaticAgainstThePlainMeasurement)
{
    std::mt19937 random(9);
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (int32 channels = 1; channels <= 7; channels++) {
        ZOffsetScratch scratch;
        ASSERT_TRUE(scratch.SetChannelCount(channels));
        for (size_t n : {(size_t)0, (size_t)1, (size_t)channels, (size_t)(16 * channels + 3),
                         (size_t)(1000 * channels + channels - 1)}) {
            std::vector<int16> samples(n);
            int dc = any(random) / 2;
            for (size_t i = 0; i < n; i++)
                samples[i] = (int16)std::clamp(i % 7 == 0 ? any(random) : dc + any(random) / 16, -32768, 32767);
            std::vector<float> maxima(channels, -32767.0f), minima(channels, 32767.0f), levels(channels);
            for (size_t i = 0; i < n; i++) {
                size_t c = i % channels;
                if (samples[i] > maxima[c])
                    maxima[c] = samples[i];
                if (samples[i] < minima[c])
                    minima[c] = samples[i];
            }
            for (int32 c = 0; c < channels; c++)
                levels[c] = minima[c] + (maxima[c] - minima[c]) * 0.5f;
            std::vector<int16> expected(n);
            for (size_t i = 0; i < n; i++)
                expected[i] = (int16)(int32)(samples[i] - levels[i % channels]);

            std::vector<float> gotMax(channels), gotMin(channels), gotLevels(channels);
            ZOffsetAutomaticShort(samples.data(), n, &scratch, gotMax.data(), gotMin.data(), gotLevels.data());
            ASSERT_EQ(expected, samples) << channels << " channels, " << n << " samples";
            EXPECT_EQ(maxima, gotMax);
            EXPECT_EQ(minima, gotMin);
            EXPECT_EQ(levels, gotLevels);
        }
    }
}

// The extremes of the 16-bit range against every level they can give.
TEST(OffsetKernel, AutomaticNeverWraps)
{
    ZOffsetScratch scratch;
    ASSERT_TRUE(scratch.SetChannelCount(1));
    const int16 cases[][2] = {{-32768, 32767}, {-32768, -32768}, {32767, 32767}, {-32768, -32767},
                              {32766, 32767}, {-32768, 0}, {0, 32767}};
    for (const auto& pair : cases) {
        for (int16 x : {(int16)-32768, (int16)-32767, (int16)0, (int16)32766, (int16)32767}) {
            if (x < pair[0] || x > pair[1])
                continue;
            int16 samples[3] = {pair[0], pair[1], x};
            float maxima, minima, levels;
            ZOffsetAutomaticShort(samples, 3, &scratch, &maxima, &minima, &levels);
            float lo = std::min<float>(32767.0f, pair[0]);
            float hi = std::max<float>(-32767.0f, pair[1]);
            float level = lo + (hi - lo) * 0.5f;
            EXPECT_EQ((int16)(int32)(x - level), samples[2]) << pair[0] << ".." << pair[1] << " x " << x;
            EXPECT_LE(std::abs((int)samples[2]), 32767);
        }
    }
}

TEST(OffsetKernel, NoChannelsLeavesDataAlone)
{
    ZOffsetScratch scratch;
    ASSERT_TRUE(scratch.SetChannelCount(0));
    std::vector<int16> samples = {5, -5, 100};
    float unused = 0;
    ZOffsetManualShort(samples.data(), samples.size(), &scratch);
    ZOffsetAutomaticShort(samples.data(), samples.size(), &scratch, &unused, &unused, &unused);
    std::vector<float> floats = {0.5f, -0.5f};
    ZOffsetFloat(floats.data(), floats.size(), &scratch);
    EXPECT_EQ((std::vector<int16>{5, -5, 100}), samples);
    EXPECT_EQ((std::vector<float>{0.5f, -0.5f}), floats);
}

}  // namespace
