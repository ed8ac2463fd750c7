// The DC offset add-on in a running graph: manual and automatic mode against
// a plain reference, the level broadcasts and their spacing, the parameter
// calls with their printed lines, and reconnection.
#include "FilterGraph.h"

#include <random>

namespace {

const uint32 kShort = media_raw_audio_format::B_AUDIO_SHORT;
const uint32 kFloat = media_raw_audio_format::B_AUDIO_FLOAT;

// Manual 16-bit: the sum in double, truncated toward zero, and saturated to
// the 16-bit range where it would otherwise wrap.
int16 ReferenceManual(int16 x, float offset)
{
    // A sample of -1000 with offset 0.01 gives -1000 + 327.67 = -672.33, which the cast below cuts
    // to -672. The cast needs a sum within the int32 range, which the small offsets used here
    // keep.
    double y = (double)x + 32767.0 * (double)offset;
    int32 v = (int32)y;
    if (v > 32767)
        v = 32767;
    if (v < -32768)
        v = -32768;
    return (int16)v;
}

// Automatic 16-bit, one buffer: the measurement as a plain walk with float
// extremes, then the subtraction; returns the levels in full-scale units.
std::vector<float> ReferenceAutomatic(std::vector<int16>& s, uint32 channels)
{
    // The extremes start at -32767 and 32767, not at the ends of the 16-bit range. A channel
    // without samples therefore gets 32767 + (-65534) * 0.5 = 0 as its level, and a lone -32768
    // leaves the maximum at -32767 and gets -32767.5.
    std::vector<float> maxima(channels, -32767.0f), minima(channels, 32767.0f), levels(channels);
    for (size_t i = 0; i < s.size(); i++) {
        size_t c = i % channels;
        if (s[i] > maxima[c])
            maxima[c] = s[i];
        if (s[i] < minima[c])
            minima[c] = s[i];
    }
    // The level is the midpoint between the extremes, not the mean: 100, 300 and 200 give 100 +
    // 200 * 0.5 = 200.
    for (uint32 c = 0; c < channels; c++)
        levels[c] = minima[c] + (maxima[c] - minima[c]) * 0.5f;
    // The difference fits 16 bits even at full range: -32768 and 32767 have the level -0.5, so
    // they become -32767.5 and 32767.5, cut to -32767 and 32767.
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16)(int32)(s[i] - levels[i % channels]);
    // Scaling to full-scale units has to wait until here, because the subtraction above needs the
    // levels in sample units.
    for (uint32 c = 0; c < channels; c++)
        levels[c] = levels[c] / 32767.0;
    return levels;
}

// Starts with eleven edge values, then mixes samples near dc with a full-range one at each fifth
// index. The seed fixes the sequence, so a failing case can be repeated.
std::vector<int16> ShortSignal(size_t count, uint32 seed, int dc)
{
    std::vector<int16> s = {32767, -32768, 0, 1, -1, 32766, -32767, 16384, -16384, 327, -327};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> small(-3000, 3000);
    // The sum is clamped while it is still an int, since narrowing an out-of-range value to int16
    // would wrap it.
    while (s.size() < count)
        s.push_back((int16)(s.size() % 5 == 0 ? any(random) : std::clamp(dc + small(random), -32768, 32767)));
    // A count below eleven cuts the list of edge values short.
    s.resize(count);
    return s;
}

// The seed turns the starting point in the six values: with seed 2, channel 1 gets entry 3, which
// is 0.0001. Up to six channels get different offsets, so a mix-up between channels shows.
std::vector<float> Offsets(uint32 channels, uint32 seed)
{
    const float edge[] = {0.01f, -0.01f, 0.0f, 0.0001f, -0.005f, 0.00737f};
    std::vector<float> offsets;
    for (uint32 c = 0; c < channels; c++)
        offsets.push_back(edge[(c + seed) % 6]);
    return offsets;
}

