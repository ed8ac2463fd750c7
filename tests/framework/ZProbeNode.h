// A node on ZMediaFilter that records what the framework does to it, for
// the framework tests. Everything it records lives in fixed arrays written
// on its control thread; tests copy them out with ZFakeHost::OnNodeThread.
//
// A buffer's first bytes may carry a ZProbeCommand: how long Filter keeps
// the control thread busy and whether it asks to be timed. Filter forwards
// to output 0 when it is connected and recycles otherwise.
#pragma once

#include "ZFakeHost.h"
#include "ZMediaFilter.h"

#include <TimeSource.h>

#include <atomic>

struct ZProbeCommand {
    int64 spin;      // µs of busy waiting inside Filter
    int32 untimed;   // Filter returns false
    int32 marker;    // copied into the filter log
};

// Endpoint records that count their destruction.
extern std::atomic<int32> gZProbeInputsDeleted;
extern std::atomic<int32> gZProbeOutputsDeleted;

class ZProbeInput : public ZMediaInput {
public:
    ZProbeInput(const char* name, media_type type) : ZMediaInput(name, type, NULL) {}
    virtual ~ZProbeInput() { gZProbeInputsDeleted++; }
};

class ZProbeOutput : public ZMediaOutput {
public:
    ZProbeOutput(const char* name, media_type type, int32 flags) : ZMediaOutput(name, type, flags, NULL) {}
    virtual ~ZProbeOutput() { gZProbeOutputsDeleted++; }
};

struct ZProbeLayout {
    // Entries that are null in the lists; at most 4 of each.
    int32 inputCount = 1;
    bool nullInput[4] = {false, false, false, false};
    int32 outputCount = 1;
    bool nullOutput[4] = {false, false, false, false};
    media_type type = B_MEDIA_RAW_AUDIO;
    int32 outputFlags = 0;
};

class ZProbeNode : public ZMediaFilter {
public:
    enum { kMaxRecords = 64 };

    // The state after one handled buffer event.
    struct BufferRecord {
        int64 estimate[4];
        int64 upperMargin;
        int64 lowerMargin;
        int32 publishCount;
        int32 filterCalls;
        // Real times around the event: the measurement the framework took
        // lies between (spinEnd - filterEntry) and (handleEnd - handleStart).
        bigtime_t handleStart;
        bigtime_t handleEnd;
        bigtime_t filterEntry;
        bigtime_t spinEnd;
    };

    struct PublishRecord {
        int64 latency;           // the node's total after GetLatency
        bigtime_t eventLatency;  // the looper's event latency afterwards
        bigtime_t scheduling;    // the looper's scheduling latency
    };

    // What the endpoint held when a connection hook ran.
    struct HookRecord {
        bool input;
        int32 index;
        bool connecting;
        bool endpointConnected;
        media_source source;
        media_destination destination;
        media_format format;
    };

    struct FilterRecord {
        int32 input;
        int32 marker;
        bool wasRunning;
    };

    ZProbeNode(const char* name, const ZProbeLayout& layout = ZProbeLayout())
        : BMediaNode(name),
          ZMediaFilter(name, layout.type, layout.type, NULL)
    {
        inputCount = layout.inputCount;
        inputs = new ZMediaInput*[inputCount];
        for (int32 i = 0; i < inputCount; i++)
            inputs[i] = layout.nullInput[i] ? NULL : new ZProbeInput("ProbeIn", layout.type);
        outputCount = layout.outputCount;
        outputs = new ZMediaOutput*[outputCount];
        for (int32 i = 0; i < outputCount; i++)
            outputs[i] = layout.nullOutput[i] ? NULL
                                              : new ZProbeOutput("ProbeOut", layout.type, layout.outputFlags);
    }

    // Control thread, all below.
    virtual status_t HandleMessage(int32 code, const void* data, size_t size)
    {
        if (ZHandleControlCall(code, data, size))
            return B_OK;
        return ZMediaFilter::HandleMessage(code, data, size);
    }

    virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
    {
        if (event->type >= 0 && event->type < 16)
            eventsOfType[event->type]++;
        if (event->type == BTimedEventQueue::B_START)
            StartHandled();
        if (event->type == BTimedEventQueue::B_STOP)
            StopHandling();
        bigtime_t handleStart = BTimeSource::RealTime();
        fFilterEntry = 0;
        fSpinEnd = 0;
        ZMediaFilter::HandleEvent(event, lateness, realTimeEvent);
        bigtime_t handleEnd = BTimeSource::RealTime();
        if (event->type == BTimedEventQueue::B_HANDLE_BUFFER && bufferRecords < kMaxRecords) {
            BufferRecord& record = bufferRecord[bufferRecords++];
            record.handleStart = handleStart;
            record.handleEnd = handleEnd;
            record.filterEntry = fFilterEntry;
            record.spinEnd = fSpinEnd;
            for (int32 i = 0; i < 4; i++)
                record.estimate[i] = i < inputCount && inputs[i] != NULL ? inputs[i]->processingLatency : -1;
            record.upperMargin = latencyUpperMargin;
            record.lowerMargin = latencyLowerMargin;
            record.publishCount = publishCount;
            record.filterCalls = filterCalls;
        }
        if (event->type == BTimedEventQueue::B_STOP)
            StopHandled();
    }

    virtual bool Filter(BBuffer* buffer, int32 input)
    {
        // The busy wait counts from the entry and comes last, so that the
        // framework's measurement ends right after it.
        fFilterEntry = BTimeSource::RealTime();
        ZProbeCommand command = {0, 0, 0};
        if (buffer->SizeUsed() >= sizeof(command))
            memcpy(&command, buffer->Data(), sizeof(command));
        if (filterRecords < kMaxRecords)
            filterRecord[filterRecords++] = {input, command.marker, running};
        filterCalls++;
        ZMediaOutput* output = outputCount > 0 ? outputs[0] : NULL;
        if (output != NULL && output->connected) {
            if (SendBuffer(buffer, output->source, output->destination) != B_OK)
                buffer->Recycle();
        } else {
            buffer->Recycle();
        }
        bigtime_t now = BTimeSource::RealTime();
        while (now - fFilterEntry < command.spin)
            now = BTimeSource::RealTime();
        fSpinEnd = now;
        return command.untimed == 0;
    }

    virtual void PublishLatency()
    {
        ZMediaFilter::PublishLatency();
        if (publishCount < kMaxRecords)
            publishRecord[publishCount] = {latency, EventLatency(), SchedulingLatency()};
        publishCount++;
    }

    virtual void InputConnected(int32 index, bool connected)
    {
        RecordHook(true, index, connected);
    }

    virtual void OutputConnected(int32 index, bool connected)
    {
        RecordHook(false, index, connected);
    }

    // Queues a timer event (a type the framework leaves alone).
    status_t QueueTimer(bigtime_t at) { return AddTimer(at, 1); }

    // For the allocation test: around the run state changes.
    virtual void StartHandled() {}
    virtual void StopHandling() {}
    virtual void StopHandled() {}

    BufferRecord bufferRecord[kMaxRecords];
    int32 bufferRecords = 0;
    PublishRecord publishRecord[kMaxRecords];
    int32 publishCount = 0;
    HookRecord hookRecord[kMaxRecords];
    int32 hookRecords = 0;
    FilterRecord filterRecord[kMaxRecords];
    int32 filterRecords = 0;
    int32 filterCalls = 0;
    int32 eventsOfType[16] = {};

private:
    bigtime_t fFilterEntry = 0;
    bigtime_t fSpinEnd = 0;

    void RecordHook(bool input, int32 index, bool connecting)
    {
        if (hookRecords >= kMaxRecords)
            return;
        HookRecord& record = hookRecord[hookRecords++];
        record.input = input;
        record.index = index;
        record.connecting = connecting;
        if (input) {
            ZMediaInput* endpoint = inputs[index];
            record.endpointConnected = endpoint->connected;
            record.source = endpoint->source;
            record.destination = endpoint->destination;
            record.format = endpoint->format;
        } else {
            ZMediaOutput* endpoint = outputs[index];
            record.endpointConnected = endpoint->connected;
            record.source = endpoint->source;
            record.destination = endpoint->destination;
            record.format = endpoint->format;
        }
    }
};

// A buffer payload with a command.
inline ZProbeCommand ZProbe(int64 spin, bool untimed = false, int32 marker = 0)
{
    ZProbeCommand command;
    command.spin = spin;
    command.untimed = untimed ? 1 : 0;
    command.marker = marker;
    return command;
}
