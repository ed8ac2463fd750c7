// Endpoints and the buffer manager called directly: no node involved.
#include "ZBuildNames.h"
#include "ZBufferManager.h"
#include "ZFakeHost.h"
#include "ZMediaFormats.h"
#include "ZMediaInput.h"
#include "ZMediaOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Starts from the all-wildcard format, where zero means "not specified", so the default rate of 0
// leaves the frame rate open and RawAudio(48000) fixes nothing but the rate. The cast assigns the
// basic raw audio fields alone; the multi-channel fields that follow them in the union member keep
// what media_format's constructor gave them.
media_format RawAudio(float rate = 0)
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    static_cast<media_raw_audio_format&>(format.u.raw_audio) = media_raw_audio_format::wildcard;
    format.u.raw_audio.frame_rate = rate;
    return format;
}

// Sets the type and nothing else, so the display size and field rate stay as the constructor left
// them. The buffer creation test further down relies on this for a format that has no size.
media_format Video()
{
    media_format format;
    format.type = B_MEDIA_RAW_VIDEO;
    return format;
}

// Lets the tests create buffers with one call in each build. The size reaches the manager in the
// visualizer build alone and is ignored elsewhere, so a test case that depends on it has to sit
// under the same #if.
status_t CreateBuffers(ZBufferManager& manager, media_format& format, int32 count, uint32 size = 0)
{
#if ZMEDIA_VISUALIZER
    return manager.CreateBuffers(format, count, size);
#else
    return manager.CreateBuffers(format, count);
#endif
}

}  // namespace

// #pragma mark - Endpoints

TEST(ZFW(Endpoint), NamesAreCutToSixtyThreeCharacters)
{
    std::string longName(80, 'n');
    // The cases straddle the limit: 63 characters are stored whole, 64 lose their last one, and 80
    // lose seventeen.
    struct Case {
        std::string name;
        std::string stored;
    } cases[] = {
        {"AudioIn", "AudioIn"},
        {std::string(63, 'a'), std::string(63, 'a')},
        {std::string(64, 'b'), std::string(63, 'b')},
        {longName, std::string(63, 'n')},
    };
    for (const Case& c : cases) {
        ZMediaInput input(c.name.c_str(), B_MEDIA_RAW_AUDIO, NULL);
        ZMediaOutput output(c.name.c_str(), B_MEDIA_RAW_AUDIO, 0, NULL);
        EXPECT_EQ(std::string(input.name), c.stored);
        EXPECT_EQ(std::string(output.name), c.stored);
        // A connection's name is cut the same way.
        char connection[100];
        // Makes a string of 99 characters, well past the limit. Connect replaces the name given to
        // the constructor, so the output ends with 63 times 'c' whichever case is running.
        memset(connection, 'c', sizeof(connection));
        connection[sizeof(connection) - 1] = '\0';
        output.Connect(media_destination(1, 2), RawAudio(), connection);
        EXPECT_EQ(std::string(output.name), std::string(63, 'c'));
    }
}

