// The event looper's timing: when events are handed over, from which queue,
// and what performance time a node sees while it handles them.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <memory>

using namespace rt;

namespace {

BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// Registered consumers, released at the end.
class Loopers : public ::testing::Test {
protected:
    TestConsumer* Make(const char* name)
    {
        auto* node = new TestConsumer(name);
        EXPECT_EQ(Roster()->RegisterNode(node), B_OK);
        fNodes.push_back(node->Node());
        return node;
    }
    void TearDown() override
    {
        for (const media_node& node : fNodes)
            Roster()->ReleaseNode(node);
    }

private:
    std::vector<media_node> fNodes;
};

// The event latency already holds what a node allows for its own wake-up
// (the framework adds the scheduling latency to it): the looper must not
// take the scheduling latency off a second time. Each event is placed so
// that the two rules differ by the scheduling latency at the very moment
// it is queued: handed over early, it shows.
TEST_F(Loopers, EventsAreHandedOverByTheEventLatencyAheadAndNoEarlier)
{
    TestConsumer* node = Make("latency");
    const bigtime_t latency = 30000;
    node->SetEventLatency(latency);
    const bigtime_t scheduling = node->SchedulingLatency();
    for (size_t round = 1; round <= 5; round++) {
        SCOPED_TRACE(round);
        bigtime_t time = node->TimeSource()->Now() + latency + scheduling;
        ASSERT_EQ(Post(node->Node(), kDoAddEvents, &time, sizeof(time)), B_OK);
        ASSERT_TRUE(node->WaitForEvents(round));
        const HandledEvent e = node->Events().back();
        EXPECT_GE(e.handledAt, e.eventTime - latency);
        EXPECT_LT(e.handledAt, e.eventTime);
    }
}

// One estimate for the whole process, in its band, whichever looper asks
// first and whether or not its thread has started.
TEST_F(Loopers, EveryLooperReportsTheSameSchedulingLatency)
{
    TestConsumer unregistered("not running");
    TestConsumer* first = Make("first");
    const bigtime_t asked = unregistered.SchedulingLatency();
    EXPECT_GE(asked, 100);
    EXPECT_LE(asked, 5000);
    EXPECT_EQ(first->SchedulingLatency(), asked);
    EXPECT_EQ(Make("second")->SchedulingLatency(), asked);
    EXPECT_EQ(unregistered.SchedulingLatency(), asked);
}

TEST_F(Loopers, RealTimeQueueEventsReachHandleEventInTheirOrder)
{
    TestConsumer* node = Make("real time");
    node->SetEventLatency(5000);
    bigtime_t now = system_time();
    bigtime_t times[] = {now + 40000, now + 20000, now - 1000};  // the last one is due at once
    ASSERT_EQ(Post(node->Node(), kDoAddRealTimeEvents, times, sizeof(times)), B_OK);
    ASSERT_TRUE(node->WaitForEvents(3, 2000000));
    std::vector<HandledEvent> events = node->Events();
    ASSERT_EQ(events.size(), 3u);
    const bigtime_t order[] = {now - 1000, now + 20000, now + 40000};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].eventTime, order[i]);
        EXPECT_TRUE(events[i].realTimeEvent);
        EXPECT_GE(events[i].handledAt, events[i].eventTime - 5000);
        EXPECT_GE(events[i].lateness, 0);
    }
}

// In an offline run one node may race seconds ahead of another (a source
// fills its group long before the sink has written anything). A node that
// measures lateness as Now() minus a buffer's start time must find its
// buffers on time, as in a real-time run that keeps up.
TEST_F(Loopers, OfflineANodeSeesTheTimeOfItsOwnEventNotTheFurthestNodes)
{
    media_node offline;
    ASSERT_EQ(Roster()->CreateOfflineTimeSource(&offline), B_OK);
    TestConsumer* ahead = Make("ahead");
    TestConsumer* measuring = Make("measuring");
    for (TestConsumer* node : {ahead, measuring})
        ASSERT_EQ(Roster()->SetTimeSourceFor(node->Node().node, offline.node), B_OK);

    const bigtime_t far = 10000000;
    ASSERT_EQ(Post(ahead->Node(), kDoAddEvents, &far, sizeof(far)), B_OK);
    ASSERT_TRUE(ahead->WaitForEvents(1));

    BBufferGroup group(256, 4);
    TestProducer producer("offline producer");
    // The producer only sends; it is never registered.
    media_destination to = measuring->Input().destination;
    for (int i = 0; i < 4; i++) {
        BBuffer* buffer = group.RequestBuffer(0, 1000000);
        ASSERT_NE(buffer, nullptr);
        buffer->Header()->start_time = i * 10000;
        ASSERT_EQ(producer.SendTo(buffer, to), B_OK);
    }
    ASSERT_TRUE(measuring->WaitForEvents(4));
    for (const HandledEvent& e : measuring->Events()) {
        ASSERT_EQ(e.type, BTimedEventQueue::B_HANDLE_BUFFER);
        EXPECT_EQ(e.performanceNow - e.eventTime, 0) << "measured lateness at " << e.eventTime;
        EXPECT_EQ(e.lateness, 0);
    }
    // Anybody else sees how far the run has got.
    EXPECT_EQ(measuring->TimeSource()->Now(), far);
    for (int i = 0; i < 200 && group.CountBuffersOut() > 0; i++)
        snooze(5000);
    EXPECT_EQ(group.CountBuffersOut(), 0);
    EXPECT_EQ(Roster()->ReleaseNode(offline), B_OK);
}

}  // namespace
