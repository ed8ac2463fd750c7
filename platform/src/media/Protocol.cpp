// What the transport asks of the protocol it carries: what a message that
// nobody will read still owns.

#include "Buffer.h"
#include "ParameterWeb.h"
#include "media/Protocol.h"

#include <cstring>

namespace zmedia {

// A stale answer that carries a web copy still owns it.
void DiscardStaleReply(int32 code, const void* data, size_t size)
{
    if (code == (kControllableGetWeb | kReplyFlag) && size >= sizeof(web_reply)) {
        web_reply reply;
        std::memcpy(&reply, data, sizeof(reply));
        delete reply.web;
    }
}

void DisposeUnhandledMessage(int32 code, const void* data, size_t size)
{
    if (code == kConsumerBufferReceived && size >= sizeof(buffer_message)) {
        buffer_message message;
        std::memcpy(&message, data, sizeof(message));
        if (BBuffer* buffer = BBuffer::ForID(message.buffer))
            buffer->Recycle();
    } else if (WantsReply(code) && size >= sizeof(request_header)) {
        SendReply(data, code, B_MEDIA_BAD_NODE);
    }
}

void ReportCompletion(port_id port, media_request_info::what_code what, int32 changeTag, status_t status,
                      void* userData, const media_source& source, const media_destination& destination,
                      const media_format* format)
{
    if (port < 0)
        return;
    // Value-initialised: zeroed to the last padding byte before the members
    // are set, as the message travels as bytes.
    node_request_completed_message message = node_request_completed_message();
    message.info.what = what;
    message.info.change_tag = changeTag;
    message.info.status = status;
    message.info.user_data = userData;
    message.info.source = source;
    message.info.destination = destination;
    if (format)
        message.info.format = *format;
    PostMessage(port, kNodeRequestCompleted, &message, sizeof(message));
}

}  // namespace zmedia
