/*
 * Runs a media node that queues incoming buffers, hands each to a processing hook and keeps its
 * published latency in step with the measured processing time. A received buffer is queued by
 * start time, returns through HandleEvent on the control thread, and goes through FilterWrap to
 * Filter, which a subclass overrides and can finish with SendOrRecycle. The input and output lists
 * are the shared state: they must be filled before registration, since NodeRegistered initializes
 * the entries and then starts the thread. Connection calls find their entry by source or
 * destination and skip empty slots.
 */
#include "ZMediaFilter.h"

#include <TimeSource.h>

#include <stdio.h>
#include <string.h>

// Both lists start empty and are the subclass's to fill. The destructor releases each entry with
// delete and each list with delete[], so they must come from new and new[]. The latency of 20000
// microseconds stands until GetLatency first replaces it with a real sum.
ZMediaFilter::ZMediaFilter(const char* name, media_type consumerType, media_type producerType,
                           BMediaAddOn* addOn)
    : BMediaNode(name),
      BBufferConsumer(consumerType),
      BBufferProducer(producerType),
      BMediaEventLooper(),
      addOn(addOn),
      running(false),
      latency(20000),
      latencyUpperMargin(ZMEDIA_INITIAL_LATENCY_MARGIN),
      latencyLowerMargin(ZMEDIA_INITIAL_LATENCY_MARGIN),
      inputCount(0),
      inputs(NULL),
      outputCount(0),
      outputs(NULL)
{
    // No control thread exists yet; the looper keeps the priority for the thread that Run starts
    // in NodeRegistered.
    BMediaEventLooper::SetPriority(B_DISPLAY_PRIORITY);
}

ZMediaFilter::~ZMediaFilter()
{
    // The control thread reads both lists, so it has to end before any entry is deleted.
    BMediaEventLooper::Quit();
    for (int32 i = 0; i < inputCount; i++)
        delete inputs[i];
    delete[] inputs;
    // Cleared together with the count, so that code running later in destruction sees an empty
    // list rather than freed entries.
    inputs = NULL;
    inputCount = 0;
    for (int32 i = 0; i < outputCount; i++)
        delete outputs[i];
    delete[] outputs;
    outputs = NULL;
    outputCount = 0;
}

// #pragma mark - BMediaNode

BMediaAddOn* ZMediaFilter::AddOn(int32* internalId) const
{
    return addOn;
}

// The looper turns this into a B_START event, so running changes in HandleEvent when the event is
// due, not during this call. Stop works the same way.
void ZMediaFilter::Start(bigtime_t performanceTime)
{
    BMediaEventLooper::Start(performanceTime);
}

void ZMediaFilter::Stop(bigtime_t performanceTime, bool immediate)
{
    BMediaEventLooper::Stop(performanceTime, immediate);
}

void ZMediaFilter::Seek(bigtime_t mediaTime, bigtime_t performanceTime)
{
    BMediaEventLooper::Seek(mediaTime, performanceTime);
}

void ZMediaFilter::TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime)
{
    BMediaEventLooper::TimeWarp(atRealTime, toPerformanceTime);
}

// An error marks the message as not handled here; a subclass with messages of its own overrides
// this.
status_t ZMediaFilter::HandleMessage(int32 code, const void* data, size_t size)
{
    return B_ERROR;
}

// Only prints a diagnostic. The %4.4s precision matters: the status word has no terminating zero,
// so the read must stop after its four bytes.
status_t ZMediaFilter::RequestCompleted(const media_request_info& info)
{
    printf("Request Completed: ");
    switch (info.what) {
        case media_request_info::B_SET_VIDEO_CLIPPING_FOR:
            printf("SetVideoClippingFor()");
            break;
        case media_request_info::B_REQUEST_FORMAT_CHANGE:
            printf("RequestFormatChange()");
            break;
        case media_request_info::B_SET_OUTPUT_ENABLED:
            printf("SetOutputEnabled()");
            break;
        case media_request_info::B_SET_OUTPUT_BUFFERS_FOR:
            printf("SetOutputBuffersFor()");
            break;
        case media_request_info::B_FORMAT_CHANGED:
            printf("FormatChanged()");
            break;
        default:
            break;
    }
    printf("\n");
    printf("\tchange-tag: %i\n", (int)info.change_tag);
    // The status word read as up to four characters in memory order: some
    // status codes are four-character tags.
    printf("\tstatus: %s (%8.8x, %4.4s)\n", strerror(info.status), (unsigned)info.status,
           (const char*)&info.status);
    return B_OK;
}

