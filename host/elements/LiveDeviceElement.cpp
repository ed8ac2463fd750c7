#include "elements/LiveDeviceElement.h"

#include "core/RunOptions.h"
#include "elements/Conversion.h"
#include "elements/ElementTable.h"
#include "elements/HostElements.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace zmedia::host {

RingCapture::RingCapture(std::unique_ptr<RingClient> client, double seconds)
    : fClient(std::move(client)), fTotal(seconds > 0 ? int64(std::llround(seconds * fClient->Rate())) : -1)
{
}

std::string RingCapture::CutShort() const
{
    std::lock_guard<std::mutex> lock(fCutShortLock);
    return fCutShort;
}

int64 RingCapture::Fill(void* data, int64 frames)
{
    // Gone is read before the ring, so that frames of a last cycle that
    // arrive meanwhile are read next time rather than taken for the end.
    const bool gone = fClient->Gone();
    const int64 done = fClient->Ring().Read(static_cast<float*>(data), frames);
    if (done == 0 && gone) {
        // What the server delivered has all gone out: the recording ends
        // here, a whole stream the user may keep, and the host makes the
        // run a failure.
        std::lock_guard<std::mutex> lock(fCutShortLock);
        fCutShort = fClient->GoneDuringCapture();
    }
    return done;
}

void RingCapture::Describe(StreamSummary* out) const
{
    const std::string peers = fClient->Peers();
    out->what = fClient->Kind() + " " + fClient->Name() + (peers.empty() ? std::string() : " <- " + peers);
    out->sampleFormat = "float";
    out->channels = Channels();
    out->rate = Rate();
    out->frames = fTotal;
}

// Once the server is gone no more frames come: whatever the ring still
// holds is ready, however short of a buffer, and then the (empty) end.
int64 RingCapture::FramesReady()
{
    return fClient->Gone() ? std::numeric_limits<int64>::max() : fClient->Ring().FramesReady();
}

RingPlayback::RingPlayback(std::unique_ptr<RingClient> client, const RingPlaybackRules& rules)
    : fClient(std::move(client)), fRules(rules)
{
}

bool RingPlayback::Accepts(SampleFormat, uint32 channels, std::string* whyNot) const
{
    if (channels < 1 || channels > 64) {
        *whyNot = fClient->Kind() + " playback takes 1 to 64 channels";
        return false;
    }
    return true;
}

bool RingPlayback::Open(float rate, uint32 channels, SampleFormat format, std::string* error)
{
    if (std::fabs(rate - float(fClient->Rate())) > 0.5f) {
        *error = fClient->OtherRate(rate);
        return false;
    }
    fFormat = format;
    return fClient->Start(int(channels), error);
}

bool RingPlayback::WriteAt(const void* data, int64 frames, bigtime_t due)
{
    // The first frames are heard when they are due, not when they came:
    // the time between is what absorbs a later buffer's lateness.
    if (!fScheduled) {
        // A buffer already due when it comes (a capture's, complete only at
        // its end) would start with nothing behind it: the next must then
        // come within a period, every time. Periods more of the schedule
        // keep one in hand.
        const bigtime_t cushion =
            bigtime_t(fRules.startPeriods * 1e6 * double(fClient->Period()) / double(fClient->Rate()));
        const bigtime_t start = std::max(due, system_time() + cushion);
        fClient->Ring().PlayFrom(start);
        fPlayStart = fRules.placeFromDue ? due : start;
        fScheduled = true;
    } else {
        // Frame k is heard at the start plus k frames. A buffer due later
        // than that (the source was granted a longer delay since) moves the
        // schedule: silence up to its place. One due earlier is played
        // late, never dropped.
        const int64 place = int64(std::llround(double(due - fPlayStart) * double(fClient->Rate()) / 1e6));
        const int64 gap = place - fWritten;
        if (gap > int64(fClient->Period()) && !Write(nullptr, gap))
            return false;
    }
    return Write(data, frames);
}

bool RingPlayback::Write(const void* data, int64 frames)
{
    // The ring holds a second: a sink that gets ahead of the server by more
    // than that waits for it, within the stall limit.
    const bigtime_t give_up = system_time() + 2000000;
    int64 done = 0;
    const size_t channels = size_t(fClient->Channels());
    DeviceRing& ring = fClient->Ring();
    while (done < frames) {
        if (fClient->Gone()) {
            fError = fClient->GoneDuringPlayback();
            return false;
        }
        const int64 chunk = std::min(frames - done, ring.FramesFree());
        if (chunk <= 0) {
            if (system_time() > give_up) {
                fError = fClient->TakesNoSamples();
                return false;
            }
            snooze(1000);
            continue;
        }
        if (data == nullptr)
            ring.WriteSilence(chunk);
        else if (fFormat == SampleFormat::kFloat)
            ring.Write(static_cast<const float*>(data) + size_t(done) * channels, chunk, 1.0f);
        else
            ring.Write(static_cast<const int16*>(data) + size_t(done) * channels, chunk, 1.0f / 32768.0f);
        done += chunk;
    }
    fWritten += frames;
    return true;
}

bool RingPlayback::Commit(std::string*)
{
    // What is queued still has to be heard.
    DeviceRing& ring = fClient->Ring();
    ring.EndOfStream();
    const bigtime_t until = system_time() + 2000000;
    while (ring.FramesQueued() > 0 && !fClient->Gone() && system_time() < until)
        snooze(1000);
    // The last cycle's samples are still on their way to the target.
    if (fRules.waitForLastCycle && !fClient->Gone())
        snooze(Latency());
    fClient->Close();
    return true;
}

bigtime_t RingPlayback::Latency() const
{
    return bigtime_t(2.0 * 1e6 * double(fClient->Period()) / double(fClient->Rate()));
}

std::string RingPlayback::Destination() const
{
    const std::string peers = fClient->Peers();
    return fClient->Kind() + " " + fClient->Name() + (peers.empty() ? std::string() : " -> " + peers);
}

std::string LiveElementWhere(const ElementContext& c)
{
    return "'" + std::string(c.declaration.name) + "' (element " + std::to_string(c.element.position) + ")";
}

bool LiveRunAsked(const ElementContext& c, std::string* error)
{
    if (c.options.realtime)
        return true;
    *error = LiveElementWhere(c) + " is live audio: add --realtime";
    return false;
}

void MakeLiveSource(const ElementContext& c, MadeElement* made, std::unique_ptr<SampleGenerator> capture, int64 period)
{
    const LiveBuffers buffers = LiveBufferFrames(period, c.options.bufferFrames);
    capture->Describe(c.inputSummary);
    auto* source =
        new HostSource(c.declaration.name, std::move(capture), buffers.roomFrames, c.options.bufferCount, c.signal);
    source->SetDeviceBuffers(buffers);
    made->source = SourceOf(made, source);
}

void MakeLiveSink(const ElementContext& c, MadeElement* made, std::unique_ptr<SampleWriter> playback)
{
    SinkConversion conversion;
    ApplyRunLevels(c.options, &conversion);
    made->sink =
        SinkOf(made, new HostSink(c.declaration.name, MakeConvertingWriter(std::move(playback), conversion), c.signal));
}

}  // namespace zmedia::host
