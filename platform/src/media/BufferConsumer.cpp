/*
 * Gives a media node its receiving side: calls aimed at a producer become port messages, and
 * messages handed to HandleMessage become calls of hooks such as BufferReceived and Connected.
 * Outgoing calls reject a negative source port first, then send without waiting for the producer's
 * answer, except SetOutputBuffersFor, which waits for a reply. Calls that change an output draw a
 * number from fChangeTag, and the producer reports completion under that number to the
 * destination's port. The optional arrival log is set up by _LogArrivals and filled as buffers
 * come in, before the hook sees them.
 */
#include "BufferConsumer.h"

#include "ArrivalLog.h"
#include "Buffer.h"
#include "BufferGroup.h"
#include "MediaRoster.h"
#include "OfflineRunner.h"
#include "TimeSource.h"
#include "media/Protocol.h"
#include "kernel/PortCoalesce.h"

#include <cstdio>
#include <cstring>
#include <memory>

using namespace zmedia;

// The tag counter starts at 0 and is raised before use, so the first tagged request carries 1.
BBufferConsumer::BBufferConsumer(media_type consumerType)
    : BMediaNode("consumer"),
      fConsumerType(consumerType),
      fChangeTag(0)
{
    fConsumerThis = this;
    AddNodeKind(B_BUFFER_CONSUMER);
}

BBufferConsumer::~BBufferConsumer()
{
    // The log belongs to this object and is null if logging was not asked for, which delete
    // accepts. The schedule node is borrowed and stays untouched here.
    delete fArrivals.load();
}

// The first call wins: once a log exists, a later call changes neither its capacity nor the
// schedule node. The schedule may be null, in which case arrivals are logged with a recording
// delay of 0; otherwise it has to stay alive as long as buffers can arrive, because its delay is
// read for each one.
void BBufferConsumer::_LogArrivals(int32 capacity, const BMediaNode* schedule)
{
    if (fArrivals.load() != nullptr)
        return;
    // Stored before the log, because the receiving code loads the log first and the schedule
    // second. Whoever sees the log therefore sees its schedule too; in the other order an arrival
    // could be logged without the delay.
    fSchedule.store(schedule);
    fArrivals.store(new BArrivalLog(capacity));
}

media_type BBufferConsumer::ConsumerType()
{
    return fConsumerType;
}

// B_ERROR from here means the code is not a consumer message, so a class derived from several node
// kinds can offer it to another handler.
status_t BBufferConsumer::HandleMessage(int32 message, const void* data, size_t size)
{
    return _HandleConsumerMessage(message, data, size);
}

// Tells the producer at the source about a new latency, by one of three routes: kept by the
// offline runner, written over an unread notice, or simply queued. B_OK means the notice was kept
// or queued, not that the producer has acted on it.
status_t BBufferConsumer::SendLatencyChange(const media_source& source,
                                            const media_destination& destination,
                                            bigtime_t myNewLatency, uint32 flags)
{
    if (source.port < 0)
        return B_MEDIA_BAD_SOURCE;
    latency_changed_message message;
    message.source = source;
    message.destination = destination;
    message.latency = myNewLatency;
    message.flags = flags;
    // Recorded first, since the producer may act on it before we return;
    // taken back when no producer got it.
    PublishedLatency before;
    RecordPublishedLatency(ID(), myNewLatency, &before);
    BMediaRoster* roster = BMediaRoster::Roster();
    status_t status;
    // The tests run left to right, and _KeepNotice comes last because it does the keeping. If it
    // declines, the same merge setting leads into the next branch, so the notice still goes out
    // through the port.
    if (roster->MergesUnreadLatencyNotices() && OfflineRunner::Default()->IsRunnerThread()
        && OfflineRunner::Default()->_KeepNotice(source.port, &message, sizeof(message))) {
        // Between two nodes of an offline run: kept, newer replacing older,
        // and delivered in rounds from the end of the run up.
        status = B_OK;
    } else if (roster->MergesUnreadLatencyNotices()) {
        // A notice the producer has not read yet is superseded by this one:
        // it would only make it publish a total that is already out of date.
        status = write_port_replacing(
            source.port, kProducerLatencyChanged, &message, sizeof(message),
            [](const void* queued, const void* incoming) {
                // Source and destination must both match, since one producer port can serve
                // several connections and a notice for one must not displace a notice for another.
                // Latency and flags are not compared: a queued 5000 for the same pair gives way to
                // an incoming 8000.
                const auto* a = static_cast<const latency_changed_message*>(queued);
                const auto* b = static_cast<const latency_changed_message*>(incoming);
                return a->source == b->source && a->destination == b->destination;
            },
            B_RELATIVE_TIMEOUT, roster->RequestTimeout(), nullptr);
    } else {
        status = write_port_etc(source.port, kProducerLatencyChanged, &message, sizeof(message), B_RELATIVE_TIMEOUT,
                                roster->RequestTimeout());
    }
    // Translates port errors into media errors. A vanished port becomes B_MEDIA_BAD_NODE here and
    // B_MEDIA_BAD_SOURCE on return, while a port that stayed full for the whole timeout is
    // reported as B_TIMED_OUT.
    if (status == B_BAD_PORT_ID)
        status = B_MEDIA_BAD_NODE;
    else if (status == B_WOULD_BLOCK)
        status = B_TIMED_OUT;
    if (status != B_OK)
        RestorePublishedLatency(ID(), myNewLatency, before);
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_SOURCE : status;
}

