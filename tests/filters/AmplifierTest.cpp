// The amplifier add-on in a running graph: every sample against a plain
// reference, across sample formats, channel counts, gains and buffer splits.
#include "FilterGraph.h"

#include <ZSyncRun.h>

#include <cstdint>
#include <random>

namespace {

// Checks the amplifier node's output, parameters, parameter web and format mirroring. The
// table-driven test builds a signal from a fixed seed, cuts it into buffers, runs it through a new
// graph, joins what arrives and compares it with ReferenceShort or a plain float product.
// ReferenceShort is itself pinned by a small table of known values, so that a mistake shared by
// node and reference would still show. Each test makes its own graphs or host, so no gain or
// connection carries over between them.
const uint32 kShort = media_raw_audio_format::B_AUDIO_SHORT;
const uint32 kFloat = media_raw_audio_format::B_AUDIO_FLOAT;

// The gain the node keeps for a user factor.
float GainFor(float factor)
{
    // Squaring drops the sign: 2 and -2 both give 4, and 0.5 gives 0.25.
    return (float)std::pow((double)factor, 2.0);
}

// Limits the input rather than the product. With gain 4 the upper limit is 8191.75, so 8191
// becomes 32764 and 8192 becomes 32767. The range is symmetric: even at gain 1, -32768 comes out
// as -32767.
int16 ReferenceShort(int16 x, float gain)
{
    // A gain of 0 makes the limits plus and minus infinity, so neither clamp applies and the
    // product below gives 0.
    double hi = 32767.0 / gain;
    double lo = -32767.0 / gain;
    if (x > hi)
        return 32767;
    if (x < lo)
        return -32767;
    // The cast cuts toward zero, without rounding: at gain 0.25, 7 gives 1.75 and then 1, and -7
    // gives -1.
    return (int16)(int32)((double)x * gain);
}

// Edge values first, then noise over the whole range, and a stretch near
// the clamp thresholds of common gains.
std::vector<int16> ShortSignal(size_t count, uint32 seed)
{
    std::vector<int16> s = {0, 1, -1, 7, -7, 100, -100, 10000, -10000, 8191, 8192, -8192, -8193,
                            16383, 16384, -16384, 32767, -32768, 32766, -32767};
    // A fixed seed repeats the same noise on each run of a build, so a failing sample index can be
    // reproduced.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any(-32768, 32767);
    while (s.size() < count)
        s.push_back((int16)any(random));
    // Matters only for counts below the 20 edge values, which it would cut. The shortest signal
    // used here has 97 samples.
    s.resize(count);
    return s;
}

// Goes beyond full scale on purpose, with -3.5 and noise up to 1.5 either way, so that a clamp in
// the float path would show as a mismatch.
std::vector<float> FloatSignal(size_t count, uint32 seed)
{
    std::vector<float> s = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 1e-7f, -3.5f};
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> any(-1.5f, 1.5f);
    while (s.size() < count)
        s.push_back(any(random));
    s.resize(count);
    return s;
}

// One row of the table: a new graph is built for it, and its whole signal goes through that graph.
struct Case {
    uint32 format;
    uint32 channels;
    bool setFactor;  // false: the new node's gain
    float factor;
    std::vector<size_t> frames;  // the buffer split
};

// Serves both as the failure trace and as the base of the generated test name. A case that leaves
// the factor unset is shown as factor 1.
std::string Name(const Case& c)
{
    char text[128];
    snprintf(text, sizeof(text), "%s %uch factor %g split", c.format == kShort ? "s16" : "float",
             c.channels, c.setFactor ? c.factor : 1.0f);
    std::string name = text;
    for (size_t f : c.frames)
        name += " " + std::to_string(f);
    return name;
}

class AmplifierSamples : public ::testing::TestWithParam<Case> {};

