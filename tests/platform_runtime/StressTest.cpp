// A chain connected, started, stopped and disconnected over and over while
// buffers keep flowing into it: every buffer comes home, nothing is left
// half connected, and the process's tables do not grow.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace rt;

namespace {

BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

#ifndef ZMEDIA_STRESS_CYCLES
#define ZMEDIA_STRESS_CYCLES 10000
#endif

template <typename Node>
Node* Registered(Node* node)
{
    EXPECT_EQ(Roster()->RegisterNode(node), B_OK);
    return node;
}

TEST(Stress, AChainIsConnectedStartedStoppedAndDisconnectedWhileBuffersFlow)
{
    BBufferGroup group(256, 16);
    ASSERT_EQ(group.InitCheck(), B_OK);
    // Settles the process's own ports first (this thread's reply port, the
    // system time source), so that what follows is measured alone.
    TestProducer* producer = Registered(new TestProducer("stress producer"));
    TestConsumer* consumer = Registered(new TestConsumer("stress consumer"));
    TestFilter* filter = Registered(new TestFilter("stress filter"));
    media_node clock;
    ASSERT_EQ(Roster()->GetSystemTimeSource(&clock), B_OK);
    ASSERT_EQ(Roster()->StartNode(producer->Node(), 0), B_OK);
    ASSERT_EQ(Roster()->StopNode(producer->Node(), 0, true), B_OK);
    const int32 buffersListed = BBuffer::_CountListed();
    int32 portsLive = 0, portRecords = 0;
    get_port_table_usage(&portsLive, &portRecords);

    // The producer's output is read from this thread's pump: buffers go to
    // whatever the output is connected to at that moment, or home.
    std::atomic<bool> pumping{true};
    std::atomic<long> sent{0}, refused{0};
    std::thread pump([&] {
        while (pumping) {
            BBuffer* buffer = group.RequestBuffer(0, 2000);
            if (!buffer)
                continue;
            buffer->Header()->start_time = 0;  // due at once
            buffer->SetSizeUsed(256);
            if (producer->Send(buffer) == B_OK) {
                sent++;
            } else {
                refused++;
                buffer->Recycle();
            }
        }
    });

    const int cycles = ZMEDIA_STRESS_CYCLES;
    for (int cycle = 0; cycle < cycles; cycle++) {
        // A new filter now and then: its port and thread come and go too.
        if (cycle > 0 && cycle % 1000 == 0) {
            ASSERT_EQ(Roster()->ReleaseNode(filter->Node()), B_OK);
            filter = Registered(new TestFilter("stress filter"));
        }
        media_format format = AudioFormat();
        media_output output1, output2;
        media_input input1, input2;
        ASSERT_EQ(Roster()->Connect(producer->Output().source, filter->Input().destination, &format, &output1,
                                    &input1),
                  B_OK)
            << "cycle " << cycle;
        format = AudioFormat();
        ASSERT_EQ(Roster()->Connect(filter->Output().source, consumer->Input().destination, &format, &output2,
                                    &input2),
                  B_OK)
            << "cycle " << cycle;
        for (const media_node& node : {consumer->Node(), filter->Node(), producer->Node()})
            ASSERT_EQ(Roster()->StartNode(node, 0), B_OK);
        for (const media_node& node : {producer->Node(), filter->Node(), consumer->Node()})
            ASSERT_EQ(Roster()->StopNode(node, 0, true), B_OK);
        ASSERT_EQ(Roster()->Disconnect(producer->Node().node, output1.source, filter->Node().node,
                                       input1.destination),
                  B_OK);
        ASSERT_EQ(Roster()->Disconnect(filter->Node().node, output2.source, consumer->Node().node,
                                       input2.destination),
                  B_OK);
    }
    pumping = false;
    pump.join();

    // Nothing is left connected.
    media_output outputs[2];
    int32 count = -1;
    ASSERT_EQ(Roster()->GetConnectedOutputsFor(producer->Node(), outputs, 2, &count), B_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(Roster()->GetConnectedOutputsFor(filter->Node(), outputs, 2, &count), B_OK);
    EXPECT_EQ(count, 0);
    // Buffers flowed, through the chain as well as home unsent.
    EXPECT_GT(sent.load(), 0);
    EXPECT_GT(consumer->buffersReceived.load(), 0);
    // Every buffer comes home: what is still queued in a node is handled
    // or dropped there.
    for (int i = 0; i < 500 && group.CountBuffersOut() > 0; i++)
        snooze(2000);
    EXPECT_EQ(group.CountBuffersOut(), 0);

    for (BMediaNode* node : {(BMediaNode*)producer, (BMediaNode*)filter, (BMediaNode*)consumer})
        EXPECT_EQ(Roster()->ReleaseNode(node->Node()), B_OK);
    // The tables hold what they held before, give or take the nodes just
    // released and the reserve of free port records.
    EXPECT_EQ(BBuffer::_CountListed(), buffersListed);
    int32 liveAfter = 0, recordsAfter = 0;
    get_port_table_usage(&liveAfter, &recordsAfter);
    EXPECT_LE(liveAfter, portsLive);
    EXPECT_LE(recordsAfter, portRecords + 1100);
}

}  // namespace
