// Time sources: performance time for the nodes slaved to them.
//
// The system time source's performance time follows system_time().
//
// An offline time source makes every queued event due at once, in time
// order, and has no clock of its own: each node's performance time is how
// far that node has got. So its Now() depends on who asks:
// - on the control thread of a node slaved to it, Now() is the node's
//   OfflineTime(): the performance time of the event the node is handling
//   (or handled last). A node that measures lateness as Now() minus a
//   buffer's start time therefore finds nothing late in an offline run, as
//   in a real-time run that keeps up, however far other nodes have raced
//   ahead;
// - on any other thread, Now() is the latest performance time any node
//   slaved to it has reached.
#pragma once

#include "MediaNode.h"

class B_EXPORT BTimeSource : public virtual BMediaNode {
public:
    // Releasing thread (deleted by DeleteHook like every node).
    virtual ~BTimeSource();

    // Any thread (offline: see above).
    bigtime_t Now();
    bigtime_t PerformanceTimeFor(bigtime_t realTime);
    bigtime_t RealTimeFor(bigtime_t performanceTime, bigtime_t withLatency);
    bool IsRunning();
    status_t GetTime(bigtime_t* performanceTime, bigtime_t* realTime, float* drift);
    status_t GetStartLatency(bigtime_t* outLatency);
    // The platform clock (system_time), µs. Any thread.
    static bigtime_t RealTime();
    media_node_id ID() { return BMediaNode::ID(); }

    // Offline sources: events are due as soon as they are queued. Any thread.
    virtual bool IsOffline() const;
    // Offline sources move their latest time up to this (never back). Any thread.
    virtual void AdvanceTo(bigtime_t performanceTime);

protected:
    BTimeSource();
    // Any thread: moves the performance-to-real-time mapping. From realTime
    // on, performance time runs `drift` times as fast as real time; a drift
    // of 0 holds it at performanceTime (a halted transport): what is due by
    // then is due at once, what lies beyond it never comes due.
    void PublishTime(bigtime_t performanceTime, bigtime_t realTime, float drift);
    virtual status_t HandleMessage(int32 message, const void* data, size_t size);

private:
    std::atomic<bigtime_t> fPerformanceBase;
    std::atomic<bigtime_t> fRealBase;
    std::atomic<float> fDrift{1.0f};
    std::atomic<bool> fRunning;
};
