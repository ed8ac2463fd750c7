// Time sources: performance time for the nodes slaved to them.
//
// The system time source's performance time follows system_time(). An
// offline time source makes every queued event due at once; its Now() is the
// latest performance time its nodes have reached (their events' times).
#pragma once

#include "MediaNode.h"

class B_EXPORT BTimeSource : public virtual BMediaNode {
public:
    // Releasing thread (deleted by DeleteHook like every node).
    virtual ~BTimeSource();

    // Any thread.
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
    // Offline sources advance to the latest event time their nodes handle. Any thread.
    virtual void AdvanceTo(bigtime_t performanceTime);

protected:
    BTimeSource();
    // Any thread: moves the performance-to-real-time mapping. drift is how
    // many microseconds of performance time pass per microsecond of real
    // time from then on (1 for the system clock).
    void PublishTime(bigtime_t performanceTime, bigtime_t realTime, float drift);
    virtual status_t HandleMessage(int32 message, const void* data, size_t size);

private:
    std::atomic<bigtime_t> fPerformanceBase;
    std::atomic<bigtime_t> fRealBase;
    std::atomic<double> fDrift;
    std::atomic<bool> fRunning;
};
