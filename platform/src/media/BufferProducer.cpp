/*
 * Gives a media node its sending side: buffers, status and format changes go out to a consumer's
 * port, and messages handed to HandleMessage become calls of hooks such as Connect and
 * SetBufferGroup. SendBuffer and SendDataStatus post and return, while ChangeFormat and
 * FindLatencyFor wait for the consumer's reply. A sent buffer travels as an ID, with its
 * destination written into the shared header beforehand, so a failed post has to be undone. Among
 * incoming messages, requests are answered with SendReply, and changes tagged by the consumer are
 * also reported as complete to the destination's port.
 */
#include "BufferProducer.h"

#include "Buffer.h"
#include "BufferGroup.h"
#include "media/Protocol.h"
#include "OfflineRunner.h"

#include <cstdio>
#include <cstring>
#include <memory>

using namespace zmedia;

// The tag counter starts at 0 and is raised before use, so the first ChangeFormat carries 1.
BBufferProducer::BBufferProducer(media_type producerType)
    : BMediaNode("producer"),
      fProducerType(producerType),
      fChangeTag(0)
{
    fProducerThis = this;
    AddNodeKind(B_BUFFER_PRODUCER);
}

BBufferProducer::~BBufferProducer()
{
}

media_type BBufferProducer::ProducerType()
{
    return fProducerType;
}

// B_ERROR means the code is not a producer message, which lets a class derived from several node
// kinds try its other handlers.
status_t BBufferProducer::HandleMessage(int32 message, const void* data, size_t size)
{
    return _HandleProducerMessage(message, data, size);
}

// The default claims no latency at all. It is what kProducerGetLatency answers with, so a producer
// that adds delay has to override it. A null pointer is accepted.
status_t BBufferProducer::GetLatency(bigtime_t* outLatency)
{
    if (outLatency)
        *outLatency = 0;
    return B_OK;
}

// The default refuses whatever rate is asked for; a producer that can change speed overrides it.
status_t BBufferProducer::SetPlayRate(int32 numerator, int32 denominator)
{
    return B_ERROR;
}

// Does nothing by default, so a consumer's request for more buffers has no effect unless a derived
// class overrides this. The consumer is not told, since the message gets no reply.
void BBufferProducer::AdditionalBufferRequested(const media_source& source,
                                                media_buffer_id previousBuffer,
                                                bigtime_t previousTime,
                                                const media_seek_tag* previousTag)
{
}

// Does nothing by default: the new latency is neither stored nor passed on. A producer whose own
// timing depends on what lies downstream has to override it.
void BBufferProducer::LatencyChanged(const media_source& source, const media_destination& destination,
                                     bigtime_t newLatency, uint32 flags)
{
}

// Hands the buffer over to the consumer at the destination. On B_OK the caller must leave the
// buffer alone, as the consumer may already be using it; on an error the caller still owns it,
// with destination and holder as before.
status_t BBufferProducer::SendBuffer(BBuffer* buffer, const media_destination& destination)
{
    if (!buffer)
        return B_BAD_VALUE;
    if (destination.port < 0)
        return B_MEDIA_BAD_DESTINATION;
    // Stamped before the write: once on the port the buffer belongs to the
    // consumer. A failed write hands it back to the caller as it was.
    media_header* header = buffer->Header();
    const int32 previous = header->destination;
    header->destination = destination.id;
    // From the runner's thread to a consumer outside the run (one on its
    // own thread), the buffer is the consumer's while it waits on the port:
    // the runner must not take it for one that a node of its own keeps.
    const media_node_id holder = buffer->_Holder();
    zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
    // True only when both parts hold: we are on the runner's thread and the port is not part of
    // the run. In the other cases the holder stays as it is until the consumer's handler claims
    // the buffer on arrival.
    const bool outside = runner->IsRunnerThread() && !runner->_Owns(destination.port);
    if (outside) {
        const media_node_id consumer = zmedia::NodeOfPort(destination.port);
        // A negative ID means no node was found for the port, and then the holder is left
        // unchanged.
        if (consumer >= 0)
            buffer->_SetHolder(consumer);
    }
    buffer_message message;
    // Just the ID crosses the port. The consumer finds the same buffer with BBuffer::ForID and
    // reads the same header, which is why the destination could be stamped there.
    message.buffer = buffer->ID();
    status_t status = PostMessage(destination.port, kConsumerBufferReceived, &message, sizeof(message));
    if (status != B_OK) {
        // Undoes the stamp. With 3 in the header and a destination ID of 7, it reads 7 during the
        // write and 3 again after a failure. Header and holder are touched in this branch alone,
        // because after a successful post they are no longer ours.
        header->destination = previous;
        if (outside)
            buffer->_SetHolder(holder);
    }
    else
        fBuffersSent.fetch_add(1, std::memory_order_relaxed);
    // PostMessage speaks of nodes, while callers here deal in destinations, so a missing node is
    // reported as a bad destination.
    if (status == B_MEDIA_BAD_NODE)
        return B_MEDIA_BAD_DESTINATION;
    return status;
}

