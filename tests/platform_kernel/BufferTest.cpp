// Buffer groups: requests, recycling, counts out, blocking and reclaim.

#include <gtest/gtest.h>

#include "BufferGroup.h"

#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace {

constexpr bigtime_t kSlack = 500000;

TEST(BufferGroup, BuffersAreAlignedDistinctAndFoundById)
{
    BBufferGroup group(1000, 5);
    ASSERT_EQ(group.InitCheck(), B_OK);
    int32 count = 0;
    ASSERT_EQ(group.CountBuffers(&count), B_OK);
    ASSERT_EQ(count, 5);
    BBuffer* list[5] = {};
    ASSERT_EQ(group.GetBufferList(5, list), B_OK);
    std::set<media_buffer_id> ids;
    for (BBuffer* b : list) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->Data()) % 64, 0u);
        EXPECT_EQ(b->SizeAvailable(), 1000u);
        EXPECT_EQ(b->Group(), &group);
        EXPECT_EQ(BBuffer::ForID(b->ID()), b);
        EXPECT_GT(b->ID(), 0);
        ids.insert(b->ID());
    }
    EXPECT_EQ(ids.size(), 5u);
    // Neighbouring buffers do not overlap.
    for (int i = 1; i < 5; i++) {
        auto a = reinterpret_cast<uintptr_t>(list[i - 1]->Data());
        auto b = reinterpret_cast<uintptr_t>(list[i]->Data());
        EXPECT_GE(b > a ? b - a : a - b, 1000u);
    }
    EXPECT_EQ(BBuffer::ForID(0), nullptr);
    EXPECT_EQ(BBuffer::ForID(-4), nullptr);
}

// A new group's buffers hold zeros, even where a group before it left its
// bytes: small groups come from the heap, large ones straight from the
// kernel. Each size is made, dirtied and freed, then made again.
TEST(BufferGroup, NewBuffersAreZeroEvenWhereAnEarlierGroupLeftItsBytes)
{
    struct Case {
        size_t size;
        int32 count;
    };
    for (Case c : {Case{100, 3}, Case{4000, 4}, Case{16384, 3}, Case{65536, 1}, Case{262144, 8}, Case{300001, 2}}) {
        for (int round = 0; round < 4; round++) {
            BBufferGroup group(c.size, c.count);
            ASSERT_EQ(group.InitCheck(), B_OK) << c.size;
            std::vector<BBuffer*> list(static_cast<size_t>(c.count));
            ASSERT_EQ(group.GetBufferList(c.count, list.data()), B_OK);
            for (BBuffer* b : list) {
                const auto* bytes = static_cast<const unsigned char*>(b->Data());
                size_t nonzero = 0;
                for (size_t i = 0; i < c.size; i++)
                    nonzero += bytes[i] != 0;
                EXPECT_EQ(nonzero, 0u) << c.size << " x " << c.count << ", round " << round;
                std::memset(b->Data(), 0xA5, c.size);
            }
        }
    }
}

TEST(BufferGroup, ForIdForgetsTheBuffersOfADeletedGroup)
{
    media_buffer_id id;
    {
        BBufferGroup group(64, 1);
        BBuffer* b = group.RequestBuffer(0, 0);
        ASSERT_NE(b, nullptr);
        id = b->ID();
        b->Recycle();
    }
    EXPECT_EQ(BBuffer::ForID(id), nullptr);
    BBufferGroup next(64, 1);
    BBuffer* list[1];
    next.GetBufferList(1, list);
    EXPECT_NE(list[0]->ID(), id) << "buffer ids are never reused";
}

TEST(BufferGroup, RequestRecycleAndCountOut)
{
    BBufferGroup group(256, 3);
    std::vector<BBuffer*> out;
    for (int i = 0; i < 3; i++) {
        BBuffer* b = group.RequestBuffer(200, 0);
        ASSERT_NE(b, nullptr) << i;
        out.push_back(b);
        EXPECT_EQ(group.CountBuffersOut(), i + 1);
    }
    EXPECT_EQ(group.RequestBuffer(0, 0), nullptr);
    EXPECT_EQ(group.RequestError(), B_WOULD_BLOCK);

    // The header comes back clean on every request.
    out[0]->Header()->size_used = 99;
    out[0]->Header()->start_time = 1234;
    out[0]->Header()->destination = 7;
    out[0]->Header()->user_data_type = 0x61626364;
    out[0]->Recycle();
    EXPECT_EQ(group.CountBuffersOut(), 2);
    out[0]->Recycle();
    EXPECT_EQ(group.CountBuffersOut(), 2) << "a second recycle must not count";
    BBuffer* again = group.RequestBuffer(256, 0);
    ASSERT_EQ(again, out[0]);
    EXPECT_EQ(again->Header()->size_used, 0u);
    EXPECT_EQ(again->Header()->start_time, 0);
    EXPECT_EQ(again->Header()->destination, -1);
    EXPECT_EQ(again->Header()->user_data_type, 0u);
    EXPECT_EQ(again->Header()->buffer, again->ID());

    for (BBuffer* b : out)
        b->Recycle();
    EXPECT_EQ(group.CountBuffersOut(), 0);
}

