// What the host's own nodes (source, sink, converter, analyser, plugin)
// share of the node contract: one input and/or one output on the control
// port, the buffer group a producer makes on connection and the host
// counts after the run, the failure the run loop reads, and the hooks of
// the node interfaces that they all answer alike. A node derives from the
// half it is (HostConsumer, HostProducer) or from HostFilter (both), and
// keeps only what is its own.
#pragma once

#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "MediaDefs.h"
#include "MediaEventLooper.h"
#include "elements/RunEnds.h"

#include <atomic>
#include <memory>
#include <string>

namespace zmedia::host {

class RunSignal;

// A failure of a node's control thread, read by the host. The first one is
// kept: its text is written before the flag, and never again after.
class NodeFailure {
public:
    // Control thread. Wakes the run loop.
    void Fail(const std::string& text, RunSignal* signal);
    // Any thread.
    bool Failed() const { return fFailed.load(); }
    // Valid once Failed() is true; empty before. Any thread.
    std::string Text() const { return fFailed.load() ? fText : std::string(); }

private:
    std::atomic<bool> fFailed{false};
    std::string fText;
};

// The message a host node between the ends gets on its control port when
// the host saw its input end behind a node that does not pass the end on
// (the add-ons' filters keep a producer's stop to themselves). Any thread;
// true when the message went now, false when it had gone before or cannot.
constexpr int32 kHostInputEnded = 0x7a480001;
bool PostInputEnded(port_id port, std::atomic<bool>* posted);

// The one output of a host producer.
struct HostOutput {
    media_output output;
    media_format format;  // what the node offers on it
    bool enabled = true;
    bigtime_t downstreamLatency = 0;
    // Made on the first connection, kept until the node goes: the host
    // counts the buffers still out after the run.
    std::unique_ptr<BBufferGroup> group;
    std::atomic<BBufferGroup*> groupSeen{nullptr};

    // Constructor of the node: the record, unconnected.
    void Init(const media_node& node, port_id port, const char* name, const media_format& offered);
    // NodeRegistered.
    void Registered(const media_node& node, port_id port);
    // GetNextOutput.
    status_t Next(int32* cookie, media_output* out) const;
    // PrepareToConnect, once the node judged the format: `fits` false
    // refuses it with the node's own format filled in.
    status_t Prepare(const media_source& what, const media_destination& where, bool fits, media_format* format,
                     media_source* outSource, char* outName);
    // Connect: false when the buffers cannot be had (the connection stands;
    // the node fails). No group when `bufferCount` is 0: the node passes
    // its input's buffers on.
    bool Connect(status_t error, const media_destination& destination, size_t bufferBytes, int32 bufferCount);
    void Disconnect(const media_source& what, const media_destination& where);
    void Enable(const media_source& what, bool on);
    // LatencyChanged: true when it was this output's.
    bool LatencyChanged(const media_source& source, bigtime_t newLatency);
    // Buffers requested and not yet recycled; 0 before the first
    // connection. Any thread.
    int32 BuffersOut() const;
    // Control thread: a free buffer of the format's size, waited for in
    // `waits` turns of `wait` µs; null when none came back, or at once
    // when `abandoned` is set (the run has stopped).
    BBuffer* Request(const std::atomic<bool>& abandoned, bigtime_t wait, int waits);
    // Any thread: the run stopped; `abandoned` is set and the group waits
    // at most `reclaim` µs for its buffers when it goes.
    void Abandon(std::atomic<bool>* abandoned, bigtime_t reclaim);
};

// AcceptFormat of a host node that takes raw audio of any layout the nodes
// process (16-bit or float, host order): open fields get float, `rate` and
// `channels`. Control thread.
status_t AcceptRawAudio(media_format* format, float rate = 44100.0f, uint32 channels = 2);

// The one input of a host consumer.
struct HostInput {
    media_input input;

    void Init(const media_node& node, port_id port, const char* name, const media_format& accepted);
    void Registered(const media_node& node, port_id port);
    status_t Next(int32* cookie, media_input* out) const;
    // Connected, once the node took the format: B_OK with *outInput set.
    status_t Connected(const media_source& producer, const media_destination& where, const media_format& format,
                       media_input* outInput);
    // Checks only, before the node judges the format.
    status_t CanConnect(const media_destination& where) const;
    void Disconnected(const media_source& producer, const media_destination& where);
};

// What a host node is whatever its ends: a node on its own looper, of no
// add-on, whose control thread may fail. The consumer and producer halves
// share it as a virtual base, so a filter has one looper; the node itself
// constructs it (with the run's signal), and ends the looper in its own
// destructor, before its members go.
class HostNodeBase : public BMediaEventLooper {
public:
    BMediaAddOn* AddOn(int32* internalID) const override { return nullptr; }

protected:
    explicit HostNodeBase(RunSignal* signal);