TEST(ZFW(Endpoint), FreshEndpointsAdvertiseTheirAcceptableFormat)
{
    ZMediaInput input("In", B_MEDIA_RAW_AUDIO, NULL);
    EXPECT_EQ(input.processingLatency, 20000);
    EXPECT_EQ(input.dataStatus, 0);
    // An input given no manager keeps none, unlike the output below. Code that handles both kinds
    // of endpoint has to check an input's manager for NULL before using it.
    EXPECT_EQ(input.bufferManager, nullptr);
    EXPECT_FALSE(input.connected);
    EXPECT_EQ(input.format.type, B_MEDIA_RAW_AUDIO);
    EXPECT_EQ(input.preferredFormat.type, B_MEDIA_RAW_AUDIO);
    EXPECT_EQ(input.source, media_source::null);
    EXPECT_EQ(input.destination, media_destination::null);

    ZMediaOutput output("Out", B_MEDIA_RAW_AUDIO, 0, NULL);
    EXPECT_FALSE(output.enabled);
    EXPECT_FALSE(output.connected);
    EXPECT_EQ(output.downstreamLatency, 20000);
    // An output made without a manager gets an empty one.
    ASSERT_NE(output.bufferManager, nullptr);
    EXPECT_EQ(output.bufferManager->group, nullptr);
    EXPECT_EQ(output.bufferManager->count, 0);
    // The capacity is the length of the manager's buffer list, not a number of buffers: five
    // entries are reserved while the count is 0 and no group exists.
    EXPECT_EQ(output.bufferManager->capacity, 5);
    EXPECT_STREQ(output.bufferManager->name, "Out");

    // Raw video endpoints take the standard video values.
    ZMediaInput video("Video", B_MEDIA_RAW_VIDEO, NULL);
    EXPECT_TRUE(video.acceptableFormat.u.raw_video == ZStandardRGB32VideoFormat);
    EXPECT_TRUE(video.preferredFormat.u.raw_video == Z320x240x25RGB32VideoFormat);
    // The format on offer before a connection is the acceptable one, not the preferred one.
    EXPECT_TRUE(video.format == video.acceptableFormat);
}

TEST(ZFW(Endpoint), InitNamesTheEndpointAfterItsIndex)
{
    media_node node;
    node.node = 12;
    node.port = 34;
    node.kind = 3;
    ZMediaInput input("In", B_MEDIA_RAW_AUDIO, NULL);
    // A stale peer is planted first, so the check for null after Init proves that Init clears it
    // and does not merely leave a fresh value alone. The output below gets the same treatment with
    // its destination.
    input.source = media_source(5, 5);
    input.Init(node, 34, 2);
    EXPECT_EQ(input.node, node);
    // The endpoint's own address is built from the port and the index passed to Init: port 34 and
    // index 2 give destination (34, 2). For an output the same pair becomes the source.
    EXPECT_EQ(input.destination, media_destination(34, 2));
    EXPECT_EQ(input.source, media_source::null);

    ZMediaOutput output("Out", B_MEDIA_RAW_AUDIO, 0, NULL);
    output.destination = media_destination(5, 5);
    output.Init(node, 34, 3);
    EXPECT_EQ(output.node, node);
    EXPECT_EQ(output.source, media_source(34, 3));
    EXPECT_EQ(output.destination, media_destination::null);
}

TEST(ZFW(Endpoint), WildcardTypesPassUnchanged)
{
    struct Case {
        const char* what;
        media_type endpointType;
        media_format proposal;
    } cases[] = {
        {"unknown proposal", B_MEDIA_RAW_AUDIO, media_format()},
        {"unknown endpoint", B_MEDIA_UNKNOWN_TYPE, RawAudio(48000)},
        {"no-type endpoint, audio", B_MEDIA_NO_TYPE, RawAudio(48000)},
        {"no-type endpoint, video", B_MEDIA_NO_TYPE, Video()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZMediaInput input("In", c.endpointType, NULL);
        // AcceptFormat works on the proposal in place, so it gets a copy and the case keeps the
        // original to compare against. The comparison covers the whole record, so a field filled
        // in by mistake shows up even if it has no check of its own.
        media_format proposal = c.proposal;
        EXPECT_EQ(input.AcceptFormat(&proposal), B_OK);
        EXPECT_TRUE(memcmp(&proposal, &c.proposal, sizeof(proposal)) == 0);
    }
    // The output takes the same guard before any check. A no-type output
    // (the compensator's) goes past it: whether the platform calls the two
    // formats a match decides the path, and either path answers B_OK with
    // the typed proposal as it was, since an empty acceptable format has
    // nothing to fill in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZMediaOutput output("Out", c.endpointType, 0, NULL);
        media_format proposal = c.proposal;
        // Stdout is collected from here until Finish, which returns the text. The expectations on
        // the text come after Finish, so that their own failure messages are not swallowed.
        ZCapturedStdout captured;
        EXPECT_EQ(output.FormatProposal(&proposal), B_OK);
        std::string text = captured.Finish();
        if (c.endpointType == B_MEDIA_NO_TYPE)
            EXPECT_TRUE(text == "" || text == "Generic match function returns error\n") << text;
        else
            EXPECT_EQ(text, "");
        EXPECT_TRUE(memcmp(&proposal, &c.proposal, sizeof(proposal)) == 0);
    }
}

