// The host's source node: a producer on its own control thread that fills
// buffers from a SampleGenerator and sends them downstream.
//
// Offline, every "produce" event is due at once and the source is paced by
// its buffer group: RequestBuffer blocks while all buffers are in flight.
// In real time each buffer's event sits at the buffer's performance time,
// so the looper sends it when it is due (minus the downstream latency).
#pragma once

#include "elements/AudioFileFormats.h"
#include "elements/HostNode.h"
#include "elements/LiveDevice.h"
#include "elements/RunEnds.h"
#include "core/Summary.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

class RunSignal;
class SourceGate;

// Where the samples come from. Called on the source's control thread only.
class SampleGenerator {
public:
    virtual ~SampleGenerator() = default;
    virtual float Rate() const = 0;
    virtual uint32 Channels() const = 0;
    virtual SampleFormat Format() const = 0;
    // Frames in all; -1 when unknown.
    virtual int64 TotalFrames() const = 0;
    // Writes up to `frames` frames at `data`; returns the count written
    // (0 at the end) or -1 on an error, with ErrorText saying why.
    virtual int64 Fill(void* data, int64 frames) = 0;
    // Before the first Fill: the next Fill starts at `frame`, what comes
    // before it not read. False when the input cannot (a pipe, a stream of
    // unknown length): the caller reads and drops. Host thread.
    virtual bool SkipTo(int64 frame) { return false; }
    virtual std::string ErrorText() const { return {}; }
    // The media type of what Fill writes: raw audio, or spectra
    // (ZFrequencyMediaType, Channels() floats a frame).
    virtual media_type Type() const { return B_MEDIA_RAW_AUDIO; }
    // What the samples are, in the user's terms, for the summary. Host
    // thread, before the run.
    virtual void Describe(StreamSummary* out) const {}
    // After the last frame: why the input held less than it promised;
    // empty when it did not. Any thread.
    virtual std::string Truncation() const { return {}; }
    // What --levels measured of the frames given; not measured otherwise.
    // Any thread, after the run.
    virtual MeasuredLevels Measured() const { return {}; }

    // A device delivers frames at its own pace (a JACK port): the source
    // sends a buffer once FramesReady() covers it, stamped with the capture
    // time of its first frame. Control thread, unless noted.
    virtual bool IsDevice() const { return false; }
    // The run starts: what the device holds from before is dropped.
    virtual void StartCapture() {}
    virtual int64 FramesReady() { return 0; }
    // System time at which the frame the next Fill starts with was
    // captured.
    virtual bigtime_t NextCaptureTime() { return 0; }
    // Captures the device lost because nobody read them in time. Any thread.
    virtual int64 DeviceOverruns() const { return 0; }
    // A device whose stream ended before its time (its server went away):
    // why, in one line; empty when it did not. Any thread.
    virtual std::string CutShort() const { return {}; }
    // A live device (LiveDevice.h): the priority the graph's threads stay
    // below, kNotLive for anything else; the period its buffers follow
    // (null: none); the server's xruns while it was open (-1: no server
    // that tells). Any thread.
    virtual int ServerPriority() const { return kNotLive; }
    virtual const DevicePeriod* Period() const { return nullptr; }
    virtual int64 Xruns() const { return -1; }
    // System time at which the device's next period will be ready (its
    // next cycle), 0 when it cannot tell: the source looks then, rather
    // than polling. Control thread.
    virtual bigtime_t NextPeriodTime() { return 0; }
};

// A live source behaves like a capture device: a buffer is complete when
// the clock has passed its last frame, and it reaches the graph `latency`
// plus up to `jitter` µs after that (in order, never before the one
// before). It is stamped with the capture time of its first frame, and the
// device never waits: a capture with no free buffer is an overrun, its
// frames are lost and counted.
struct LiveCapture {
    bool enabled = false;
    bigtime_t latency = 0;
    bigtime_t jitter = 0;
    uint32 seed = 1;
};

class HostSource : public HostProducer, public RunSource {
public:
    // bufferFrames frames per buffer, bufferCount buffers in flight at most.
    HostSource(const char* name, std::unique_ptr<SampleGenerator> generator, int64 bufferFrames,
               int32 bufferCount, RunSignal* signal);

