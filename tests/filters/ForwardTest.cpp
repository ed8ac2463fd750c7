// The send step both filter add-ons share: every buffer goes on to the
// output's destination whatever its sample format, a failed send is reported
// with the shared line and the buffer recycled, and with no output connected
// every buffer is recycled.
#include "FilterGraph.h"

#include <ostream>

namespace {

const uint32 kShort = media_raw_audio_format::B_AUDIO_SHORT;

struct AddOnCase {
    const char* name;
    // Puts the node off its neutral settings for a stereo stream, so that a
    // format the node does not process is seen to pass untouched anyway.
    status_t (*setUp)(ZFilterGraph& graph);
};

void PrintTo(const AddOnCase& c, std::ostream* os)
{
    *os << c.name;
}

const AddOnCase kAddOns[] = {
    {"ZAmplifier", [](ZFilterGraph& graph) { return graph.SetFactor(3.0f); }},
    {"ZOffset", [](ZFilterGraph& graph) { return graph.SetFloats(1, {0.01f, -0.01f}); }},
};

class Forward : public ::testing::TestWithParam<AddOnCase> {};

// Formats the node does not process travel on unchanged: the buffer is
// still sent.
TEST_P(Forward, OtherSampleFormatsPassUnchanged)
{
    for (uint32 format : {(uint32)media_raw_audio_format::B_AUDIO_INT,
                          (uint32)media_raw_audio_format::B_AUDIO_UCHAR}) {
        SCOPED_TRACE(format);
        ZFilterGraph graph(GetParam().name, ZAudioFormat(format, 2));
        ASSERT_TRUE(graph.Ready());
        ASSERT_EQ(B_OK, GetParam().setUp(graph));
        std::vector<uint8> bytes(64);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = (uint8)(i * 37 + 11);
        auto out = graph.Run({bytes, bytes});
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(bytes, out[0]);
        EXPECT_EQ(bytes, out[1]);
    }
}

// With nothing behind the output the node recycles every buffer.
TEST_P(Forward, UnconnectedOutputRecyclesEveryBuffer)
{
    ZFilterGraph graph(GetParam().name, ZAudioFormat(kShort, 2), false);
    ASSERT_TRUE(graph.Ready());
    std::vector<int16> in(64, 1000);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(B_OK, graph.Host().Send(i * 1000, in.data(), in.size() * 2));
    EXPECT_TRUE(graph.Host().WaitForBuffersBack());
    EXPECT_EQ(0u, graph.Host().Consumer()->ReceivedCount());
}

// A send that fails is reported with the shared line and the buffer goes
// back to its group: the node's output is connected to a consumer that is
// then released, so its port is gone.
TEST_P(Forward, FailedSendIsReportedAndRecycled)
{
    ZFilterGraph graph(GetParam().name, ZAudioFormat(kShort, 1), false);
    ASSERT_TRUE(graph.Ready());
    BMediaRoster* roster = graph.Host().Roster();
    ZTestConsumer* doomed = new ZTestConsumer("doomed consumer", B_MEDIA_RAW_AUDIO);
    ASSERT_EQ(B_OK, roster->RegisterNode(doomed));
    media_node doomedNode = doomed->Node();
    media_output output = graph.Host().NodeOutputAt(0);
    media_format format = ZAudioFormat(kShort, 1);
    media_output agreedOutput;
    media_input agreedInput;
    ASSERT_EQ(B_OK, roster->Connect(output.source, doomed->Input().destination, &format, &agreedOutput,
                                    &agreedInput));
    ASSERT_EQ(B_OK, roster->ReleaseNode(doomedNode));

    std::string text;
    {
        ZCapturedStdout captured;
        std::vector<int16> in(32, 5);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(B_OK, graph.Host().Send(i * 1000, in.data(), in.size() * 2));
        EXPECT_TRUE(graph.Host().WaitForBuffersBack());
        text = captured.Finish();
    }
    EXPECT_EQ(3, ZCountOccurrences(text, "Buffer not sent! (")) << text;
    EXPECT_EQ(3, ZCountOccurrences(text, ")\n")) << text;
    roster->Disconnect(graph.Node().node, agreedOutput.source, doomedNode.node, agreedInput.destination);
}

INSTANTIATE_TEST_SUITE_P(AddOns, Forward, ::testing::ValuesIn(kAddOns),
                         [](const ::testing::TestParamInfo<AddOnCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
