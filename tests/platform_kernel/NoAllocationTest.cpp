// The buffer path allocates nothing once warmed up: a port hop of a size
// seen before, a buffer request and recycle, a queued and flushed buffer
// event, an id lookup. Counted by replacing the global operator new for this
// test binary (left out under the sanitizers, which bring their own).

#include <gtest/gtest.h>

#include "BufferGroup.h"
#include "TimedEventQueue.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZMEDIA_COUNT_NEW 0
#else
#define ZMEDIA_COUNT_NEW 1
#endif

namespace {
std::atomic<long> gNewCalls{0};
}

#if ZMEDIA_COUNT_NEW
void* operator new(std::size_t size)
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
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
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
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
#endif

namespace {

TEST(BufferPath, AllocatesNothingOnceWarm)
{
    if (!ZMEDIA_COUNT_NEW)
        GTEST_SKIP() << "allocation counting is off under the sanitizers";
    port_id port = create_port(8, "hop");
    ASSERT_GT(port, 0);
    BBufferGroup group(4096, 4);
    BTimedEventQueue queue(16);
    char message[2000] = {};
    char into[2000];
    int32 code;
    find_thread(nullptr);
    // Warm-up: the largest message size the port will see.
    ASSERT_EQ(write_port(port, 1, message, sizeof message), B_OK);
    ASSERT_EQ(read_port(port, &code, into, sizeof into), (ssize_t)sizeof message);

    long before = gNewCalls.load();
    for (int round = 0; round < 100; round++) {
        for (size_t size : {sizeof message, (size_t)24, (size_t)0, (size_t)700}) {
            ASSERT_EQ(write_port(port, 2, message, size), B_OK);
            ASSERT_EQ(read_port(port, &code, into, sizeof into), (ssize_t)size);
        }
        BBuffer* a = group.RequestBuffer(4096, 0);
        BBuffer* b = group.RequestBuffer(0, 1000);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(BBuffer::ForID(a->ID()), a);
        ASSERT_EQ(queue.AddEvent(media_timed_event(round, BTimedEventQueue::B_HANDLE_BUFFER, a,
                                                   BTimedEventQueue::B_RECYCLE_BUFFER)), B_OK);
        ASSERT_EQ(queue.AddEvent(media_timed_event(round, BTimedEventQueue::B_HANDLE_BUFFER, b,
                                                   BTimedEventQueue::B_RECYCLE_BUFFER)), B_OK);
        media_timed_event first;
        ASSERT_EQ(queue.RemoveFirstEvent(&first), B_OK);
        static_cast<BBuffer*>(first.pointer)->Recycle();
        queue.FlushEvents(0, BTimedEventQueue::B_ALWAYS);
        ASSERT_EQ(group.CountBuffersOut(), 0);
        find_thread(nullptr);
        system_time();
    }
    EXPECT_EQ(gNewCalls.load() - before, 0);
    delete_port(port);
}

}  // namespace
