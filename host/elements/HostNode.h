// What the host's own nodes (source, sink, analyser) share of the node
// contract: one input and/or one output on the control port, the buffer
// group a producer makes on connection and the host counts after the run,
// and the failure the run loop reads. Each node keeps its own hooks; they
// call these for the parts that are the same in all of them.
#pragma once

#include "BufferGroup.h"
#include "MediaDefs.h"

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
    // the node fails).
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

}  // namespace zmedia::host
