// The timed event queue: a sorted array preallocated at construction, so
// that the buffer path (one AddEvent per buffer) never allocates.

#include "TimedEventQueue.h"

#include "Buffer.h"

#include <cstring>
#include <new>

// ---------------------------------------------------------------- media_timed_event

media_timed_event::media_timed_event()
{
    // Zeroing the whole record, user_data included, gives unset bytes a fixed value. SameEvent
    // compares all of user_data, so leftover bytes would make equal events differ. The other
    // constructors delegate down to this one and then fill in their fields.
    std::memset(this, 0, sizeof *this);
}

media_timed_event::media_timed_event(bigtime_t inTime, int32 inType) : media_timed_event()
{
    event_time = inTime;
    type = inType;
}

media_timed_event::media_timed_event(bigtime_t inTime, int32 inType, void* inPointer,
                                     uint32 inCleanup)
    : media_timed_event(inTime, inType)
{
    pointer = inPointer;
    cleanup = inCleanup;
}

media_timed_event::media_timed_event(bigtime_t inTime, int32 inType, void* inPointer,
                                     uint32 inCleanup, int32 inData, int64 inBigdata,
                                     const char* inUserData, size_t dataSize)
    : media_timed_event(inTime, inType, inPointer, inCleanup)
{
    data = inData;
    bigdata = inBigdata;
    // Longer data is cut to the size of user_data, shorter data leaves the zeroed tail in place,
    // and with a null pointer dataSize is ignored.
    if (inUserData)
        std::memcpy(user_data, inUserData, dataSize < sizeof user_data ? dataSize : sizeof user_data);
}

namespace {

bool SameEvent(const media_timed_event& a, const media_timed_event& b)
{
    // Compares field by field, so padding between members has no say. The pointer is compared by
    // address, not by what it points to.
    return a.event_time == b.event_time && a.type == b.type && a.pointer == b.pointer
        && a.cleanup == b.cleanup && a.data == b.data && a.bigdata == b.bigdata
        && std::memcmp(a.user_data, b.user_data, sizeof a.user_data) == 0;
}

}  // namespace

// ---------------------------------------------------------------- BTimedEventQueue

BTimedEventQueue::BTimedEventQueue(int32 capacity)
    : fEvents(nullptr), fCount(0), fCapacity(0), fCleanupHook(nullptr), fCleanupContext(nullptr)
{
    if (capacity > 0) {
        // Only the slots below fCount are ever read, each written first:
        // the storage is left as it comes, so a looper that queues a few
        // events does not clear (and fault in) room for all of them.
        fEvents = static_cast<media_timed_event*>(
            ::operator new[](sizeof(media_timed_event) * size_t(capacity), std::nothrow));
        // If the allocation failed, fCapacity stays 0 and each valid AddEvent answers B_NO_MEMORY,
        // so no other method needs a null check.
        if (fEvents)
            fCapacity = capacity;
    }
}

BTimedEventQueue::~BTimedEventQueue()
{
    // Events still queued are cleaned up as in a flush, so the cleanup hook and its context must
    // still be usable when the queue is destroyed.
    for (int32 i = 0; i < fCount; i++)
        mCleanUp(fEvents[i]);
    fCount = 0;
    ::operator delete[](fEvents);
}

status_t BTimedEventQueue::AddEvent(const media_timed_event& event)
{
    // B_ANY_EVENT is the wildcard of mMatches, so it can't also be the type of a stored event. On
    // either error return the event is neither stored nor cleaned up: what it points to stays with
    // the caller.
    if (event.type == B_NO_EVENT || event.type == B_ANY_EVENT)
        return B_BAD_VALUE;
    if (fCount >= fCapacity)
        return B_NO_MEMORY;
    // After every event of the same time: equal times keep their order.
    int32 low = 0, high = fCount;
    // Finds the first slot with a later time. With times 10, 20, 20, 30 and a new 20: mid 2 moves
    // low to 3, mid 3 moves high to 3, and the event goes in at index 3, behind both older 20s.
    while (low < high) {
        int32 mid = low + (high - low) / 2;
        if (fEvents[mid].event_time <= event.event_time)
            low = mid + 1;
        else
            high = mid;
    }
    std::memmove(&fEvents[low + 1], &fEvents[low], sizeof(media_timed_event) * (fCount - low));
    fEvents[low] = event;
    fCount++;
    return B_OK;
}

// Takes out the first event equal in every field; a second identical one stays queued. No cleanup
// runs, so the caller takes over whatever the event refers to.
status_t BTimedEventQueue::RemoveEvent(const media_timed_event* event)
{
    if (!event)
        return B_BAD_VALUE;
    for (int32 i = 0; i < fCount; i++) {
        if (SameEvent(fEvents[i], *event)) {
            std::memmove(&fEvents[i], &fEvents[i + 1], sizeof(media_timed_event) * (fCount - i - 1));
            fCount--;
            return B_OK;
        }
    }
    return B_ERROR;
}

// Hands the earliest event over without cleanup. Passing null for outEvent drops the record, and
// its pointer with it, without recycling a buffer.
status_t BTimedEventQueue::RemoveFirstEvent(media_timed_event* outEvent)
{
    if (fCount == 0)
        return B_ERROR;
    if (outEvent)
        *outEvent = fEvents[0];
    std::memmove(&fEvents[0], &fEvents[1], sizeof(media_timed_event) * (fCount - 1));
    fCount--;
    return B_OK;
}

bool BTimedEventQueue::HasEvents() const
{
    return fCount > 0;
}

