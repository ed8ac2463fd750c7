/*
 * Supplies a time source node whose time advances at a chosen rate: the constructor publishes that
 * rate once, and MakeSpeedClock registers the node and hands it out.
 */
#include "graph/SpeedClock.h"

#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "TimeSource.h"

namespace zmedia::host {

namespace {

class SpeedClock : public BTimeSource, public BMediaEventLooper {
public:
    explicit SpeedClock(double speed) : BMediaNode("speed clock")
    {
        // Starts at the system clock's time and runs away from it at `speed`.
        const bigtime_t now = system_time();
        // At speed 2, ten seconds of system time later the performance time reads now plus twenty
        // seconds.
        PublishTime(now, now, float(speed));
    }
    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }

protected:
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override {}
};

}  // namespace

status_t MakeSpeedClock(BMediaRoster* roster, double speed, media_node* outNode)
{
    SpeedClock* clock = new SpeedClock(speed);
    status_t status = roster->RegisterNode(clock);
    // Nodes are reference counted, so a clock that failed to register is released, not deleted.
    if (status != B_OK) {
        clock->Release();
        return status;
    }
    *outNode = clock->Node();
    return B_OK;
}

}  // namespace zmedia::host
