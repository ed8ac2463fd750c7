// What comes back to a node after it asked its neighbour for something
// (RequestCompleted), and what watchers of the roster hear about nodes.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <memory>

using namespace rt;

namespace {

// Makes one node ask its neighbour for something by posting it a message, then polls the
// completions that node has recorded and compares them with what was asked. Posting only queues
// the work, so every check of a completion first waits for the running total to be reached. The
// watcher test works on a port instead: it registers the port, takes a node through its life and
// then compares the codes that have queued up for that node.
BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// Looks every 2 ms and gives up after about two seconds. The whole list is counted, not what is
// new, so callers pass a running total.
bool WaitForCompletions(const Recorder& node, size_t n)
{
    for (int i = 0; i < 1000; i++) {
        if (node.Completions().size() >= n)
            return true;
        snooze(2000);
    }
    return false;
}

// Both nodes are registered and connected before each test body runs.
class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both nodes are made before the first assertion, because gtest calls TearDown even after
        // a fatal failure here, and it uses both pointers.
        producer = new TestProducer("completing producer");
        consumer = new TestConsumer("completing consumer");
        ASSERT_EQ(Roster()->RegisterNode(producer), B_OK);
        ASSERT_EQ(Roster()->RegisterNode(consumer), B_OK);
        media_format format = AudioFormat();
        media_output output;
        media_input input;
        ASSERT_EQ(Roster()->Connect(producer->Output().source, consumer->Input().destination, &format, &output,
                                    &input),
                  B_OK);
    }
    void TearDown() override
    {
        Roster()->ReleaseNode(producer->Node());
        Roster()->ReleaseNode(consumer->Node());
    }
    TestProducer* producer = nullptr;
    TestConsumer* consumer = nullptr;
};

// Each request a consumer makes of its producer comes back to it with the
// change tag it was given, the producer's verdict and the caller's data.
TEST_F(Requests, TheConsumersRequestsComeBackAsRequestCompleted)
{
    struct Case {
        const char* what;
        int32 message;
        media_request_info::what_code code;
        status_t status;
        void* userData;
    } cases[] = {
        {"output enabled", kDoSetOutputEnabled, media_request_info::B_SET_OUTPUT_ENABLED, B_OK, (void*)0x5eed},
        {"format change refused", kDoRequestFormatChange, media_request_info::B_REQUEST_FORMAT_CHANGE, B_ERROR,
         (void*)0xf0f0},
    };
    // Runs on through both loops, as completions pile up: the table waits for totals 1 and 2, the
    // buffer groups for 3 and 4.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32 enabled = 1;
        ASSERT_EQ(Post(consumer->Node(), c.message, &enabled, sizeof(enabled)), B_OK);
        ASSERT_TRUE(WaitForCompletions(*consumer, ++seen));
        media_request_info info = consumer->Completions().back();
        EXPECT_EQ(info.what, c.code);
        EXPECT_EQ(info.status, c.status);
        // The tag ties this completion to the request just made and not to an earlier one.
        EXPECT_EQ(info.change_tag, consumer->lastChangeTag.load());
        EXPECT_EQ(info.user_data, c.userData);
        EXPECT_EQ(info.source, producer->Output().source);
        EXPECT_EQ(info.destination, consumer->Input().destination);
    }
    // The buffer-group hand-over, accepted and refused.
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "group adopted" : "group refused");
        // Set before the post: the producer decides on another thread, as soon as the request
        // reaches it.
        producer->acceptBufferGroup = accept;
        auto group = std::make_unique<BBufferGroup>(256, 2);
        // The message carries only this address, so the group has to live at least until the
        // completion is in.
        BBufferGroup* pointer = group.get();
        // Neither B_OK nor B_ERROR, so a status left from the round before cannot pass the
        // comparison below.
        consumer->setBuffersStatus = 1;
        ASSERT_EQ(Post(consumer->Node(), kDoSetBuffers, &pointer, sizeof(pointer)), B_OK);
        ASSERT_TRUE(WaitForCompletions(*consumer, ++seen));
        media_request_info info = consumer->Completions().back();
        EXPECT_EQ(info.what, media_request_info::B_SET_OUTPUT_BUFFERS_FOR);
        EXPECT_EQ(info.status, accept ? B_OK : B_ERROR);
        EXPECT_EQ(info.status, consumer->setBuffersStatus.load());
    }
    // Covers all the completions collected above: each has to arrive on the consumer's own thread.
    for (const Call& call : consumer->log.Calls())
        if (call.what == "RequestCompleted")
            EXPECT_TRUE(call.onControlThread);
}

// A producer that changes the format tells its consumer, and hears back.
TEST_F(Requests, AFormatChangeOfTheProducerComesBackToIt)
{
    ASSERT_EQ(Post(producer->Node(), kDoChangeFormat), B_OK);
    ASSERT_TRUE(WaitForCompletions(*producer, 1));
    media_request_info info = producer->Completions().back();
    EXPECT_EQ(info.what, media_request_info::B_FORMAT_CHANGED);
    EXPECT_EQ(info.status, B_OK);
    EXPECT_EQ(info.format.u.raw_audio.frame_rate, 44100.0f);
    EXPECT_EQ(producer->changeFormatStatus.load(), B_OK);
    EXPECT_EQ(consumer->log.Count("FormatChanged"), 1);
}

// Notices a watcher reads, by code, for one node.
std::vector<int32> NoticesFor(port_id watcher, media_node_id node)
{
    std::vector<int32> codes;
    media_parameter_notification note;
    int32 code;
    // Each read waits up to 200 ms, so the loop ends at the first quiet spell of that length.
    // Notices about other nodes are taken off the port and dropped.
    while (read_port_etc(watcher, &code, &note, sizeof(note), B_RELATIVE_TIMEOUT, 200000) >= 0)
        if (note.node.node == node)
            codes.push_back(code);
    return codes;
}

TEST(Watchers, HearOfNodesCreatedAndDeletedAndOfNewWebs)
{
    // The port is watched before the node is registered, or the creation notice would be missed.
    // Nothing is read until the end, so the queue has to hold all that arrives meanwhile.
    port_id watcher = create_port(64, "watcher");
    ASSERT_EQ(Roster()->StartWatching(watcher), B_OK);
    auto* node = new TestProducer("watched");
    ASSERT_EQ(Roster()->RegisterNode(node), B_OK);
    // A copy, since the node object is gone after the release but its id is still needed to pick
    // out the notices.
    media_node target = node->Node();
    ASSERT_EQ(Post(target, kDoNewWeb), B_OK);
    // Once this is answered, the new web is in place.
    BParameterWeb* web = nullptr;
    ASSERT_EQ(Roster()->GetParameterWebFor(target, &web), B_OK);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->CountGroups(), 1);
    delete web;
    ASSERT_EQ(Roster()->ReleaseNode(target), B_OK);
    // Read after the release so that the deletion is among the notices. The order is checked as
    // well as the set.
    EXPECT_EQ(NoticesFor(watcher, target.node),
              (std::vector<int32>{B_MEDIA_NODE_CREATED, B_MEDIA_WEB_CHANGED, B_MEDIA_NODE_DELETED}));
    EXPECT_EQ(Roster()->StopWatching(watcher), B_OK);
    delete_port(watcher);
}

}  // namespace
