// Buffers through a producer, a filter and a consumer, each on its own
// control thread; and the promise that the buffer path allocates nothing.
// The binary replaces every global allocation function, so that a thread
// can count what it allocates.
#include "TestNodes.h"

// The replacements below pair operator new with free by design; the
// compiler cannot see that every new here is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <new>

using namespace rt;


void* operator new(std::size_t size)
{
    if (rt::CountsAllocation())
        rt::tAllocationsSeen++;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (rt::CountsAllocation())
        rt::tAllocationsSeen++;
    return std::malloc(size ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}

void* operator new(std::size_t size, std::align_val_t align)
{
    if (rt::CountsAllocation())
        rt::tAllocationsSeen++;
    std::size_t a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t align)
{
    return operator new(size, align);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

class Chain : public ::testing::TestWithParam<Scheduler> {
protected:
    void SetUp() override
    {
        scheduler.emplace(GetParam());
        roster = BMediaRoster::Roster();
        producer = new TestProducer("chain producer");
        filter = new TestFilter("chain filter");
        consumer = new TestConsumer("chain consumer", false);
        for (BMediaNode* node : std::initializer_list<BMediaNode*>{producer, filter, consumer})
            ASSERT_EQ(roster->RegisterNode(node), B_OK);
        media_format format = AudioFormat();
        media_output output;
        media_input input;
        ASSERT_EQ(roster->Connect(producer->Output().source, filter->Input().destination, &format, &output,
                                  &input), B_OK);
        format = AudioFormat();
        ASSERT_EQ(roster->Connect(filter->Output().source, consumer->Input().destination, &format, &output,
                                  &input), B_OK);
    }
    void TearDown() override
    {
        for (BMediaNode* node : std::initializer_list<BMediaNode*>{producer, filter, consumer})
            roster->ReleaseNode(node->Node());
    }
    // Sends `count` buffers with at most `inFlight` out at once, and waits
    // until every one is back in the group.
    void Pump(BBufferGroup& group, int count)
    {
        for (int i = 0; i < count; i++) {
            BBuffer* buffer = group.RequestBuffer(1024, 2000000);
            ASSERT_NE(buffer, nullptr);
            buffer->Header()->start_time = 0;  // due at once
            ASSERT_EQ(producer->Send(buffer), B_OK);
        }
        for (int i = 0; i < 400 && group.CountBuffersOut() > 0; i++)
            snooze(5000);
        ASSERT_EQ(group.CountBuffersOut(), 0);
    }

    BMediaRoster* roster = nullptr;
    TestProducer* producer = nullptr;
    TestFilter* filter = nullptr;
    TestConsumer* consumer = nullptr;
    std::optional<SchedulerScope> scheduler;
};

TEST_P(Chain, EveryBufferPassesTheFilterAndComesBack)
{
    BBufferGroup group(1024, 16);
    Pump(group, 300);
    EXPECT_EQ(filter->forwarded.load(), 300);
    EXPECT_EQ(consumer->buffersReceived.load(), 300);
    EXPECT_EQ(consumer->lastDestinationId.load(), consumer->Input().destination.id);

    media_output outputs[2];
    int32 count = 0;
    ASSERT_EQ(roster->GetConnectedOutputsFor(filter->Node(), outputs, 2, &count), B_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(outputs[0].destination, consumer->Input().destination);
    media_input inputs[2];
    ASSERT_EQ(roster->GetConnectedInputsFor(filter->Node(), inputs, 2, &count), B_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(inputs[0].source, producer->Output().source);
}

TEST_P(Chain, TheFiltersBufferPathAllocatesNothingOnceWarm)
{
    BBufferGroup group(1024, 16);
    Pump(group, 64);  // warm: ports and queues reach their working size
    ASSERT_EQ(Post(filter->Node(), kDoWatchAllocations), B_OK);
    Pump(group, 500);
    ASSERT_EQ(Post(filter->Node(), kDoReportAllocations), B_OK);
    for (int i = 0; i < 400 && filter->allocations.load() < 0; i++)
        snooze(5000);
    EXPECT_EQ(filter->allocations.load(), 0);
    EXPECT_EQ(filter->forwarded.load(), 564);
}

TEST_P(Chain, ReleasingTheMiddleNodeReturnsTheBuffersItHeld)
{
    // Buffers far in the future wait in the filter's queue; releasing the
    // filter must hand them back to their group, not lose them.
    BBufferGroup group(1024, 8);
    for (int i = 0; i < 8; i++) {
        BBuffer* buffer = group.RequestBuffer(1024, 1000000);
        ASSERT_NE(buffer, nullptr);
        buffer->Header()->start_time = system_time() + 600000000;
        ASSERT_EQ(producer->Send(buffer), B_OK);
    }
    for (int i = 0; i < 400 && filter->received.load() < 8; i++)
        snooze(5000);
    ASSERT_EQ(filter->received.load(), 8);
    EXPECT_EQ(group.CountBuffersOut(), 8);
    ASSERT_EQ(roster->ReleaseNode(filter->Node()), B_OK);
    filter = new TestFilter("replacement");  // TearDown releases three nodes
    ASSERT_EQ(roster->RegisterNode(filter), B_OK);
    EXPECT_EQ(group.CountBuffersOut(), 0);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Schedulers, Chain, ::testing::Values(Scheduler::kThreads, Scheduler::kRunner),
                         [](const auto& info) { return SchedulerName(info.param); });
