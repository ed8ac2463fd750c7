/*
 * Carries the connection, latency and end-of-run work that the host's media nodes share. One
 * record per input and one per output hold the state of a connection, and the media hooks compare
 * the source or destination they are given with those records before they act. Registration puts
 * the node's id into the records before the looper starts, so it has to come first. Latency
 * travels upstream: a producer notes what lies downstream, and a filter adds its own share and
 * tells the producer feeding it. A stage flushes on the producer's stop or on a posted message,
 * whichever comes first.
 */
#include "elements/HostNode.h"

#include "elements/AudioFileFormats.h"

#include "core/RunSignal.h"
#include "Buffer.h"
#include "OS.h"
#include "TimeSource.h"

#include <cstdio>
#include <cstring>

namespace zmedia::host {

// The test and the store of the flag are separate steps, so the first text is kept only as long as
// a single thread reports failures.
void NodeFailure::Fail(const std::string& text, RunSignal* signal)
{
    if (fFailed.load())
        return;
    // Text() takes no lock and reads fText as soon as the flag is true, so the string must be
    // complete before the store.
    fText = text;
    fFailed.store(true);
    // Notified after the store, so a run loop that wakes finds the failure already visible.
    if (signal != nullptr)
        signal->Notify();
}

// The exchange claims the post: of several threads calling at once, one sees false and writes, and
// the others return.
bool PostInputEnded(port_id port, std::atomic<bool>* posted)
{
    if (posted->exchange(true))
        return false;
    // HandleMessage goes by the message code alone and never reads this value.
    const int32 nothing = 0;
    if (write_port(port, kHostInputEnded, &nothing, sizeof nothing) != B_OK) {
        // The claim is given back, so a later call can try again.
        posted->store(false);
        return false;
    }
    return true;
}

// Fills the open fields in place and then judges the result, so a refused format may come back
// partly filled. With the default arguments, a fully open raw format becomes float, host order,
// 44100 Hz, 2 channels. The buffer size is left as it came.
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
    // Writing !(rate > 0) also refuses NaN, which a test for rate <= 0 would let through.
    if (!SampleFormatFromRawAudio(raw.format, &sampleFormat) || raw.byte_order != B_MEDIA_HOST_ENDIAN ||
        !(raw.frame_rate > 0.0f) || raw.channel_count == 0)
        return B_MEDIA_BAD_FORMAT;
    return B_OK;
}

// A null destination is what marks the output as free. `format` stays the node's offer, while
// `output` is the record handed out to callers.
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

// With a single output the cookie has two states: 0 yields the output and becomes 1, and the next
// call gets B_BAD_INDEX, which ends the caller's loop.
status_t HostOutput::Next(int32* cookie, media_output* out) const
{
    if (*cookie != 0)
        return B_BAD_INDEX;
    *out = output;
    *cookie = 1;
    return B_OK;
}

// The node's format is written out before `fits` is looked at, so a refused caller still learns
// what is on offer.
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
    // Reserves the output: a second attempt before Connect gets B_MEDIA_ALREADY_CONNECTED. Connect
    // with an error releases it again.
    output.destination = where;
    *outSource = output.source;
    snprintf(outName, B_MEDIA_NAME_LENGTH, "%s", output.name);
    return B_OK;
}

bool HostOutput::Connect(status_t error, const media_destination& destination, size_t bufferBytes,
                         int32 bufferCount)
{
    // The attempt failed elsewhere, so the reservation made by Prepare is dropped. True is
    // returned because false means only that buffers could not be had.
    if (error != B_OK) {
        output.destination = media_destination::null;
        return true;
    }
    // Taken again although Prepare set it, because a consumer may name another destination while
    // it accepts the connection.
    output.destination = destination;
    output.format = format;
    if (!group && bufferCount > 0) {
        group = std::make_unique<BBufferGroup>(bufferBytes, bufferCount);
        if (group->InitCheck() != B_OK) {
            group.reset();
            return false;
        }
        // Published only after InitCheck, so threads reading groupSeen never meet a group that is
        // about to be reset.
        groupSeen.store(group.get());
    }
    return true;
}

// The group must exist, which mRequestBuffer checks first. The wait is cut into turns so that the
// flag is looked at in between: 100 turns of 100000 µs wait up to 10 s, yet an abandoned run is
// noticed after about 0.1 s.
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
    // Read through the atomic pointer and not the unique_ptr, since the control thread may be
    // making the group meanwhile. Before that only the flag is set.
    if (BBufferGroup* seen = groupSeen.load())
        seen->SetReclaimTimeout(reclaim);
}