// Asks for another buffer by naming the last one. The ID and start time are copied out, so the
// message holds no pointer to the buffer; a null buffer sends 0 for both.
status_t BBufferConsumer::RequestAdditionalBuffer(const media_source& source, BBuffer* previousBuffer,
                                                  void* _reserved)
{
    if (source.port < 0)
        return B_MEDIA_BAD_SOURCE;
    additional_buffer_message message{};
    message.source = source;
    message.previous_buffer = previousBuffer ? previousBuffer->ID() : 0;
    message.previous_time = previousBuffer ? previousBuffer->Header()->start_time : 0;
    message.has_tag = 0;
    status_t status = PostMessage(source.port, kProducerAdditionalBuffer, &message, sizeof(message));
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_SOURCE : status;
}

// Asks by time instead of by buffer, so the buffer ID is 0. The empty braces also clear has_tag,
// which makes the producer's handler pass a null seek tag to its hook.
status_t BBufferConsumer::RequestAdditionalBuffer(const media_source& source, bigtime_t startTime,
                                                  void* _reserved)
{
    if (source.port < 0)
        return B_MEDIA_BAD_SOURCE;
    additional_buffer_message message{};
    message.source = source;
    message.previous_buffer = 0;
    message.previous_time = startTime;
    status_t status = PostMessage(source.port, kProducerAdditionalBuffer, &message, sizeof(message));
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_SOURCE : status;
}

// Posts the request and returns, so B_OK says it was queued, not that the output has changed. The
// producer reports completion later to destination.port, with the same tag and user data.
status_t BBufferConsumer::SetOutputEnabled(const media_source& source,
                                           const media_destination& destination, bool enabled,
                                           void* userData, int32* changeTag, void* _reserved)
{
    if (source.port < 0)
        return B_MEDIA_BAD_SOURCE;
    enable_output_message message;
    message.source = source;
    message.destination = destination;
    message.enabled = enabled ? 1 : 0;
    message.change_tag = ++fChangeTag;
    message.user_data = userData;
    // Filled in before the post, so the caller's tag is already set when the completion arrives.
    // With the counter at 4, both the message and *changeTag get 5; if the post fails, 5 is spent
    // and the next request uses 6.
    if (changeTag)
        *changeTag = message.change_tag;
    status_t status = PostMessage(source.port, kProducerEnableOutput, &message, sizeof(message));
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_SOURCE : status;
}

// Unlike the other tagged calls, this one waits for the producer's reply. The request carries the
// group's pointer, not a copy, so caller and producer work on the same object, and the caller has
// to know the outcome before it disposes of the group.
status_t BBufferConsumer::SetOutputBuffersFor(const media_source& source,
                                              const media_destination& destination,
                                              BBufferGroup* group, void* userData, int32* changeTag,
                                              bool willReclaim, void* _reserved)
{
    if (source.port < 0)
        return B_MEDIA_BAD_SOURCE;
    set_buffer_group_request request;
    request.source = source;
    request.destination = destination;
    request.group = group;
    request.change_tag = ++fChangeTag;
    request.user_data = userData;
    reply_header reply;
    if (changeTag)
        *changeTag = request.change_tag;
    // Once the producer has begun to adopt the group, the caller must not
    // think it refused (and perhaps delete the group under it): that wait
    // lasts until the producer is done.
    status_t status = SendRequestEtc(source.port, kProducerSetBufferGroup, &request, sizeof(request),
                                     &reply, sizeof(reply), kRequestWaitOnceBegun);
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_SOURCE : status;
}

// The format is copied into the message, so the caller may reuse its own at once. The producer's
// verdict, and the format it settled on, come with the completion report and not with the return
// value.
status_t BBufferConsumer::RequestFormatChange(const media_source& source, const media_destination& destination,
                                             const media_format& toFormat, void* userData, int32* changeTag,
                                             void* _reserved)
{
    if (source.port < 0)
        return B_MEDIA_BAD_SOURCE;
    format_change_message message;
    message.source = source;
    message.destination = destination;
    message.format = toFormat;
    message.change_tag = ++fChangeTag;
    message.user_data = userData;
    if (changeTag)
        *changeTag = message.change_tag;
    status_t status = PostMessage(source.port, kProducerRequestFormatChange, &message, sizeof(message));
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_SOURCE : status;
}

// Best effort: a negative port or a failed post is dropped silently, as there is no status to
// return.
void BBufferConsumer::NotifyLateProducer(const media_source& what, bigtime_t howMuch,
                                         bigtime_t performanceTime)
{
    if (what.port < 0)
        return;
    late_notice_message message;
    message.source = what;
    message.how_much = howMuch;
    message.performance_time = performanceTime;
    PostMessage(what.port, kProducerLateNotice, &message, sizeof(message));
}

