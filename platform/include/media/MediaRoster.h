// The roster: the process's one registry of live nodes, and the party that
// drives every node-to-node protocol. Each call that reaches a node is a
// request on the node's control port with a reply and a time limit: a dead
// or unknown node gives B_MEDIA_BAD_NODE (or B_TIMED_OUT), never a hang.
// Any thread, unless noted. A node may call the roster from its own control
// thread, also about itself: a request for the calling node is then run at
// once on that thread instead of going through its port (which would wait
// for the very thread that waits). The one exception is ReleaseNode.
//
// A node's connected endpoints are those its records show as connected,
// plus those the roster is connecting at the moment: a consumer that
// looks for its producer from inside Connected finds it.
#pragma once

#include "MediaNode.h"

class BBufferGroup;
class BParameterWeb;
class BTimeSource;
namespace zmedia {
class OfflineRunner;
}

// Notification written to watcher ports.
enum {
    B_MEDIA_NEW_PARAMETER_VALUE = 0x40000001,
    B_MEDIA_PARAMETER_CHANGED = 0x40000002,
    B_MEDIA_WEB_CHANGED = 0x40000003,
    B_MEDIA_NODE_CREATED = 0x40000004,
    B_MEDIA_NODE_DELETED = 0x40000005,
};

#define B_MEDIA_MAX_PARAMETER_SIZE 4096

struct B_EXPORT media_parameter_notification {
    media_node node;
    int32 parameter;
    bigtime_t when;
    uint32 size;
    uint8 value[B_MEDIA_MAX_PARAMETER_SIZE];
};

class B_EXPORT BMediaRoster {
public:
    // The process's roster, made on first use. Any thread.
    static BMediaRoster* Roster(status_t* outError = nullptr);
    // Null before the first Roster call. Any thread.
    static BMediaRoster* CurrentRoster();

    // Calling thread, before the nodes of an offline run are made: the
    // runner that turns them all on one thread. Loopers registered from
    // this thread join it from now on (until its Adopt(false)). Null when
    // the threaded scheduler is chosen (ZMEDIA_OFFLINE_SCHEDULER=threads):
    // each node then keeps a control thread of its own.
    zmedia::OfflineRunner* OfflineRunner();

    // Registers the node (id, control port binding) and calls its
    // NodeRegistered on this thread.
    status_t RegisterNode(BMediaNode* node);
    status_t UnregisterNode(BMediaNode* node);
    // Drops the caller's reference; with the last one the node is
    // unregistered and its DeleteHook runs (it quits and deletes the node).
    // B_NOT_ALLOWED on the node's own control thread.
    status_t ReleaseNode(const media_node& node);
    // Looks the node up; takes no reference.
    status_t GetNodeFor(media_node_id id, media_node* outNode);

    // Time sources. The system time source exists from the first call; an
    // offline one is created per graph on request.
    status_t GetSystemTimeSource(media_node* outNode);
    status_t GetTimeSource(media_node* outNode);  // same as the system one
    status_t CreateOfflineTimeSource(media_node* outNode);
    // The time source node itself, or the time source forNode is slaved to;
    // with a reference the caller drops with Release().
    BTimeSource* MakeTimeSourceFor(const media_node& forNode);
    status_t SetTimeSourceFor(media_node_id node, media_node_id timeSource);

    // Connection in the platform's order: FormatProposal (producer),
    // AcceptFormat (consumer), PrepareToConnect (producer), Connected
    // (consumer), Connect with the consumer's verdict (producer).
    // ioFormat comes back as agreed.
    status_t Connect(const media_source& from, const media_destination& to, media_format* ioFormat,
                     media_output* outOutput, media_input* outInput);
    // Disconnect (producer) then Disconnected (consumer).
    status_t Disconnect(media_node_id sourceNode, const media_source& source,
                        media_node_id destinationNode, const media_destination& destination);

    status_t StartNode(const media_node& node, bigtime_t atPerformanceTime);
    status_t StopNode(const media_node& node, bigtime_t atPerformanceTime, bool immediate = false);
    status_t SeekNode(const media_node& node, bigtime_t toMediaTime, bigtime_t atPerformanceTime = 0);
    status_t SetRunModeNode(const media_node& node, BMediaNode::run_mode mode);
    // Delivered to the producer as a run-mode change with the delay.
    status_t SetProducerRunModeDelay(const media_node& node, bigtime_t delay,
                                     BMediaNode::run_mode mode = BMediaNode::B_RECORDING);