TEST(ZFW(Endpoint), AcceptFormatFillsWildcardsFromThePreferredFormat)
{
    ZMediaInput input("In", B_MEDIA_RAW_AUDIO, NULL);
    static_cast<media_raw_audio_format&>(input.preferredFormat.u.raw_audio) = ZStandardAudioFormat;
    // The acceptable format is the limit and the preferred format is the source of defaults. With
    // two channels required, a proposal that leaves the channel count open passes and comes back
    // with 2, while its given rate of 48000 is kept. The buffer size of 1024 was left open as well
    // and is filled in.
    input.acceptableFormat.u.raw_audio.channel_count = 2;
    media_format proposal = RawAudio(48000);
    ZCapturedStdout captured;
    EXPECT_EQ(input.AcceptFormat(&proposal), B_OK);
    captured.Finish();
    EXPECT_EQ(proposal.u.raw_audio.frame_rate, 48000);
    EXPECT_EQ(proposal.u.raw_audio.channel_count, 2u);
    EXPECT_EQ(proposal.u.raw_audio.buffer_size, 1024u);

    // A wildcard can be filled in but a stated value cannot be changed: one channel conflicts with
    // the required two, so the proposal is refused and not corrected.
    media_format mono = RawAudio();
    mono.u.raw_audio.channel_count = 1;
    ZCapturedStdout quiet;
    EXPECT_EQ(input.AcceptFormat(&mono), B_MEDIA_BAD_FORMAT);
    quiet.Finish();
}

TEST(ZFW(Endpoint), FormatProposalChecksMatchesAndSpecialisesTheRest)
{
    ZMediaOutput output("Out", B_MEDIA_RAW_AUDIO, 0, NULL);
    // Narrows the acceptable rate so that the two proposals below take different paths: an open
    // rate matches 44100, and 48000 does not.
    output.acceptableFormat.u.raw_audio.frame_rate = 44100;
    static_cast<media_raw_audio_format&>(output.preferredFormat.u.raw_audio) = ZStandardAudioFormat;
    output.mResetFormat();

    // A matching proposal gets the detailed check with the line first.
    media_format proposal = RawAudio();
    ZCapturedStdout captured;
    EXPECT_EQ(output.FormatProposal(&proposal), B_OK);
    std::string text = captured.Finish();
    // Searching backwards from position 0 can succeed at the very start alone, so this is a prefix
    // test. More text may follow the line without failing it.
    EXPECT_EQ(text.rfind("Generic match function returns error\n", 0), 0u) << text;
    EXPECT_EQ(proposal.u.raw_audio.frame_rate, 44100);
    EXPECT_EQ(proposal.u.raw_audio.channel_count, 2u);

    // One that does not match is specialised to the acceptable format.
    media_format other = RawAudio(48000);
    ZCapturedStdout quiet;
    EXPECT_EQ(output.FormatProposal(&other), B_OK);
    EXPECT_EQ(quiet.Finish(), "");
    // Specialising fills in open fields and leaves stated ones, so the conflicting 48000 survives.
    // B_OK from FormatProposal therefore does not tell the caller that the format matched; the
    // returned values have to be looked at.
    EXPECT_EQ(other.u.raw_audio.frame_rate, 48000);
}