// The looper's version ends the control thread before the node is destroyed, so that a subclass
// destructor does not run while Filter may still be called.
status_t ZMediaFilter::DeleteHook(BMediaNode* node)
{
    return BMediaEventLooper::DeleteHook(node);
}

void ZMediaFilter::NodeRegistered()
{
    // The endpoints get their ids before the control thread exists: a
    // request queued by another thread right after registration would
    // otherwise read the records while they are being written.
    media_node node = Node();
    port_id port = ControlPort();
    for (int32 i = 0; i < inputCount; i++) {
        // Init receives the list index. FilterWrap later uses the destination number in a buffer
        // header as an index into this same list, so the two numberings must agree and entries
        // must keep their places.
        if (inputs[i] != NULL)
            inputs[i]->Init(node, port, i);
    }
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] != NULL)
            outputs[i]->Init(node, port, i);
    }
    BMediaEventLooper::Run();
}

// #pragma mark - BMediaEventLooper

void ZMediaFilter::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    switch (event->type) {
        case BTimedEventQueue::B_START:
            running = true;
            break;

        case BTimedEventQueue::B_STOP:
            // Cleared before the flush; a buffer that arrives after the stop is then recycled by
            // the B_HANDLE_BUFFER case instead of reaching the filter.
            running = false;
            // Their cleanup flag makes the queue recycle the buffers.
            EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
                                      BTimedEventQueue::B_HANDLE_BUFFER);
            break;

        case BTimedEventQueue::B_HANDLE_BUFFER: {
            // A dispatched buffer is no longer in the queue, so this case must give it away
            // exactly once, either to FilterWrap or back to its group.
            BBuffer* buffer = (BBuffer*)event->pointer;
            if (running)
                FilterWrap(buffer);
            else
                buffer->Recycle();
            break;
        }

        case BTimedEventQueue::B_DATA_STATUS: {
            media_destination destination;
            // ProducerDataStatus packed the destination into user_data and the status into data.
            // The former is plain char storage, so the destination is copied out into a properly
            // typed object.
            memcpy(&destination, event->user_data, sizeof(destination));
            for (int32 i = 0; i < inputCount; i++) {
                if (inputs[i] != NULL && inputs[i]->destination == destination)
                    inputs[i]->dataStatus = event->data;
            }
            break;
        }

        default:
#if ZMEDIA_VISUALIZER
            printf("Unhandled Event in ZMediaFilter (%i)\n", (int)event->type);
#endif
            break;
    }
}

void ZMediaFilter::FilterWrap(BBuffer* buffer)
{
    int32 index = buffer->Header()->destination;
    // The index comes from the sender's header, so it is checked before use. A buffer for no known
    // input is recycled, or its group would lose it for good.
    if (index < 0 || index >= inputCount || inputs[index] == NULL) {
        buffer->Recycle();
        return;
    }

    bigtime_t t0 = BTimeSource::RealTime();
    // The buffer belongs to the hook from here on.
    bool handled = Filter(buffer, index);
    // False means that this run is not to be timed. The buffer is already the hook's, so nothing
    // is recycled here.
    if (!handled)
        return;
    int64 elapsed = (int64)(BTimeSource::RealTime() - t0) + 500;

    ZMediaInput* input = inputs[index];
    int64 estimate = input->processingLatency;
    // The estimate moves only when a run leaves the band around it, which spares the producers a
    // latency message for every small variation. A run of 99500 microseconds gives elapsed 100000;
    // once that is stored, the margins become 10000 above and 75000 below. With a floor of 15000
    // the upper one rises to 15000, so the next update needs more than 115000 or less than 25000.
    if (elapsed > estimate + latencyUpperMargin || elapsed < estimate - latencyLowerMargin) {
        // Stored before PublishLatency, because GetLatency sums this field.
        input->processingLatency = elapsed;
        PublishLatency();
        latencyUpperMargin = (int64)((double)elapsed * 0.1);
        latencyLowerMargin = (int64)((double)elapsed * 0.75);
        // The floors keep the band usable for short runs. With elapsed 4000 the computed margins
        // are 400 and 3000, and both rise to the floor. The lower limit is then negative, so from
        // there the estimate can only go up.
        if (latencyUpperMargin < ZMEDIA_LATENCY_MARGIN_FLOOR)
            latencyUpperMargin = ZMEDIA_LATENCY_MARGIN_FLOOR;
        if (latencyLowerMargin < ZMEDIA_LATENCY_MARGIN_FLOOR)
            latencyLowerMargin = ZMEDIA_LATENCY_MARGIN_FLOOR;
    }
}