// Turns one message into a hook call. A message shorter than its struct gets B_BAD_VALUE before
// its fields are read, and no reply is sent for it. Otherwise B_OK means the message was dealt
// with, even when the hook failed; the hook's own status travels in the reply. Replies pass the
// original data along, so it has to stay intact until SendReply.
status_t BBufferConsumer::_HandleConsumerMessage(int32 code, const void* data, size_t size)
{
    switch (code) {
        case kConsumerBufferReceived: {
            if (size < sizeof(buffer_message))
                return B_BAD_VALUE;
            BBuffer* buffer = BBuffer::ForID(static_cast<const buffer_message*>(data)->buffer);
            if (!buffer) {
                printf("BBufferConsumer: %s: unknown buffer %d\n", Name(),
                       (int)static_cast<const buffer_message*>(data)->buffer);
                // The message itself was understood and there is nothing to deliver, so it counts
                // as handled.
                return B_OK;
            }
            // Claimed before the hook runs, so that the buffer already counts as this node's when
            // BufferReceived sees it. When SendBuffer leaves the holder alone, this is where it
            // changes hands.
            buffer->_SetHolder(ID());
            // A plain tally that orders no other data, so relaxed is enough.
            fBuffersReceived.fetch_add(1, std::memory_order_relaxed);
            if (BArrivalLog* log = fArrivals.load()) {
                const BMediaNode* schedule = fSchedule.load();
                // Positive when the buffer came after its start time: now 48500 against a start of
                // 50000 logs -1500, which is 1500 microseconds early. Read before BufferReceived,
                // because the hook takes the buffer over and its header may not be ours to read
                // afterwards.
                log->Add(TimeSource()->Now() - buffer->Header()->start_time,
                         schedule != nullptr ? schedule->RecordingDelay() : 0);
            }
            BufferReceived(buffer);
            return B_OK;
        }
        case kConsumerDataStatus: {
            if (size < sizeof(data_status_message))
                return B_BAD_VALUE;
            const auto* message = static_cast<const data_status_message*>(data);
            ProducerDataStatus(message->destination, message->status, message->at_time);
            return B_OK;
        }
        case kConsumerAcceptFormat: {
            if (size < sizeof(format_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const format_request*>(data);
            format_reply reply;
            // The hook edits this copy in place, since the request is read-only. The reply goes
            // out even on refusal, so the asker gets the edited format together with the status.
            reply.format = request->format;
            reply.value = 0;
            reply.header.status = AcceptFormat(request->destination, &reply.format);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kConsumerListInputs: {
            if (size < sizeof(list_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const list_request*>(data);
            // Listing is rare and not on the buffer path.
            std::unique_ptr<list_inputs_reply> holder(new list_inputs_reply);
            list_inputs_reply& reply = *holder;
            int32 cookie = 0;
            reply.count = WalkEndpoints(reply.inputs, request->max_count, &cookie,
                                        [this](int32* c, media_input* in) { return GetNextInput(c, in); });
            // The cookie is given back once the walk is over, whatever the count, so a derived
            // class can free what it tied to it.
            DisposeInputCookie(cookie);
            reply.header.status = B_OK;
            // The reply ends right after the last used entry: with a count of 2 it stops at the
            // address of inputs[2], and the unused rest of the array is not sent.
            SendReply(data, code, &reply,
                      (size_t)((char*)&reply.inputs[reply.count] - (char*)&reply));
            return B_OK;
        }
        case kConsumerGetLatencyFor: {
            if (size < sizeof(latency_for_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const latency_for_request*>(data);
            latency_reply reply;
            reply.latency = 0;
            // Starting values for the hook: this node's time source, or -1 if it has none.
            // GetLatencyFor may overwrite them.
            reply.time_source = TimeSource() ? TimeSource()->ID() : -1;
            reply.header.status = GetLatencyFor(request->destination, &reply.latency,
                                                &reply.time_source);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kConsumerConnected: {
            if (size < sizeof(connected_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const connected_request*>(data);
            connected_reply reply;
            // Reset first, so the reply holds a defined input even if Connected fails without
            // filling it in.
            reply.input = media_input();
            reply.header.status = Connected(request->source, request->destination, request->format,
                                            &reply.input);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kConsumerDisconnected: {
            if (size < sizeof(endpoint_pair_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const endpoint_pair_request*>(data);
            Disconnected(request->source, request->destination);
            // The hook has no status to give, so the answer is B_OK. It follows the hook, so a
            // waiting sender knows that Disconnected has run.
            SendReply(data, code, B_OK);
            return B_OK;
        }
        case kConsumerFormatChanged: {
            if (size < sizeof(format_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const format_request*>(data);
            status_t status = FormatChanged(request->source, request->destination, request->value,
                                            request->format);
            // The reply comes first to release the producer waiting in ChangeFormat; the
            // completion report then goes to the source's port. request->value is the change tag
            // chosen there, and the user data is null because that request carries none.
            SendReply(data, code, status);
            ReportCompletion(request->source.port, media_request_info::B_FORMAT_CHANGED, request->value, status,
                             nullptr, request->source, request->destination, &request->format);
            return B_OK;
        }
        default:
            return B_ERROR;
    }
}