// Same result as the shorter form: the destination alone decides where the buffer goes.
status_t BBufferProducer::SendBuffer(BBuffer* buffer, const media_source& source,
                                     const media_destination& destination)
{
    return SendBuffer(buffer, destination);
}

// Posted to the consumer's port without a reply, so B_OK means queued. The consumer passes the
// three values to its ProducerDataStatus hook.
status_t BBufferProducer::SendDataStatus(int32 status, const media_destination& destination,
                                         bigtime_t atTime)
{
    if (destination.port < 0)
        return B_MEDIA_BAD_DESTINATION;
    data_status_message message;
    message.destination = destination;
    message.status = status;
    message.at_time = atTime;
    status_t result = PostMessage(destination.port, kConsumerDataStatus, &message, sizeof(message));
    return result == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_DESTINATION : result;
}

// Sends a copy of the format and waits for the consumer's FormatChanged to answer. The caller's
// format is read but not updated.
status_t BBufferProducer::ChangeFormat(const media_source& source, const media_destination& destination,
                                       media_format* format)
{
    if (!format)
        return B_BAD_VALUE;
    if (destination.port < 0)
        return B_MEDIA_BAD_DESTINATION;
    format_request request;
    request.source = source;
    request.destination = destination;
    request.format = *format;
    // The tag travels in the value field. The consumer uses it both for its FormatChanged hook and
    // for the completion report it sends to the source's port after replying.
    request.value = ++fChangeTag;
    request.quality = 0;
    reply_header reply;
    status_t status = SendRequest(destination.port, kConsumerFormatChanged, &request, sizeof(request), &reply,
                                  sizeof(reply));
    return status == B_MEDIA_BAD_NODE ? B_MEDIA_BAD_DESTINATION : status;
}

// Asks the consumer for its latency and time source and waits for the answer. Either pointer may
// be null, and both results are left untouched when an error is returned.
status_t BBufferProducer::FindLatencyFor(const media_destination& destination, bigtime_t* outLatency,
                                         media_node_id* outTimeSource)
{
    if (destination.port < 0)
        return B_MEDIA_BAD_DESTINATION;
    latency_for_request request;
    request.destination = destination;
    latency_reply reply;
    status_t status = SendRequest(destination.port, kConsumerGetLatencyFor, &request, sizeof(request),
                                  &reply, sizeof(reply));
    if (status != B_OK)
        return status;
    if (outLatency)
        *outLatency = reply.latency;
    if (outTimeSource)
        *outTimeSource = reply.time_source;
    return B_OK;
}

