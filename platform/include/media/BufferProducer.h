// The producer role: outputs, connection, sending buffers.
// Every hook runs on the node's control thread.
#pragma once

#include "MediaNode.h"

#include <atomic>

class BBuffer;
class BBufferGroup;

class B_EXPORT BBufferProducer : public virtual BMediaNode {
public:
    // Any thread.
    media_type ProducerType();
    // Buffers this node handed to a consumer's port so far. Any thread.
    int64 CountBuffersSent() const { return fBuffersSent.load(std::memory_order_relaxed); }

protected:
    explicit BBufferProducer(media_type producerType);
    virtual ~BBufferProducer();

    virtual status_t HandleMessage(int32 message, const void* data, size_t size);

    virtual status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format) = 0;
    virtual status_t FormatProposal(const media_source& output, media_format* format) = 0;
    virtual status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                           media_format* ioFormat, int32* _deprecated_) = 0;
    virtual status_t GetNextOutput(int32* cookie, media_output* outOutput) = 0;
    virtual status_t DisposeOutputCookie(int32 cookie) = 0;
    virtual status_t SetBufferGroup(const media_source& forSource, BBufferGroup* group) = 0;
    // Default: 0 latency, B_OK.
    virtual status_t GetLatency(bigtime_t* outLatency);
    virtual status_t PrepareToConnect(const media_source& what, const media_destination& where,
                                      media_format* format, media_source* outSource, char* outName) = 0;
    virtual void Connect(status_t error, const media_source& source, const media_destination& destination,
                         const media_format& format, char* ioName) = 0;
    virtual void Disconnect(const media_source& what, const media_destination& where) = 0;
    virtual void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
                                    bigtime_t performanceTime) = 0;
    virtual void EnableOutput(const media_source& what, bool enabled, int32* _deprecated_) = 0;
    virtual status_t SetPlayRate(int32 numerator, int32 denominator);
    // Default: nothing.
    virtual void AdditionalBufferRequested(const media_source& source, media_buffer_id previousBuffer,
                                           bigtime_t previousTime, const media_seek_tag* previousTag);
    // Default: nothing.
    virtual void LatencyChanged(const media_source& source, const media_destination& destination,
                                bigtime_t newLatency, uint32 flags);

    // Puts the buffer on the consumer's port with the destination id stamped
    // into its header. On an error (unknown or gone destination, or a port
    // that stayed full for the roster's time limit) the caller still owns
    // the buffer. Does not wait for the consumer to take the buffer, only,
    // when its port is full, for room on it (bounded). Any thread.
    status_t SendBuffer(BBuffer* buffer, const media_destination& destination);
    status_t SendBuffer(BBuffer* buffer, const media_source& source, const media_destination& destination);
    // Reaches the consumer's ProducerDataStatus; waits only (bounded) for
    // room on the consumer's port. Any thread.
    status_t SendDataStatus(int32 status, const media_destination& destination, bigtime_t atTime);
    // Tells the consumer behind `destination` that the buffers from
    // `source` come in `format` from now on (its FormatChanged); waits for
    // it, bounded. The consumer's answer also comes back as a
    // RequestCompleted (B_FORMAT_CHANGED) on this node's control thread.
    // Control thread.
    status_t ChangeFormat(const media_source& source, const media_destination& destination,
                          media_format* format);
    // Asks the consumer behind `destination` (waits for its answer, bounded).
    // Control thread.
    status_t FindLatencyFor(const media_destination& destination, bigtime_t* outLatency,
                            media_node_id* outTimeSource);

public:
    status_t _HandleProducerMessage(int32 code, const void* data, size_t size);

private:
    media_type fProducerType;
    int32 fChangeTag;
    std::atomic<int64> fBuffersSent{0};
};
