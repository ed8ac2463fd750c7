// Both filter add-ons keep their input and output on one format: whichever
// side connects first fixes what the other side offers and accepts, and a
// disconnection hands the format back as each node defines. Observed only
// through the roster: the endpoints' records, the formats a connection
// settles on, and the proposals the node refuses.
#include "FilterGraph.h"

#include <memory>
#include <ostream>

namespace {

const uint32 kShort = media_raw_audio_format::B_AUDIO_SHORT;
const uint32 kFloat = media_raw_audio_format::B_AUDIO_FLOAT;

// A raw audio proposal that leaves every field open.
media_format OpenAudio()
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio = media_multi_audio_format::wildcard;
    return format;
}

media_format StandardAudio()
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio.frame_rate = 44100;
    format.u.raw_audio.channel_count = 2;
    format.u.raw_audio.format = kShort;
    format.u.raw_audio.byte_order = B_MEDIA_LITTLE_ENDIAN;
    format.u.raw_audio.buffer_size = 1024;
    return format;
}

// A producer's format that differs from ZAudioFormat(kShort, 2) in every
// raw audio field.
media_format Other()
{
    media_format format = ZAudioFormat(kFloat, 5);
    format.u.raw_audio.frame_rate = 48000;
    format.u.raw_audio.buffer_size = 2048;
    return format;
}

std::string Describe(const media_format& f)
{
    const media_raw_audio_format& a = f.u.raw_audio;
    char text[160];
    snprintf(text, sizeof(text), "type %d rate %g channels %u format 0x%x order %u size %zu", (int)f.type,
             a.frame_rate, a.channel_count, a.format, a.byte_order, a.buffer_size);
    return text;
}

#define EXPECT_SAME_FORMAT(expected, actual) \
    EXPECT_TRUE((expected) == (actual)) << "expected " << Describe(expected) << "\n     got " << Describe(actual)

// One node of an add-on, registered with the fake host's producer and
// consumer, nothing connected.
class Mirroring : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ZFakeHost::Options options;
        options.format = ZAudioFormat(kShort, 2);
        fHost.reset(new ZFakeHost(options));
        BMediaNode* node = ZNewFilterNode(GetParam());
        ASSERT_NE(nullptr, node);
        ASSERT_EQ(B_OK, fHost->Register(node));
    }

    // Connects the host's producer to the node's input with `proposal`;
    // the settled format comes back in it. The connection is the test's to
    // undo (DropInput).
    status_t ConnectInput(media_format* proposal)
    {
        media_input target = fHost->NodeInputAt(0);
        status_t status = fHost->Roster()->Connect(fHost->Producer()->Source(), target.destination, proposal,
                                                   &fProducerOutput, &fNodeInput);
        fInputConnected = status == B_OK;
        return status;
    }

    status_t DropInput()
    {
        fInputConnected = false;
        return fHost->Roster()->Disconnect(fHost->Producer()->Node().node, fProducerOutput.source,
                                           fHost->Node().node, fNodeInput.destination);
    }

    // A proposal the input must refuse, with the line that says why.
    void ExpectInputRefuses(media_format proposal, const char* line)
    {
        std::string text;
        status_t status;
        {
            ZCapturedStdout captured;
            status = ConnectInput(&proposal);
            text = captured.Finish();
        }
        EXPECT_EQ(B_MEDIA_BAD_FORMAT, status);
        EXPECT_EQ(1, ZCountOccurrences(text, std::string("ZAcceptAndSpecializeMediaFormat: ") + line)) << text;
        if (status == B_OK)
            DropInput();
    }

    void TearDown() override
    {
        if (fInputConnected)
            DropInput();
        fHost.reset();
    }

    std::unique_ptr<ZFakeHost> fHost;
    media_output fProducerOutput;
    media_input fNodeInput;
    bool fInputConnected = false;
};

// The input connects first: the output then offers exactly the input's
// format, and an open proposal to the output is filled with it.
TEST_P(Mirroring, InputFirstFixesTheOutput)
{
    media_format agreed = Other();
    ASSERT_EQ(B_OK, ConnectInput(&agreed));
    EXPECT_SAME_FORMAT(agreed, fHost->NodeOutputAt(0).format);

    media_format open = OpenAudio();
    ASSERT_EQ(B_OK, fHost->ConnectOutput(0, &open));
    EXPECT_SAME_FORMAT(agreed, fHost->OutputFormat());
}

// The output connects first: the input then lists the output's format,
// refuses another one, and fills an open proposal with the output's.
TEST_P(Mirroring, OutputFirstFixesTheInput)
{
    ASSERT_EQ(B_OK, fHost->ConnectOutput());
    const media_format agreed = fHost->OutputFormat();
    EXPECT_SAME_FORMAT(agreed, fHost->NodeInputAt(0).format);

    ExpectInputRefuses(Other(), "Format has wrong frame_rate\n");

    media_format open = OpenAudio();
    ASSERT_EQ(B_OK, ConnectInput(&open));
    EXPECT_SAME_FORMAT(agreed, open);
}