TEST_P(AmplifierSamples, MatchReferenceSampleForSample)
{
    const Case& c = GetParam();
    SCOPED_TRACE(Name(c));
    ZFilterGraph graph("ZAmplifier", ZAudioFormat(c.format, c.channels));
    ASSERT_TRUE(graph.Ready());
    if (c.setFactor) {
        ASSERT_EQ(B_OK, graph.SetFactor(c.factor));
    }
    const float gain = GainFor(c.setFactor ? c.factor : 1.0f);
    // 97 frames do not divide evenly by 13 or 25, so those splits end in a shorter buffer: seven
    // of 13 frames, then one of 6.
    const size_t total = 97 * c.channels;

    if (c.format == kShort) {
        std::vector<int16> in = ShortSignal(total, c.channels * 31 + 7);
        auto out = graph.Run(ZSplitIntoBuffers(in, c.channels, c.frames));
        // Run has already reported its failure when it returns nothing, so the test only has to
        // stop here.
        ASSERT_FALSE(out.empty());
        std::vector<int16> got;
        for (auto& b : out) {
            auto s = ZSamplesOf<int16>(b);
            got.insert(got.end(), s.begin(), s.end());
        }
        // Must come before the loop, which indexes got by the positions of in.
        ASSERT_EQ(in.size(), got.size());
        for (size_t i = 0; i < in.size(); i++)
            ASSERT_EQ(ReferenceShort(in[i], gain), got[i]) << "sample " << i << " in " << in[i];
    } else {
        std::vector<float> in = FloatSignal(total, c.channels * 17 + 3);
        auto out = graph.Run(ZSplitIntoBuffers(in, c.channels, c.frames));
        ASSERT_FALSE(out.empty());
        std::vector<float> got;
        for (auto& b : out) {
            auto s = ZSamplesOf<float>(b);
            got.insert(got.end(), s.begin(), s.end());
        }
        ASSERT_EQ(in.size(), got.size());
        // Exact equality, with no tolerance: the expected value is one float multiplication by the
        // float gain, and the node has to match it.
        for (size_t i = 0; i < in.size(); i++)
            ASSERT_EQ(in[i] * gain, got[i]) << "sample " << i << " in " << in[i];
    }
}

// Makes 2 formats x 6 channel counts x 7 factors = 84 cases.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    const std::vector<std::vector<size_t>> splits = {{1}, {13}, {25}, {7, 1, 25, 3, 13, 40}};
    // Default gain, factor 2, 0.5 (truncation), 0, -2 (stored squared), an
    // awkward gain, and the top of the range.
    const float factors[] = {1.0f, 2.0f, 0.5f, 0.0f, -2.0f, 1.37f, 32.0f};
    for (uint32 format : {kShort, kFloat}) {
        for (uint32 channels = 1; channels <= 6; channels++) {
            for (size_t i = 0; i < sizeof(factors) / sizeof(factors[0]); i++) {
                // Row 0 leaves the factor unset to test the new node's own gain. The split rotates
                // instead of multiplying the table by four: one channel with factor row 0 takes
                // split 1, two channels take split 2, and over six channel counts each factor
                // meets all four splits.
                cases.push_back({format, channels, i != 0, factors[i],
                                 splits[(channels + i) % splits.size()]});
            }
        }
    }
    return cases;
}

// Test names may hold only letters, digits and underscores. Replacing the other characters can
// make different names equal, so the index is added to keep them unique.
INSTANTIATE_TEST_SUITE_P(Table, AmplifierSamples, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = Name(info.param);
                             // The cast to unsigned char matters because isalnum is undefined for
                             // a negative char other than EOF.
                             for (char& ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name + "_" + std::to_string(info.index);
                         });