// Joins the buffers in arrival order, so that the stream can be compared with the input by one
// running index whatever the split was.
std::vector<int16> Concat(const std::vector<std::vector<uint8>>& buffers)
{
    std::vector<int16> all;
    for (auto& b : buffers) {
        auto s = ZSamplesOf<int16>(b);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// Buffer sizes in frames, not samples, so a buffer holds each size times the channel count. The
// last entry mixes sizes within one run.
const std::vector<std::vector<size_t>> kSplits = {{1}, {13}, {25}, {9, 1, 25, 2, 13, 31}};

struct Case {
    // An index into kSplits, not a number of frames.
    uint32 channels;
    size_t split;
};

// The fixture holds no state: each test builds its own graph, so settings do not carry over
// between cases.
class OffsetSamples : public ::testing::TestWithParam<Case> {};

// Manual offsets must not depend on where the buffers are cut, so the whole output is compared as
// one stream.
TEST_P(OffsetSamples, ManualShortMatchesReference)
{
    const Case& c = GetParam();
    ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, c.channels));
    ASSERT_TRUE(graph.Ready());
    std::vector<float> offsets = Offsets(c.channels, (uint32)c.split);
    ASSERT_EQ(B_OK, graph.SetFloats(1, offsets));
    // 83 frames are a multiple of neither 13 nor 25, so these splits do not come out even, and the
    // size check below shows that the rest arrives too.
    std::vector<int16> in = ShortSignal(83 * c.channels, c.channels, 0);
    auto out = graph.Run(ZSplitIntoBuffers(in, c.channels, kSplits[c.split]));
    std::vector<int16> got = Concat(out);
    ASSERT_EQ(in.size(), got.size());
    // Taking i modulo the channel count over the joined stream is right because the buffers are
    // cut between frames, so each one starts with channel 0.
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(ReferenceManual(in[i], offsets[i % c.channels]), got[i]) << "sample " << i;
}

TEST_P(OffsetSamples, FloatMatchesReference)
{
    const Case& c = GetParam();
    ZFilterGraph graph("ZOffset", ZAudioFormat(kFloat, c.channels));
    ASSERT_TRUE(graph.Ready());
    // The added 1 starts the offsets one entry later than in the 16-bit test for the same case.
    std::vector<float> offsets = Offsets(c.channels, (uint32)c.split + 1);
    ASSERT_EQ(B_OK, graph.SetFloats(1, offsets));
    // Automatic mode has no effect on float streams.
    if (c.split % 2) {
        // Switched on for the odd splits, so that each channel count runs with the mode on and
        // with it off against one and the same expectation.
        ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    }
    std::mt19937 random(c.channels);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    std::vector<float> in(71 * c.channels);
    for (float& s : in)
        s = any(random);
    auto out = graph.Run(ZSplitIntoBuffers(in, c.channels, kSplits[c.split]));
    std::vector<float> got;
    for (auto& b : out) {
        auto s = ZSamplesOf<float>(b);
        got.insert(got.end(), s.begin(), s.end());
    }
    ASSERT_EQ(in.size(), got.size());
    // The comparison is exact: the node's result has to equal the plain float sum, with no
    // tolerance for another order or precision of the arithmetic.
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(in[i] + offsets[i % c.channels], got[i]) << "sample " << i;
}

// Here the split does matter, because the level is measured afresh in each buffer. The comparison
// therefore goes buffer by buffer, not over the joined stream.
TEST_P(OffsetSamples, AutomaticMatchesReferencePerBuffer)
{
    const Case& c = GetParam();
    ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, c.channels));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    // The bias runs from -2766 for one channel to 3404 for six, so levels of both signs are
    // measured.
    std::vector<int16> in = ShortSignal(83 * c.channels, c.channels + 100, 1234 * (int)c.channels - 4000);
    auto buffers = ZSplitIntoBuffers(in, c.channels, kSplits[c.split]);
    auto out = graph.Run(buffers);
    // Checked before the loop, which pairs buffers[b] with out[b] and would read past the end if
    // one were missing.
    ASSERT_EQ(buffers.size(), out.size());
    std::vector<float> lastLevels;
    for (size_t b = 0; b < buffers.size(); b++) {
        std::vector<int16> expected = ZSamplesOf<int16>(buffers[b]);
        // The reference rewrites expected in place and returns the levels. After the loop
        // lastLevels holds those of the last buffer, which the parameter is checked against.
        lastLevels = ReferenceAutomatic(expected, c.channels);
        ASSERT_EQ(expected, ZSamplesOf<int16>(out[b])) << "buffer " << b;
    }
    // "Offset" reads the levels measured in the last buffer.
    std::vector<float> levels(c.channels, -99.0f);
    // The size works both ways: it goes in as the room available and comes back as the number of
    // bytes written.
    size_t size = levels.size() * sizeof(float);
    ASSERT_EQ(B_OK, graph.Get(1, levels.data(), &size));
    EXPECT_EQ(c.channels * sizeof(float), size);
    EXPECT_EQ(lastLevels, levels);
}