    // Any thread: what the run loop watches.
    int64 FramesSent() const override { return fFramesSent.load() - fFramesDropped.load(); }
    // Live: capture runs that found no free buffer, and their frames.
    int64 Overruns() const override { return fOverruns.load() + fGenerator->DeviceOverruns(); }
    int64 FramesDropped() const override { return fFramesDropped.load(); }
    // Host thread, before the source is registered.
    void SetLive(const LiveCapture& live);
    // Host thread, before the source is registered: a device source's
    // buffers as LiveBufferFrames made them (the constructor's bufferFrames
    // is their room), following the device's period when asked.
    void SetDeviceBuffers(const LiveBuffers& buffers) { fDeviceBuffers = buffers; }
    int LivePriority() const override { return fGenerator->ServerPriority(); }
    int64 Xruns() const override { return fGenerator->Xruns(); }
    bool Live() const { return fLive.enabled; }
    // The recording delays granted so far, in order (at most kMaxGrants
    // kept). Any thread.
    std::vector<DelayGrant> Grants() const override;
    int64 BuffersSent() const override { return fBuffersSent.load(); }
    bool Finished() const override { return fFinished.load(); }
    bool Failed() const override { return fFailure.Failed(); }
    // Valid once Failed() is true. Any thread.
    std::string FailureText() const override;
    int64 TotalFrames() const override { return fTotalFrames; }
    float Rate() const override { return fOut.format.u.raw_audio.frame_rate; }
    // The format the source offers, exactly. Any thread.
    const media_format& Format() const override { return fOut.format; }
    // Buffers requested and not yet recycled; 0 before the first connection.
    // Any thread.
    int32 BuffersOut() const override;
    // How long the teardown waits for the buffers still out, µs, from now
    // on (the group's own limit otherwise). For a run that has already
    // given up on them. Any thread.
    void LimitBufferReclaim(bigtime_t limit) override;
    int32 BufferCount() const override { return fBufferCount; }
    // Host thread, after the run.
    std::string Truncation() const override { return fGenerator->Truncation(); }
    // Why a capture ended before its time; empty when it did not. Any
    // thread.
    std::string CutShort() const override { return fGenerator->CutShort(); }
    // What --levels measured of the frames given. After the run.
    MeasuredLevels Measured() const override { return fGenerator->Measured(); }
    // True while the source waits for a free buffer (all are downstream).
    // Any thread.
    bool WaitingForBuffer() const override { return fWaiting.load(); }
    bool ResumeBufferWait() override;

    // Host thread, before the start: asked before each buffer how many
    // frames may go (parameter changes at exact frames, an early stop).
    void SetGate(SourceGate* gate) override;

    BMediaNode* SourceNode() const override { return const_cast<HostSource*>(this); }
    bigtime_t SourceEventLatency() const override { return EventLatency(); }

protected:
    ~HostSource() override;

    status_t HandleMessage(int32 message, const void* data, size_t size) override;
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override;

    // Only a format that matches the one it makes (its open fields
    // filled by it).
    bool mOutputFits(const media_format& format) const override { return format.Matches(&fOut.format); }
    void mDownstreamChanged() override { mUpdateEventLatency(); }
    // Control thread: a recording delay arrives as a run-mode change.
    void SetRunMode(run_mode mode) override;

private:
    enum { kProduceEvent = BTimedEventQueue::B_USER_EVENT + 1 };
    // To the control port: a source that waits (the gate said "not yet",
    // or no buffer can come home) looks again.
    enum { kResumeMessage = 0x5a4d5253 };

    void mProduce(bigtime_t eventTime);
    void mFinish(bigtime_t atTime);
    bigtime_t mTimeOfFrame(int64 frame) const;
    size_t mBytesOf(int64 frames) const;
    void mUpdateEventLatency();
    bigtime_t mArrivalOf(int64 endFrame);
    void mProduceFromDevice();
    // Frames the next device buffer carries: one period of the device's
    // now, when it follows the period.
    int64 mDeviceBufferFrames() const;
    // When a device source looks at its ring next, from `now`: the
    // device's next period where it tells, a moment when every buffer is
    // downstream or it cannot tell.
    bigtime_t mNextLook(bigtime_t now, bool waitingForBuffer);

    std::unique_ptr<SampleGenerator> fGenerator;
    int64 fBufferFrames;
    size_t fBufferBytes;
    int64 fTotalFrames;
    SourceGate* fGate = nullptr;

    bool fRunning = false;
    bigtime_t fStartTime = 0;
    // Control thread: the source waits for kResumeMessage, and the time of
    // the buffer it is to make then.
    bool fParked = false;
    bigtime_t fParkedAt = 0;
    // It waits for a buffer (not for the gate). Set on the control thread,
    // read by the host's while the runner is idle.
    std::atomic<bool> fParkedForBuffer{false};

    std::atomic<int64> fFramesSent{0};
    std::atomic<int64> fBuffersSent{0};
    std::atomic<bool> fFinished{false};
    std::atomic<bool> fWaiting{false};
    LiveCapture fLive;
    LiveBuffers fDeviceBuffers;
    uint64 fJitterState = 0;
    bigtime_t fLastArrival = 0;
    std::unique_ptr<char[]> fScratch;  // live: where an overrun's frames go
    std::atomic<int64> fOverruns{0};
    std::atomic<int64> fFramesDropped{0};
    static constexpr int32 kMaxGrants = 64;
    DelayGrant fGrants[kMaxGrants];
    std::atomic<int32> fGrantCount{0};
};

}  // namespace zmedia::host