// The reference itself, pinned to the values the node must produce.
TEST(AmplifierReference, KnownValues)
{
    struct Row {
        float factor;
        int16 in;
        int16 out;
    } rows[] = {
        {1.0f, -32768, -32767}, {1.0f, 32767, 32767}, {1.0f, 5, 5},     {2.0f, 10000, 32767},
        {2.0f, -10000, -32767}, {2.0f, 100, 400},     {0.5f, 7, 1},     {0.5f, -7, -1},
        {0.0f, 32767, 0},       {0.0f, -32768, 0},    {-2.0f, 100, 400},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the others.
    for (const Row& row : rows)
        EXPECT_EQ(row.out, ReferenceShort(row.in, GainFor(row.factor)))
            << "factor " << row.factor << " in " << row.in;
}

// The same values through the node, one buffer of 16-bit mono each and
// one of stereo float for the unclamped float path.
TEST(Amplifier, KnownValuesThroughTheNode)
{
    struct Row {
        bool set;
        float factor;
        std::vector<int16> in;
        std::vector<int16> out;
    } rows[] = {
        {false, 1.0f, {-32768, 32767, 5, 0}, {-32767, 32767, 5, 0}},
        {true, 2.0f, {10000, -10000, 100}, {32767, -32767, 400}},
        {true, 0.5f, {7, -7, 3}, {1, -1, 0}},
        {true, 0.0f, {32767, -32768, 1}, {0, 0, 0}},
        {true, -2.0f, {100, -100}, {400, -400}},
    };
    // A new graph for each row, because the first row relies on a gain that nobody has set.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.factor);
        ZFilterGraph graph("ZAmplifier", ZAudioFormat(kShort, 1));
        ASSERT_TRUE(graph.Ready());
        if (row.set) {
            ASSERT_EQ(B_OK, graph.SetFactor(row.factor));
        }
        // With one channel a frame is a sample, so the row's length as the frame count puts it all
        // in one buffer.
        auto out = graph.Run(ZSplitIntoBuffers(row.in, 1, {row.in.size()}));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(row.out, ZSamplesOf<int16>(out[0]));
    }

    ZFilterGraph graph("ZAmplifier", ZAudioFormat(kFloat, 2));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetFactor(2.0f));
    // 1024 samples are 512 stereo frames, or 4096 bytes, which fit the graph's 8192-byte buffers.
    // Gain 4 takes 0.5 to 2.0, above full scale and still not clamped.
    std::vector<float> in(1024, 0.5f);
    auto out = graph.Run(ZSplitIntoBuffers(in, 2, {512}));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(std::vector<float>(1024, 2.0f), ZSamplesOf<float>(out[0]));
}

// Only whole samples inside size_used change: an odd byte count leaves the
// last byte, and the bytes past size_used are never part of what arrives.
TEST(Amplifier, OddByteCountTouchesOnlyWholeSamples)
{
    ZFilterGraph graph("ZAmplifier", ZAudioFormat(kShort, 2));
    ASSERT_TRUE(graph.Ready());
    ASSERT_EQ(B_OK, graph.SetFactor(2.0f));
    // Three stereo samples (a partial frame) and one stray byte.
    std::vector<uint8> bytes(7);
    int16 samples[3] = {100, -100, 1000};
    memcpy(bytes.data(), samples, 6);
    bytes[6] = 0x5A;
    auto out = graph.Run({bytes});
    ASSERT_EQ(1u, out.size());
    // The stray byte must still be delivered: the node may neither round the size down to 6 nor up
    // to 8.
    ASSERT_EQ(7u, out[0].size());
    int16 got[3];
    memcpy(got, out[0].data(), 6);
    EXPECT_EQ(400, got[0]);
    EXPECT_EQ(-400, got[1]);
    EXPECT_EQ(4000, got[2]);
    // The last byte must come through as it went in, neither scaled nor cleared.
    EXPECT_EQ(0x5A, out[0][6]);
}

