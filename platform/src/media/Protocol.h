// Private wire protocol between the roster, the role bases and the control
// threads, carried by the transport (Transport.h). Every record travels by
// value through a port: a caller that timed out has gone, so nothing here
// may point into a caller's memory. Buffers travel as their media_buffer_id.
// Buffer groups and parameter-web copies are the only pointers, and both are
// process objects owned by their receiver.
#pragma once

#include "MediaDefs.h"
#include "MediaNode.h"
#include "MediaRoster.h"
#include "media/Transport.h"

#include <functional>

class BMediaNode;
class BParameterWeb;
class BBufferGroup;
class BTimeSource;
class BMediaEventLooper;

namespace zmedia {

// A private range, away from user codes and from the watcher notices.
// Replies carry the code of their request with kReplyFlag set.
enum message_code : int32 {
    kNodeStart = 0x7a4d0001,
    kNodeStop,
    kNodeSeek,
    kNodeTimeWarp,
    kNodeSetRunMode,
    kNodeSetTimeSource,
    kNodeRequestCompleted,
    kNodePreroll,
    kLooperQuit,
    kNodeGetAttributes,

    kConsumerAcceptFormat = 0x7a4d0101,
    kConsumerListInputs,
    kConsumerBufferReceived,
    kConsumerDataStatus,
    kConsumerGetLatencyFor,
    kConsumerConnected,
    kConsumerDisconnected,
    kConsumerFormatChanged,

    kProducerFormatSuggestion = 0x7a4d0201,
    kProducerFormatProposal,
    kProducerFormatChangeRequested,
    kProducerListOutputs,
    kProducerSetBufferGroup,
    kProducerGetLatency,
    kProducerPrepareToConnect,
    kProducerConnect,
    kProducerDisconnect,
    kProducerLateNotice,
    kProducerEnableOutput,
    kProducerAdditionalBuffer,
    kProducerLatencyChanged,
    kProducerRequestFormatChange,

