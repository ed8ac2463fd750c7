// A time-ordered queue of media_timed_event records. Preallocated: adding
// to a queue below its capacity allocates nothing. Used from the owning
// node's control thread.
#pragma once

#include "MediaDefs.h"

struct B_EXPORT media_timed_event {
    media_timed_event();
    media_timed_event(bigtime_t inTime, int32 inType);
    media_timed_event(bigtime_t inTime, int32 inType, void* inPointer, uint32 inCleanup);
    media_timed_event(bigtime_t inTime, int32 inType, void* inPointer, uint32 inCleanup,
                      int32 inData, int64 inBigdata, const char* inUserData, size_t dataSize = 0);

    bigtime_t event_time;
    int32 type;
    void* pointer;
    uint32 cleanup;
    int32 data;
    int64 bigdata;
    char user_data[64];
    uint32 _reserved_media_timed_event_[8];
};

class B_EXPORT BTimedEventQueue {
public:
    enum event_type {
        B_NO_EVENT = -1,
        B_ANY_EVENT = 0,
        B_START = 1,
        B_STOP = 2,
        B_SEEK = 3,
        B_WARP = 4,
        B_TIMER = 5,
        B_HANDLE_BUFFER = 6,
        B_DATA_STATUS = 7,
        B_HARDWARE = 8,
        B_PARAMETER = 9,
        B_USER_EVENT = 0x4000,
    };
    enum cleanup_flag {
        B_NO_CLEANUP = 0,
        B_RECYCLE_BUFFER = 1,  // the event's pointer is a BBuffer to recycle if discarded
        B_EXPIRE_TIMER = 2,
        B_USER_CLEANUP = 0x4000,
    };
    enum time_direction {
        B_ALWAYS = -1,
        B_BEFORE_TIME = 0,
        B_AT_TIME = 1,
        B_AFTER_TIME = 2,
    };
    enum queue_action { B_DONE = 0, B_NO_ACTION = 1, B_REMOVE_EVENT = 2, B_RESORT_QUEUE = 3 };

    typedef void (*cleanup_hook)(const media_timed_event* event, void* context);
    typedef queue_action (*for_each_hook)(media_timed_event* event, void* context);

    explicit BTimedEventQueue(int32 capacity = 1024);
    // Discarded events get their cleanup (buffers recycled).
    virtual ~BTimedEventQueue();

    // Events of equal time keep their insertion order. B_NO_MEMORY when full,
    // B_BAD_VALUE for B_NO_EVENT / B_ANY_EVENT.
    status_t AddEvent(const media_timed_event& event);
    // Removes the first event equal to *event (no cleanup).
    status_t RemoveEvent(const media_timed_event* event);
    // Removes the earliest event, copied into outEvent when not null (no cleanup).
    status_t RemoveFirstEvent(media_timed_event* outEvent = nullptr);

    bool HasEvents() const;
    int32 EventCount() const;
    const media_timed_event* FirstEvent() const;
    bigtime_t FirstEventTime() const;  // B_INFINITE_TIMEOUT when empty
    const media_timed_event* LastEvent() const;
    bigtime_t LastEventTime() const;

    const media_timed_event* FindFirstMatch(bigtime_t eventTime, time_direction direction,
                                            bool inclusive = true, int32 eventType = B_ANY_EVENT);

    // Removes every event that matches the time rule and type, with cleanup.
    // B_ALWAYS ignores the time; inclusive decides whether eventTime itself matches.
    status_t FlushEvents(bigtime_t eventTime, time_direction direction, bool inclusive = true,
                         int32 eventType = B_ANY_EVENT);

    status_t DoForEach(for_each_hook hook, void* context, bigtime_t eventTime = 0,
                       time_direction direction = B_ALWAYS, bool inclusive = true,
                       int32 eventType = B_ANY_EVENT);

    // Called for every discarded event whose cleanup is B_USER_CLEANUP or above,
    // on the thread that flushes; the hook must not change this queue.
    void SetCleanupHook(cleanup_hook hook, void* context);

private:
    void mCleanUp(const media_timed_event& event);
    bool mMatches(const media_timed_event& e, bigtime_t t, time_direction d, bool inclusive,
                  int32 type) const;

    media_timed_event* fEvents;  // sorted by event_time, stable
    int32 fCount;
    int32 fCapacity;
    cleanup_hook fCleanupHook;
    void* fCleanupContext;
};
