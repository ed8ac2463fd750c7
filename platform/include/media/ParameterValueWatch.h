// The parameter values that chosen nodes publish, without a notice on a
// port for every broadcast of every node.
//
// The roster keeps, for each node that publishes values
// (B_MEDIA_NEW_PARAMETER_VALUE), a count of them and the latest
// kKeptParameterValues. A watch names its nodes; its thread sleeps in Wait
// until one of them has published a value the watch has not read, and Read
// hands over what was published since the last Read. Broadcasts of other
// nodes, and the notices about whole nodes, never wake it.
#pragma once

#include "MediaRoster.h"

#include <atomic>

namespace zmedia {

class ParameterValueWatchState;

class B_EXPORT ParameterValueWatch {
public:
    // How many values of one node are kept for a watch that has not read
    // them yet; one that falls further behind misses the oldest.
    static constexpr int32 kKeptParameterValues = 64;

    // Watches `nodes` (copied) from now on: values published before are not
    // this watch's. Any thread.
    ParameterValueWatch(const media_node_id* nodes, int32 count);
    ~ParameterValueWatch();
    ParameterValueWatch(const ParameterValueWatch&) = delete;
    ParameterValueWatch& operator=(const ParameterValueWatch&) = delete;

    // Sleeps until a watched node has published a value not read yet (B_OK,
    // at once when one is there already), `timeout` (µs, relative) has run
    // out (B_TIMED_OUT), or Interrupt was called (B_INTERRUPTED, once per
    // call of Interrupt). One thread at a time.
    status_t Wait(bigtime_t timeout);
    // Ends the current or next Wait. Any thread.
    void Interrupt();

    // Copies the values published since the last Read, node by node in the
    // order the watch was given them, each node's oldest first, at most
    // `max` of them; returns how many. Call again while it fills `out`.
    // *outMissed (may be null) adds the values that were no longer kept.
    // The thread that waits.
    int32 Read(media_parameter_notification* out, int32 max, int64* outMissed = nullptr);

    // How many values the watched nodes have published since the watch
    // began, read or not. Any thread.
    int64 CountPublished() const;

private:
    ParameterValueWatchState* fState;
};

}  // namespace zmedia
