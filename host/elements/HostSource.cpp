#include "elements/HostSource.h"

#include "Buffer.h"
#include "core/RunSignal.h"
#include "core/SourceGate.h"
#include "OfflineRunner.h"
#include "TimeSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {

// How long one request for a free buffer may block the control thread.
// Short, so that requests on the port (stop, latency changes) are still
// served while every buffer is downstream; the event is simply retried.
constexpr bigtime_t kBufferWait = 50000;

// Real time: what the source adds to the latency downstream of it, so that
// a buffer leaves a little before it is due.
constexpr bigtime_t kOwnLatency = 5000;

// A device source looks at its ring this often while a buffer is not
// complete yet, when the device cannot tell when it will be.
constexpr bigtime_t kDevicePoll = 1000;
// A device that tells when its next period comes has it in its ring this
// much later (its own thread's turn); and, should it be later still, the
// source looks again this often meanwhile.
constexpr bigtime_t kPeriodMargin = 250;
constexpr bigtime_t kPeriodRecheck = 100;

}  // namespace

HostSource::HostSource(const char* name, std::unique_ptr<SampleGenerator> generator,
                       int64 bufferFrames, int32 bufferCount, RunSignal* signal)
    : BMediaNode(name),
      HostNodeBase(signal),
      HostProducer(B_MEDIA_RAW_AUDIO, bufferCount < 1 ? 1 : bufferCount, "cannot create the source's buffers"),
      fGenerator(std::move(generator)),
      fBufferFrames(bufferFrames < 1 ? 1 : bufferFrames)
{
    const size_t frameBytes = BytesPerSample(fGenerator->Format()) * fGenerator->Channels();
    fBufferBytes = size_t(fBufferFrames) * frameBytes;
    fTotalFrames = fGenerator->TotalFrames();
    media_format format = MakeRawAudioFormat(fGenerator->Rate(), fGenerator->Channels(), fGenerator->Format(),
                                             fBufferBytes);
    format.type = fGenerator->Type();
    fOut.Init(Node(), ControlPort(), "out", format);
}

HostSource::~HostSource()
{
    // The looper's thread must end before the group and the generator it
    // uses go away.
    Quit();
}

std::string HostSource::FailureText() const
{
    return fFailure.Text();
}

int32 HostSource::BuffersOut() const
{
    return fOut.BuffersOut();
}

void HostSource::LimitBufferReclaim(bigtime_t limit)
{
    if (BBufferGroup* group = fOut.groupSeen.load())
        group->SetReclaimTimeout(limit);
}

bool HostSource::ResumeBufferWait()
{
    if (!fParkedForBuffer.load() || BuffersOut() >= BufferCount())
        return false;
    fParkedForBuffer.store(false);
    return write_port(ControlPort(), kResumeMessage, nullptr, 0) == B_OK;
}

void HostSource::SetGate(SourceGate* gate)
{
    fGate = gate;
    if (gate == nullptr)
        return;
    const port_id port = ControlPort();
    gate->SetWake([port] { write_port(port, kResumeMessage, nullptr, 0); });
}

status_t HostSource::HandleMessage(int32 message, const void* data, size_t size)
{
    if (message != kResumeMessage)
        return B_ERROR;
    if (fParked) {
        fParked = false;
        fParkedForBuffer.store(false);
        if (fRunning)
            EventQueue()->AddEvent(media_timed_event(fParkedAt, kProduceEvent));
    }
    return B_OK;
}

size_t HostSource::mBytesOf(int64 frames) const
{
    return size_t(frames) * BytesPerSample(fGenerator->Format()) * fGenerator->Channels();
}

bigtime_t HostSource::mTimeOfFrame(int64 frame) const
{
    return fStartTime + bigtime_t(double(frame) * 1000000.0 / double(fOut.format.u.raw_audio.frame_rate));
}

void HostSource::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    switch (event->type) {
        case BTimedEventQueue::B_START:
            if (fRunning)
                break;
            fRunning = true;
            fStartTime = event->event_time;
            if (fFinished.load() || fFailure.Failed())
                break;
            if (fGenerator->IsDevice())
                fGenerator->StartCapture();
            EventQueue()->AddEvent(media_timed_event(
                fLive.enabled ? mArrivalOf(fFramesSent.load() + fBufferFrames) : mTimeOfFrame(fFramesSent.load()),
                kProduceEvent));
            break;
        case BTimedEventQueue::B_STOP:
            fRunning = false;
            fParked = false;
            fParkedForBuffer.store(false);
            EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true, kProduceEvent);
            break;
        case kProduceEvent:
            if (fRunning)
                mProduce(event->event_time);
            break;
        default:
            break;
    }
}

