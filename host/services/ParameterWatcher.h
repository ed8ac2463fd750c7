// The parameter values the nodes of a run publish (the roster's
// broadcasts), read by a thread of the host that sleeps until one of the
// run's nodes has published.
#pragma once

#include "MediaDefs.h"
#include "ParameterValueWatch.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class BMediaRoster;

namespace zmedia::host {

// What the host saw of one node's parameter broadcasts.
struct BroadcastRecord {
    int64 count = 0;
    std::vector<float> lastValues;
};

// One notice of the roster's watchers: a parameter value a node published.
struct BroadcastEvent {
    media_node_id node = -1;
    int32 parameter = 0;
    bigtime_t when = 0;  // the node's performance time
    std::vector<float> values;
};

// Collects the parameter values the run's nodes publish, read by a thread
// of its own that the roster wakes only for those nodes.
class ParameterWatcher {
public:
    using Listener = std::function<void(const BroadcastEvent&)>;

    ParameterWatcher();
    ~ParameterWatcher();
    // Broadcasts of `nodes` only; `listener` hears each as it comes, on the
    // watcher's thread. The roster is the process's (`roster`, as every
    // roster, is that one).
    bool Start(BMediaRoster* roster, std::set<media_node_id> nodes, Listener listener = nullptr);
    // Stops watching after reading what is still queued.
    void Stop();
    // By node id, then parameter id: how many, and the last value. Any
    // thread. The broadcasts themselves are the listener's to keep: a long
    // run makes too many to hold.
    std::map<media_node_id, std::map<int32, BroadcastRecord>> Records();
    // How often the thread was woken to find values; every broadcast at
    // most, fewer when several came while it was at the ones before. Any
    // thread.
    int64 WakeUps() const { return fWakeUps.load(); }
    // Values the roster no longer kept when the thread got to them (it fell
    // more than ParameterValueWatch::kKeptParameterValues behind on a node).
    int64 Missed() const { return fMissed.load(); }

private:
    void mLoop();
    void mReadAll();

    std::unique_ptr<ParameterValueWatch> fWatch;
    std::thread fThread;
    Listener fListener;
    std::mutex fLock;
    std::map<media_node_id, std::map<int32, BroadcastRecord>> fRecords;
    std::vector<media_parameter_notification> fBuffer;
    std::atomic<int64> fWakeUps{0};
    std::atomic<int64> fMissed{0};
};

}  // namespace zmedia::host