// Crosses one to six channels with the four splits, which makes 24 cases for each test of the
// fixture.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (uint32 channels = 1; channels <= 6; channels++)
        for (size_t split = 0; split < kSplits.size(); split++)
            cases.push_back({channels, split});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, OffsetSamples, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Gives names such as 3ch_split2, where the last number is the index
                             // into kSplits.
                             return std::to_string(info.param.channels) + "ch_split" +
                                    std::to_string(info.param.split);
                         });

// Values the node must give, with the wrap of the manual path mended into
// saturation at both ends.
TEST(Offset, ManualShortKnownValues)
{
    // Results are cut toward zero, not rounded down: 0 with -0.01 is -327.67 and gives -327, and
    // -3 with 0.0001 is 0.2767 and gives 0. At the upper end, 32440 with 0.01 is 32767.67 and
    // stays at 32767.
    struct Row {
        float offset;
        std::vector<int16> in;
        std::vector<int16> out;
    } rows[] = {
        {0.01f, {0, -1000, 32767, 32500, 32440}, {327, -672, 32767, 32767, 32767}},
        {-0.01f, {-32768, -32500, 0, 1000}, {-32768, -32768, -327, 672}},
        {0.0f, {-32768, 32767, 5}, {-32768, 32767, 5}},
        {0.0001f, {0, -3, 3}, {3, 0, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 1));
        ASSERT_TRUE(graph.Ready());
        ASSERT_EQ(B_OK, graph.SetFloats(1, {row.offset}));
        // With one channel the number of samples is the number of frames, so the row travels as a
        // single buffer.
        auto out = graph.Run({ZSplitIntoBuffers(row.in, 1, {row.in.size()})});
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(row.out, ZSamplesOf<int16>(out[0]));
        // The table is also run through the reference, which ties the function used by the sweep
        // above to values written out by hand.
        for (size_t i = 0; i < row.in.size(); i++)
            EXPECT_EQ(row.out[i], ReferenceManual(row.in[i], row.offset));
    }
}

// A trailing partial frame is processed, each sample with its channel's
// value; a stray byte past the last whole sample is left alone.
TEST(Offset, PartialTrailingFrameUsesChannelIndex)
{
    {
        ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 2));
        ASSERT_TRUE(graph.Ready());
        ASSERT_EQ(B_OK, graph.SetFloats(1, {0.01f, -0.01f}));
        // In stereo the third sample is channel 0 of an unfinished second frame, so it gets the
        // first offset: 1000 + 327.67 is cut to 1327.
        int16 samples[3] = {0, 0, 1000};
        // Seven bytes are three samples and one extra byte, whose value 0x77 must come back as it
        // was.
        std::vector<uint8> bytes(7);
        memcpy(bytes.data(), samples, 6);
        bytes[6] = 0x77;
        auto out = graph.Run({bytes});
        ASSERT_EQ(1u, out.size());
        ASSERT_EQ(7u, out[0].size());
        int16 got[3];
        memcpy(got, out[0].data(), 6);
        EXPECT_EQ(327, got[0]);
        EXPECT_EQ(-327, got[1]);
        EXPECT_EQ(1327, got[2]);
        EXPECT_EQ(0x77, out[0][6]);
    }
    {
        ZFilterGraph graph("ZOffset", ZAudioFormat(kFloat, 3));
        ASSERT_TRUE(graph.Ready());
        ASSERT_EQ(B_OK, graph.SetFloats(1, {0.25f, 0.5f, 1.0f}));
        std::vector<float> in = {0, 0, 0, 0, 0};  // one frame and two thirds
        // Five samples fill less than two frames of three channels, so a split of 2 puts them into
        // one buffer.
        auto out = graph.Run({ZSplitIntoBuffers(in, 3, {2})});
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ((std::vector<float>{0.25f, 0.5f, 1.0f, 0.25f, 0.5f}), ZSamplesOf<float>(out[0]));
    }
}