void HostSource::mProduce(bigtime_t eventTime)
{
    if (fFinished.load() || fFailure.Failed())
        return;
    if (fOut.output.destination == media_destination::null || !fOut.group) {
        mFail("the source's output is not connected");
        return;
    }
    if (fGenerator->IsDevice()) {
        // A device cannot wait: only an early stop reaches it.
        if (fGate != nullptr && fGate->Admit(fFramesSent.load(), 0) < 0) {
            mFinish(eventTime);
            return;
        }
        mProduceFromDevice();
        return;
    }
    int64 want = fBufferFrames;
    if (fGate != nullptr) {
        want = fGate->Admit(fFramesSent.load(), fBufferFrames);
        if (want < 0) {
            mFinish(eventTime);
            return;
        }
        if (want == 0) {
            // Held for a change at this frame: the gate wakes the source.
            fParked = true;
            fParkedAt = eventTime;
            return;
        }
    }
    fWaiting.store(true);
    BBuffer* buffer = fOut.group->RequestBuffer(fBufferBytes, fLive.enabled ? 0 : kBufferWait);
    fWaiting.store(false);
    if (buffer == nullptr && fLive.enabled) {
        // A device does not wait: these frames are gone.
        const int64 first = fFramesSent.load();
        int64 frames = fGenerator->Fill(fScratch.get(), fBufferFrames);
        if (frames < 0) {
            mFail(fGenerator->ErrorText());
            return;
        }
        if (frames == 0) {
            mFinish(eventTime);
            return;
        }
        fOverruns.fetch_add(1);
        fFramesDropped.fetch_add(frames);
        fFramesSent.store(first + frames);
        if (fTotalFrames >= 0 && first + frames >= fTotalFrames) {
            mFinish(mTimeOfFrame(first + frames));
            return;
        }
        EventQueue()->AddEvent(media_timed_event(mArrivalOf(first + frames + fBufferFrames), kProduceEvent));
        return;
    }
    if (buffer == nullptr) {
        if (zmedia::OfflineRunner::Default()->IsRunnerThread() && fOut.group->RequestError() != B_BUSY) {
            // The runner gave up the wait: every buffer is with a node of
            // the run and none of them has anything left to do now. The
            // source waits until a stop wakes it (the run is blocked), or
            // the host finds buffers home that a node busy in a wait of
            // its own held then (a converter waiting for its output's).
            fParked = true;
            fParkedAt = eventTime;
            fParkedForBuffer.store(true);
            return;
        }
        // Every buffer is downstream (under the runner: with a node that
        // waits below the source's turn): try again after the port had its
        // turn.
        EventQueue()->AddEvent(media_timed_event(eventTime, kProduceEvent));
        return;
    }

    int64 frames = fGenerator->Fill(buffer->Data(), want);
    if (frames < 0) {
        buffer->Recycle();
        mFail(fGenerator->ErrorText());
        return;
    }
    if (frames == 0) {
        buffer->Recycle();
        mFinish(eventTime);
        return;
    }

    const int64 first = fFramesSent.load();
    const bool sending = fOut.enabled;
    if (!mSendBuffer(buffer, fOut.format.type, mBytesOf(frames), mTimeOfFrame(first), "a buffer"))
        return;
    if (sending)
        fBuffersSent.fetch_add(1);
    fFramesSent.store(first + frames);

    if (fTotalFrames >= 0 && first + frames >= fTotalFrames) {
        mFinish(mTimeOfFrame(first + frames));
        return;
    }
    EventQueue()->AddEvent(media_timed_event(
        fLive.enabled ? mArrivalOf(first + frames + fBufferFrames) : mTimeOfFrame(first + frames), kProduceEvent));
}

int64 HostSource::mDeviceBufferFrames() const
{
    const DevicePeriod* period = fGenerator->Period();
    if (fDeviceBuffers.roomFrames <= 0 || period == nullptr)
        return fBufferFrames;
    return std::min(fBufferFrames, LiveBufferFill(fDeviceBuffers, *period));
}