    // The ends take the node's id, then the looper runs.
    void NodeRegistered() override;
    // NodeRegistered, before the looper runs: what the node sets up once
    // it has its id (its ends, a parameter web).
    virtual void mRegistered() = 0;

    // Control thread: the node fails; the first text stays, and the run
    // loop is woken.
    void mFail(const std::string& text) { fFailure.Fail(text, fSignal); }

    RunSignal* fSignal;
    NodeFailure fFailure;
};

// The consumer half: one input, checked the same way on every call.
class HostConsumer : public BBufferConsumer, public virtual HostNodeBase {
protected:
    explicit HostConsumer(media_type type) : BBufferConsumer(type) {}

    // AcceptFormat, once `dest` is the input: B_OK with the open fields
    // filled, or why not. Control thread.
    virtual status_t mAcceptInput(media_format* format) = 0;
    // GetLatencyFor the input: all that lies between a buffer's arrival
    // and its time (the node's own work, its thread's wake-up, what is
    // downstream). Control thread.
    virtual bigtime_t mInputLatency() = 0;
    void mRegistered() override;

    status_t AcceptFormat(const media_destination& dest, media_format* format) override;
    status_t GetNextInput(int32* cookie, media_input* outInput) override;
    void DisposeInputCookie(int32 cookie) override {}
    void Disconnected(const media_source& producer, const media_destination& where) override;
    status_t FormatChanged(const media_source& producer, const media_destination& consumer, int32 changeTag,
                           const media_format& format) override;
    status_t GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                           media_node_id* outTimeSource) override;

    HostInput fIn;
};

// The producer half: one output of one format, fOut.format, which the node
// sets; no format changes, no buffer group but its own.
class HostProducer : public BBufferProducer, public virtual HostNodeBase {
protected:
    // `bufferCount` buffers of fOut.format's size are made on the first
    // connection (none when 0); when they cannot be, the node fails with
    // `noBuffers`.
    HostProducer(media_type type, int32 bufferCount, const char* noBuffers);

    // Whether a connection's format suits the output (PrepareToConnect; a
    // proposal of an open type always does): by default one of the
    // output's type or an open one. Control thread.
    virtual bool mOutputFits(const media_format& format) const;
    // The output connected, or what lies downstream of it said its
    // latency changed (fOut.downstreamLatency holds it). Control thread.
    virtual void mDownstreamChanged() = 0;
    void mRegistered() override;

    // Control thread: `buffer`, stamped with `type`, `used` bytes and the
    // performance time `start`, goes downstream; while the output is
    // disabled it is recycled unsent. False, the buffer recycled and the
    // node failed, when it cannot be sent: `what` names what it held ("a
    // buffer", "a spectrum").
    bool mSendBuffer(BBuffer* buffer, media_type type, size_t used, bigtime_t start, const char* what);

    status_t FormatSuggestionRequested(media_type type, int32 quality, media_format* format) override;
    status_t FormatProposal(const media_source& output, media_format* format) override;
    status_t FormatChangeRequested(const media_source& source, const media_destination& destination,
                                   media_format* ioFormat, int32* _deprecated_) override;
    status_t GetNextOutput(int32* cookie, media_output* outOutput) override;
    status_t DisposeOutputCookie(int32 cookie) override { return B_OK; }
    // The node's own group is what the host counts at the end.
    status_t SetBufferGroup(const media_source& forSource, BBufferGroup* group) override { return B_ERROR; }
    status_t PrepareToConnect(const media_source& what, const media_destination& where, media_format* format,
                              media_source* outSource, char* outName) override;
    void Connect(status_t error, const media_source& source, const media_destination& destination,
                 const media_format& format, char* ioName) override;
    void Disconnect(const media_source& what, const media_destination& where) override;
    void LateNoticeReceived(const media_source& what, bigtime_t howMuch, bigtime_t performanceTime) override {}
    void EnableOutput(const media_source& what, bool enabled, int32* _deprecated_) override;
    void LatencyChanged(const media_source& source, const media_destination& destination, bigtime_t newLatency,
                        uint32 flags) override;