// Turns one message into a hook call. The size is checked against the message's struct before its
// fields are read; a short message returns B_BAD_VALUE and gets no reply. For the rest, B_OK means
// handled, and a hook's failure is visible in the reply or completion report instead.
status_t BBufferProducer::_HandleProducerMessage(int32 code, const void* data, size_t size)
{
    switch (code) {
        case kProducerFormatSuggestion: {
            if (size < sizeof(format_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const format_request*>(data);
            format_reply reply;
            reply.format = request->format;
            reply.value = 0;
            // In this message the value field holds the wanted media type, not a change tag. The
            // hook edits the reply's copy of the format, so the asker receives whatever the hook
            // made of it.
            reply.header.status = FormatSuggestionRequested((media_type)request->value,
                                                            request->quality, &reply.format);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kProducerFormatProposal: {
            if (size < sizeof(format_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const format_request*>(data);
            format_reply reply;
            reply.format = request->format;
            reply.value = 0;
            reply.header.status = FormatProposal(request->source, &reply.format);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kProducerFormatChangeRequested: {
            if (size < sizeof(format_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const format_request*>(data);
            format_reply reply;
            reply.format = request->format;
            // Goes in with the request's value and comes out with whatever the hook leaves there,
            // so the reply has a defined value even if the hook ignores it.
            reply.value = request->value;
            reply.header.status = FormatChangeRequested(request->source, request->destination,
                                                        &reply.format, &reply.value);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kProducerListOutputs: {
            if (size < sizeof(list_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const list_request*>(data);
            // Listing is rare and not on the buffer path.
            std::unique_ptr<list_outputs_reply> holder(new list_outputs_reply);
            list_outputs_reply& reply = *holder;
            int32 cookie = 0;
            reply.count = WalkEndpoints(reply.outputs, request->max_count, &cookie,
                                        [this](int32* c, media_output* out) { return GetNextOutput(c, out); });
            // Called once the walk is over, whatever the count, so a derived class can free what
            // it tied to the cookie.
            DisposeOutputCookie(cookie);
            reply.header.status = B_OK;
            // Cut off after the last used entry: a count of 0 ends the reply at outputs[0], so no
            // entry is sent.
            SendReply(data, code, &reply,
                      (size_t)((char*)&reply.outputs[reply.count] - (char*)&reply));
            return B_OK;
        }
        case kProducerSetBufferGroup: {
            if (size < sizeof(set_buffer_group_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const set_buffer_group_request*>(data);
            status_t status = SetBufferGroup(request->source, request->group);
            // The reply releases the consumer waiting in SetOutputBuffersFor; the report that
            // follows carries its tag and user data to the destination's port. Both give the
            // status of the same SetBufferGroup call.
            SendReply(data, code, status);
            ReportCompletion(request->destination.port, media_request_info::B_SET_OUTPUT_BUFFERS_FOR,
                             request->change_tag, status, request->user_data, request->source,
                             request->destination);
            return B_OK;
        }
        case kProducerGetLatency: {
            if (size < sizeof(request_header))
                return B_BAD_VALUE;
            latency_reply reply;
            reply.latency = 0;
            // Stays -1, because GetLatency has no time source to offer.
            reply.time_source = -1;
            reply.header.status = GetLatency(&reply.latency);
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kProducerPrepareToConnect: {
            if (size < sizeof(prepare_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const prepare_request*>(data);
            prepare_reply reply;
            reply.format = request->format;
            reply.source = media_source::null;
            // Cleared first, so that the asker gets an empty name if the hook sets none.
            std::memset(reply.name, 0, sizeof(reply.name));
            reply.header.status = PrepareToConnect(request->what, request->where, &reply.format,
                                                   &reply.source, reply.name);
            // The hook writes into a fixed array, so the last byte is forced to zero in case it
            // filled the whole of it.
            reply.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kProducerConnect: {
            if (size < sizeof(connect_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const connect_request*>(data);
            connect_reply reply;
            // The hook may rename the connection, so it gets a writable copy. The copy is
            // terminated before the call so the hook can read it as a string, and again afterwards
            // because the hook may have overwritten the last byte.
            std::memcpy(reply.name, request->name, sizeof(reply.name));
            reply.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
            // Called even when request->error is a failure: that is how the producer learns that
            // the connection did not come about. Connect returns nothing, so the reply's B_OK just
            // says that the hook has run.
            Connect(request->error, request->source, request->destination, request->format, reply.name);
            reply.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
            reply.header.status = B_OK;
            SendReply(data, code, &reply, sizeof(reply));
            return B_OK;
        }
        case kProducerDisconnect: {
            if (size < sizeof(endpoint_pair_request))
                return B_BAD_VALUE;
            const auto* request = static_cast<const endpoint_pair_request*>(data);
            Disconnect(request->source, request->destination);
            // Sent after the hook, so a waiting sender knows that Disconnect has finished.
            SendReply(data, code, B_OK);
            return B_OK;
        }
        case kProducerLateNotice: {
            if (size < sizeof(late_notice_message))
                return B_BAD_VALUE;
            const auto* message = static_cast<const late_notice_message*>(data);
            LateNoticeReceived(message->source, message->how_much, message->performance_time);
            return B_OK;
        }
        case kProducerEnableOutput: {
            if (size < sizeof(enable_output_message))
                return B_BAD_VALUE;
            const auto* message = static_cast<const enable_output_message*>(data);
            // SetOutputEnabled does not wait, so there is no reply here, just the completion
            // report. EnableOutput returns no status, hence the fixed B_OK.
            EnableOutput(message->source, message->enabled != 0, nullptr);
            ReportCompletion(message->destination.port, media_request_info::B_SET_OUTPUT_ENABLED,
                             message->change_tag, B_OK, message->user_data, message->source,
                             message->destination);
            return B_OK;
        }
        case kProducerRequestFormatChange: {
            if (size < sizeof(format_change_message))
                return B_BAD_VALUE;
            const auto* message = static_cast<const format_change_message*>(data);
            // A copy the hook may edit. The completion report sends it on, so the consumer sees
            // the format the producer left there and not merely the one it asked for.
            media_format format = message->format;
            // The hook wants somewhere to write this value, but on this path the result goes no
            // further.
            int32 deprecated = 0;
            status_t status = FormatChangeRequested(message->source, message->destination, &format,
                                                    &deprecated);
            ReportCompletion(message->destination.port, media_request_info::B_REQUEST_FORMAT_CHANGE,
                             message->change_tag, status, message->user_data, message->source,
                             message->destination, &format);
            return B_OK;
        }
        case kProducerAdditionalBuffer: {
            if (size < sizeof(additional_buffer_message))
                return B_BAD_VALUE;
            const auto* message = static_cast<const additional_buffer_message*>(data);
            // The tag pointer leads into the message itself, so a hook that needs the tag later
            // has to copy it. It is null when has_tag is 0, as both RequestAdditionalBuffer calls
            // leave it.
            AdditionalBufferRequested(message->source, message->previous_buffer, message->previous_time,
                                      message->has_tag ? &message->tag : nullptr);
            return B_OK;
        }
        case kProducerLatencyChanged: {
            if (size < sizeof(latency_changed_message))
                return B_BAD_VALUE;
            const auto* message = static_cast<const latency_changed_message*>(data);
            // With merging on, an older unread notice for the same source and destination may have
            // been replaced, so the hook should take the latency as the current total and not
            // count on seeing each step.
            LatencyChanged(message->source, message->destination, message->latency, message->flags);
            return B_OK;
        }
        default:
            return B_ERROR;
    }
}