// #pragma mark - BBufferProducer

status_t ZMediaFilter::FormatSuggestionRequested(media_type type, int32 quality, media_format* format)
{
    for (int32 i = 0; i < outputCount; i++) {
        // The first output of the requested type answers with its preferred format; quality plays
        // no part in the choice.
        if (outputs[i] != NULL && outputs[i]->format.type == type) {
            *format = outputs[i]->preferredFormat;
            return B_OK;
        }
    }
    return B_MEDIA_BAD_FORMAT;
}

status_t ZMediaFilter::FormatProposal(const media_source& output, media_format* format)
{
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] != NULL && outputs[i]->source == output)
            return outputs[i]->FormatProposal(format);
    }
    return B_MEDIA_BAD_SOURCE;
}

status_t ZMediaFilter::FormatChangeRequested(const media_source& source, const media_destination& destination,
                                             media_format* format, int32* changeTag)
{
    // Each request is refused, and format and changeTag stay as the caller passed them.
    return B_ERROR;
}

status_t ZMediaFilter::GetNextOutput(int32* cookie, media_output* output)
{
    int32 i = *cookie;
    // A negative cookie would index before the list.
    if (i < 0 || i >= outputCount)
        return B_BAD_INDEX;
    *cookie = i + 1;
    // The cookie has already moved past the empty slot, so the caller can go on after B_ERROR. At
    // the end of the list it stays put and the answer is B_BAD_INDEX.
    if (outputs[i] == NULL)
        return B_ERROR;
    *output = *static_cast<media_output*>(outputs[i]);
    return B_OK;
}

status_t ZMediaFilter::DisposeOutputCookie(int32 cookie)
{
    // The cookie is a plain list index, so there is nothing to release.
    return B_OK;
}

status_t ZMediaFilter::SetBufferGroup(const media_source& source, BBufferGroup* group)
{
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] == NULL || outputs[i]->source != source)
            continue;
        if (group != NULL)
            return outputs[i]->SetBufferGroup(group);
        printf("ZMediaFilter: Unhandled request: Set BufferGroup to NULL\n");
    }
    return B_MEDIA_BAD_SOURCE;
}

status_t ZMediaFilter::GetLatency(bigtime_t* outLatency)
{
    // Adds the downstream latency of the outputs to the processing latency of the inputs: 8500 for
    // one input and 12000 for one output give 20500. The sum is also kept in latency, which
    // GetLatencyFor uses as its fallback.
    int64 sum = 0;
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] != NULL)
            sum += outputs[i]->downstreamLatency;
    }
    for (int32 i = 0; i < inputCount; i++) {
        if (inputs[i] != NULL)
            sum += inputs[i]->processingLatency;
    }
    latency = sum;
    *outLatency = sum;
    return B_OK;
}

status_t ZMediaFilter::PrepareToConnect(const media_source& what, const media_destination& where,
                                        media_format* format, media_source* source, char* name)
{
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] == NULL || outputs[i]->source != what)
            continue;
        status_t status = outputs[i]->FormatProposal(format);
        // The source and name are filled in only for an accepted format; on refusal the caller
        // gets the output's own status and both stay untouched.
        if (status == B_OK) {
            *source = outputs[i]->source;
            // strncpy zero-fills the rest of the 64 bytes.
            strncpy(name, outputs[i]->name, B_MEDIA_NAME_LENGTH);
        }
        return status;
    }
    return B_MEDIA_BAD_SOURCE;
}

