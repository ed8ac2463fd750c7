// The buffer path allocates nothing: operator new is counted on the node's
// control thread from the moment it handles B_START until it has handled
// B_STOP, while buffers flow through it.
//
// This executable replaces the global operator new and delete; nothing
// else may live in it.
#include "ZBuildNames.h"
#include "ZFakeHost.h"
#include "ZProbeNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<int32> gZProbeInputsDeleted{0};
std::atomic<int32> gZProbeOutputsDeleted{0};

namespace {

std::atomic<long> gAllocations{0};
thread_local bool tArmed = false;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

// g++ cannot see that these delete operators pair with the new operators
// above, which take their memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size)
{
    if (tArmed)
        gAllocations++;
    void* memory = malloc(size != 0 ? size : 1);
    if (memory == NULL)
        throw std::bad_alloc();
    return memory;
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    if (tArmed)
        gAllocations++;
    return malloc(size != 0 ? size : 1);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return operator new(size, std::nothrow);
}

void operator delete(void* memory) noexcept
{
    free(memory);
}

void operator delete[](void* memory) noexcept
{
    free(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    free(memory);
}

void operator delete[](void* memory, size_t) noexcept
{
    free(memory);
}

#endif

namespace {

// Arms the count on its control thread when told to, between B_START and
// the end of B_STOP.
class ZAllocationProbe : public ZProbeNode {
public:
    explicit ZAllocationProbe(const char* name) : BMediaNode(name), ZProbeNode(name) {}

    virtual void StartHandled()
    {
        if (armOnStart)
            tArmed = true;
    }

    virtual void StopHandled() { tArmed = false; }

    bool armOnStart = false;
};

}  // namespace

TEST(ZFW(FilterAllocation), TheBufferPathAllocatesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer replaces operator new itself; the plain and ThreadSanitizer builds "
                    "count the allocations";
#else
    ZFakeHost::Options options;
    options.format.type = B_MEDIA_RAW_AUDIO;
    options.bufferSize = 512;
    options.bufferCount = 8;
    ZFakeHost host(options);
    ZAllocationProbe* node = new ZAllocationProbe("ZAllocationProbe");
    ASSERT_EQ(host.Register(node), B_OK);
    ASSERT_EQ(host.ConnectInput(), B_OK);
    ASSERT_EQ(host.ConnectOutput(), B_OK);

    // The counter counts: an allocation made on the control thread while
    // armed shows up.
    long before = gAllocations;
    ASSERT_TRUE(host.OnNodeThread([] {
        tArmed = true;
        void* memory = ::operator new(16);
        tArmed = false;
        ::operator delete(memory);
    }));
    ASSERT_EQ(gAllocations - before, 1);

    // The first round warms the path (port slots, the first estimate
    // revision and its publication); the second is counted.
    const int kBuffers = 200;
    int32 callsBefore = 0;
    bigtime_t at = 0;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_TRUE(host.OnNodeThread([&] {
                node->armOnStart = true;
                callsBefore = node->filterCalls;
            }));
            gAllocations = 0;
        }
        ASSERT_EQ(host.Start(), B_OK);
        size_t received = host.Consumer()->ReceivedCount();
        ZProbeCommand command = ZProbe(0);
        for (int i = 0; i < kBuffers; i++)
            ASSERT_EQ(host.Send(at += 100, &command, sizeof(command)), B_OK);
        ASSERT_TRUE(host.WaitForReceived(received + kBuffers, 20000000));
        ASSERT_EQ(host.StopNode(true), B_OK);
        bigtime_t end = system_time() + 5000000;
        bool stopped = false;
        while (!stopped && system_time() < end) {
            ASSERT_TRUE(host.OnNodeThread([&] { stopped = !node->running; }));
            if (!stopped)
                snooze(1000);
        }
        ASSERT_TRUE(stopped);
    }
    int32 calls = 0;
    ASSERT_TRUE(host.OnNodeThread([&] { calls = node->filterCalls - callsBefore; }));
    EXPECT_EQ(calls, kBuffers) << "the buffers went through Filter while counted";
    EXPECT_EQ(gAllocations.load(), 0) << "operator new on the control thread between start and stop";
    host.Stop();
#endif
}