// Constant input makes a swapped channel obvious: left must read 0.51 and right 0.495.
TEST(Offset, FloatStereoFrames)
{
    ZFilterGraph graph("ZOffset", ZAudioFormat(kFloat, 2));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetFloats(1, {0.01f, -0.005f}));
    std::vector<float> in(2 * 40, 0.5f);
    auto out = graph.Run({ZSplitIntoBuffers(in, 2, {40})});
    ASSERT_EQ(1u, out.size());
    std::vector<float> got = ZSamplesOf<float>(out[0]);
    ASSERT_EQ(in.size(), got.size());
    for (size_t f = 0; f < 40; f++) {
        // Compared within a few float steps, because 0.5f + 0.01f need not round to the same float
        // as the literal 0.51f.
        EXPECT_FLOAT_EQ(0.51f, got[2 * f]);
        EXPECT_FLOAT_EQ(0.495f, got[2 * f + 1]);
    }
}

TEST(Offset, AutomaticKnownBuffers)
{
    // The rows include the corners of the measurement. An empty buffer keeps the starting extremes
    // of 32767 and -32767 and so has level 0. A single -32768 has level -32767.5, and the
    // remaining -0.5 is cut to 0.
    struct Row {
        std::vector<int16> in;
        std::vector<int16> out;
        // In full-scale units, as the parameter reports it, while in and out are in sample units.
        float level;
    } rows[] = {
        {{100, 300, 200}, {-100, 100, 0}, 200 / 32767.0f},
        {std::vector<int16>(50, 1000), std::vector<int16>(50, 0), 1000 / 32767.0f},
        {{}, {}, 0.0f},
        {{-32768, 32767}, {-32767, 32767}, -0.5f / 32767.0f},
        {{-32768}, {0}, -32767.5f / 32767.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in.size());
        ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 1));
        ASSERT_TRUE(graph.Ready());
        ASSERT_EQ(B_OK, graph.SetByte(2, 1));
        std::vector<std::vector<uint8>> buffers = {std::vector<uint8>(row.in.size() * 2)};
        // An empty vector may return a null data pointer, which memcpy() must not be given even
        // for zero bytes.
        if (!row.in.empty())
            memcpy(buffers[0].data(), row.in.data(), row.in.size() * 2);
        auto out = graph.Run(buffers);
        // The empty buffer has to arrive as well; the node may not swallow it.
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(row.out, ZSamplesOf<int16>(out[0]));
        float level = -99;
        size_t size = sizeof(level);
        ASSERT_EQ(B_OK, graph.Get(1, &level, &size));
        EXPECT_EQ(row.level, level);
    }
}

// Switching modes: automatic reports levels, manual the offsets, which the
// measurement leaves as they were.
TEST(Offset, ModesReportTheirOwnValues)
{
    ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 2));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetFloats(1, {0.002f, -0.003f}));
    ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    // Channel 0 holds 10 and 30, channel 1 holds 20 and 40, so the measured levels are 20 and 30.
    // They differ from the offsets set above, which shows which of the two is being read.
    std::vector<int16> in = {10, 20, 30, 40};
    ASSERT_EQ(1u, graph.Run({ZSplitIntoBuffers(in, 2, {2})}).size());
    float values[2];
    size_t size = sizeof(values);
    ASSERT_EQ(B_OK, graph.Get(1, values, &size));
    EXPECT_EQ(20 / 32767.0f, values[0]);
    EXPECT_EQ(30 / 32767.0f, values[1]);
    uint8 automatic = 0;
    // Set again before each call, because Get() may have changed it.
    size = 1;
    ASSERT_EQ(B_OK, graph.Get(2, &automatic, &size));
    EXPECT_EQ(1, automatic);

    // No offsets are set after this switch, so the values read next are those from before the
    // measurement.
    ASSERT_EQ(B_OK, graph.SetByte(2, 0));
    size = sizeof(values);
    ASSERT_EQ(B_OK, graph.Get(1, values, &size));
    EXPECT_EQ(0.002f, values[0]);
    EXPECT_EQ(-0.003f, values[1]);
}