TEST(ZFW(Endpoint), ConnectedAndDisconnectedMoveTheRecordBetweenFormats)
{
    media_node node;
    node.node = 7;
    node.port = 70;
    ZMediaInput input("AudioIn", B_MEDIA_RAW_AUDIO, NULL);
    input.Init(node, 70, 0);
    // Node code may narrow the acceptable format after construction. The value 6 is followed
    // through the connection to show that it is still there after the disconnection.
    input.acceptableFormat.u.raw_audio.channel_count = 6;
    input.mResetFormat();

    media_format agreed = RawAudio(22050);
    media_input out;
    // Connected stores the peer and the agreed format, then hands back a full record for the
    // caller. The node, destination and name in that record are the endpoint's own, set by Init
    // and the constructor.
    EXPECT_EQ(input.Connected(media_source(9, 1), agreed, &out), B_OK);
    EXPECT_TRUE(input.connected);
    EXPECT_EQ(out.node, node);
    EXPECT_EQ(out.source, media_source(9, 1));
    EXPECT_EQ(out.destination, media_destination(70, 0));
    EXPECT_EQ(out.format.u.raw_audio.frame_rate, 22050);
    EXPECT_STREQ(out.name, "AudioIn");

    // The source passed here is not the connected one, (1, 1) against (9, 1), and the input is
    // disconnected all the same: a mismatch does not stop the call.
    input.Disconnected(media_source(1, 1));
    EXPECT_FALSE(input.connected);
    EXPECT_EQ(input.source, media_source::null);
    // A raw audio endpoint advertises what node code wrote last.
    EXPECT_EQ(input.format.u.raw_audio.channel_count, 6u);
    // The agreed rate of 22050 is gone and the rate is open again, so the next peer is not bound
    // by the last connection.
    EXPECT_EQ(input.format.u.raw_audio.frame_rate, 0);

    // A raw video endpoint has its video values put back.
    ZMediaOutput video("Video", B_MEDIA_RAW_VIDEO, 0, NULL);
    // Both values are written so that their loss can be seen. On a video endpoint Disconnect
    // overwrites such edits, here 99 and 50, with the standard values, so node code that wants its
    // own has to set them again after each disconnection.
    video.acceptableFormat.u.raw_video.display.line_width = 99;
    video.preferredFormat.u.raw_video.field_rate = 50;
    video.Connect(media_destination(3, 3), Video(), (char*)"c");
    video.Disconnect(media_destination::null);
    EXPECT_FALSE(video.connected);
    EXPECT_EQ(video.destination, media_destination::null);
    EXPECT_TRUE(video.format.u.raw_video == ZStandardRGB32VideoFormat);
    EXPECT_EQ(video.preferredFormat.u.raw_video.field_rate, 25);
    EXPECT_EQ(video.preferredFormat.u.raw_video.display.line_width, 320u);

    // The same on the consumer side.
    ZMediaInput videoIn("VideoIn", B_MEDIA_RAW_VIDEO, NULL);
    videoIn.Init(node, 70, 1);
    videoIn.acceptableFormat.u.raw_video.display.line_width = 99;
    videoIn.preferredFormat.u.raw_video.field_rate = 50;
    EXPECT_EQ(videoIn.Connected(media_source(9, 2), Video(), &out), B_OK);
    videoIn.Disconnected(media_source(9, 2));
    EXPECT_FALSE(videoIn.connected);
    EXPECT_EQ(videoIn.source, media_source::null);
    EXPECT_TRUE(videoIn.format.u.raw_video == ZStandardRGB32VideoFormat);
    EXPECT_TRUE(videoIn.acceptableFormat.u.raw_video == ZStandardRGB32VideoFormat);
    EXPECT_TRUE(videoIn.preferredFormat.u.raw_video == Z320x240x25RGB32VideoFormat);
}

