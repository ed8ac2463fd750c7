#include "elements/HostNode.h"

#include "elements/AudioFileFormats.h"

#include "core/RunSignal.h"
#include "OS.h"

#include <cstdio>
#include <cstring>

namespace zmedia::host {

void NodeFailure::Fail(const std::string& text, RunSignal* signal)
{
    if (fFailed.load())
        return;
    fText = text;
    fFailed.store(true);
    if (signal != nullptr)
        signal->Notify();
}

bool PostInputEnded(port_id port, std::atomic<bool>* posted)
{
    if (posted->exchange(true))
        return false;
    const int32 nothing = 0;
    if (write_port(port, kHostInputEnded, &nothing, sizeof nothing) != B_OK) {
        posted->store(false);
        return false;
    }
    return true;
}

status_t AcceptRawAudio(media_format* format, float rate, uint32 channels)
{
    if (format->type == B_MEDIA_UNKNOWN_TYPE)
        format->type = B_MEDIA_RAW_AUDIO;
    if (format->type != B_MEDIA_RAW_AUDIO)
        return B_MEDIA_BAD_FORMAT;
    media_multi_audio_format& raw = format->u.raw_audio;
    if (raw.format == media_raw_audio_format::wildcard.format)
        raw.format = media_raw_audio_format::B_AUDIO_FLOAT;
    if (raw.byte_order == media_raw_audio_format::wildcard.byte_order)
        raw.byte_order = B_MEDIA_HOST_ENDIAN;
    if (raw.frame_rate == media_raw_audio_format::wildcard.frame_rate)
        raw.frame_rate = rate;
    if (raw.channel_count == media_raw_audio_format::wildcard.channel_count)
        raw.channel_count = channels;
    SampleFormat sampleFormat;
    if (!SampleFormatFromRawAudio(raw.format, &sampleFormat) || raw.byte_order != B_MEDIA_HOST_ENDIAN ||
        !(raw.frame_rate > 0.0f) || raw.channel_count == 0)
        return B_MEDIA_BAD_FORMAT;
    return B_OK;
}

void HostOutput::Init(const media_node& node, port_id port, const char* name, const media_format& offered)
{
    format = offered;
    output.node = node;
    output.source = media_source(port, 0);
    output.destination = media_destination::null;
    output.format = offered;
    strncpy(output.name, name, sizeof output.name - 1);
}

void HostOutput::Registered(const media_node& node, port_id port)
{
    output.node = node;
    output.source = media_source(port, 0);
}

status_t HostOutput::Next(int32* cookie, media_output* out) const
{
    if (*cookie != 0)
        return B_BAD_INDEX;
    *out = output;
    *cookie = 1;
    return B_OK;
}

status_t HostOutput::Prepare(const media_source& what, const media_destination& where, bool fits,
                             media_format* proposed, media_source* outSource, char* outName)
{
    if (what != output.source)
        return B_MEDIA_BAD_SOURCE;
    if (output.destination != media_destination::null)
        return B_MEDIA_ALREADY_CONNECTED;
    *proposed = format;
    if (!fits)
        return B_MEDIA_BAD_FORMAT;
    output.destination = where;
    *outSource = output.source;
    snprintf(outName, B_MEDIA_NAME_LENGTH, "%s", output.name);
    return B_OK;
}

bool HostOutput::Connect(status_t error, const media_destination& destination, size_t bufferBytes,
                         int32 bufferCount)
{
    if (error != B_OK) {
        output.destination = media_destination::null;
        return true;
    }
    output.destination = destination;
    output.format = format;
    if (!group) {
        group = std::make_unique<BBufferGroup>(bufferBytes, bufferCount);
        if (group->InitCheck() != B_OK) {
            group.reset();
            return false;
        }
        groupSeen.store(group.get());
    }
    return true;
}

BBuffer* HostOutput::Request(const std::atomic<bool>& abandoned, bigtime_t wait, int waits)
{
    BBuffer* buffer = nullptr;
    for (int i = 0; i < waits && buffer == nullptr && !abandoned.load(); i++)
        buffer = group->RequestBuffer(format.u.raw_audio.buffer_size, wait);
    return buffer;
}

void HostOutput::Abandon(std::atomic<bool>* abandoned, bigtime_t reclaim)
{
    abandoned->store(true);
    if (BBufferGroup* seen = groupSeen.load())
        seen->SetReclaimTimeout(reclaim);
}

void HostOutput::Disconnect(const media_source& what, const media_destination& where)
{
    if (what == output.source && where == output.destination)
        output.destination = media_destination::null;
}

void HostOutput::Enable(const media_source& what, bool on)
{
    if (what == output.source)
        enabled = on;
}

bool HostOutput::LatencyChanged(const media_source& source, bigtime_t newLatency)
{
    if (source != output.source)
        return false;
    downstreamLatency = newLatency;
    return true;
}

int32 HostOutput::BuffersOut() const
{
    BBufferGroup* seen = groupSeen.load();
    return seen != nullptr ? seen->CountBuffersOut() : 0;
}

void HostInput::Init(const media_node& node, port_id port, const char* name, const media_format& accepted)
{
    input.node = node;
    input.destination = media_destination(port, 0);
    input.source = media_source::null;
    input.format = accepted;
    strncpy(input.name, name, sizeof input.name - 1);
}

void HostInput::Registered(const media_node& node, port_id port)
{
    input.node = node;
    input.destination = media_destination(port, 0);
}

status_t HostInput::Next(int32* cookie, media_input* out) const
{
    if (*cookie != 0)
        return B_BAD_INDEX;
    *out = input;
    *cookie = 1;
    return B_OK;
}

status_t HostInput::CanConnect(const media_destination& where) const
{
    if (where != input.destination)
        return B_MEDIA_BAD_DESTINATION;
    if (input.source != media_source::null)
        return B_MEDIA_ALREADY_CONNECTED;
    return B_OK;
}

status_t HostInput::Connected(const media_source& producer, const media_destination& where,
                              const media_format& format, media_input* outInput)
{
    const status_t status = CanConnect(where);
    if (status != B_OK)
        return status;
    input.source = producer;
    input.format = format;
    *outInput = input;
    return B_OK;
}

void HostInput::Disconnected(const media_source& producer, const media_destination& where)
{
    if (where == input.destination && producer == input.source)
        input.source = media_source::null;
}

}  // namespace zmedia::host
