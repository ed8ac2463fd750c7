// A time source's drift, including a clock held still, and the stop request
// that a node's own hook can see while it keeps the control thread busy.
#include <MediaEventLooper.h>
#include <MediaRoster.h>
#include <OS.h>
#include <TimeSource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class ZTestClock : public BTimeSource, public BMediaEventLooper {
public:
    ZTestClock() : BMediaNode("test clock") {}
    void Publish(bigtime_t performance, bigtime_t real, float drift) { PublishTime(performance, real, drift); }
    BMediaAddOn* AddOn(int32*) const override { return nullptr; }

protected:
    void HandleEvent(const media_timed_event*, bigtime_t, bool) override {}
};

TEST(HeldClock, DriftScalesTheMappingBothWays)
{
    ZTestClock* clock = new ZTestClock();
    const bigtime_t real = system_time();
    struct Row {
        float drift;
        bigtime_t performanceLater;  // performance time 1000 µs of real time later
        bigtime_t realFor2000;       // real time at which performance base + 2000 comes
    } rows[] = {
        {1.0f, 1000, 2000},
        {0.5f, 500, 4000},
        {2.0f, 2000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.drift);
        clock->Publish(5000000, real, row.drift);
        EXPECT_EQ(5000000 + row.performanceLater, clock->PerformanceTimeFor(real + 1000));
        EXPECT_EQ(real + row.realFor2000 - 300, clock->RealTimeFor(5000000 + 2000, 300));
    }
    clock->Release();
}

TEST(HeldClock, DriftZeroHoldsTimeStill)
{
    ZTestClock* clock = new ZTestClock();
    const bigtime_t real = system_time();
    clock->Publish(7000000, real, 0.0f);
    snooze(2000);
    EXPECT_EQ(7000000, clock->Now());
    EXPECT_EQ(7000000, clock->PerformanceTimeFor(real + 1000000));
    // What the held time has reached is due; what lies beyond it never is.
    EXPECT_LE(clock->RealTimeFor(7000000, 0), system_time());
    EXPECT_LE(clock->RealTimeFor(6000000, 5000), system_time());
    EXPECT_EQ(B_INFINITE_TIMEOUT, clock->RealTimeFor(7000001, 0));
    // A negative drift is taken as held.
    clock->Publish(7000000, real, -1.0f);
    EXPECT_EQ(7000000, clock->PerformanceTimeFor(real + 1000000));
    clock->Release();
}

// A node whose start event keeps its control thread until it sees a stop
// (or a quit) requested.
class ZBusyNode : public BMediaEventLooper {
public:
    ZBusyNode() : BMediaNode("busy node") {}
    BMediaAddOn* AddOn(int32*) const override { return nullptr; }

    std::atomic<bool> busy{false};
    std::atomic<bool> sawRequest{false};
    std::atomic<int> stops{0};

protected:
    void HandleEvent(const media_timed_event* event, bigtime_t, bool) override
    {
        if (event->type == BTimedEventQueue::B_START) {
            busy.store(true);
            bigtime_t end = system_time() + 20000000;
            while (!StopRequested() && system_time() < end)
                snooze(1000);
            sawRequest.store(StopRequested());
            busy.store(false);
        } else if (event->type == BTimedEventQueue::B_STOP) {
            stops++;
        }
    }
};

bool WaitUntil(const std::atomic<bool>& flag, bool value)
{
    bigtime_t end = system_time() + 5000000;
    while (flag.load() != value) {
        if (system_time() > end)
            return false;
        snooze(1000);
    }
    return true;
}

TEST(StopRequest, ReachesAHookThatHoldsTheControlThreadAndClearsWithTheStop)
{
    BMediaRoster* roster = BMediaRoster::Roster();
    ZBusyNode* node = new ZBusyNode();
    ASSERT_EQ(B_OK, roster->RegisterNode(node));
    media_node ref = node->Node();
    EXPECT_FALSE(node->StopRequested());
    ASSERT_EQ(B_OK, roster->StartNode(ref, system_time()));
    ASSERT_TRUE(WaitUntil(node->busy, true));
    EXPECT_EQ(B_OK, roster->StopNode(ref, 0, true));
    EXPECT_TRUE(node->sawRequest.load());
    bigtime_t end = system_time() + 5000000;
    while (node->stops.load() == 0 && system_time() < end)
        snooze(1000);
    EXPECT_EQ(1, node->stops.load());
    EXPECT_FALSE(node->StopRequested());
    EXPECT_EQ(B_OK, roster->ReleaseNode(ref));
}

TEST(StopRequest, ReleaseEndsTheWaitToo)
{
    BMediaRoster* roster = BMediaRoster::Roster();
    ZBusyNode* node = new ZBusyNode();
    ASSERT_EQ(B_OK, roster->RegisterNode(node));
    media_node ref = node->Node();
    ASSERT_EQ(B_OK, roster->StartNode(ref, system_time()));
    ASSERT_TRUE(WaitUntil(node->busy, true));
    const bigtime_t before = system_time();
    EXPECT_EQ(B_OK, roster->ReleaseNode(ref));
    // Well before the hook's own limit of 20 s.
    EXPECT_LT(system_time() - before, 10000000);
}

}  // namespace