TEST(ZFW(Endpoint), OutputFlagsDecideWhatHappensToBuffers)
{
    media_format format = RawAudio();
    struct Case {
        const char* what;
        int32 flags;
        // With the create flag, Connect makes 10 buffers, and the list grows to 13 entries, three
        // more than the count. Without the reclaim flag the group survives Disconnect and is still
        // there at the next Connect.
        int32 countAfterConnect;
        bool groupAfterDisconnect;
    } cases[] = {
        {"no flags", 0, 0, false},
        {"create", ZMediaOutput::CREATE_BUFFERS, 10, true},
        {"create and reclaim", ZMediaOutput::CREATE_BUFFERS | ZMediaOutput::RECLAIM_BUFFERS, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZMediaOutput output("Out", B_MEDIA_RAW_AUDIO, c.flags, NULL);
        ZCapturedStdout captured;
        EXPECT_EQ(output.Connect(media_destination(1, 1), format, (char*)"c"), B_OK);
        captured.Finish();
        EXPECT_TRUE(output.connected);
        EXPECT_EQ(output.bufferManager->count, c.countAfterConnect);
        if (c.countAfterConnect > 0) {
            ASSERT_NE(output.bufferManager->group, nullptr);
            EXPECT_EQ(output.bufferManager->capacity, 13);
            EXPECT_EQ(output.bufferManager->group->BufferSize(), 1024u);
        }
        output.Disconnect(media_destination::null);
        EXPECT_EQ(output.bufferManager->group != NULL, c.groupAfterDisconnect);
    }

    // A group the manager already holds: Connect without the create flag
    // leaves it be, and only the reclaim flag makes Disconnect let go (of a
    // lent group, which lives on).
    BBufferGroup lent(256, 3);
    struct Held {
        const char* what;
        int32 flags;
        bool heldAfterDisconnect;
    } held[] = {
        {"no flags", 0, true},
        {"reclaim", ZMediaOutput::RECLAIM_BUFFERS, false},
    };
    for (const Held& h : held) {
        SCOPED_TRACE(h.what);
        ZMediaOutput output("Out", B_MEDIA_RAW_AUDIO, h.flags, NULL);
        ASSERT_EQ(output.bufferManager->UseBuffers(format, &lent), B_OK);
        ZCapturedStdout captured;
        EXPECT_EQ(output.Connect(media_destination(1, 1), format, (char*)"c"), B_OK);
        // The notice that a group exists already belongs to buffer creation, so without the create
        // flag nothing is printed.
        EXPECT_EQ(captured.Finish(), "");
        EXPECT_EQ(output.bufferManager->group, &lent);
        EXPECT_EQ(output.bufferManager->count, 3);
        output.Disconnect(media_destination::null);
        EXPECT_EQ(output.bufferManager->group, h.heldAfterDisconnect ? &lent : NULL);
        EXPECT_EQ(output.bufferManager->count, h.heldAfterDisconnect ? 3 : 0);
    }
    // Both outputs are gone by now. A buffer can still be had from the lent group, which shows
    // that neither Disconnect nor the outputs' destruction released it.
    BBuffer* buffer = lent.RequestBuffer(256, 0);
    ASSERT_NE(buffer, nullptr);
    buffer->Recycle();
}

TEST(ZFW(Endpoint), ASecondConnectKeepsTheGroupAndSaysSo)
{
    ZMediaOutput output("Busy", B_MEDIA_RAW_AUDIO, ZMediaOutput::CREATE_BUFFERS, NULL);
    media_format format = RawAudio();
    ZCapturedStdout first;
    ASSERT_EQ(output.Connect(media_destination(1, 1), format, (char*)"Busy"), B_OK);
    first.Finish();
    BBufferGroup* group = output.bufferManager->group;
    ZCapturedStdout captured;
    // Asking for buffers while a group exists counts as success: Connect answers B_OK, and the
    // printed line is the one sign that nothing was created. Buffers of another size or number
    // therefore need a ReclaimBuffers first.
    EXPECT_EQ(output.Connect(media_destination(1, 1), format, (char*)"Busy"), B_OK);
    char expected[128];
    snprintf(expected, sizeof(expected), "%p (%s) has a BufferGroup already, not creating.\n",
             (void*)output.bufferManager, "Busy");
    EXPECT_EQ(captured.Finish(), expected);
    EXPECT_EQ(output.bufferManager->group, group);
}

TEST(ZFW(Endpoint), AFailedBufferCreationLeavesTheOutputConnected)
{
    // A video format of no size makes a group without buffers.
    ZMediaOutput output("Out", B_MEDIA_RAW_VIDEO, ZMediaOutput::CREATE_BUFFERS, NULL);
    media_format format = Video();
    format.u.raw_video.interlace = 1;
    ZCapturedStdout captured;
    status_t status = output.Connect(media_destination(4, 4), format, (char*)"c");
    std::string text = captured.Finish();
    EXPECT_NE(status, B_OK);
    EXPECT_EQ(text, std::string("ZMediaOutput::Connect: Couldn't create Buffers: ") + strerror(status) + "\n");
    // The error concerns the buffers alone. The output has already recorded its destination and
    // counts as connected, so a caller that gives up after the error still has a connection to
    // undo.
    EXPECT_TRUE(output.connected);
    EXPECT_EQ(output.destination, media_destination(4, 4));
}

TEST(ZFW(Endpoint), SetBufferGroupNeedsTheFlag)
{
    // Declared before the outputs and so destroyed after them: the accepting output still refers
    // to the group when the test ends.
    BBufferGroup lent(256, 6);
    ZMediaOutput refusing("Out", B_MEDIA_RAW_AUDIO, 0, NULL);
    EXPECT_EQ(refusing.SetBufferGroup(&lent), B_ERROR);
    EXPECT_EQ(refusing.bufferManager->group, nullptr);

    ZMediaOutput accepting("Out", B_MEDIA_RAW_AUDIO, ZMediaOutput::ACCEPT_BUFFER_GROUP, NULL);
    EXPECT_EQ(accepting.SetBufferGroup(&lent), B_OK);
    EXPECT_EQ(accepting.bufferManager->group, &lent);
    EXPECT_EQ(accepting.bufferManager->count, 6);
    // Lending does not transfer ownership. With ownsGroup false, the manager drops the pointer
    // when it lets go and does not delete the group.
    EXPECT_FALSE(accepting.bufferManager->ownsGroup);
}

// #pragma mark - Buffer manager

TEST(ZFW(BufferManager), TheListGrowsWithThreeSpareEntriesAndNeverShrinks)
{
    ZBufferManager manager("m", 5);
    media_format format = RawAudio();
    // Growth is decided by whether the count fits, not by the spare room left. From 5 entries, 10
    // buffers do not fit and give 10 + 3 = 13; 12 fit into 13 although a single entry stays free;
    // 3 keep the 13; 14 do not fit and give 17.
    struct Step {
        int32 create;
        int32 capacity;
    } steps[] = {{10, 13}, {12, 13}, {3, 13}, {14, 17}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.create);
        // Needed before each creation, since a manager that still holds a group creates nothing.
        // In the first round there is no group yet, and the call does no harm.
        manager.ReclaimBuffers();
        EXPECT_EQ(manager.group, nullptr);
        EXPECT_EQ(manager.count, 0);
        ASSERT_EQ(CreateBuffers(manager, format, step.create), B_OK);
        EXPECT_EQ(manager.count, step.create);
        EXPECT_EQ(manager.capacity, step.capacity);
        EXPECT_TRUE(manager.ownsGroup);
        int32 inGroup = 0;
        manager.group->CountBuffers(&inGroup);
        EXPECT_EQ(inGroup, step.create);
    }
}