void HostOutput::Disconnect(const media_source& what, const media_destination& where)
{
    // Both ends must match, so a late call about an earlier connection cannot cut the present one.
    // The group stays for the next connection and for BuffersOut.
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

// Kept apart from Connected so that a filter can ask before its own format handling changes any
// state.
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
    // Checked here as well, for nodes such as the sink that come straight to this call. *outInput
    // is written only on success.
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

// ---- the shared node bases ----

HostNodeBase::HostNodeBase(RunSignal* signal)
    : BMediaNode("host node"),
      fSignal(signal)
{
}

void HostNodeBase::NodeRegistered()
{
    // Once the looper runs, hooks may arrive and be compared with the ends, so these need their
    // final ids first.
    mRegistered();
    BMediaEventLooper::NodeRegistered();
}

void HostConsumer::mRegistered()
{
    fIn.Registered(Node(), ControlPort());
}

status_t HostConsumer::AcceptFormat(const media_destination& dest, media_format* format)
{
    if (dest != fIn.input.destination)
        return B_MEDIA_BAD_DESTINATION;
    return mAcceptInput(format);
}

status_t HostConsumer::GetNextInput(int32* cookie, media_input* outInput)
{
    return fIn.Next(cookie, outInput);
}

void HostConsumer::Disconnected(const media_source& producer, const media_destination& where)
{
    fIn.Disconnected(producer, where);
}

status_t HostConsumer::FormatChanged(const media_source& producer, const media_destination& consumer,
                                     int32 changeTag, const media_format& format)
{
    // The format agreed on connection stays for as long as the connection does.
    return B_MEDIA_BAD_FORMAT;
}

status_t HostConsumer::GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                                     media_node_id* outTimeSource)
{
    if (forWhom != fIn.input.destination)
        return B_MEDIA_BAD_DESTINATION;
    *outLatency = mInputLatency();
    *outTimeSource = TimeSource() != nullptr ? TimeSource()->ID() : -1;
    return B_OK;
}

HostProducer::HostProducer(media_type type, int32 bufferCount, const char* noBuffers)
    : BBufferProducer(type),
      fBufferCount(bufferCount),
      fNoBuffers(noBuffers)
{
}

void HostProducer::mRegistered()
{
    fOut.Registered(Node(), ControlPort());
}

// Compares the type only. A raw audio format at 48000 Hz fits a raw output at 44100 Hz, and the
// caller then gets the node's format written over its own.
bool HostProducer::mOutputFits(const media_format& format) const
{
    return format.type == fOut.format.type || format.type == B_MEDIA_UNKNOWN_TYPE;
}

status_t HostProducer::FormatSuggestionRequested(media_type type, int32 quality, media_format* format)
{
    if (type != fOut.format.type && type != B_MEDIA_UNKNOWN_TYPE)
        return B_MEDIA_BAD_FORMAT;
    *format = fOut.format;
    return B_OK;
}

status_t HostProducer::FormatProposal(const media_source& output, media_format* format)
{
    if (output != fOut.output.source)
        return B_MEDIA_BAD_SOURCE;
    // One format only: the proposal's open fields are filled, and anything
    // that contradicts it is refused.
    const bool matches = format->type == B_MEDIA_UNKNOWN_TYPE || mOutputFits(*format);
    *format = fOut.format;
    // The match was worked out before the overwrite; afterwards the format would be compared with
    // itself.
    return matches ? B_OK : B_MEDIA_BAD_FORMAT;
}

status_t HostProducer::FormatChangeRequested(const media_source& source, const media_destination& destination,
                                             media_format* ioFormat, int32* _deprecated_)
{
    return B_ERROR;
}

status_t HostProducer::GetNextOutput(int32* cookie, media_output* outOutput)
{
    return fOut.Next(cookie, outOutput);
}

status_t HostProducer::PrepareToConnect(const media_source& what, const media_destination& where,
                                        media_format* format, media_source* outSource, char* outName)
{
    // mOutputFits runs while the arguments are evaluated, so it sees the caller's format before
    // Prepare overwrites it.
    return fOut.Prepare(what, where, mOutputFits(*format), format, outSource, outName);
}

void HostProducer::Connect(status_t error, const media_source& source, const media_destination& destination,
                           const media_format& format, char* ioName)
{
    if (!fOut.Connect(error, destination, fOut.format.u.raw_audio.buffer_size, fBufferCount)) {
        mFail(fNoBuffers);
        return;
    }
    if (error != B_OK)
        return;
    bigtime_t latency = 0;
    media_node_id timeSource = -1;
    // If the consumer gives no answer, the latency noted earlier stays in use.
    if (FindLatencyFor(destination, &latency, &timeSource) == B_OK)
        fOut.downstreamLatency = latency;
    // Called even without a new figure. In a filter this leads to mUpdateLatency, which drops
    // repeats itself.
    mDownstreamChanged();
}

