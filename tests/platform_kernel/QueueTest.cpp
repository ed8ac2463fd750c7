// The timed event queue: order, flushing rules, cleanup and capacity.

#include <gtest/gtest.h>

#include "BufferGroup.h"
#include "TimedEventQueue.h"

#include <cstring>
#include <vector>

namespace {

using Q = BTimedEventQueue;

// Lists the tags of the queued events in queue order. A lambda without captures is passed as the
// callback, so the vector travels through the context pointer. B_NO_ACTION leaves the queue as it
// was, so this can be called between steps.
std::vector<int32> DataOf(Q& queue)
{
    std::vector<int32> out;
    queue.DoForEach(
        [](media_timed_event* e, void* ctx) {
            static_cast<std::vector<int32>*>(ctx)->push_back(e->data);
            return Q::B_NO_ACTION;
        },
        &out);
    return out;
}

// Makes an event without pointer or cleanup, so tests of order need no buffers. The tag goes into
// data and tells apart events with equal time and type.
media_timed_event Event(bigtime_t t, int32 type, int32 tag)
{
    return media_timed_event(t, type, nullptr, Q::B_NO_CLEANUP, tag, 0, nullptr);
}

TEST(TimedEventQueue, OrdersByTimeAndKeepsInsertionOrderForEqualTimes)
{
    Q queue(16);
    // Sorted by time, 0 holds tag 5, 10 holds 1, 3 and 7, 30 holds 2 and 6, and 50 holds 0 and 4.
    // Within a time the tags rise, as they were added.
    bigtime_t times[] = {50, 10, 30, 10, 50, 0, 30, 10};
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(queue.AddEvent(Event(times[i], Q::B_TIMER, i)), B_OK);
    EXPECT_EQ(DataOf(queue), (std::vector<int32>{5, 1, 3, 7, 2, 6, 0, 4}));
    EXPECT_EQ(queue.FirstEventTime(), 0);
    EXPECT_EQ(queue.LastEventTime(), 50);
    EXPECT_EQ(queue.LastEvent()->data, 4);

    media_timed_event first;
    ASSERT_EQ(queue.RemoveFirstEvent(&first), B_OK);
    EXPECT_EQ(first.data, 5);
    // The target is a separate object, so removal goes by content and not by address. Tag 2 has
    // the same time and type, yet only tag 6 goes, so data counts in the comparison. A second try
    // finds nothing and gives B_ERROR.
    media_timed_event target = Event(30, Q::B_TIMER, 6);
    ASSERT_EQ(queue.RemoveEvent(&target), B_OK);
    EXPECT_EQ(queue.RemoveEvent(&target), B_ERROR);
    EXPECT_EQ(DataOf(queue), (std::vector<int32>{1, 3, 7, 2, 0, 4}));
}

TEST(TimedEventQueue, RejectsNonEventsAndStopsAtCapacity)
{
    Q queue(2);
    // B_ANY_EVENT selects every type in flushes and searches, so it cannot be the type of a stored
    // event.
    EXPECT_EQ(queue.AddEvent(Event(1, Q::B_NO_EVENT, 0)), B_BAD_VALUE);
    EXPECT_EQ(queue.AddEvent(Event(1, Q::B_ANY_EVENT, 0)), B_BAD_VALUE);
    EXPECT_EQ(queue.AddEvent(Event(1, Q::B_TIMER, 0)), B_OK);
    EXPECT_EQ(queue.AddEvent(Event(2, Q::B_TIMER, 1)), B_OK);
    // Time 0 would sort to the front, but a full queue refuses the newcomer and does not push out
    // an event it already holds.
    EXPECT_EQ(queue.AddEvent(Event(0, Q::B_TIMER, 2)), B_NO_MEMORY);
    EXPECT_EQ(DataOf(queue), (std::vector<int32>{0, 1}));

    Q empty(1);
    EXPECT_FALSE(empty.HasEvents());
    EXPECT_EQ(empty.FirstEvent(), nullptr);
    // An empty queue answers with the infinite timeout, since 0 is a valid event time.
    EXPECT_EQ(empty.FirstEventTime(), B_INFINITE_TIMEOUT);
    EXPECT_EQ(empty.RemoveFirstEvent(), B_ERROR);
}

// One flush call and the tags it should leave, in queue order. The name becomes the test's name,
// so it must stay unique and hold only letters, digits and spaces.
struct FlushCase {
    const char* name;
    bigtime_t time;
    Q::time_direction direction;
    bool inclusive;
    int32 type;
    std::vector<int32> left;
};

class FlushTest : public ::testing::TestWithParam<FlushCase> {};

// Events (time, type): tag 0 (10, TIMER), 1 (20, BUFFER), 2 (20, TIMER),
// 3 (30, BUFFER), 4 (40, TIMER).
TEST_P(FlushTest, RemovesExactlyTheMatches)
{
    const FlushCase& c = GetParam();
    Q queue;
    queue.AddEvent(Event(10, Q::B_TIMER, 0));
    // Tags 1 and 2 share time 20 but differ in type, so the rows can tell a filter on time from a
    // filter on type.
    queue.AddEvent(Event(20, Q::B_HANDLE_BUFFER, 1));
    queue.AddEvent(Event(20, Q::B_TIMER, 2));
    queue.AddEvent(Event(30, Q::B_HANDLE_BUFFER, 3));
    queue.AddEvent(Event(40, Q::B_TIMER, 4));
    // A flush that matches nothing still succeeds, as the rows "at nothing there" and "type
    // absent" show.
    ASSERT_EQ(queue.FlushEvents(c.time, c.direction, c.inclusive, c.type), B_OK);
    EXPECT_EQ(DataOf(queue), c.left) << c.name;
    EXPECT_EQ(queue.EventCount(), (int32)c.left.size());
}

const Q::time_direction kAlways = Q::B_ALWAYS, kBefore = Q::B_BEFORE_TIME, kAt = Q::B_AT_TIME,
                        kAfter = Q::B_AFTER_TIME;

// With time 20, "before inclusive" removes 10 and both events at 20, leaving 3 and 4, while the
// exclusive row keeps tags 1 and 2. B_AT_TIME does not look at the inclusive flag: the "at" row
// passes false and still removes both events at 20. B_ALWAYS ignores the time, so 1000 empties the
// queue as well. "After by type" from 10 takes the timers 0, 2 and 4 and leaves the buffers.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlushTest,
    ::testing::Values(
        FlushCase{"always any", 0, kAlways, true, Q::B_ANY_EVENT, {}},
        FlushCase{"always ignores time", 1000, kAlways, false, Q::B_ANY_EVENT, {}},
        FlushCase{"always by type", 0, kAlways, true, Q::B_HANDLE_BUFFER, {0, 2, 4}},
        FlushCase{"before inclusive", 20, kBefore, true, Q::B_ANY_EVENT, {3, 4}},
        FlushCase{"before exclusive", 20, kBefore, false, Q::B_ANY_EVENT, {1, 2, 3, 4}},
        FlushCase{"before by type", 30, kBefore, true, Q::B_TIMER, {1, 3, 4}},
        FlushCase{"at", 20, kAt, false, Q::B_ANY_EVENT, {0, 3, 4}},
        FlushCase{"at by type", 20, kAt, true, Q::B_TIMER, {0, 1, 3, 4}},
        FlushCase{"at nothing there", 25, kAt, true, Q::B_ANY_EVENT, {0, 1, 2, 3, 4}},
        FlushCase{"after inclusive", 30, kAfter, true, Q::B_ANY_EVENT, {0, 1, 2}},
        FlushCase{"after exclusive", 30, kAfter, false, Q::B_ANY_EVENT, {0, 1, 2, 3}},
        FlushCase{"after by type", 10, kAfter, true, Q::B_TIMER, {1, 3}},
        FlushCase{"type absent", 0, kAlways, true, Q::B_SEEK, {0, 1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<FlushCase>& info) {
        // Test names cannot contain spaces, so "before by type" becomes "before_by_type".
        std::string s = info.param.name;
        for (char& ch : s)
            if (ch == ' ')
                ch = '_';
        return s;
    });

TEST(TimedEventQueue, FindFirstMatchUsesTheSameRules)
{
    Q queue;
    queue.AddEvent(Event(10, Q::B_TIMER, 0));
    queue.AddEvent(Event(20, Q::B_HANDLE_BUFFER, 1));
    queue.AddEvent(Event(30, Q::B_TIMER, 2));
    // Strictly after 10 comes the buffer at 20. The type filter skips it and finds the timer at
    // 30, and nothing lies before 10, so the last search gives null.
    EXPECT_EQ(queue.FindFirstMatch(10, kAfter, false)->data, 1);
    EXPECT_EQ(queue.FindFirstMatch(10, kAfter, false, Q::B_TIMER)->data, 2);
    EXPECT_EQ(queue.FindFirstMatch(10, kBefore, false), nullptr);
}

TEST(TimedEventQueue, DiscardedBuffersAreRecycledOnFlushAndOnDestruction)
{
    // The group is declared outside the inner block because it must outlive the queue, whose
    // destructor still recycles a buffer into it.
    BBufferGroup group(64, 4);
    {
        Q queue;
        for (int i = 0; i < 4; i++) {
            BBuffer* b = group.RequestBuffer(0, 0);
            ASSERT_NE(b, nullptr);
            queue.AddEvent(media_timed_event(i * 10, Q::B_HANDLE_BUFFER, b, Q::B_RECYCLE_BUFFER));
        }
        // The timer lies between the buffers at 0 and 10, so the flush by type below has to step
        // over it.
        queue.AddEvent(media_timed_event(5, Q::B_TIMER, nullptr, Q::B_RECYCLE_BUFFER));
        EXPECT_EQ(group.CountBuffersOut(), 4);
        // Takes the buffers at 0 and 10 and leaves those at 20 and 30, so the count falls from 4
        // to 2.
        queue.FlushEvents(10, kBefore, true, Q::B_HANDLE_BUFFER);
        EXPECT_EQ(group.CountBuffersOut(), 2);

        // Removal hands the event back to the caller: no cleanup.
        media_timed_event taken;
        ASSERT_EQ(queue.RemoveFirstEvent(&taken), B_OK);  // the timer at 5
        ASSERT_EQ(queue.RemoveFirstEvent(&taken), B_OK);  // buffer at 20
        EXPECT_EQ(group.CountBuffersOut(), 2);
        // After removal the caller has to recycle the buffer. The one at 30 is still queued, so
        // one stays out until the queue is destroyed.
        static_cast<BBuffer*>(taken.pointer)->Recycle();
        EXPECT_EQ(group.CountBuffersOut(), 1);
    }
    EXPECT_EQ(group.CountBuffersOut(), 0) << "the queue's destructor recycles what it held";
}

TEST(TimedEventQueue, UserCleanupHookSeesEveryDiscardedUserEvent)
{
    // Declared before the queue, because the hook writes here once more while the queue is being
    // destroyed.
    std::vector<int32> cleaned;
    {
        Q queue;
        queue.SetCleanupHook(
            [](const media_timed_event* e, void* ctx) {
                static_cast<std::vector<int32>*>(ctx)->push_back(e->data);
            },
            &cleaned);
        queue.AddEvent(media_timed_event(1, Q::B_USER_EVENT, nullptr, Q::B_USER_CLEANUP, 1, 0, nullptr));
        // Cleanup values above B_USER_CLEANUP reach the hook too, so the constant starts a range
        // and is not a single code.
        queue.AddEvent(media_timed_event(2, Q::B_USER_EVENT, nullptr, Q::B_USER_CLEANUP + 3, 2, 0, nullptr));
        // This event is discarded like the others, but B_NO_CLEANUP keeps it from the hook, so tag
        // 3 never shows up.
        queue.AddEvent(media_timed_event(3, Q::B_USER_EVENT, nullptr, Q::B_NO_CLEANUP, 3, 0, nullptr));
        queue.AddEvent(media_timed_event(4, Q::B_USER_EVENT, nullptr, Q::B_USER_CLEANUP, 4, 0, nullptr));
        // The defaults are inclusive and any type, so the event at time 2 goes as well.
        queue.FlushEvents(2, kBefore);
        EXPECT_EQ(cleaned, (std::vector<int32>{1, 2}));
    }
    // Destruction discards tags 3 and 4, and only 4 asks for user cleanup.
    EXPECT_EQ(cleaned, (std::vector<int32>{1, 2, 4}));
}

TEST(TimedEventQueue, DoForEachRemovesAndResorts)
{
    Q queue;
    for (int i = 0; i < 5; i++)
        queue.AddEvent(Event(i * 10, Q::B_TIMER, i));
    queue.DoForEach(
        [](media_timed_event* e, void*) {
            if (e->data == 1)
                return Q::B_REMOVE_EVENT;
            if (e->data == 0) {
                // The callback changes the time in place, so it must ask for a resort or the queue
                // would be out of order. Moving tag 0 from 0 to 100 puts it behind tag 4 at 40.
                // The walk still goes on to tag 1 and removes it.
                e->event_time = 100;
                return Q::B_RESORT_QUEUE;
            }
            return Q::B_NO_ACTION;
        },
        nullptr);
    EXPECT_EQ(DataOf(queue), (std::vector<int32>{2, 3, 4, 0}));
    int visits = 0;
    queue.DoForEach(
        [](media_timed_event*, void* ctx) {
            ++*static_cast<int*>(ctx);
            // B_DONE ends the walk at once: four events are queued, but only one is visited.
            return Q::B_DONE;
        },
        &visits);
    EXPECT_EQ(visits, 1);
}

TEST(MediaTimedEvent, ConstructorsZeroTheRestAndCopyAtMost64Bytes)
{
    media_timed_event plain(77, Q::B_START);
    EXPECT_EQ(plain.event_time, 77);
    EXPECT_EQ(plain.type, Q::B_START);
    EXPECT_EQ(plain.pointer, nullptr);
    EXPECT_EQ(plain.cleanup, 0u);
    EXPECT_EQ(plain.data, 0);
    EXPECT_EQ(plain.bigdata, 0);
    for (char c : plain.user_data)
        EXPECT_EQ(c, 0);

    // The values run from 1 to 100, so none is zero and a byte copied too far can be told from a
    // zeroed field.
    char source[100];
    for (int i = 0; i < 100; i++)
        source[i] = (char)(i + 1);
    // A length of 3 copies the values 1, 2 and 3, so index 2 holds 3 and index 3 stays zero.
    media_timed_event small(1, Q::B_DATA_STATUS, nullptr, 0, 5, 6, source, 3);
    EXPECT_EQ(small.data, 5);
    EXPECT_EQ(small.bigdata, 6);
    EXPECT_EQ(small.user_data[2], 3);
    EXPECT_EQ(small.user_data[3], 0);
    media_timed_event big(1, Q::B_DATA_STATUS, nullptr, 0, 0, 0, source, sizeof source);
    EXPECT_EQ(std::memcmp(big.user_data, source, 64), 0);
    EXPECT_EQ(big._reserved_media_timed_event_[0], 0u) << "copy stopped at 64 bytes";
}

}  // namespace