// Covers sizes that do not fit the channel count: a value of the wrong size is refused as a whole,
// and a buffer that is too small gets an error instead of part of the values.
TEST(Offset, ParameterSizeErrorsAndLines)
{
    // Never connected: no channels, an empty value.
    {
        ZFakeHost host;
        BMediaNode* node = ZNewFilterNode("ZOffset");
        ASSERT_NE(nullptr, node);
        ASSERT_EQ(B_OK, host.Register(node));
        uint8 value[16];
        // The fill pattern shows whether the call writes into the buffer although it reports zero
        // bytes.
        memset(value, 0xAB, sizeof(value));
        size_t size = sizeof(value);
        bigtime_t when = -1;
        // Having no channels is not an error: the call succeeds and reports an empty value.
        ASSERT_EQ(B_OK, host.Roster()->GetParameterValue(host.Node(), 1, &when, value, &size));
        EXPECT_EQ(0u, size);
        EXPECT_EQ(0xAB, value[0]);
    }

    ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 2));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetFloats(1, {0.001f, 0.002f}));

    std::string text;
    {
        ZCapturedStdout captured;
        float one = 0.009f;
        // The result is not checked here. The refusal is seen from the printed line and from the
        // offsets, which are read back further down.
        graph.Set(1, &one, sizeof(one));  // two channels want 8 bytes
        float small[2] = {-9, -9};
        // Four bytes would hold one of the two levels; the expected line names this size.
        size_t size = 4;
        EXPECT_EQ(B_ERROR, graph.Get(1, small, &size));
        text = captured.Finish();
    }
    EXPECT_EQ(1, ZCountOccurrences(text, "Error getting parameter value: wrong size\n")) << text;
    EXPECT_EQ(1, ZCountOccurrences(text, "Error getting parameter value: buffer too small (4)\n")) << text;

    // The refused value of 0.009 must not have reached either channel.
    float values[2] = {0, 0};
    size_t size = sizeof(values);
    ASSERT_EQ(B_OK, graph.Get(1, values, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(0.001f, values[0]);
    EXPECT_EQ(0.002f, values[1]);

    // The node's parameters are 1 and 2, so 3 stands for an unknown id.
    uint8 byte = 9;
    size = 1;
    EXPECT_EQ(B_ERROR, graph.Get(3, &byte, &size));
}

// Reconnecting the input with the output free starts over: new channel
// count, offsets back to 0, a web with the new count.
TEST(Offset, ReconnectionResetsOffsetsAndRebuildsTheWeb)
{
    ZFakeHost::Options options;
    options.format = ZAudioFormat(kShort, 2);
    ZFakeHost host(options);
    BMediaNode* node = ZNewFilterNode("ZOffset");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(B_OK, host.Register(node));

    // Returns the channel count of parameter 1, or -1 without a web and -2 if the web lacks that
    // parameter, so each failure is distinct from a real count of 0. A new web is fetched for each
    // call and deleted here.
    auto offsetChannels = [&]() {
        BParameterWeb* web = nullptr;
        if (host.Roster()->GetParameterWebFor(host.Node(), &web) != B_OK || web == nullptr)
            return -1;
        int32 channels = -2;
        for (int32 i = 0; i < web->CountParameters(); i++) {
            if (web->ParameterAt(i)->ID() == 1)
                channels = web->ParameterAt(i)->CountChannels();
        }
        delete web;
        return (int)channels;
    };
    EXPECT_EQ(0, offsetChannels());

    ASSERT_EQ(B_OK, host.ConnectInput());
    EXPECT_EQ(2, offsetChannels());
    // Offsets other than 0, so that the reset checked after the reconnection can be told from
    // values that were never set.
    float two[2] = {0.004f, -0.004f};
    ASSERT_EQ(B_OK, host.Roster()->SetParameterValue(host.Node(), 1, 0, two, sizeof(two)));
    ASSERT_EQ(B_OK, host.DisconnectInput());

    // The same producer, now offering four channels.
    // (The format travels with the connect call.)
    media_input target = host.NodeInputAt(0);
    media_format four = ZAudioFormat(kShort, 4);
    media_output producerOutput;
    media_input nodeInput;
    ASSERT_EQ(B_OK, host.Roster()->Connect(host.Producer()->Source(), target.destination, &four,
                                           &producerOutput, &nodeInput));
    EXPECT_EQ(4, offsetChannels());
    // Starts at -1, so that the zeros expected below must have been written by the call.
    float values[4] = {-1, -1, -1, -1};
    size_t size = sizeof(values);
    bigtime_t when;
    ASSERT_EQ(B_OK, host.Roster()->GetParameterValue(host.Node(), 1, &when, values, &size));
    // Four channels of four bytes each: the value has grown with the new connection.
    EXPECT_EQ(16u, size);
    for (float v : values)
        EXPECT_EQ(0.0f, v);
    // This connection was made directly through the roster, so it is also cut with the endpoints
    // which that call returned.
    host.Roster()->Disconnect(host.Producer()->Node().node, producerOutput.source, host.Node().node,
                              nodeInput.destination);
}

// Pins the web that a user interface builds on: order, ids, names, kinds and range of both
// parameters. The caller owns the web and deletes it at the end.
TEST(Offset, ParameterWeb)
{
    ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 3));
    ASSERT_TRUE(graph.Ready());
    BParameterWeb* web = graph.Web();
    ASSERT_NE(nullptr, web);
    ASSERT_EQ(1, web->CountGroups());
    EXPECT_STREQ("ZOffset Parameters", web->GroupAt(0)->Name());
    ASSERT_EQ(2, web->CountParameters());
    BParameter* offset = web->ParameterAt(0);
    EXPECT_EQ(1, offset->ID());
    EXPECT_EQ(BParameter::B_CONTINUOUS_PARAMETER, offset->Type());
    EXPECT_EQ(B_MEDIA_RAW_AUDIO, offset->MediaType());
    EXPECT_STREQ("Offset", offset->Name());
    EXPECT_STREQ(B_GAIN, offset->Kind());
    EXPECT_STREQ("", offset->Unit());
    // The channel count follows the connected format, here three channels.
    EXPECT_EQ(3, offset->CountChannels());
    // The cast is valid only for a continuous parameter, the type compared above.
    auto* continuous = static_cast<BContinuousParameter*>(offset);
    // This range is what the web offers, not a limit the node enforces: other tests set offsets
    // such as 0.25 and 1.0 and find them applied in full.
    EXPECT_EQ(-0.01f, continuous->MinValue());
    EXPECT_EQ(0.01f, continuous->MaxValue());
    EXPECT_EQ(0.0001f, continuous->ValueStep());
    BParameter* automatic = web->ParameterAt(1);
    EXPECT_EQ(2, automatic->ID());
    EXPECT_EQ(BParameter::B_DISCRETE_PARAMETER, automatic->Type());
    EXPECT_EQ(B_MEDIA_RAW_VIDEO, automatic->MediaType());
    EXPECT_STREQ("Automatic", automatic->Name());
    EXPECT_STREQ(B_ENABLE, automatic->Kind());
    EXPECT_EQ(0, static_cast<BDiscreteParameter*>(automatic)->CountItems());
    delete web;
}