// With the output still connected, a dropped input takes the output's
// format back: only that format connects again.
TEST_P(Mirroring, DroppedInputTakesTheConnectedOutputsFormat)
{
    media_format first = ZAudioFormat(kShort, 2);
    ASSERT_EQ(B_OK, ConnectInput(&first));
    ASSERT_EQ(B_OK, fHost->ConnectOutput());
    const media_format agreed = fHost->OutputFormat();
    ASSERT_EQ(B_OK, DropInput());
    EXPECT_SAME_FORMAT(agreed, fHost->NodeInputAt(0).format);

    media_format other = ZAudioFormat(kShort, 2);
    other.u.raw_audio.format = kFloat;
    ExpectInputRefuses(other, "Format has wrong format\n");

    media_format open = OpenAudio();
    ASSERT_EQ(B_OK, ConnectInput(&open));
    EXPECT_SAME_FORMAT(agreed, open);
}

// An output that goes leaves the input on the format it had fixed.
TEST_P(Mirroring, DroppedOutputLeavesTheInputAlone)
{
    ASSERT_EQ(B_OK, fHost->ConnectOutput());
    const media_format agreed = fHost->OutputFormat();
    ASSERT_EQ(B_OK, fHost->DisconnectOutput());
    EXPECT_SAME_FORMAT(agreed, fHost->NodeInputAt(0).format);
    ExpectInputRefuses(Other(), "Format has wrong frame_rate\n");
}

// An output connecting behind a connected input changes nothing on the
// input side.
TEST_P(Mirroring, LaterOutputLeavesTheConnectedInputAlone)
{
    media_format agreed = ZAudioFormat(kShort, 2);
    ASSERT_EQ(B_OK, ConnectInput(&agreed));
    ASSERT_EQ(B_OK, fHost->ConnectOutput());
    EXPECT_SAME_FORMAT(agreed, fHost->NodeInputAt(0).format);
    EXPECT_SAME_FORMAT(agreed, fHost->NodeOutputAt(0).format);
}

INSTANTIATE_TEST_SUITE_P(AddOns, Mirroring, ::testing::Values("ZAmplifier", "ZOffset"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Where the two nodes differ: an input dropped while the output is free.
// The amplifier gives its input the constructor's formats back (open
// format, the standard format preferred); the DC offset node leaves them
// as they were. The output connects and goes first, so that the input's
// formats are no longer the constructor's when the input connects.
struct AloneCase {
    const char* addOn;
    bool backToStandard;
};

void PrintTo(const AloneCase& c, std::ostream* os)
{
    *os << c.addOn;
}

class MirroringOfAnInputAlone : public ::testing::TestWithParam<AloneCase> {};

TEST_P(MirroringOfAnInputAlone, DroppedInputWithTheOutputFree)
{
    ZFakeHost::Options options;
    options.format = ZAudioFormat(kShort, 2);  // 4096-byte buffers: not the standard 1024
    ZFakeHost host(options);
    BMediaNode* node = ZNewFilterNode(GetParam().addOn);
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(B_OK, host.Register(node));
    ASSERT_EQ(B_OK, host.ConnectOutput());
    const media_format agreed = host.OutputFormat();
    ASSERT_EQ(B_OK, host.DisconnectOutput());
    ASSERT_EQ(B_OK, host.ConnectInput());
    ASSERT_EQ(B_OK, host.DisconnectInput());

    media_input input = host.NodeInputAt(0);
    EXPECT_EQ(B_MEDIA_RAW_AUDIO, input.format.type);
    if (GetParam().backToStandard) {
        EXPECT_TRUE(input.format.u.raw_audio == media_multi_audio_format::wildcard) << Describe(input.format);
    } else {
        EXPECT_SAME_FORMAT(agreed, input.format);
    }

    media_format open = OpenAudio();
    media_output producerOutput;
    media_input nodeInput;
    ASSERT_EQ(B_OK, host.Roster()->Connect(host.Producer()->Source(), input.destination, &open,
                                           &producerOutput, &nodeInput));
    EXPECT_SAME_FORMAT(GetParam().backToStandard ? StandardAudio() : agreed, open);
    host.Roster()->Disconnect(host.Producer()->Node().node, producerOutput.source, host.Node().node,
                              nodeInput.destination);
}

INSTANTIATE_TEST_SUITE_P(AddOns, MirroringOfAnInputAlone,
                         ::testing::Values(AloneCase{"ZAmplifier", true}, AloneCase{"ZOffset", false}),
                         [](const ::testing::TestParamInfo<AloneCase>& info) {
                             return std::string(info.param.addOn);
                         });

}  // namespace