TEST(Amplifier, ParameterValues)
{
    ZFilterGraph graph("ZAmplifier", ZAudioFormat(kShort, 1));
    ASSERT_TRUE(graph.Ready());

    // A new node: factor 1, switch off.
    float factor = -1;
    size_t size = sizeof(factor);
    ASSERT_EQ(B_OK, graph.Get(1, &factor, &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(1.0f, factor);
    // Starts at a value the node should not report, so that the 0 expected below proves the read
    // wrote it.
    uint8 value = 0xFF;
    size = 8;
    ASSERT_EQ(B_OK, graph.Get(2, &value, &size));
    EXPECT_EQ(1u, size);
    EXPECT_EQ(0, value);

    // A negative factor is kept squared and reads back positive.
    ASSERT_EQ(B_OK, graph.SetFactor(-2.0f));
    size = sizeof(factor);
    ASSERT_EQ(B_OK, graph.Get(1, &factor, &size));
    // The node holds 4 for this factor, so a read gives its square root, 2, and the sign is lost.
    EXPECT_EQ(2.0f, factor);

    // Id 2 is stored and reported, and does not touch processing.
    ASSERT_EQ(B_OK, graph.SetByte(2, 1));
    size = 8;
    ASSERT_EQ(B_OK, graph.Get(2, &value, &size));
    EXPECT_EQ(1u, size);
    EXPECT_EQ(1, value);
    // The previous read left size at 1, so it has to be set again before reading a four-byte
    // float.
    size = sizeof(factor);
    ASSERT_EQ(B_OK, graph.Get(1, &factor, &size));
    EXPECT_EQ(2.0f, factor);
    // At gain 4 the third sample would be 36000, so the run checks the clamp as well as the
    // unchanged gain.
    std::vector<int16> in = {100, -100, 9000};
    auto out = graph.Run({ZSplitIntoBuffers(in, 1, {3})});
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ((std::vector<int16>{400, -400, 32767}), ZSamplesOf<int16>(out[0]));

    // Unknown ids: an error on reading, ignored on writing.
    size = 8;
    EXPECT_EQ(B_ERROR, graph.Get(3, &value, &size));
    float ignored = 5.0f;
    EXPECT_EQ(B_OK, graph.Set(3, &ignored, sizeof(ignored)));
    size = sizeof(factor);
    ASSERT_EQ(B_OK, graph.Get(1, &factor, &size));
    // Had the write to id 3 reached the factor, this would read 5.
    EXPECT_EQ(2.0f, factor);
}

TEST(Amplifier, ParameterWeb)
{
    ZFilterGraph graph("ZAmplifier", ZAudioFormat(kShort, 2));
    ASSERT_TRUE(graph.Ready());
    BParameterWeb* web = graph.Web();
    ASSERT_NE(nullptr, web);
    ASSERT_EQ(1, web->CountGroups());
    EXPECT_STREQ("ZAmplifier Parameters", web->GroupAt(0)->Name());
    ASSERT_EQ(1, web->CountParameters());
    BParameter* parameter = web->ParameterAt(0);
    EXPECT_EQ(1, parameter->ID());
    EXPECT_EQ(BParameter::B_CONTINUOUS_PARAMETER, parameter->Type());
    EXPECT_EQ(B_MEDIA_RAW_VIDEO, parameter->MediaType());
    EXPECT_STREQ("Factor", parameter->Name());
    EXPECT_STREQ(B_GAIN, parameter->Kind());
    EXPECT_STREQ("", parameter->Unit());
    auto* continuous = static_cast<BContinuousParameter*>(parameter);
    EXPECT_EQ(0.0f, continuous->MinValue());
    EXPECT_EQ(32.0f, continuous->MaxValue());
    EXPECT_EQ(0.01f, continuous->ValueStep());
    // The polynomial response with factor 2 agrees with the squaring in GainFor: the control shows
    // the user factor, not the gain.
    int response = 0;
    float factor = 0, offset = 0;
    continuous->GetResponse(&response, &factor, &offset);
    EXPECT_EQ(BContinuousParameter::B_POLYNOMIAL, response);
    EXPECT_EQ(2.0f, factor);
    EXPECT_EQ(1.0f, offset);
    delete web;
}

// The input's agreed format becomes the output's whole advertised format;
// dropping the input while the output is free brings the wildcard back.
TEST(Amplifier, FormatMirroring)
{
    // Uses the host directly, because ZFilterGraph also starts the node, while this test only
    // connects and disconnects.
    ZFakeHost::Options options;
    // Float with three channels, so that the checks on the output cannot pass on a 16-bit stereo
    // default.
    options.format = ZAudioFormat(kFloat, 3);
    ZFakeHost host(options);
    BMediaNode* node = ZNewFilterNode("ZAmplifier");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(B_OK, host.Register(node));
    ASSERT_EQ(B_OK, host.ConnectInput());

    media_output output = host.NodeOutputAt(0);
    EXPECT_EQ(B_MEDIA_RAW_AUDIO, output.format.type);
    EXPECT_EQ(3u, output.format.u.raw_audio.channel_count);
    EXPECT_EQ(kFloat, output.format.u.raw_audio.format);
    EXPECT_EQ(44100.0f, output.format.u.raw_audio.frame_rate);

    // The output was never connected, which is the condition for the input to go back to the open
    // format.
    ASSERT_EQ(B_OK, host.DisconnectInput());
    media_input input = host.NodeInputAt(0);
    EXPECT_TRUE(input.format.u.raw_audio == media_multi_audio_format::wildcard);
}

// An amplifier between the fake host's producer and consumer, connected,
// set to `factor` and started (all calls, on the test's thread).
void StartAmplifier(ZFakeHost& host, BMediaNode* node, float factor)
{
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(B_OK, host.Register(node));
    ASSERT_EQ(B_OK, host.ConnectInput());
    ASSERT_EQ(B_OK, host.ConnectOutput());
    ASSERT_EQ(B_OK, host.Roster()->SetParameterValue(host.Node(), 1, 0, &factor, sizeof(factor)));
    ASSERT_EQ(B_OK, host.Start());
}

// Every sample of `out` is the amplifier's of `in` at `factor`.
void ExpectScaled(const std::vector<int16>& in, const std::vector<int16>& out, float factor)
{
    ASSERT_EQ(in.size(), out.size());
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(ReferenceShort(in[i], GainFor(factor)), out[i]) << "sample " << i;
}

// The node driven from the test's thread alone: nothing moves until the
// turn, and at the turn every buffer pushed in comes out scaled, in order,
// with every buffer of the producer's group back home.
TEST(AmplifierOnTheTestThread, BuffersPushedInComeOutScaledAtTheTurn)
{
    ZSyncRun sync;
    ASSERT_TRUE(sync.Attached());
    ZFakeHost::Options options;
    options.format = ZAudioFormat(kShort, 2);
    ZFakeHost host(options);
    BMediaNode* node = ZNewFilterNode("ZAmplifier");
    const float factor = 0.7f;
    StartAmplifier(host, node, factor);
    if (HasFatalFailure())
        return;
    // No thread of its own: the test's thread is the node's.
    EXPECT_EQ(find_thread(nullptr), node->_Looper()->ControlThread());

    const std::vector<int16> samples = ShortSignal(3 * 512 * 2, 11);
    const std::vector<std::vector<uint8>> buffers = ZSplitIntoBuffers(samples, 2, {512});
    ASSERT_EQ(3u, buffers.size());
    for (size_t i = 0; i < buffers.size(); i++)
        ASSERT_EQ(B_OK, host.Send((bigtime_t)i * 1000, buffers[i].data(), buffers[i].size()));
    EXPECT_EQ(0u, host.Consumer()->ReceivedCount());

    EXPECT_TRUE(sync.Turn());
    const std::vector<ZTestConsumer::Received> received = host.Consumer()->ReceivedBuffers();
    ASSERT_EQ(buffers.size(), received.size());
    std::vector<int16> out;
    for (size_t i = 0; i < received.size(); i++) {
        EXPECT_EQ((bigtime_t)i * 1000, received[i].startTime);
        const std::vector<int16> part = ZSamplesOf<int16>(received[i].data);
        out.insert(out.end(), part.begin(), part.end());
    }
    ExpectScaled(samples, out, factor);
    EXPECT_EQ(0, host.Group()->CountBuffersOut());
    // Nothing was left queued.
    EXPECT_FALSE(sync.Turn());
}

// A factor set between two pushes applies from the next buffer on: the
// request has run when it returns, before the second buffer is pushed.
TEST(AmplifierOnTheTestThread, AFactorSetBetweenTwoBuffersAppliesFromTheSecond)
{
    ZSyncRun sync;
    ASSERT_TRUE(sync.Attached());
    ZFakeHost::Options options;
    options.format = ZAudioFormat(kShort, 1);
    ZFakeHost host(options);
    StartAmplifier(host, ZNewFilterNode("ZAmplifier"), 1.0f);
    if (HasFatalFailure())
        return;
    const std::vector<int16> samples = ShortSignal(256, 5);
    const std::vector<uint8> bytes = ZSplitIntoBuffers(samples, 1, {256}).front();

    for (float factor : {0.5f, 1.3f}) {
        SCOPED_TRACE(factor);
        ASSERT_EQ(B_OK, host.Roster()->SetParameterValue(host.Node(), 1, 0, &factor, sizeof(factor)));
        const size_t before = host.Consumer()->ReceivedCount();
        ASSERT_EQ(B_OK, host.Send(0, bytes.data(), bytes.size()));
        sync.Turn();
        const std::vector<ZTestConsumer::Received> received = host.Consumer()->ReceivedBuffers();
        ASSERT_EQ(before + 1, received.size());
        ExpectScaled(samples, ZSamplesOf<int16>(received.back().data), factor);
    }
}

}  // namespace