void ZMediaFilter::Connect(status_t error, const media_source& source, const media_destination& destination,
                           const media_format& format, char* name)
{
    for (int32 i = outputCount - 1; i >= 0; i--) {
        ZMediaOutput* output = outputs[i];
        if (output == NULL || output->source != source)
            continue;
        status_t status = output->Connect(destination, format, name);
        if (status == B_OK)
            OutputConnected(i, true);
        bigtime_t downstream = 0;
        media_node_id timeSource = 0;
        // Asked after the output's Connect, since the lookup uses the output's destination. If it
        // fails, the earlier downstream latency remains.
        if (FindLatencyFor(output->destination, &downstream, &timeSource) == B_OK)
            output->downstreamLatency = downstream;
        return;
    }
}

void ZMediaFilter::Disconnect(const media_source& what, const media_destination& where)
{
    for (int32 i = outputCount - 1; i >= 0; i--) {
        if (outputs[i] == NULL || outputs[i]->source != what)
            continue;
        // The hook runs before the record is reset, so a subclass can still read the connection's
        // state. Disconnected keeps the same order for inputs.
        OutputConnected(i, false);
        outputs[i]->Disconnect(where);
        return;
    }
}

void ZMediaFilter::LateNoticeReceived(const media_source& source, bigtime_t howMuch, bigtime_t performanceTime)
{
}

void ZMediaFilter::EnableOutput(const media_source& what, bool enabled, int32* changeTag)
{
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] != NULL && outputs[i]->source == what) {
            outputs[i]->enabled = enabled;
            return;
        }
    }
}

void ZMediaFilter::LatencyChanged(const media_source& source, const media_destination& destination,
                                  bigtime_t newLatency, uint32 flags)
{
    for (int32 i = 0; i < outputCount; i++) {
        if (outputs[i] != NULL && outputs[i]->source == source)
            outputs[i]->downstreamLatency = newLatency;
    }
    PublishLatency();
}

// #pragma mark - BBufferConsumer

status_t ZMediaFilter::AcceptFormat(const media_destination& destination, media_format* format)
{
    for (int32 i = 0; i < inputCount; i++) {
        if (inputs[i] != NULL && inputs[i]->destination == destination)
            return inputs[i]->AcceptFormat(format);
    }
    return B_MEDIA_BAD_DESTINATION;
}

status_t ZMediaFilter::GetNextInput(int32* cookie, media_input* input)
{
    int32 i = *cookie;
    // A negative cookie fails this test too, so the list is not read before its start.
    if (i >= 0 && i < inputCount && inputs[i] != NULL) {
        *input = *static_cast<media_input*>(inputs[i]);
        *cookie = i + 1;
        return B_OK;
    }
    *cookie = i + 1;
    return B_BAD_INDEX;
}

void ZMediaFilter::DisposeInputCookie(int32 cookie)
{
}

void ZMediaFilter::BufferReceived(BBuffer* buffer)
{
    // Built on the stack and copied into the preallocated queue: the buffer
    // path allocates nothing.
    media_timed_event event(buffer->Header()->start_time, BTimedEventQueue::B_HANDLE_BUFFER, buffer,
                            BTimedEventQueue::B_RECYCLE_BUFFER);
    // If the queue does not take the event, nobody else holds the buffer, so it is returned here.
    if (EventQueue()->AddEvent(event) != B_OK)
        buffer->Recycle();
}

void ZMediaFilter::ProducerDataStatus(const media_destination& destination, int32 status,
                                      bigtime_t atPerformanceTime)
{
    // The request's record does not outlive this call; the event keeps a copy.
    media_timed_event event(atPerformanceTime, BTimedEventQueue::B_DATA_STATUS, NULL,
                            BTimedEventQueue::B_NO_CLEANUP, status, 0, (const char*)&destination,
                            sizeof(destination));
    EventQueue()->AddEvent(event);
}

