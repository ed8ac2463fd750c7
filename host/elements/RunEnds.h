// What a run asks of its two ends, the host's source and sink, whatever
// they read or write: the graph holds them through these and never through
// their concrete node types. Each call says its thread.
#pragma once

#include "MediaDefs.h"
#include "core/Summary.h"
#include "elements/LiveDevice.h"

#include <string>
#include <vector>

class BMediaNode;

namespace zmedia::host {

class SourceGate;

// A recording delay the source was granted: when (performance time since
// the start of the run) and how much, µs.
struct DelayGrant {
    bigtime_t at = 0;
    bigtime_t delay = 0;
};

class RunSource {
public:
    // The node that makes the buffers. Any thread.
    virtual BMediaNode* SourceNode() const = 0;
    // Any thread: what the run loop watches.
    virtual float Rate() const = 0;
    virtual int64 FramesSent() const = 0;
    virtual int64 BuffersSent() const = 0;
    virtual int32 BuffersOut() const = 0;
    virtual int32 BufferCount() const = 0;
    virtual int64 TotalFrames() const = 0;  // -1: not known
    virtual bool Finished() const = 0;
    virtual bool Failed() const = 0;
    virtual std::string FailureText() const = 0;
    virtual bool WaitingForBuffer() const = 0;
    // Host thread, under the runner with nothing queued anywhere: a source
    // that gave up a wait for a buffer while its buffers sat with a node
    // that was itself waiting looks again if any of them are home. True
    // when it was told to.
    virtual bool ResumeBufferWait() = 0;
    // Any thread: how long the teardown waits for buffers still out.
    virtual void LimitBufferReclaim(bigtime_t limit) = 0;
    // Host thread, before the start.
    virtual void SetGate(SourceGate* gate) = 0;
    // How far ahead of its time a buffer leaves. Host thread, connected.
    virtual bigtime_t SourceEventLatency() const = 0;
    // Host thread, after the run: a short input, a capture cut short.
    virtual std::string Truncation() const = 0;
    virtual std::string CutShort() const = 0;
    // Host thread, after the run: the format sent, and what --levels
    // measured of the frames given (not measured otherwise).
    virtual const media_format& Format() const = 0;
    virtual MeasuredLevels Measured() const = 0;
    // Live sources; any thread.
    virtual int64 Overruns() const = 0;
    virtual int64 FramesDropped() const = 0;
    virtual std::vector<DelayGrant> Grants() const = 0;
    // A live device's (LiveDevice.h): the priority the graph's threads
    // stay below (kNotLive for anything else), and the server's xruns
    // (-1: none told). Any thread.
    virtual int LivePriority() const { return kNotLive; }
    virtual int64 Xruns() const { return -1; }

protected:
    ~RunSource() = default;
};

class RunSink {
public:
    // The node that takes the buffers. Any thread.
    virtual BMediaNode* SinkNode() const = 0;
    // Any thread.
    virtual int64 FramesWritten() const = 0;
    virtual int64 BuffersReceived() const = 0;
    virtual int64 BytesDropped() const = 0;
    virtual bool ProducerStopped() const = 0;
    virtual bool Failed() const = 0;
    virtual std::string FailureText() const = 0;
    virtual int64 Underruns() const = 0;
    // As the source's (RunSource).
    virtual int LivePriority() const { return kNotLive; }
    virtual int64 Xruns() const { return -1; }
    virtual std::vector<ChannelLevel> Levels() const = 0;
    // Host thread, connected and not running: the agreed format, and the
    // output opened for it; why a format is refused ("" when it is not).
    virtual bool OpenOutput(std::string* error) = 0;
    virtual const media_format& ConnectedFormat() const = 0;
    virtual std::string WhyNot(const media_format& format) const = 0;
    // Host thread, before the run: buffers are due as `schedule` (the
    // run's source) grants them.
    virtual void SetSchedule(const BMediaNode* schedule) = 0;
    // Host thread, after the sink stopped: where the output went, what it
    // stores, and making it final.
    virtual std::string Destination() const = 0;
    virtual std::string StoredFormat() const = 0;
    virtual bool CommitOutput(std::string* error) = 0;
    // Host thread, after the output opened: what was converted on the way
    // in ("" for nothing), and the rate and channels stored (0 when what
    // was given is stored); what --levels measured of what was stored.
    virtual std::string Conversion() const = 0;
    virtual double OutputRate() const = 0;
    virtual uint32 OutputChannels() const = 0;
    virtual MeasuredLevels StoredMeasured() const = 0;

protected:
    ~RunSink() = default;
};

// A host node between the ends that sends on other frames than it takes
// (the analyser's spectra, a converter's frames at another rate): the run
// loop counts through it. Each call says its thread.
class RunStage {
public:
    // Any thread.
    virtual BMediaNode* StageNode() const = 0;
    virtual const char* What() const = 0;  // "the analyser", "the converter"
    virtual int64 FramesIn() const = 0;
    virtual int64 FramesOut() const = 0;    // frames or spectra sent on
    // The end of the input was seen and what it left was sent.
    virtual bool Flushed() const = 0;
    virtual bool Failed() const = 0;
    virtual std::string FailureText() const = 0;
    virtual int32 BuffersOut() const = 0;
    virtual int32 BufferCount() const = 0;
    // Host thread, connected and not running: false with one line in
    // *error when the input does not suit the settings.
    virtual bool Ready(std::string* error) const = 0;
    // Any thread: every frame of the input has reached the node, and what
    // stands before it may not say that the input ended. True when the
    // node was told now (it is told once): it has that notice to handle.
    virtual bool InputEnded() = 0;
    // Host thread, under the runner with nothing queued anywhere: a node
    // that holds what it made for want of a free buffer is told to send it
    // if any of its buffers are home now (as the source's). True when it
    // was told to.
    virtual bool ResumeBufferWait() { return false; }
    // Any thread: the run has stopped; a wait for a free buffer ends at
    // once, what it was for is not sent, and the node's going waits at most
    // a second for its buffers still out (a node downstream may hold them).
    virtual void Abandon() = 0;
    // Host thread, after the run: the summary's line on what it did, and
    // what it converted ("" for nothing).
    virtual std::string Note() const = 0;
    virtual std::string Conversion() const = 0;

protected:
    ~RunStage() = default;
};

}  // namespace zmedia::host
