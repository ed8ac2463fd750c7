// A node's life: its control thread starting and ending, its last
// reference going on whichever thread, registration that cannot complete.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace rt;

namespace {

BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// Quit while another thread is starting the control thread: Quit must not
// return before it can join that thread, or the node is deleted under it.
TEST(Lifecycle, QuitWhileRunIsStartingTheThreadWaitsForIt)
{
    for (int round = 0; round < 300; round++) {
        auto* node = new TestConsumer("racing start");
        std::atomic<bool> ready{false}, go{false};
        std::thread starter([&] {
            ready = true;
            while (!go) {
            }
            node->Run();
        });
        while (!ready) {
        }
        go = true;
        // Sweeps the moment of the Quit across the start of the thread.
        const bigtime_t until = system_time() + round % 60;
        while (system_time() < until) {
        }
        node->Quit();
        starter.join();
        // Whatever the order was, no thread runs now, and none starts.
        EXPECT_EQ(node->ControlThread(), -1);
        node->Run();
        EXPECT_EQ(node->ControlThread(), -1);
        delete node;
    }
}

// Quit from two threads at once: each returns once the thread has ended.
TEST(Lifecycle, QuitFromTwoThreadsAtOnceBothWaitForTheEnd)
{
    for (int round = 0; round < 50; round++) {
        auto* node = new TestConsumer("two quits");
        node->Run();
        ASSERT_GE(node->ControlThread(), 0);
        std::atomic<int> ended{0};
        auto quit = [&] {
            node->Quit();
            EXPECT_EQ(node->RunState(), BMediaEventLooper::B_TERMINATED);
            ended++;
        };
        std::thread a(quit), b(quit);
        a.join();
        b.join();
        EXPECT_EQ(ended.load(), 2);
        delete node;
    }
}

// The last reference dropped on the node's own control thread: the node
// goes, but not under the message its thread is still running.
TEST(Lifecycle, TheLastReleaseOnTheNodesOwnThreadDeletesItAfterwards)
{
    auto* node = new TestConsumer("releases itself");
    ASSERT_EQ(Roster()->RegisterNode(node), B_OK);
    media_node self = node->Node();
    const int destroyedBefore = TestConsumer::Destroyed().load();
    ASSERT_EQ(Post(self, kDoReleaseSelf), B_OK);
    ASSERT_TRUE(WaitUntil([&] { return TestConsumer::Destroyed().load() == destroyedBefore + 1; }));
    media_node again;
    EXPECT_EQ(Roster()->GetNodeFor(self.node, &again), B_MEDIA_BAD_NODE);
    // The count goes up in the most derived destructor; the port goes in a
    // base one, a moment later on the same thread.
    EXPECT_TRUE(WaitUntil([&] { return port_count(self.port) == B_BAD_PORT_ID; }));
}

// Two threads release a node that has one reference: one release takes
// it, the other finds nothing; the node is deleted once.
TEST(Lifecycle, TwoReleasesOfTheLastReferenceDeleteTheNodeOnce)
{
    for (int round = 0; round < 50; round++) {
        auto* node = new TestConsumer("released twice");
        ASSERT_EQ(Roster()->RegisterNode(node), B_OK);
        media_node target = node->Node();
        const int destroyedBefore = TestConsumer::Destroyed().load();
        std::atomic<bool> go{false};
        std::atomic<status_t> results[2];
        auto release = [&](int i) {
            while (!go)
                std::this_thread::yield();
            results[i] = Roster()->ReleaseNode(target);
        };
        std::thread a(release, 0), b(release, 1);
        go = true;
        a.join();
        b.join();
        const status_t first = results[0], second = results[1];
        EXPECT_TRUE((first == B_OK && second == B_MEDIA_BAD_NODE) || (first == B_MEDIA_BAD_NODE && second == B_OK))
            << first << " " << second;
        EXPECT_EQ(TestConsumer::Destroyed().load(), destroyedBefore + 1);
    }
}

// A node whose control thread cannot run is not registered: requests to it
// would all wait out the time limit.
TEST(Lifecycle, RegisteringANodeWhoseThreadCannotStartFails)
{
    auto* node = new TestConsumer("cannot run");
    node->Quit();  // a looper that was told to quit never starts again
    EXPECT_NE(Roster()->RegisterNode(node), B_OK);
    media_node listed;
    EXPECT_EQ(Roster()->GetNodeFor(node->ID(), &listed), B_MEDIA_BAD_NODE);
    bigtime_t start = system_time();
    EXPECT_EQ(Roster()->StartNode(node->Node(), 0), B_MEDIA_BAD_NODE);
    EXPECT_LT(system_time() - start, 1000000);
    node->Release();
}

// A latency counts as published only once a producer can have it.
TEST(Lifecycle, ALatencySentToNoProducerIsNotRecordedAsPublished)
{
    auto* node = new TestConsumer("publishes to nobody");
    ASSERT_EQ(Roster()->RegisterNode(node), B_OK);
    media_node target = node->Node();
    bigtime_t latency = 4000;
    ASSERT_EQ(Post(target, kDoPublishLatency, &latency, sizeof(latency)), B_OK);  // input unconnected
    media_input inputs[2];
    int32 count = 0;
    ASSERT_EQ(Roster()->GetAllInputsFor(target, inputs, 2, &count), B_OK);  // the post was handled
    bigtime_t published = -1;
    EXPECT_EQ(Roster()->GetLastPublishedLatency(target, &published), B_NAME_NOT_FOUND);
    EXPECT_EQ(published, -1);
    Roster()->ReleaseNode(target);
}

}  // namespace