// A fresh node whose output connects before its input keeps no channels:
// its data passes untouched in every mode, and nothing hangs.
TEST(Offset, NoChannelsLeavesDataUntouched)
{
    ZFakeHost::Options options;
    options.format = ZAudioFormat(kShort, 2);
    ZFakeHost host(options);
    BMediaNode* node = ZNewFilterNode("ZOffset");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(B_OK, host.Register(node));
    // The order matters here: with the output connected first, the input connection that follows
    // does not give the node its channels.
    ASSERT_EQ(B_OK, host.ConnectOutput());
    ASSERT_EQ(B_OK, host.ConnectInput());
    ASSERT_EQ(B_OK, host.Start());
    // In automatic mode a node with channels would subtract a level from these samples, so
    // unchanged data shows that the measurement was skipped.
    std::vector<int16> in = {100, 300, -5, 32767, 1};
    for (uint8 automatic : {0, 1}) {
        ASSERT_EQ(B_OK, host.Roster()->SetParameterValue(host.Node(), 2, 0, &automatic, 1));
        // Read before sending, so that the wait is for this round's buffer and back() below is
        // that buffer, not the one from the round before.
        size_t before = host.Consumer()->ReceivedCount();
        ASSERT_EQ(B_OK, host.Send(automatic * 1000, in.data(), in.size() * 2));
        ASSERT_TRUE(host.WaitForReceived(before + 1));
        EXPECT_EQ(in, ZSamplesOf<int16>(host.Consumer()->ReceivedBuffers().back().data));
    }
}