void HostSource::mProduceFromDevice()
{
    const int64 first = fFramesSent.load();
    int64 want = mDeviceBufferFrames();
    if (fTotalFrames >= 0)
        want = std::min(want, fTotalFrames - first);
    if (want <= 0) {
        mFinish(TimeSource()->Now());
        return;
    }
    const bigtime_t now = TimeSource()->Now();
    // The device fills its ring at its own pace; the buffer is sent once
    // it is complete. Until then, and while every buffer is downstream (the
    // ring holds the frames meanwhile), look again shortly.
    const int64 ready = fGenerator->FramesReady();
    if (ready < 0) {
        mFail(fGenerator->ErrorText());
        return;
    }
    BBuffer* buffer = nullptr;
    if (ready >= want)
        buffer = fOut.group->RequestBuffer(fBufferBytes, 0);
    if (buffer == nullptr) {
        EventQueue()->AddEvent(media_timed_event(mNextLook(now, ready >= want), kProduceEvent));
        return;
    }
    const bigtime_t captured = TimeSource()->PerformanceTimeFor(fGenerator->NextCaptureTime());
    int64 frames = fGenerator->Fill(buffer->Data(), want);
    if (frames <= 0) {
        buffer->Recycle();
        if (frames < 0)
            mFail(fGenerator->ErrorText());
        else
            mFinish(now);
        return;
    }
    const bool sending = fOut.enabled;
    if (!mSendBuffer(buffer, B_MEDIA_RAW_AUDIO, mBytesOf(frames), captured, "a buffer"))
        return;
    if (sending)
        fBuffersSent.fetch_add(1);
    fFramesSent.store(first + frames);
    if (fTotalFrames >= 0 && first + frames >= fTotalFrames) {
        mFinish(now);
        return;
    }
    if (fGenerator->NextPeriodTime() > 0 && fGenerator->FramesReady() < mDeviceBufferFrames()) {
        EventQueue()->AddEvent(media_timed_event(mNextLook(now, false), kProduceEvent));
        return;
    }
    // The next buffer is complete one buffer's length after its first
    // frame was captured.
    const bigtime_t next = TimeSource()->PerformanceTimeFor(fGenerator->NextCaptureTime()) +
                           bigtime_t(double(mDeviceBufferFrames()) * 1e6 / double(fOut.format.u.raw_audio.frame_rate));
    EventQueue()->AddEvent(media_timed_event(std::max(next, now + kDevicePoll), kProduceEvent));
}

bigtime_t HostSource::mNextLook(bigtime_t now, bool waitingForBuffer)
{
    const bigtime_t period = fGenerator->NextPeriodTime();
    if (period <= 0 || waitingForBuffer)
        return now + kDevicePoll;
    // The device's next cycle, or soon when it is due already and late.
    return std::max(TimeSource()->PerformanceTimeFor(period) + kPeriodMargin, now + kPeriodRecheck);
}

bigtime_t HostSource::mArrivalOf(int64 endFrame)
{
    if (fTotalFrames >= 0 && endFrame > fTotalFrames)
        endFrame = fTotalFrames;
    bigtime_t arrival = mTimeOfFrame(endFrame) + fLive.latency;
    if (fLive.jitter > 0) {
        // xorshift64*: the same seed gives the same run.
        fJitterState ^= fJitterState >> 12;
        fJitterState ^= fJitterState << 25;
        fJitterState ^= fJitterState >> 27;
        const uint64 random = fJitterState * 0x2545F4914F6CDD1DULL;
        arrival += bigtime_t(random % uint64(fLive.jitter + 1));
    }
    // A device delivers in order.
    if (arrival < fLastArrival)
        arrival = fLastArrival;
    fLastArrival = arrival;
    return arrival;
}

void HostSource::SetLive(const LiveCapture& live)
{
    fLive = live;
    fJitterState = 0x9E3779B97F4A7C15ULL ^ (uint64(live.seed) << 1 | 1);
    if (live.enabled)
        fScratch.reset(new char[fBufferBytes > 0 ? fBufferBytes : 1]);
    mUpdateEventLatency();
}

std::vector<DelayGrant> HostSource::Grants() const
{
    const int32 count = std::min(fGrantCount.load(), kMaxGrants);
    return std::vector<DelayGrant>(fGrants, fGrants + count);
}

void HostSource::SetRunMode(run_mode mode)
{
    if (mode != B_RECORDING)
        return;
    // Capture times stay as they are: the delay moves the whole schedule
    // downstream, which the consumers read from RecordingDelay().
    const int32 index = fGrantCount.load();
    if (index >= kMaxGrants)
        return;
    fGrants[index] = {TimeSource()->Now() - fStartTime, RecordingDelay()};
    fGrantCount.store(index + 1);
}

void HostSource::mFinish(bigtime_t atTime)
{
    if (fOut.output.destination != media_destination::null)
        SendDataStatus(B_PRODUCER_STOPPED, fOut.output.destination, atTime);
    fFinished.store(true);
    if (fSignal != nullptr)
        fSignal->SourceFinished(fFramesSent.load());
}

void HostSource::mUpdateEventLatency()
{
    // A capture device cannot send a buffer before it is complete.
    SetEventLatency(fLive.enabled || fGenerator->IsDevice() ? 0 : fOut.downstreamLatency + kOwnLatency);
}

}  // namespace zmedia::host