TEST(BufferGroup, RequestErrors)
{
    BBufferGroup group(128, 1);
    EXPECT_EQ(group.RequestBuffer(129, 0), nullptr);
    EXPECT_EQ(group.RequestError(), B_MEDIA_BAD_BUFFER);
    BBuffer* b = group.RequestBuffer(0, 0);
    ASSERT_NE(b, nullptr);
    bigtime_t start = system_time();
    EXPECT_EQ(group.RequestBuffer(0, 30000), nullptr);
    EXPECT_EQ(group.RequestError(), B_TIMED_OUT);
    EXPECT_GE(system_time() - start, 30000);
    b->Recycle();
    ASSERT_EQ(group.ReclaimAllBuffers(), B_OK);
    EXPECT_EQ(group.RequestBuffer(0, 0), nullptr);
    EXPECT_EQ(group.RequestError(), B_ERROR) << "a reclaimed group gives nothing out";
}

struct BadGroup {
    size_t size;
    int32 count;
};

class BadGroupTest : public ::testing::TestWithParam<BadGroup> {};

TEST_P(BadGroupTest, HasNoBuffersAndSaysBadValue)
{
    BBufferGroup group(GetParam().size, GetParam().count);
    EXPECT_EQ(group.InitCheck(), B_BAD_VALUE);
    int32 count = -1;
    group.CountBuffers(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(group.RequestBuffer(0, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadGroupTest,
                         ::testing::Values(BadGroup{0, 3}, BadGroup{100, 0}, BadGroup{100, -2}));

TEST(BufferGroup, EmptyGroupIsValidAndEmpty)
{
    BBufferGroup group;
    EXPECT_EQ(group.InitCheck(), B_OK);
    int32 count = -1;
    group.CountBuffers(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(group.RequestBuffer(0, 0), nullptr);
    EXPECT_EQ(group.ReclaimAllBuffers(), B_OK);
}

// Recycles `buffer` on a thread of its own: after `delay`, or once `ready`
// holds (bounded), for a recycle meant to come while someone waits.
struct Later {
    BBuffer* buffer;
    bigtime_t delay;
    std::function<bool()> ready = nullptr;
    std::atomic<bigtime_t> recycledAt{0};
};

status_t RecycleLater(void* data)
{
    auto* l = static_cast<Later*>(data);
    if (l->ready) {
        const bigtime_t end = system_time() + 5000000;
        while (!l->ready() && system_time() < end)
            snooze(1000);
    } else {
        snooze(l->delay);
    }
    l->recycledAt = system_time();
    l->buffer->Recycle();
    return B_OK;
}

thread_id StartRecycler(Later& later)
{
    thread_id t = spawn_thread(RecycleLater, "recycler", B_NORMAL_PRIORITY, &later);
    resume_thread(t);
    return t;
}

TEST(BufferGroup, BlockedRequestGetsABufferRecycledByAnotherThread)
{
    BBufferGroup group(512, 1);
    BBuffer* b = group.RequestBuffer(0, 0);
    ASSERT_NE(b, nullptr);
    // Recycled once the request sleeps for it.
    Later later{b, 0, [&group] { return group.CountWaiting() > 0; }};
    thread_id t = StartRecycler(later);
    BBuffer* got = group.RequestBuffer(0, 5000000);
    bigtime_t gotAt = system_time();
    EXPECT_EQ(got, b);
    ASSERT_NE(later.recycledAt.load(), 0);
    EXPECT_LT(gotAt - later.recycledAt, kSlack);
    wait_for_thread(t, nullptr);
    got->Recycle();
}

TEST(BufferGroup, ReclaimWaitsForTheLastBufferAndWakesBlockedRequesters)
{
    BBufferGroup group(512, 2);
    BBuffer* a = group.RequestBuffer(0, 0);
    BBuffer* b = group.RequestBuffer(0, 0);
    ASSERT_TRUE(a && b);
    a->Recycle();
    Later later{b, 50000};
    thread_id t = StartRecycler(later);
    ASSERT_EQ(group.ReclaimAllBuffers(), B_OK);
    EXPECT_NE(later.recycledAt.load(), 0) << "reclaim returned while a buffer was out";
    EXPECT_EQ(group.CountBuffersOut(), 0);
    wait_for_thread(t, nullptr);

    // A requester asleep on an exhausted group gives up when it is reclaimed.
    BBufferGroup busy(64, 1);
    BBuffer* only = busy.RequestBuffer(0, 0);
    struct Waiter {
        BBufferGroup* group;
        std::atomic<bool> gotNull{false};
        std::atomic<status_t> error{B_OK};
    } waiter{&busy};
    thread_id w = spawn_thread(
        [](void* d) -> status_t {
            auto* w = static_cast<Waiter*>(d);
            w->gotNull = w->group->RequestBuffer(0, B_INFINITE_TIMEOUT) == nullptr;
            w->error = w->group->RequestError();
            return B_OK;
        },
        "waiter", B_NORMAL_PRIORITY, &waiter);
    resume_thread(w);
    // Reclaimed while it sleeps, not before it asked (which refuses at once).
    const bigtime_t end = system_time() + 5000000;
    while (busy.CountWaiting() == 0 && system_time() < end)
        snooze(1000);
    ASSERT_EQ(busy.CountWaiting(), 1) << "the requester never went to sleep";
    // The last buffer comes back only after the reclaim has woken the
    // requester: the reclaim is still waiting for it then.
    Later late{only, 0, [&waiter] { return waiter.gotNull.load(); }};
    thread_id r = StartRecycler(late);
    EXPECT_EQ(busy.ReclaimAllBuffers(), B_OK);
    wait_for_thread(w, nullptr);
    wait_for_thread(r, nullptr);
    EXPECT_TRUE(waiter.gotNull);
    EXPECT_EQ(waiter.error, B_ERROR);
}

// The group may be deleted the moment its last buffer is back, while the
// recycling thread is still on its way out of Recycle.
TEST(BufferGroup, DeletingRightAfterTheLastRecycleIsSafe)
{
    for (int round = 0; round < 200; round++) {
        auto* group = new BBufferGroup(64, 1);
        BBuffer* b = group->RequestBuffer(0, 0);
        ASSERT_NE(b, nullptr);
        Later later{b, round % 3 == 0 ? 0 : 100};
        thread_id t = StartRecycler(later);
        if (round % 2 == 0) {
            // A requester asleep on the group is woken by that same Recycle.
            BBuffer* again = group->RequestBuffer(0, 5000000);
            ASSERT_EQ(again, b);
            again->Recycle();
        }
        delete group;  // reclaims first
        wait_for_thread(t, nullptr);
    }
}

// A consumer that holds a buffer past the reclaim limit must still be able
// to use it and hand it back after its group is gone: the memory stays
// valid and the last Recycle frees it (the sanitizer build sees a use after
// free or a leak otherwise).
TEST(BufferGroup, ABufferStillOutWhenItsGroupGoesComesHomeSafely)
{
    struct Case {
        const char* what;
        bool reclaimFirst;    // the owner reclaims (and gives up) before deleting
        bool otherThread;     // the late Recycle comes from another thread
    } cases[] = {
        {"deleted at once", false, false},
        {"reclaimed, then deleted", true, false},
        {"recycled by another thread", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32 listedBefore = BBuffer::_CountListed();
        auto* group = new BBufferGroup(256, 2);
        group->SetReclaimTimeout(20000);
        BBuffer* held = group->RequestBuffer(0, 0);
        BBuffer* back = group->RequestBuffer(0, 0);
        ASSERT_TRUE(held && back);
        back->Recycle();
        const media_buffer_id id = held->ID();
        if (c.reclaimFirst)
            EXPECT_EQ(group->ReclaimAllBuffers(), B_TIMED_OUT);
        delete group;
        // Still reachable by id, as a buffer in flight on a port must be.
        EXPECT_EQ(BBuffer::ForID(id), held);
        EXPECT_EQ(held->Group(), nullptr);
        std::memset(held->Data(), 0x5a, held->SizeAvailable());
        held->Header()->size_used = 256;
        if (c.otherThread) {
            Later later{held, 0};
            wait_for_thread(StartRecycler(later), nullptr);
        } else {
            held->Recycle();
        }
        EXPECT_EQ(BBuffer::ForID(id), nullptr);
        EXPECT_EQ(BBuffer::_CountListed(), listedBefore);
    }
}

// The owner's reclaim gave up once; deleting the group must not wait the
// whole limit a second time (a control thread would stall twice as long).
TEST(BufferGroup, DeletingAfterAReclaimThatGaveUpDoesNotWaitAgain)
{
    auto* group = new BBufferGroup(64, 1);
    group->SetReclaimTimeout(400000);
    BBuffer* held = group->RequestBuffer(0, 0);
    ASSERT_NE(held, nullptr);
    bigtime_t start = system_time();
    EXPECT_EQ(group->ReclaimAllBuffers(), B_TIMED_OUT);
    EXPECT_GE(system_time() - start, 400000);
    start = system_time();
    delete group;
    EXPECT_LT(system_time() - start, 300000);
    held->Recycle();
}

// More buffers come and go than the id table has room for: group creation
// never runs out, the table lists only the buffers that exist, and a stale
// id finds nothing.
TEST(BufferGroup, MakingMoreBuffersThanTheIdTableHoldsNeitherRunsOutNorGrows)
{
    const int32 listedBefore = BBuffer::_CountListed();
    media_buffer_id stale;
    {
        BBufferGroup first(64, 1);
        BBuffer* list[1];
        first.GetBufferList(1, list);
        stale = list[0]->ID();
    }
    constexpr int kGroups = 1200;  // 1200 x 1000 buffers: more ids than the table has slots
    std::set<media_buffer_id> seen;
    for (int i = 0; i < kGroups; i++) {
        BBufferGroup group(64, 1000);
        ASSERT_EQ(group.InitCheck(), B_OK) << "group " << i;
        BBuffer* list[1000];
        group.GetBufferList(1000, list);
        EXPECT_EQ(BBuffer::ForID(stale), nullptr);
        if (i % 100 == 0) {
            EXPECT_EQ(BBuffer::_CountListed(), listedBefore + 1000);
            for (BBuffer* b : list)
                EXPECT_TRUE(seen.insert(b->ID()).second) << "id " << b->ID() << " came back";
        }
        ASSERT_EQ(BBuffer::ForID(list[999]->ID()), list[999]);
    }
    EXPECT_EQ(BBuffer::_CountListed(), listedBefore);
}

// Producer and consumer on two threads: the count out never goes wrong.
TEST(BufferGroup, ConcurrentRequestAndRecycleKeepCountsExact)
{
    BBufferGroup group(128, 4);
    port_id port = create_port(16, "buffers");
    struct Consumer {
        port_id port;
        int received = 0;
    } consumer{port};
    thread_id t = spawn_thread(
        [](void* d) -> status_t {
            auto* c = static_cast<Consumer*>(d);
            for (;;) {
                media_buffer_id id;
                if (read_port(c->port, nullptr, &id, sizeof id) < 0)
                    return B_OK;
                if (id == 0)
                    return B_OK;
                BBuffer* b = BBuffer::ForID(id);
                if (!b)
                    return B_ERROR;
                c->received++;
                b->Recycle();
            }
        },
        "consumer", B_NORMAL_PRIORITY, &consumer);
    resume_thread(t);
    constexpr int kBuffers = 3000;
    for (int i = 0; i < kBuffers; i++) {
        BBuffer* b = group.RequestBuffer(0, 5000000);
        ASSERT_NE(b, nullptr);
        ASSERT_LE(group.CountBuffersOut(), 4);
        media_buffer_id id = b->ID();
        ASSERT_EQ(write_port(port, 1, &id, sizeof id), B_OK);
    }
    media_buffer_id stop = 0;
    write_port(port, 1, &stop, sizeof stop);
    status_t result;
    wait_for_thread(t, &result);
    EXPECT_EQ(result, B_OK);
    EXPECT_EQ(consumer.received, kBuffers);
    EXPECT_EQ(group.CountBuffersOut(), 0);
    delete_port(port);
}

}  // namespace