int32 BTimedEventQueue::EventCount() const
{
    return fCount;
}

// Points into the array itself: adding, removing, flushing or resorting may put another event in
// that slot, so copy what must last.
const media_timed_event* BTimedEventQueue::FirstEvent() const
{
    return fCount > 0 ? &fEvents[0] : nullptr;
}

bigtime_t BTimedEventQueue::FirstEventTime() const
{
    // An empty queue reads as infinitely far off, so a caller can use the result as a deadline
    // without checking for events first.
    return fCount > 0 ? fEvents[0].event_time : B_INFINITE_TIMEOUT;
}

const media_timed_event* BTimedEventQueue::LastEvent() const
{
    return fCount > 0 ? &fEvents[fCount - 1] : nullptr;
}

bigtime_t BTimedEventQueue::LastEventTime() const
{
    return fCount > 0 ? fEvents[fCount - 1].event_time : B_INFINITE_TIMEOUT;
}

// The type filter comes first, then the time test. inclusive matters only for B_BEFORE_TIME and
// B_AFTER_TIME: with t = 100, an event at 100 matches either one only when inclusive is set.
bool BTimedEventQueue::mMatches(const media_timed_event& e, bigtime_t t, time_direction d,
                                bool inclusive, int32 type) const
{
    if (type != B_ANY_EVENT && e.type != type)
        return false;
    switch (d) {
        case B_ALWAYS:
            return true;
        case B_BEFORE_TIME:
            return e.event_time < t || (inclusive && e.event_time == t);
        case B_AT_TIME:
            return e.event_time == t;
        case B_AFTER_TIME:
            return e.event_time > t || (inclusive && e.event_time == t);
    }
    return false;
}

const media_timed_event* BTimedEventQueue::FindFirstMatch(bigtime_t eventTime,
                                                          time_direction direction, bool inclusive,
                                                          int32 eventType)
{
    // The array is sorted by time, so the first match is also the earliest, and the oldest among
    // equal times.
    for (int32 i = 0; i < fCount; i++) {
        if (mMatches(fEvents[i], eventTime, direction, inclusive, eventType))
            return &fEvents[i];
    }
    return nullptr;
}

status_t BTimedEventQueue::FlushEvents(bigtime_t eventTime, time_direction direction,
                                       bool inclusive, int32 eventType)
{
    // One pass: matches are cleaned up as they are met, the rest slide down.
    // A cleanup hook must therefore not change this queue.
    int32 kept = 0;
    for (int32 i = 0; i < fCount; i++) {
        if (mMatches(fEvents[i], eventTime, direction, inclusive, eventType)) {
            mCleanUp(fEvents[i]);
            continue;
        }
        // With five events and matches at 1 and 3, event 2 moves to slot 1 and event 4 to slot 2,
        // leaving kept at 3. Survivors keep their order, so no sort is needed.
        if (kept != i)
            fEvents[kept] = fEvents[i];
        kept++;
    }
    fCount = kept;
    return B_OK;
}

status_t BTimedEventQueue::DoForEach(for_each_hook hook, void* context, bigtime_t eventTime,
                                     time_direction direction, bool inclusive, int32 eventType)
{
    if (!hook)
        return B_BAD_VALUE;
    bool resort = false;
    int32 i = 0;
    while (i < fCount) {
        if (!mMatches(fEvents[i], eventTime, direction, inclusive, eventType)) {
            i++;
            continue;
        }
        // The hook gets the stored event, not a copy, and may edit it. If it changes event_time it
        // must return B_RESORT_QUEUE, or the binary search in AddEvent would work on an unsorted
        // array.
        queue_action action = hook(&fEvents[i], context);
        if (action == B_DONE)
            break;
        if (action == B_REMOVE_EVENT) {
            // The slot closes without mCleanUp, so releasing what the event held is up to the
            // hook. i stays put because the next event has just moved into this slot.
            std::memmove(&fEvents[i], &fEvents[i + 1], sizeof(media_timed_event) * (fCount - i - 1));
            fCount--;
            continue;
        }
        // Sorting waits until the walk is over: moving events now could make the loop skip one or
        // visit it twice.
        if (action == B_RESORT_QUEUE)
            resort = true;
        i++;
    }
    if (resort) {
        // Insertion sort: stable, in place, no allocation.
        for (int32 j = 1; j < fCount; j++) {
            // Times 10, 40, 20, 30: 20 is lifted out, 40 shifts right and 20 lands at index 1;
            // then 30 passes 40 the same way. The strict comparison keeps equal times in order.
            media_timed_event moving = fEvents[j];
            int32 k = j;
            while (k > 0 && fEvents[k - 1].event_time > moving.event_time) {
                fEvents[k] = fEvents[k - 1];
                k--;
            }
            fEvents[k] = moving;
        }
    }
    return B_OK;
}

void BTimedEventQueue::SetCleanupHook(cleanup_hook hook, void* context)
{
    fCleanupHook = hook;
    fCleanupContext = context;
}

// Runs for flushed events and those left at destruction. Buffers are recycled here directly,
// values from B_USER_CLEANUP up go to the hook if one is set, and other values need no action.
void BTimedEventQueue::mCleanUp(const media_timed_event& event)
{
    if (event.cleanup == B_RECYCLE_BUFFER) {
        if (event.pointer)
            static_cast<BBuffer*>(event.pointer)->Recycle();
    } else if (event.cleanup >= B_USER_CLEANUP) {
        if (fCleanupHook)
            fCleanupHook(&event, fCleanupContext);
    }
}