TEST(ZFW(BufferManager), BuffersAreListedInTheGroupsOrder)
{
    ZBufferManager manager("m", 5);
    media_format format = RawAudio();
    ASSERT_EQ(CreateBuffers(manager, format, 4), B_OK);
    BBuffer* list[4];
    // The group's own list is the reference: a buffer's index in the manager is its position in
    // GetBufferList.
    ASSERT_EQ(manager.group->GetBufferList(4, list), B_OK);
    for (int32 i = 0; i < 4; i++)
        EXPECT_EQ(manager.IndexForBuffer(list[i]), i);

    // A perfectly valid buffer, but from another group. The manager knows it by no index, so the
    // lookup gives -1 and Identify refuses to tag it.
    BBufferGroup other(128, 1);
    BBuffer* foreign = other.RequestBuffer(128, 0);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(manager.IndexForBuffer(foreign), -1);
    EXPECT_EQ(manager.Identify(foreign), B_ERROR);
    foreign->Recycle();

    manager.ReclaimBuffers();
    // Reclaiming released the buffers, so list[0] is an old pointer here. It may be compared but
    // not followed; with a count of 0 there is no entry for it to match.
    EXPECT_EQ(manager.IndexForBuffer(list[0]), -1);
}

TEST(ZFW(BufferManager), IdentifyTagsTheHeaderOnly)
{
    ZBufferManager manager("m", 5);
    media_format format = RawAudio();
    ASSERT_EQ(CreateBuffers(manager, format, 3), B_OK);
    BBuffer* buffer = manager.group->RequestBuffer(0, 0);
    ASSERT_NE(buffer, nullptr);
    media_header* header = buffer->Header();
    // The fill patterns mark what Identify must not touch. It writes the type and the first eight
    // bytes of user_data; byte 8 keeps 0xEE, the start time keeps 4242, and the last of the
    // sixteen data bytes keeps 0x11.
    memset(header->user_data, 0xEE, sizeof(header->user_data));
    header->start_time = 4242;
    memset(buffer->Data(), 0x11, 16);
    EXPECT_EQ(manager.Identify(buffer), B_OK);
    EXPECT_EQ(header->user_data_type, (type_code)0x5A6D7448);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(header->user_data[i], 0) << i;
    EXPECT_EQ(header->user_data[8], 0xEE);
    EXPECT_EQ(header->start_time, 4242);
    EXPECT_EQ(((unsigned char*)buffer->Data())[15], 0x11);
    buffer->Recycle();
}

