// What the live device elements share beyond their device's own calls: the
// capture and playback ends of a device that runs a ring of its own (JACK's
// clients, PipeWire's streams), and the making of a live element's source
// or sink.
#pragma once

#include "elements/HostSink.h"
#include "elements/HostSource.h"
#include "elements/LiveDeviceRing.h"

#include <memory>
#include <mutex>
#include <string>

namespace zmedia::host {

struct ElementContext;
struct MadeElement;

// A device client whose own thread fills or drains its ring.
class RingClient {
public:
    virtual ~RingClient() = default;

    DeviceRing& Ring() { return fRing; }
    const DeviceRing& Ring() const { return fRing; }

    // Registers `channels` channels, makes the ring and connects as the
    // settings say. Host thread.
    virtual bool Start(int channels, std::string* error) = 0;
    virtual void Close() = 0;

    virtual int Rate() const = 0;
    virtual int Period() const = 0;
    virtual const DevicePeriod* PeriodNow() const = 0;
    virtual int Channels() const = 0;
    // The server went away, or shut the client down.
    virtual bool Gone() const = 0;
    virtual int ServerPriority() const = 0;
    virtual int64 Xruns() const = 0;
    // System time of the server's next cycle, as its last one saw it; 0
    // before the first.
    virtual bigtime_t NextCycleTime() const = 0;

    // "JACK", "PipeWire"; the client's name; what it is connected with
    // (comma-separated, empty for nothing), as the summary shows them.
    virtual std::string Kind() const = 0;
    virtual std::string Name() const = 0;
    virtual std::string Peers() const = 0;
    // The lines for a server that went away under a recording or a
    // playback, one that takes no samples, a stream at another rate.
    virtual std::string GoneDuringCapture() const = 0;
    virtual std::string GoneDuringPlayback() const = 0;
    virtual std::string TakesNoSamples() const = 0;
    virtual std::string OtherRate(float rate) const = 0;

protected:
    DeviceRing fRing;
};

class RingCapture : public SampleGenerator {
public:
    // `seconds` long; 0 until interrupted.
    RingCapture(std::unique_ptr<RingClient> client, double seconds);

    float Rate() const override { return float(fClient->Rate()); }
    uint32 Channels() const override { return uint32(fClient->Channels()); }
    SampleFormat Format() const override { return SampleFormat::kFloat; }
    int64 TotalFrames() const override { return fTotal; }
    std::string CutShort() const override;
    int64 Fill(void* data, int64 frames) override;
    void Describe(StreamSummary* out) const override;
    bool IsDevice() const override { return true; }
    void StartCapture() override { fClient->Ring().StartCapture(); }
    int64 FramesReady() override;
    bigtime_t NextCaptureTime() override { return fClient->Ring().NextCaptureTime(); }
    int64 DeviceOverruns() const override { return fClient->Ring().Overruns(); }
    int ServerPriority() const override { return fClient->ServerPriority(); }
    const DevicePeriod* Period() const override { return fClient->PeriodNow(); }
    bigtime_t NextPeriodTime() override { return fClient->NextCycleTime(); }
    int64 Xruns() const override { return fClient->Xruns(); }

private:
    // Why the capture ended before its time (its server went away), for
    // the host to tell after the run; empty while it did not.
    mutable std::mutex fCutShortLock;
    std::string fCutShort;
    std::unique_ptr<RingClient> fClient;
    int64 fTotal;
};

// How a ring's playback starts and ends.
struct RingPlaybackRules {
    // The periods between now and the start of a first buffer that came
    // due already.
    int startPeriods = 1;
    // Later buffers are placed from the first one's due time (true), or
    // from when it starts playing (false).
    bool placeFromDue = false;
    // At the end, the last cycle's samples are given two periods more on
    // their way to the device before the client closes.
    bool waitForLastCycle = false;
};

class RingPlayback : public SampleWriter {
public:
    RingPlayback(std::unique_ptr<RingClient> client, const RingPlaybackRules& rules);

    bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const override;
    bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) override;
    bool WriteAt(const void* data, int64 frames, bigtime_t due) override;
    bool Write(const void* data, int64 frames) override;
    std::string ErrorText() const override { return fError; }
    bool Commit(std::string* error) override;
    void Abandon() override { fClient->Close(); }
    int64 Underruns() const override { return fClient->Ring().Underruns(); }
    int ServerPriority() const override { return fClient->ServerPriority(); }
    int64 Xruns() const override { return fClient->Xruns(); }
    // A buffer must be in the ring before the cycle that plays it starts,
    // and the cycles come a period apart: two periods of cushion.
    bigtime_t Latency() const override;
    float RateFor(float) const override { return float(fClient->Rate()); }
    std::string Destination() const override;

private:
    std::unique_ptr<RingClient> fClient;
    RingPlaybackRules fRules;
    SampleFormat fFormat = SampleFormat::kFloat;
    std::string fError;
    bool fScheduled = false;
    bigtime_t fPlayStart = 0;
    int64 fWritten = 0;  // frames queued since the start, silence included
};

// "'jack' (element 2)": a live element as its errors name it.
std::string LiveElementWhere(const ElementContext& context);

// Whether the run may have a live element: with --realtime. False with
// one line in *error.
bool LiveRunAsked(const ElementContext& context, std::string* error);

// Whether a live element can be made: the run has --realtime, and then
// `load(&why)` finds the device's library. False with one line in *error.
template <typename Load>
bool LiveElementReady(const ElementContext& context, Load load, std::string* error)
{
    if (!LiveRunAsked(context, error))
        return false;
    std::string why;
    if (load(&why))
        return true;
    *error = LiveElementWhere(context) + ": " + why;
    return false;
}

// A live capture as the graph's source: its buffers a period of the
// device's (`period` frames now) long, following the device's, unless
// --buffer-frames asks for whole periods of its own; the stream as the
// run's summary tells it.
void MakeLiveSource(const ElementContext& context, MadeElement* made, std::unique_ptr<SampleGenerator> capture,
                    int64 period);

// A live playback as the graph's sink: a stream at a rate the device does
// not take is resampled to the one it names.
void MakeLiveSink(const ElementContext& context, MadeElement* made, std::unique_ptr<SampleWriter> playback);

}  // namespace zmedia::host