// A channel count past the int32 range cannot size the arrays: the node
// says so and keeps no channels, so nothing of an earlier connection's
// offsets is applied any more and "Offset" reads empty.
TEST(Offset, ChannelCountPastTheRangeKeepsNoChannels)
{
    ZFakeHost::Options options;
    options.format = ZAudioFormat(kShort, 2);
    ZFakeHost host(options);
    BMediaNode* node = ZNewFilterNode("ZOffset");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(B_OK, host.Register(node));
    ASSERT_EQ(B_OK, host.ConnectInput());
    // If these offsets survived the reconnection, the sample 100 sent later would arrive as 427.
    float two[2] = {0.01f, 0.01f};
    ASSERT_EQ(B_OK, host.Roster()->SetParameterValue(host.Node(), 1, 0, two, sizeof(two)));
    ASSERT_EQ(B_OK, host.DisconnectInput());

    // 2147483648 is one more than an int32 can hold. Converted to int32 it becomes -2147483648,
    // the number in the expected line.
    media_format huge = ZAudioFormat(kShort, 0x80000000u);
    media_output producerOutput;
    media_input nodeInput;
    std::string text;
    {
        ZCapturedStdout captured;
        // The connection itself still succeeds; the printed line and the empty parameter are what
        // tell of the refused count.
        ASSERT_EQ(B_OK, host.Roster()->Connect(host.Producer()->Source(), host.NodeInputAt(0).destination,
                                               &huge, &producerOutput, &nodeInput));
        text = captured.Finish();
    }
    EXPECT_EQ(1, ZCountOccurrences(text, "ZOffset: Cannot handle -2147483648 channels.\n")) << text;
    ASSERT_EQ(B_OK, host.ConnectOutput());
    ASSERT_EQ(B_OK, host.Start());

    float values[4] = {-1, -1, -1, -1};
    size_t size = sizeof(values);
    bigtime_t when;
    ASSERT_EQ(B_OK, host.Roster()->GetParameterValue(host.Node(), 1, &when, values, &size));
    // Zero bytes, neither the two floats of the earlier connection nor an error.
    EXPECT_EQ(0u, size);

    std::vector<int16> in = {100, 300, -5, 32767};
    ASSERT_EQ(B_OK, host.Send(0, in.data(), in.size() * 2));
    ASSERT_TRUE(host.WaitForReceived(1));
    EXPECT_EQ(in, ZSamplesOf<int16>(host.Consumer()->ReceivedBuffers().back().data));
    // The node is stopped before its input connection is cut by hand.
    host.Stop();
    host.Roster()->Disconnect(host.Producer()->Node().node, producerOutput.source, host.Node().node,
                              nodeInput.destination);
}

// Broadcasts of measured levels: at most one per half second of
// performance time, counted strictly, from the last one that went out.
// The start times are far beyond any other test's, since the time stamp is
// shared by every node of the add-on in this process.
TEST(Offset, LevelBroadcastSpacing)
{
    // Created before the graph, so that it is already there when the first broadcast goes out.
    ZParameterWatcher watcher;
    ZFilterGraph graph("ZOffset", ZAudioFormat(kShort, 2));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    // A broadcast needs a time later than the shared stamp by more than half a second, so a test
    // that expects one has to start beyond the times used before it.
    const bigtime_t base = 4000000000000000LL;

    // The time counts from the last broadcast, not from the first: base + 900000 is 399999 after
    // the one at 500001 and stays silent, while base + 1000002 is 500001 after it and goes out.
    struct Step {
        bigtime_t at;
        bool broadcasts;
    } steps[] = {
        {base, true},
        {base + 300000, false},
        {base + 500000, false},  // not strictly more than half a second
        {base + 500001, true},
        {base + 900000, false},
        {base + 1000002, true},
    };
    // Two stereo frames: the left channel holds 100 and 300, the right -200 and -400, so the
    // levels are 200 and -300.
    int16 frame[4] = {100, -200, 300, -400};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at - base);
        auto out = graph.Run({std::vector<uint8>((uint8*)frame, (uint8*)frame + sizeof(frame))}, step.at);
        ASSERT_EQ(1u, out.size());
        media_parameter_notification note;
        // An expected broadcast gets up to five seconds and ends the wait when it comes. Silence
        // can only be shown by waiting, so that wait is kept to 200 milliseconds.
        bool got = watcher.Next(graph.Node(), &note, step.broadcasts ? 5000000 : 200000);
        EXPECT_EQ(step.broadcasts, got);
        if (got) {
            EXPECT_EQ(1, note.parameter);
            // The notification carries the start time of the buffer, not the moment at which it
            // was sent.
            EXPECT_EQ(step.at, note.when);
            ASSERT_EQ(8u, note.size);
            float levels[2];
            memcpy(levels, note.value, sizeof(levels));
            EXPECT_EQ(200 / 32767.0f, levels[0]);
            EXPECT_EQ(-300 / 32767.0f, levels[1]);
        }
    }

    // Float buffers and manual mode broadcast nothing.
    ASSERT_EQ(B_OK, graph.SetByte(2, 0));
    // Two seconds after the last broadcast the spacing would allow another one, so the silence
    // here comes from manual mode.
    ASSERT_EQ(1u, graph.Run({std::vector<uint8>((uint8*)frame, (uint8*)frame + sizeof(frame))},
                            base + 3000000)
                      .size());
    media_parameter_notification note;
    EXPECT_FALSE(watcher.Next(graph.Node(), &note, 200000));
}