TEST(ZFW(BufferManager), LentGroupsAreUsedButNeverReleased)
{
    BBufferGroup lent(512, 8);
    BBuffer* first = NULL;
    lent.GetBufferList(1, &first);
    // The id is noted now so that the buffer can be looked up once the manager is gone.
    media_buffer_id id = first->ID();
    media_format format = RawAudio();
    {
        ZBufferManager manager("m", 5);
        ASSERT_EQ(CreateBuffers(manager, format, 2), B_OK);
        // Adopting drops the owned group first.
        EXPECT_EQ(manager.UseBuffers(format, &lent), B_OK);
        EXPECT_EQ(manager.group, &lent);
        EXPECT_EQ(manager.count, 8);
        // The list follows the same rule for a lent group: 8 buffers do not fit into 5 entries, so
        // it grows to 8 + 3 = 11.
        EXPECT_EQ(manager.capacity, 11);
        EXPECT_FALSE(manager.ownsGroup);
        EXPECT_EQ(manager.IndexForBuffer(first), 0);
        manager.ReclaimBuffers();
        EXPECT_EQ(manager.group, nullptr);
        // Adopted again so that the manager is destroyed while holding the lent group. Without
        // this the destructor would find nothing to let go, and the checks below would cover
        // ReclaimBuffers alone.
        EXPECT_EQ(manager.UseBuffers(format, &lent), B_OK);
    }
    // The manager is gone; the lent group still works.
    EXPECT_EQ(BBuffer::ForID(id), first);
    BBuffer* buffer = lent.RequestBuffer(512, 0);
    ASSERT_NE(buffer, nullptr);
    buffer->Recycle();
}

TEST(ZFW(BufferManager), AnOwnedGroupGoesWithItsManager)
{
    media_format format = RawAudio();
    media_buffer_id id = -1;
    {
        ZBufferManager manager("m", 5);
        ASSERT_EQ(CreateBuffers(manager, format, 2), B_OK);
        BBuffer* buffer = manager.buffers[0];
        // Taken while the buffer exists, because the pointer is worthless after the block. The
        // lookup by id finds the buffer inside the block and nothing after it, which shows that
        // the group was deleted and not just forgotten.
        id = buffer->ID();
        EXPECT_EQ(BBuffer::ForID(id), buffer);
    }
    EXPECT_EQ(BBuffer::ForID(id), nullptr);
}

