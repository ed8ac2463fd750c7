// The media runtime through its public interface: real control threads,
// real ports, real time.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <memory>

using namespace rt;

namespace {

BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// A producer and a consumer registered with the roster, released at the end.
class Graph : public ::testing::Test {
protected:
    void SetUp() override
    {
        producer = new TestProducer();
        consumer = new TestConsumer();
        ASSERT_EQ(Roster()->RegisterNode(producer), B_OK);
        ASSERT_EQ(Roster()->RegisterNode(consumer), B_OK);
        producerNode = producer->Node();
        consumerNode = consumer->Node();
    }
    void TearDown() override
    {
        if (producer)
            Roster()->ReleaseNode(producerNode);
        if (consumer)
            Roster()->ReleaseNode(consumerNode);
    }
    status_t ConnectThem(media_format* format = nullptr)
    {
        media_format f = format ? *format : AudioFormat();
        status_t status = Roster()->Connect(producer->Output().source, consumer->Input().destination, &f,
                                            &output, &input);
        if (format)
            *format = f;
        return status;
    }

    TestProducer* producer = nullptr;
    TestConsumer* consumer = nullptr;
    media_node producerNode;
    media_node consumerNode;
    media_output output;
    media_input input;
};

TEST_F(Graph, BuffersTravelToTheConsumerAndBackToTheirGroup)
{
    ASSERT_EQ(ConnectThem(), B_OK);
    bigtime_t now = producer->TimeSource()->Now();
    ASSERT_EQ(Roster()->StartNode(consumerNode, now), B_OK);

    BBufferGroup group(1024, 4);
    ASSERT_EQ(group.InitCheck(), B_OK);
    for (int i = 0; i < 3; i++) {
        BBuffer* buffer = group.RequestBuffer(1024, 1000000);
        ASSERT_NE(buffer, nullptr);
        buffer->Header()->start_time = now;
        ASSERT_EQ(producer->Send(buffer), B_OK);
    }
    ASSERT_TRUE(consumer->log.WaitFor("BufferReceived", 3));
    ASSERT_TRUE(consumer->WaitForEvents(4));  // start + 3 buffers
    for (int i = 0; i < 100 && group.CountBuffersOut() > 0; i++)
        snooze(10000);
    EXPECT_EQ(group.CountBuffersOut(), 0);
    EXPECT_EQ(consumer->lastDestinationId.load(), consumer->Input().destination.id);

    ASSERT_EQ(Roster()->StopNode(consumerNode, 0, true), B_OK);
    EXPECT_EQ(Roster()->Disconnect(producerNode.node, output.source, consumerNode.node, input.destination), B_OK);
}

}  // namespace