// Takes over the buffer on every path: it is sent on or recycled, so the caller must not touch it
// afterwards. A time source is needed for the header.
bool HostProducer::mSendBuffer(BBuffer* buffer, media_type type, size_t used, bigtime_t start, const char* what)
{
    media_header* header = buffer->Header();
    header->type = type;
    header->size_used = uint32(used);
    header->start_time = start;
    header->time_source = TimeSource()->ID();
    if (!fOut.enabled) {
        // A disabled output still moves through the media; nothing is sent.
        buffer->Recycle();
        return true;
    }
    if (const status_t status = SendBuffer(buffer, fOut.output.source, fOut.output.destination); status != B_OK) {
        // A send that fails leaves the buffer with the sender; without the recycle it would stay
        // out of its group.
        buffer->Recycle();
        mFail(std::string("cannot send ") + what + " downstream: " + strerror(status));
        return false;
    }
    return true;
}

void HostProducer::Disconnect(const media_source& what, const media_destination& where)
{
    fOut.Disconnect(what, where);
}

void HostProducer::EnableOutput(const media_source& what, bool enabled, int32* _deprecated_)
{
    fOut.Enable(what, enabled);
}

void HostProducer::LatencyChanged(const media_source& source, const media_destination& destination,
                                  bigtime_t newLatency, uint32 flags)
{
    if (fOut.LatencyChanged(source, newLatency))
        mDownstreamChanged();
}

// Both halves override this hook, so each must be called by name, or one end would keep the id
// from before registration.
void HostFilter::mRegistered()
{
    HostConsumer::mRegistered();
    HostProducer::mRegistered();
}

// For example, 5000 µs of own work, 12000 downstream and 1000 for scheduling make 18000 µs.
bigtime_t HostFilter::mInputLatency()
{
    return mOwnLatency() + fOut.downstreamLatency + SchedulingLatency();
}

status_t HostFilter::Connected(const media_source& producer, const media_destination& where,
                               const media_format& withFormat, media_input* outInput)
{
    // Asked before mInputConnected, which may change what the output offers, so a busy input
    // leaves the filter as it was.
    if (const status_t status = fIn.CanConnect(where); status != B_OK)
        return status;
    media_format format = withFormat;
    if (const status_t status = mInputConnected(&format); status != B_OK)
        return status;
    // A producer connected anew has been told nothing yet.
    fPublished = -1;
    // Recorded last: if the node refuses the format, the input is still free.
    return fIn.Connected(producer, where, format, outInput);
}

void HostFilter::mUpdateLatency()
{
    if (fIn.input.source == media_source::null)
        return;
    bigtime_t latency = 0;
    media_node_id timeSource = -1;
    // Only a changed figure is sent. After 18000 was published, a second 18000 stays here, while
    // 21000 goes upstream.
    if (GetLatencyFor(fIn.input.destination, &latency, &timeSource) == B_OK && latency != fPublished) {
        fPublished = latency;
        SendLatencyChange(fIn.input.source, fIn.input.destination, latency, 0);
    }
}

// Both copies must agree: Prepare and Request work from the first, while GetNextOutput hands out
// the second.
void HostFilter::mOffer(const media_format& format)
{
    fOut.format = format;
    fOut.output.format = format;
}

status_t HostStage::HandleMessage(int32 message, const void* data, size_t size)
{
    if (message != kHostInputEnded)
        return B_ERROR;
    // The producer's own stop may have flushed the stage already, and without a connected producer
    // there is no input to end.
    if (!fFlushed.load() && fIn.input.source != media_source::null) {
        // The end is the start of the first buffer plus the length of the frames received: 88200
        // frames at 44100 Hz from 500000 µs end at 2500000 µs. With no rate set it is the start
        // itself.
        const bigtime_t end =
            fStartTime + (fInRate > 0 ? bigtime_t(double(fFramesIn.load()) * 1000000.0 / fInRate) : 0);
        mFlush(end);
    }
    return B_OK;
}

BBuffer* HostStage::mRequestBuffer(int waits, bool failWhenNone, const char* notConnected, const char* noneBack)
{
    if (fOut.output.destination == media_destination::null || !fOut.group) {
        mFail(notConnected);
        return nullptr;
    }
    BBuffer* buffer = fOut.Request(fAbandoned, kBufferWait, waits);
    // Null after an abandoned run is no failure. Callers passing false for failWhenNone have to
    // deal with null themselves.
    if (buffer == nullptr && failWhenNone && !fAbandoned.load())
        mFail(noneBack);
    return buffer;
}

void HostStage::mStopped(bigtime_t atTime)
{
    // The stop goes out before the flag is set, so whoever sees Flushed() knows it was sent.
    // Without a destination the stage still counts as flushed, and the run can end.
    if (fOut.output.destination != media_destination::null)
        SendDataStatus(B_PRODUCER_STOPPED, fOut.output.destination, atTime);
    fFlushed.store(true);
    if (fSignal != nullptr)
        fSignal->Notify();
}

void HostStage::ProducerDataStatus(const media_destination& forWhom, int32 status, bigtime_t atPerformanceTime)
{
    // Flushes at the producer's own time, where HandleMessage has to work the end out from the
    // frame count.
    if (forWhom == fIn.input.destination && status == B_PRODUCER_STOPPED && !fFlushed.load())
        mFlush(atPerformanceTime);
}

}  // namespace zmedia::host