    // name: exact, or a prefix ending in '*'; hasInput / hasOutput: a node
    // with an endpoint whose format Matches; nodeKinds: every kind given.
    // *ioTotalCount: the room on the way in, the records filled on the way
    // out. The endpoint lists below likewise report the records filled; a
    // node without that role gives B_MEDIA_BAD_NODE and a count of 0.
    status_t GetLiveNodes(live_node_info* outLiveNodes, int32* ioTotalCount,
                          const media_format* hasInput = nullptr, const media_format* hasOutput = nullptr,
                          const char* name = nullptr, uint64 nodeKinds = 0);
    status_t GetFreeInputsFor(const media_node& node, media_input* outInputs, int32 bufNumInputs,
                              int32* outTotalCount, media_type filterType = B_MEDIA_UNKNOWN_TYPE);
    status_t GetConnectedInputsFor(const media_node& node, media_input* outInputs, int32 bufNumInputs,
                                   int32* outTotalCount);
    status_t GetAllInputsFor(const media_node& node, media_input* outInputs, int32 bufNumInputs,
                             int32* outTotalCount);
    status_t GetFreeOutputsFor(const media_node& node, media_output* outOutputs, int32 bufNumOutputs,
                               int32* outTotalCount, media_type filterType = B_MEDIA_UNKNOWN_TYPE);
    status_t GetConnectedOutputsFor(const media_node& node, media_output* outOutputs,
                                    int32 bufNumOutputs, int32* outTotalCount);
    status_t GetAllOutputsFor(const media_node& node, media_output* outOutputs, int32 bufNumOutputs,
                              int32* outTotalCount);

    // The producer's own latency (its GetLatency).
    status_t GetLatencyFor(const media_node& producer, bigtime_t* outLatency);
    // The node's own attributes (GetNodeAttributes, on its control thread):
    // how many were written to outArray (at most inMaxCount), or an error.
    ssize_t GetNodeAttributesFor(const media_node& node, media_node_attribute* outArray, size_t inMaxCount);

    // Parameters, run on the node's control thread. GetParameterWebFor hands
    // the caller a copy to delete.
    status_t GetParameterWebFor(const media_node& node, BParameterWeb** outWeb);
    status_t GetParameterValue(const media_node& node, int32 id, bigtime_t* outLastChange,
                               void* outValue, size_t* ioSize);
    status_t SetParameterValue(const media_node& node, int32 id, bigtime_t when, const void* value,
                               size_t size);

    // Parameter broadcasts of every node go to each watcher port as
    // B_MEDIA_NEW_PARAMETER_VALUE (or B_MEDIA_PARAMETER_CHANGED) with a
    // media_parameter_notification. So do notices about whole nodes, with
    // parameter -1 and no value: B_MEDIA_NODE_CREATED once a node is
    // registered, B_MEDIA_NODE_DELETED once it is unlisted, and
    // B_MEDIA_WEB_CHANGED when a registered node sets a new parameter web.
    // A watcher whose port is full misses the notice.
    status_t StartWatching(port_id watcher);
    status_t StopWatching(port_id watcher);

    // The latency the node last published to its producers with
    // SendLatencyChange; B_NAME_NOT_FOUND when it never did. Any thread.
    status_t GetLastPublishedLatency(const media_node& node, bigtime_t* outLatency);
    // How many latency notices the node has handed to its producers so far
    // (one per producer told). Any thread.
    status_t CountLatencyNotices(const media_node& node, int64* outCount);

    // The time limit of every request, µs (default 5 s).
    void SetRequestTimeout(bigtime_t timeout);
    bigtime_t RequestTimeout() const;

    // Off (the default), a producer gets every latency notice sent to it.
    // On, a notice it has not read yet is replaced by a newer one for the
    // same connection, so that in a long chain a burst of revisions is acted
    // on once, not once each. Any thread.
    void SetMergeUnreadLatencyNotices(bool merge);
    bool MergesUnreadLatencyNotices() const;

private:
    BMediaRoster();
    ~BMediaRoster();
    BMediaRoster(const BMediaRoster&) = delete;
    BMediaRoster& operator=(const BMediaRoster&) = delete;

    struct Private;
    Private* fPrivate;
};
