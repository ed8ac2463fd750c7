// The consumer role: inputs, buffer arrival, latency questions.
// Every hook runs on the node's control thread.
#pragma once

#include "MediaNode.h"

#include <atomic>

class BArrivalLog;
class BBuffer;
class BBufferGroup;

class B_EXPORT BBufferConsumer : public virtual BMediaNode {
public:
    // Any thread.
    media_type ConsumerType();
    // Buffers that reached this node's BufferReceived so far. Any thread.
    int64 CountBuffersReceived() const { return fBuffersReceived.load(std::memory_order_relaxed); }

protected:
    explicit BBufferConsumer(media_type consumerType);
    virtual ~BBufferConsumer();

    // Control thread: the consumer's own port messages.
    virtual status_t HandleMessage(int32 message, const void* data, size_t size);

    virtual status_t AcceptFormat(const media_destination& dest, media_format* format) = 0;
    virtual status_t GetNextInput(int32* cookie, media_input* outInput) = 0;
    virtual void DisposeInputCookie(int32 cookie) = 0;
    virtual void BufferReceived(BBuffer* buffer) = 0;
    virtual void ProducerDataStatus(const media_destination& forWhom, int32 status,
                                    bigtime_t atPerformanceTime) = 0;
    virtual status_t GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                                   media_node_id* outTimeSource) = 0;
    virtual status_t Connected(const media_source& producer, const media_destination& where,
                               const media_format& withFormat, media_input* outInput) = 0;
    virtual void Disconnected(const media_source& producer, const media_destination& where) = 0;
    virtual status_t FormatChanged(const media_source& producer, const media_destination& consumer,
                                   int32 changeTag, const media_format& format) = 0;

    // Tells the producer owning `source` the latency now behind `destination`.
    // Does not wait for the producer to handle it, only (bounded) for room
    // on its port when that is full; recorded as published once sent.
    // Control thread.
    status_t SendLatencyChange(const media_source& source, const media_destination& destination,
                               bigtime_t myNewLatency, uint32 flags = 0);
    // Asks the producer for the buffer after previousBuffer (or after
    // startTime); does not wait for the producer to handle it, only
    // (bounded) for room on its port when that is full. Control thread.
    status_t RequestAdditionalBuffer(const media_source& source, BBuffer* previousBuffer,
                                     void* _reserved = nullptr);
    status_t RequestAdditionalBuffer(const media_source& source, bigtime_t startTime,
                                     void* _reserved = nullptr);
    // Both go to the producer's control thread; SetOutputEnabled does not
    // wait, SetOutputBuffersFor waits (bounded) for the producer's answer,
    // and once the producer has begun to adopt the group, until it is done.
    // Each comes back as a RequestCompleted on this node's control thread
    // (B_SET_OUTPUT_ENABLED, B_SET_OUTPUT_BUFFERS_FOR) with the change tag
    // handed out here, the producer's status and userData.
    status_t SetOutputEnabled(const media_source& source, const media_destination& destination,
                              bool enabled, void* userData, int32* changeTag,
                              void* _reserved = nullptr);
    status_t SetOutputBuffersFor(const media_source& source, const media_destination& destination,
                                 BBufferGroup* group, void* userData, int32* changeTag,
                                 bool willReclaim = false, void* _reserved = nullptr);
    // Asks the producer owning `source` to send in toFormat instead (its
    // FormatChangeRequested); does not wait: the outcome comes back as a
    // RequestCompleted (B_REQUEST_FORMAT_CHANGE) with the format the
    // producer left. Control thread.
    status_t RequestFormatChange(const media_source& source, const media_destination& destination,
                                 const media_format& toFormat, void* userData, int32* changeTag,
                                 void* _reserved = nullptr);
    // Waits only (bounded) for room on the producer's port. Control thread.
    void NotifyLateProducer(const media_source& what, bigtime_t howMuch, bigtime_t performanceTime);

public:
    // Platform-internal dispatcher for consumer messages (control thread).
    status_t _HandleConsumerMessage(int32 code, const void* data, size_t size);

    // Host instrumentation (see ArrivalLog.h): from this call on, every
    // buffer's lateness at arrival is logged, judged against the recording
    // delay granted to `schedule` (none: 0). The node owns the log; once
    // set it stays. `schedule` must outlive the node's run. Any thread,
    // before the node runs.
    void _LogArrivals(int32 capacity, const BMediaNode* schedule);
    // Null until _LogArrivals. Any thread.
    const BArrivalLog* _Arrivals() const { return fArrivals.load(); }

private:
    media_type fConsumerType;
    int32 fChangeTag;
    std::atomic<int64> fBuffersReceived{0};
    std::atomic<BArrivalLog*> fArrivals{nullptr};
    std::atomic<const BMediaNode*> fSchedule{nullptr};
};