// A node downstream still holds one of the manager's buffers when the
// manager lets its group go (a disconnection, or the endpoint's deletion):
// the manager waits for it once, not twice, and the late Recycle is safe.
TEST(ZFW(BufferManager), ABufferHeldDownstreamOutlivesTheGroupAndIsWaitedForOnce)
{
    const bigtime_t limit = 300000;
    // Two ways to let go of the group, run with the same timing checks: ReclaimBuffers on a
    // manager that lives on, and the manager's destructor.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "manager destroyed" : "ReclaimBuffers");
        media_format format = RawAudio();
        auto* manager = new ZBufferManager("m", 5);
        ASSERT_EQ(CreateBuffers(*manager, format, 2), B_OK);
        // Shortens the group's wait for missing buffers to 0.3 seconds, so that the test measures
        // a known time and ends soon.
        manager->group->SetReclaimTimeout(limit);
        BBuffer* held = manager->group->RequestBuffer(0, 0);
        ASSERT_NE(held, nullptr);
        bigtime_t start = system_time();
        if (destroy) {
            delete manager;
            manager = nullptr;
        } else {
            manager->ReclaimBuffers();
            EXPECT_EQ(manager->group, nullptr);
        }
        // One wait takes at least 300000 microseconds and two take at least 600000. The upper
        // bound of 550000 lies between them, leaving a single wait 250000 for scheduling delays
        // while still catching a second one.
        bigtime_t waited = system_time() - start;
        EXPECT_GE(waited, limit);
        EXPECT_LT(waited, 2 * limit - 50000) << "the limit was waited out twice";
        // Writes to the whole buffer after its group has gone, so memory that was unmapped too
        // early would crash the test here. Recycle then has no group to return the buffer to and
        // must cope with that.
        std::memset(held->Data(), 1, held->SizeAvailable());
        held->Recycle();
        // In the destroy round the pointer is null by now and this does nothing. In the other
        // round it deletes a manager that has already given up its group.
        delete manager;
    }
}

TEST(ZFW(BufferManager), AGroupThatFailedIsStillReleased)
{
    // No buffers asked for: the group fails its InitCheck, and the manager
    // still owns it with a count of 0. Destroying the manager must release
    // it (the leak checker of the sanitizer build sees it otherwise).
    media_format format = RawAudio();
    ZBufferManager* manager = new ZBufferManager("m", 5);
    // A failed creation leaves the manager with a group that exists but holds no buffers. Whether
    // there is something to release must therefore be decided by the group or by ownsGroup, not by
    // the count, which is 0 here.
    EXPECT_NE(CreateBuffers(*manager, format, 0), B_OK);
    EXPECT_TRUE(manager->ownsGroup);
    EXPECT_EQ(manager->count, 0);
    EXPECT_NE(manager->group, nullptr);
    delete manager;

    // And ReclaimBuffers releases it the same way.
    ZBufferManager other("m", 5);
    EXPECT_NE(CreateBuffers(other, format, 0), B_OK);
    other.ReclaimBuffers();
    EXPECT_FALSE(other.ownsGroup);
    EXPECT_EQ(other.group, nullptr);
}

TEST(ZFW(BufferManager), BufferSizes)
{
    // The sizes are tried in order of precedence: an explicit size wins (300 over 4096), then the
    // format's buffer size (4096), and an open size of 0 falls back to 1024.
    struct Case {
        const char* what;
        size_t rawBufferSize;
        uint32 sizeArgument;  // visualizer build only
        size_t expected;
    } cases[] = {
        {"wildcard buffer size", 0, 0, 1024},
        {"format's buffer size", 4096, 0, 4096},
#if ZMEDIA_VISUALIZER
        {"size given", 4096, 300, 300},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZBufferManager manager("m", 5);
        media_format format = RawAudio();
        format.u.raw_audio.buffer_size = c.rawBufferSize;
        ZCapturedStdout captured;
        ASSERT_EQ(CreateBuffers(manager, format, 2, c.sizeArgument), B_OK);
        captured.Finish();
        EXPECT_EQ(manager.group->BufferSize(), c.expected);
        // The memory behind a buffer may be larger than what was asked for, so this is a lower
        // bound, while the group's nominal size above must match exactly.
        EXPECT_GE(manager.buffers[0]->SizeAvailable(), c.expected);
    }
}