    kControllableGetWeb = 0x7a4d0301,
    kControllableGetValue,
    kControllableSetValue,
};

// Whether a message of this code is a request that waits for an answer.
inline bool WantsReply(int32 code)
{
    switch (code) {
        case kNodeStart: case kNodeStop: case kNodeSeek: case kNodeTimeWarp: case kNodeSetRunMode:
        case kNodeSetTimeSource: case kNodePreroll: case kNodeGetAttributes:
        case kConsumerAcceptFormat: case kConsumerListInputs: case kConsumerGetLatencyFor:
        case kConsumerConnected: case kConsumerDisconnected: case kConsumerFormatChanged:
        case kProducerFormatSuggestion: case kProducerFormatProposal: case kProducerFormatChangeRequested:
        case kProducerListOutputs: case kProducerSetBufferGroup: case kProducerGetLatency:
        case kProducerPrepareToConnect: case kProducerConnect: case kProducerDisconnect:
        case kControllableGetWeb: case kControllableGetValue: case kControllableSetValue:
            return true;
        default:
            return false;
    }
}

// ---- node --------------------------------------------------------------

struct node_time_request {
    request_header header;
    bigtime_t time1;  // Start/Stop/Seek perf time; TimeWarp real time
    bigtime_t time2;  // Seek media time; TimeWarp perf time
    int32 flag;       // Stop: immediate
};

struct node_run_mode_request {
    request_header header;
    int32 mode;
    bigtime_t delay;
};

struct node_time_source_request {
    request_header header;
    media_node_id time_source;
};

struct node_attributes_reply {
    reply_header header;
    int32 count;
    media_node_attribute attributes[kMaxNodeAttributes];
};

struct node_request_completed_message {
    media_request_info info;
};

// ---- consumer ----------------------------------------------------------

struct buffer_message {
    media_buffer_id buffer;
};

struct data_status_message {
    media_destination destination;
    int32 status;
    bigtime_t at_time;
};

struct format_request {
    request_header header;
    media_source source;
    media_destination destination;
    media_format format;
    int32 value;  // suggestion: type; format change: tag
    int32 quality;
};

struct format_reply {
    reply_header header;
    media_format format;
    int32 value;
};

struct list_request {
    request_header header;
    int32 max_count;
};

// Enough room for the endpoints of any node the system builds, well inside
// one port message.
enum { kMaxListedEndpoints = 100 };

struct list_inputs_reply {
    reply_header header;
    int32 count;
    media_input inputs[kMaxListedEndpoints];
};

struct list_outputs_reply {
    reply_header header;
    int32 count;
    media_output outputs[kMaxListedEndpoints];
};

struct latency_for_request {
    request_header header;
    media_destination destination;
};

struct latency_reply {
    reply_header header;
    bigtime_t latency;
    media_node_id time_source;
};

struct connected_request {
    request_header header;
    media_source source;
    media_destination destination;
    media_format format;
};

struct connected_reply {
    reply_header header;
    media_input input;
};

struct endpoint_pair_request {
    request_header header;
    media_source source;
    media_destination destination;
};

// ---- producer ----------------------------------------------------------

struct set_buffer_group_request {
    request_header header;
    media_source source;
    media_destination destination;  // where the report goes
    BBufferGroup* group;            // process object, not the caller's memory
    int32 change_tag;
    void* user_data;
};

struct prepare_request {
    request_header header;
    media_source what;
    media_destination where;
    media_format format;
};

struct prepare_reply {
    reply_header header;
    media_format format;
    media_source source;
    char name[B_MEDIA_NAME_LENGTH];
};

struct connect_request {
    request_header header;
    status_t error;
    media_source source;
    media_destination destination;
    media_format format;
    char name[B_MEDIA_NAME_LENGTH];
};

struct connect_reply {
    reply_header header;
    char name[B_MEDIA_NAME_LENGTH];
};

struct late_notice_message {
    media_source source;
    bigtime_t how_much;
    bigtime_t performance_time;
};

struct enable_output_message {
    media_source source;
    media_destination destination;
    int32 enabled;
    int32 change_tag;
    void* user_data;  // handed back untouched in the report
};

// A consumer's format change request: no answer, the report follows.
struct format_change_message {
    media_source source;
    media_destination destination;
    media_format format;
    int32 change_tag;
    void* user_data;
};

struct additional_buffer_message {
    media_source source;
    media_buffer_id previous_buffer;
    bigtime_t previous_time;
    int32 has_tag;
    media_seek_tag tag;
};

struct latency_changed_message {
    media_source source;
    media_destination destination;
    bigtime_t latency;
    uint32 flags;
};

// ---- controllable ------------------------------------------------------

struct web_reply {
    reply_header header;
    BParameterWeb* web;  // a clone the receiver owns
};

struct get_value_request {
    request_header header;
    int32 id;
    uint32 size;
};

struct get_value_reply {
    reply_header header;
    bigtime_t last_change;
    uint32 size;
    uint8 value[B_MEDIA_MAX_PARAMETER_SIZE];
};

struct set_value_request {
    request_header header;
    int32 id;
    bigtime_t when;
    uint32 size;
    uint8 value[B_MEDIA_MAX_PARAMETER_SIZE];
};

// ---- the transport with the roster's time limit --------------------------

// SendRequestWithin and PostMessageWithin (Transport.h), bounded by the
// roster's request time limit.
inline status_t SendRequestEtc(port_id port, int32 code, void* request, size_t requestSize, void* reply,
                               size_t replySize, uint32 options, size_t* outReplySize = nullptr)
{
    return SendRequestWithin(port, code, request, requestSize, reply, replySize, options,
                             BMediaRoster::Roster()->RequestTimeout(), outReplySize);
}

inline status_t SendRequest(port_id port, int32 code, void* request, size_t requestSize, void* reply,
                            size_t replySize, size_t* outReplySize = nullptr)
{
    return SendRequestEtc(port, code, request, requestSize, reply, replySize, 0, outReplySize);
}

inline status_t PostMessage(port_id port, int32 code, const void* data, size_t size)
{
    return PostMessageWithin(port, code, data, size, BMediaRoster::Roster()->RequestTimeout());
}

// A message its node will never handle: a buffer goes back to its group, a
// request is answered B_MEDIA_BAD_NODE (Protocol.cpp).
void DisposeUnhandledMessage(int32 code, const void* data, size_t size);

// The looper's messages as a receiver of the transport: `looper` may be
// null (none). Control thread, or the runner's.
DispatchTarget DispatchTargetOf(BMediaEventLooper* looper);

// Walks a node's endpoint cookies (GetNextInput / GetNextOutput) into
// records, at most max of them; returns how many. A node may skip an empty
// slot with an error and an advanced cookie; the end is an error that
// leaves the cookie alone, or B_BAD_INDEX. The bound keeps a faulty node
// from looping us. *cookie ends where the walk stopped, for the dispose call.
template <typename Record, typename NextFunction>
int32 WalkEndpoints(Record* records, int32 max, int32* cookie, NextFunction next)
{
    if (max < 0 || max > kMaxListedEndpoints)
        max = kMaxListedEndpoints;
    int32 count = 0;
    *cookie = 0;
    for (int32 guard = 0; guard < 4 * kMaxListedEndpoints && count < max; guard++) {
        int32 before = *cookie;
        Record record;
        status_t status = next(cookie, &record);
        if (status == B_OK) {
            records[count++] = record;
            continue;
        }
        if (status == B_BAD_INDEX || *cookie == before)
            break;
    }
    return count;
}

// Tells the node behind `port` how a request it made came out
// (RequestCompleted on its control thread); does not wait.
void ReportCompletion(port_id port, media_request_info::what_code what, int32 changeTag, status_t status,
                      void* userData, const media_source& source, const media_destination& destination,
                      const media_format* format = nullptr);

// Registry hooks used by the role bases.
struct PublishedLatency {
    bool known = false;
    bigtime_t latency = 0;
};
// Recorded before the latency is sent (the producer may act on it at once);
// restored when the sending failed.
void RecordPublishedLatency(media_node_id node, bigtime_t latency, PublishedLatency* outBefore = nullptr);
void RestorePublishedLatency(media_node_id node, bigtime_t latency, const PublishedLatency& before);
BTimeSource* FindTimeSource(media_node_id id);  // acquired; release with BMediaNode::Release
// The listed node whose control port is `port`, -1 for none.
media_node_id NodeOfPort(port_id port);
BTimeSource* SystemTimeSource();                 // never released
status_t Broadcast(int32 what, const media_parameter_notification& note, size_t size);
// A notice about a whole node (created, deleted, web changed): parameter -1, no value.
void NotifyNode(int32 what, const media_node& node);
bool IsConnectedSource(const media_source& source, media_destination* outDestination);
bool IsConnectedDestination(const media_destination& dest, media_source* outSource);
// The looper whose control thread is calling, or null (MediaEventLooper.cpp).
// On the offline runner's thread: the looper it is turning.
B_EXPORT BMediaEventLooper* CurrentLooper();
// Makes `looper` the calling thread's current one, and the transport's
// current receiver; returns the one before.
BMediaEventLooper* SwapCurrentLooper(BMediaEventLooper* looper);
// Calls `visit` with the holder of every buffer that is out of its group
// (the node that requested it or was sent it last, -1 for none) (Buffer.cpp).
void ForEachBufferOut(const std::function<void(media_node_id)>& visit);
// The platform's own time sources (TimeSource.cpp); each runs a control
// thread like any node once registered.
BTimeSource* NewSystemTimeSource();
BTimeSource* NewOfflineTimeSource(const char* name);

}  // namespace zmedia