status_t ZMediaFilter::GetLatencyFor(const media_destination& destination, bigtime_t* outLatency,
                                     media_node_id* timeSource)
{
    *timeSource = TimeSource()->ID();
    for (int32 i = 0; i < inputCount; i++) {
        if (inputs[i] != NULL && inputs[i]->destination == destination) {
            *outLatency = inputs[i]->processingLatency;
            return B_OK;
        }
    }
    *outLatency = latency;
    printf("%s: Bad media destination in GetLatencyFor\n", Name());
    return B_MEDIA_BAD_DESTINATION;
}

status_t ZMediaFilter::Connected(const media_source& producer, const media_destination& where,
                                 const media_format& format, media_input* input)
{
    for (int32 i = 0; i < inputCount; i++) {
        if (inputs[i] == NULL || inputs[i]->destination != where)
            continue;
        status_t status = inputs[i]->Connected(producer, format, input);
        // The hook runs only after the input has accepted the connection, so a subclass can rely
        // on the input's record, for instance to mirror its format.
        if (status == B_OK)
            InputConnected(i, true);
        return status;
    }
    return B_MEDIA_BAD_DESTINATION;
}

void ZMediaFilter::Disconnected(const media_source& producer, const media_destination& where)
{
    for (int32 i = 0; i < inputCount; i++) {
        if (inputs[i] == NULL || inputs[i]->destination != where)
            continue;
        InputConnected(i, false);
        inputs[i]->Disconnected(producer);
        return;
    }
}

status_t ZMediaFilter::FormatChanged(const media_source& producer, const media_destination& consumer,
                                     int32 changeTag, const media_format& format)
{
    return B_OK;
}

// #pragma mark - Hooks

void ZMediaFilter::PublishLatency()
{
    bigtime_t total = 0;
    // Recomputes the total from the current entries, so callers must update their latency field
    // first, as FilterWrap and LatencyChanged do.
    GetLatency(&total);
#if ZMEDIA_RDC
    SetEventLatency(total);
#else
    SetEventLatency(total + SchedulingLatency());
#endif
    for (int32 i = 0; i < inputCount; i++) {
        if (inputs[i] == NULL)
            continue;
        // Producers are told the total plus the scheduling latency in every build; only the
        // looper's own event latency differs between builds.
        SendLatencyChange(inputs[i]->source, inputs[i]->destination, total + SchedulingLatency(), 0);
    }
}

// The default drops the buffer. An override takes over the buffer and must send or recycle it
// exactly once whatever it returns; true lets FilterWrap time the run.
bool ZMediaFilter::Filter(BBuffer* buffer, int32 input)
{
    buffer->Recycle();
    return true;
}

void ZMediaFilter::InputConnected(int32 index, bool connected)
{
}

void ZMediaFilter::OutputConnected(int32 index, bool connected)
{
}

// Takes the buffer over on every path, so the caller must not touch it afterwards. The index must
// name an existing output, as it is not checked. An unconnected output counts as success.
status_t ZMediaFilter::SendOrRecycle(BBuffer* buffer, int32 index)
{
    ZMediaOutput* output = outputs[index];
    if (!output->connected) {
        buffer->Recycle();
        return B_OK;
    }
    status_t error = SendBuffer(buffer, output->destination);
    if (error != B_OK) {
        printf("Buffer not sent! (%s)\n", strerror(error));
        // A failed send leaves the buffer with the sender, so it has to be returned here.
        buffer->Recycle();
    }
    return error;
}

// Copies the input's current format into all three fields, so FormatSuggestionRequested then
// offers exactly that format. What the output held before is overwritten; a caller that wants a
// wider choice back must set it again.
void ZMediaFilter::MirrorInputOnOutput(int32 input, int32 output)
{
    outputs[output]->format = inputs[input]->format;
    outputs[output]->acceptableFormat = inputs[input]->format;
    outputs[output]->preferredFormat = inputs[input]->format;
}

void ZMediaFilter::MirrorOutputOnInput(int32 output, int32 input)
{
    inputs[input]->format = outputs[output]->format;
    inputs[input]->acceptableFormat = outputs[output]->format;
    inputs[input]->preferredFormat = outputs[output]->format;
}
