// The parameter values the nodes of a run publish (the roster's
// broadcasts), collected on a port of the host and read by a thread of its
// own.
#pragma once

#include "MediaDefs.h"

#include <atomic>
#include <functional>
#include <map>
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

// Collects the roster's parameter broadcasts on a port of the host, read by
// a thread of its own.
class ParameterWatcher {
public:
    using Listener = std::function<void(const BroadcastEvent&)>;

    ParameterWatcher();
    ~ParameterWatcher();
    // Broadcasts of `nodes` only; `listener` hears each as it comes, on the
    // watcher's thread.
    bool Start(BMediaRoster* roster, std::set<media_node_id> nodes, Listener listener = nullptr);
    // Stops watching after reading what is still queued.
    void Stop();
    // By node id, then parameter id: how many, and the last value. Any
    // thread. The broadcasts themselves are the listener's to keep: a long
    // run makes too many to hold.
    std::map<media_node_id, std::map<int32, BroadcastRecord>> Records();

private:
    void mLoop();
    void mReadOne(bigtime_t timeout);

    BMediaRoster* fRoster = nullptr;
    port_id fPort = -1;
    std::thread fThread;
    std::atomic<bool> fQuit{false};
    Listener fListener;
    std::set<media_node_id> fNodes;
    std::mutex fLock;
    std::map<media_node_id, std::map<int32, BroadcastRecord>> fRecords;
    std::vector<char> fBuffer;
};

}  // namespace zmedia::host
