// The analyser element as a node between a producer of raw audio and a
// consumer, through the roster: each spectrum's start time is the
// performance time of its frame's first sample, and one spectrum of N
// floats travels per buffer.
#include <gtest/gtest.h>

#include "elements/AnalyserNode.h"
#include "ZFakeHost.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace zmedia::host;

namespace {

media_format MonoFloat(float rate, size_t bufferBytes)
{
    return MakeRawAudioFormat(rate, 1, SampleFormat::kFloat, bufferBytes);
}

struct TimingCase {
    int32 size;
    int32 hop;
    int32 bufferFrames;  // the producer's buffers, in frames
};

class AnalyserNodeTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(AnalyserNodeTest, SpectraCarryTheTimeOfTheirFirstSample)
{
    const TimingCase c = GetParam();
    const float rate = 8000.0f;
    ZFakeHost::Options options;
    options.format = MonoFloat(rate, size_t(c.bufferFrames) * 4);
    options.bufferSize = size_t(c.bufferFrames) * 4;
    ZFakeHost host(options);
    AnalyserSettings settings;
    settings.elements = c.size;
    settings.layout = AnalyserLayout::kLinear;
    settings.scale = AnalyserScale::kLinear;
    settings.hop = c.hop;
    AnalyserNode* node = new AnalyserNode("spectrum", settings, nullptr);
    ASSERT_EQ(host.Register(node), B_OK);
    ASSERT_EQ(host.ConnectInput(), B_OK);
    const media_format spectra = MakeSpectrumFormat(rate / float(c.hop), uint32(c.size));
    ASSERT_EQ(host.ConnectOutput(0, &spectra), B_OK);
    std::string error;
    ASSERT_TRUE(node->Ready(&error)) << error;
    ASSERT_EQ(host.Start(), B_OK);

    // Buffers of a 1 kHz sine, the first at 1.5 s of performance time.
    const bigtime_t first = 1500000;
    const int buffers = std::max(12, 4 * c.size / c.bufferFrames);
    std::vector<float> samples(size_t(c.bufferFrames));
    for (int b = 0; b < buffers; b++) {
        for (int32 i = 0; i < c.bufferFrames; i++)
            samples[size_t(i)] = float(std::sin(2.0 * M_PI * 1000.0 * double(b * c.bufferFrames + i) / rate));
        const bigtime_t start = first + bigtime_t(std::llround(double(b) * c.bufferFrames * 1e6 / rate));
        ASSERT_EQ(host.Send(start, samples.data(), samples.size() * 4), B_OK);
    }
    const int64 total = int64(buffers) * c.bufferFrames;
    const size_t expected = size_t((total - c.size) / c.hop + 1);
    ASSERT_TRUE(host.WaitForReceived(expected)) << "spectra of complete frames";
    // The count goes up once a whole input buffer is through, which may be
    // just after its last spectrum left.
    for (int i = 0; i < 1000 && node->FramesIn() != total; i++)
        snooze(1000);
    EXPECT_EQ(node->FramesIn(), total);
    const auto received = host.Consumer()->ReceivedBuffers();
    ASSERT_EQ(received.size(), expected);
    const int32 bin = int32(std::lround(1000.0 * c.size / rate));
    for (size_t k = 0; k < received.size(); k++) {
        EXPECT_EQ(received[k].startTime, first + bigtime_t(std::llround(double(k) * c.hop * 1e6 / rate)))
            << "spectrum " << k;
        ASSERT_EQ(received[k].sizeUsed, uint32(c.size * 4));
        const float* e = reinterpret_cast<const float*>(received[k].data.data());
        EXPECT_NEAR(e[bin], 1.0f, 1e-3) << "spectrum " << k;
    }
    host.Stop();
}

INSTANTIATE_TEST_SUITE_P(Framings, AnalyserNodeTest,
                         ::testing::Values(TimingCase{64, 64, 100}, TimingCase{64, 16, 37}, TimingCase{128, 200, 256},
                                           TimingCase{32, 8, 1}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                             return std::to_string(info.param.size) + "_hop" + std::to_string(info.param.hop) +
                                    "_buffer" + std::to_string(info.param.bufferFrames);
                         });

}  // namespace
