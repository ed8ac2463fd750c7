#include "TimeSource.h"

#include "MediaEventLooper.h"
#include "media/Protocol.h"

using namespace zmedia;

BTimeSource::BTimeSource()
    : BMediaNode("time source"),
      fPerformanceBase(0),
      fRealBase(0),
      fRunning(true)
{
    fTimeSourceThis = this;
    AddNodeKind(B_TIME_SOURCE);
}

BTimeSource::~BTimeSource()
{
}

bigtime_t BTimeSource::Now()
{
    // Offline, a node's own control thread is at the time of its own event,
    // not at the time of whichever node got furthest.
    if (IsOffline()) {
        BMediaEventLooper* looper = CurrentLooper();
        if (looper && looper->TimeSource() == this)
            return looper->OfflineTime();
    }
    return PerformanceTimeFor(system_time());
}

bigtime_t BTimeSource::PerformanceTimeFor(bigtime_t realTime)
{
    if (IsOffline())
        return fPerformanceBase.load();
    const float drift = fDrift.load();
    if (drift == 1.0f)
        return fPerformanceBase.load() + (realTime - fRealBase.load());
    return fPerformanceBase.load() + bigtime_t(double(realTime - fRealBase.load()) * drift);
}

bigtime_t BTimeSource::RealTimeFor(bigtime_t performanceTime, bigtime_t withLatency)
{
    // An offline source has no real-time schedule: everything is due now.
    if (IsOffline())
        return system_time();
    const float drift = fDrift.load();
    if (drift == 1.0f)
        return fRealBase.load() + (performanceTime - fPerformanceBase.load()) - withLatency;
    if (drift <= 0.0f)
        return performanceTime <= fPerformanceBase.load() ? fRealBase.load() - withLatency
                                                          : B_INFINITE_TIMEOUT;
    return fRealBase.load() + bigtime_t(double(performanceTime - fPerformanceBase.load()) / drift)
        - withLatency;
}

bool BTimeSource::IsRunning()
{
    return fRunning.load();
}

status_t BTimeSource::GetTime(bigtime_t* performanceTime, bigtime_t* realTime, float* drift)
{
    bigtime_t real = system_time();
    if (performanceTime)
        *performanceTime = PerformanceTimeFor(real);
    if (realTime)
        *realTime = real;
    if (drift)
        *drift = 1.0f;
    return B_OK;
}

status_t BTimeSource::GetStartLatency(bigtime_t* outLatency)
{
    if (outLatency)
        *outLatency = 0;
    return B_OK;
}

bigtime_t BTimeSource::RealTime()
{
    return system_time();
}

bool BTimeSource::IsOffline() const
{
    return false;
}

void BTimeSource::AdvanceTo(bigtime_t performanceTime)
{
    if (!IsOffline())
        return;
    // Several loopers may advance one source; it never runs backwards.
    bigtime_t current = fPerformanceBase.load();
    while (performanceTime > current
           && !fPerformanceBase.compare_exchange_weak(current, performanceTime)) {
    }
}

void BTimeSource::PublishTime(bigtime_t performanceTime, bigtime_t realTime, float drift)
{
    fRealBase.store(realTime);
    fPerformanceBase.store(performanceTime);
    fDrift.store(drift < 0.0f ? 0.0f : drift);
}

status_t BTimeSource::HandleMessage(int32 message, const void* data, size_t size)
{
    return B_ERROR;
}

namespace {

// A registered node like any other, so that roster requests to it are
// answered on a control thread of its own.
class SystemClock : public BTimeSource, public BMediaEventLooper {
public:
    SystemClock() : BMediaNode("System clock") {}
    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }

protected:
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override {}
};

// Performance time is the latest event time the nodes slaved to it have
// reached; it never runs backwards.
class OfflineClock : public BTimeSource, public BMediaEventLooper {
public:
    explicit OfflineClock(const char* name) : BMediaNode(name) {}
    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }
    bool IsOffline() const override { return true; }

protected:
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override {}
};

}  // namespace

namespace zmedia {

BTimeSource* NewSystemTimeSource()
{
    return new SystemClock();
}

BTimeSource* NewOfflineTimeSource(const char* name)
{
    return new OfflineClock(name);
}

}  // namespace zmedia