    HostOutput fOut;
    const int32 fBufferCount;

private:
    const char* fNoBuffers;
};

// A node between the ends: raw audio in, fOut.format out. What it adds to
// the latency of its input is its own work and what lies downstream, and
// it tells the producer upstream whenever that changes.
class HostFilter : public HostConsumer, public HostProducer {
protected:
    HostFilter(media_type outType, int32 bufferCount, const char* noBuffers)
        : HostConsumer(B_MEDIA_RAW_AUDIO), HostProducer(outType, bufferCount, noBuffers)
    {
    }

    // Connected, once the input is free: the node takes the producer's
    // format (B_OK, *format what the input holds, and what it will give
    // offered on the output) or refuses it. Control thread.
    virtual status_t mInputConnected(media_format* format) = 0;
    // How long the node holds a frame back. Control thread.
    virtual bigtime_t mOwnLatency() const = 0;

    // The port's messages that neither half takes: each filter says which
    // are its own.
    status_t HandleMessage(int32 message, const void* data, size_t size) override = 0;
    void mRegistered() override;
    bigtime_t mInputLatency() final;
    void mDownstreamChanged() override { mUpdateLatency(); }
    status_t Connected(const media_source& producer, const media_destination& where,
                       const media_format& withFormat, media_input* outInput) override;

    // Control thread: the producer upstream learns what now lies behind
    // the input, when that is not what it was told last.
    void mUpdateLatency();
    // What the output gives from now on.
    void mOffer(const media_format& format);

private:
    bigtime_t fPublished = -1;
};

// A filter of the run (the converter, the analyser): it works on each
// buffer as it arrives, the source pacing them and what it sends carrying
// its own times, and flushes what it holds when its input ends, whether
// the producer says so or the host does (behind a node that keeps a
// producer's stop to itself).
class HostStage : public HostFilter, public RunStage {
public:
    // Any thread.
    BMediaNode* StageNode() const override { return const_cast<HostStage*>(this); }
    int64 FramesIn() const override { return fFramesIn.load(); }
    bool Flushed() const override { return fFlushed.load(); }
    bool Failed() const override { return fFailure.Failed(); }
    std::string FailureText() const override { return fFailure.Text(); }
    int32 BuffersOut() const override { return fOut.BuffersOut(); }
    int32 BufferCount() const override { return fBufferCount; }
    bool InputEnded() override { return PostInputEnded(ControlPort(), &fEndPosted); }
    void Abandon() override { fOut.Abandon(&fAbandoned, 1000000); }

protected:
    HostStage(media_type outType, int32 bufferCount, const char* noBuffers)
        : HostFilter(outType, bufferCount, noBuffers)
    {
    }

    // How long the control thread waits for a free buffer in one go;
    // downstream only ever recycles, so a long wait means a stuck graph.
    static constexpr bigtime_t kBufferWait = 100000;
    static constexpr int kBufferWaits = 100;

    // Control thread: the input ended at `atTime`; what the node holds
    // goes on, then the stop (mStopped).
    virtual void mFlush(bigtime_t atTime) = 0;
    // Control thread: a free buffer of the output's, in at most `waits`
    // waits of kBufferWait. Null when the output is not connected (the
    // node fails with `notConnected`), or none came back: the node fails
    // with `noneBack` when `failWhenNone`, unless the run abandoned it.
    BBuffer* mRequestBuffer(int waits, bool failWhenNone, const char* notConnected, const char* noneBack);
    // Control thread: all was sent; the stop at `atTime` goes after it,
    // and the node is flushed.
    void mStopped(bigtime_t atTime);

    status_t HandleMessage(int32 message, const void* data, size_t size) override;
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override {}
    void ProducerDataStatus(const media_destination& forWhom, int32 status, bigtime_t atPerformanceTime) override;

    // The input's rate (set on connection) and the start of its first
    // buffer, which place the end the host reports; control thread.
    double fInRate = 0.0;
    bool fHaveStart = false;
    bigtime_t fStartTime = 0;

    std::atomic<int64> fFramesIn{0};
    std::atomic<bool> fFlushed{false};
    std::atomic<bool> fEndPosted{false};
    std::atomic<bool> fAbandoned{false};
};

}  // namespace zmedia::host