// The time stamp is shared by every node of the add-on: within half a
// second of one node's broadcast no other node broadcasts. A broadcast that
// fails (more levels than a notification holds) leaves the stamp alone, so
// the next 16-bit buffer of any node tries again.
TEST(Offset, NodesShareTheBroadcastSpacingAndAFailureIsRetried)
{
    // One watcher serves the three graphs, since the question is which node broadcasts and not
    // just whether one does.
    ZParameterWatcher watcher;
    ZFilterGraph first("ZOffset", ZAudioFormat(kShort, 2));
    ZFilterGraph second("ZOffset", ZAudioFormat(kShort, 2));
    // 1100 channels: 4400 bytes of levels, past what a notification carries.
    ZFilterGraph wide("ZOffset", ZAudioFormat(kShort, 1100));
    ASSERT_TRUE(first.Ready() && second.Ready() && wide.Ready());
    for (ZFilterGraph* graph : {&first, &second, &wide})
        ASSERT_EQ(B_OK, graph->SetByte(2, 1));
    const bigtime_t base = 6000000000000000LL;
    // Zeros are enough: a level of 0 is broadcast like any other, and the values are not looked at
    // here. Each vector holds one frame.
    std::vector<uint8> frame(4);
    std::vector<uint8> wideFrame(2 * 1100);

    // At base + 600000 the first node is past its own broadcast by more than half a second but
    // only 99999 past the second's, so it stays silent. The last step comes 1 after the failed one
    // and can go out only because the stamp still reads base + 500001.
    struct Step {
        ZFilterGraph* graph;
        const std::vector<uint8>* data;
        bigtime_t at;
        ZFilterGraph* broadcaster;  // null: nobody broadcasts
    } steps[] = {
        {&first, &frame, base, &first},
        {&second, &frame, base + 300000, nullptr},
        {&second, &frame, base + 500001, &second},
        {&first, &frame, base + 600000, nullptr},
        {&wide, &wideFrame, base + 2000000, nullptr},  // fails: not counted
        {&second, &frame, base + 2000001, &second},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at - base);
        ASSERT_EQ(1u, step.graph->Run({*step.data}, step.at).size());
        media_parameter_notification note;
        // Listens to any node, so that a broadcast from the wrong one is caught instead of being
        // filtered out.
        bool got = watcher.NextOfAnyNode(&note, step.broadcaster ? 5000000 : 200000);
        ASSERT_EQ(step.broadcaster != nullptr, got) << "from node " << note.node.node;
        if (got) {
            EXPECT_EQ(step.broadcaster->Node().node, note.node.node);
            EXPECT_EQ(step.at, note.when);
        }
    }
}

// On a float stream automatic mode neither measures nor broadcasts, and the manual offset stays in
// force: 0.5 + 0.25 gives 0.75 with the mode switched on.
TEST(Offset, AutomaticFloatStreamBroadcastsNothing)
{
    ZParameterWatcher watcher;
    ZFilterGraph graph("ZOffset", ZAudioFormat(kFloat, 1));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetFloats(1, {0.25f}));
    ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    std::vector<float> in = {0.5f, 0.5f, -1.0f};
    auto out = graph.Run({ZSplitIntoBuffers(in, 1, {3})}, 5000000000000000LL);
    ASSERT_EQ(1u, out.size());
    // These sums are exact in binary floating point, so a plain comparison will do.
    EXPECT_EQ((std::vector<float>{0.75f, 0.75f, -0.75f}), ZSamplesOf<float>(out[0]));
    media_parameter_notification note;
    EXPECT_FALSE(watcher.Next(graph.Node(), &note, 200000));
}

}  // namespace
