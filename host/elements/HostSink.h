// The host's sink node: a consumer on its own control thread that hands
// every buffer's frames to a SampleWriter (a file, or nothing), counts them
// and recycles the buffer.
#pragma once

#include "elements/AudioFileFormats.h"
#include "elements/HostNode.h"
#include "elements/RunEnds.h"
#include "elements/LevelMeter.h"

#include <atomic>
#include <memory>
#include <string>

namespace zmedia::host {

class RunSignal;

// Where the frames go. Open runs on the host thread before the run starts;
// Write on the sink's control thread; Commit and Abandon on the host thread
// after the sink stopped.
class SampleWriter {
public:
    virtual ~SampleWriter() = default;
    // Which formats the writer can store; asked on the control thread while
    // connecting.
    virtual bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const = 0;
    // The media types the writer takes; spectra (ZFrequencyMediaType) come
    // as float frames of their element count.
    virtual bool AcceptsType(media_type type) const { return type == B_MEDIA_RAW_AUDIO; }
    // The connection's whole format, just before Open: spectra carry what
    // their elements mean in it (SpectrumLayout.h).
    virtual void SetFormat(const media_format& format) {}
    virtual bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) = 0;
    // Returns false on an error, with ErrorText saying why.
    virtual bool Write(const void* data, int64 frames) = 0;
    // The same for frames due to be heard at `due` (system time): a device
    // that plays out starts there. Sink's control thread.
    virtual bool WriteAt(const void* data, int64 frames, bigtime_t due) { return Write(data, frames); }
    virtual std::string ErrorText() const { return {}; }
    // What the samples are stored as ("s24", "Vorbis", ...), after Open.
    virtual std::string StoredFormat() const { return {}; }
    // Makes the output final (renames it into place); false on an error.
    virtual bool Commit(std::string* error) { return true; }
    // Removes whatever was written.
    virtual void Abandon() {}
    // A device that plays out: times it found nothing to play. Any thread.
    virtual int64 Underruns() const { return 0; }
    // A live device (LiveDevice.h): the priority the graph's threads stay
    // below (kNotLive for anything else), and the server's xruns while it
    // was open (-1: none told). Any thread.
    virtual int ServerPriority() const { return kNotLive; }
    virtual int64 Xruns() const { return -1; }
    // Where a device plays to, for the summary ("" for files and nothing).
    virtual std::string Destination() const { return {}; }
    // How long before it is due a device needs a buffer, µs. Control
    // thread.
    virtual bigtime_t Latency() const { return 0; }
    // The rate the writer would store a stream of `rate` Hz at (a device's
    // own); a converting writer ahead of it resamples to it. Host thread.
    virtual float RateFor(float rate) const { return rate; }
    // What was converted on the way in ("" for nothing), and the rate and
    // channels stored; 0 when the writer stores what it gets. After Open.
    virtual std::string Conversion() const { return {}; }
    virtual double OutputRate() const { return 0.0; }
    virtual uint32 OutputChannels() const { return 0; }
    // The levels of what was stored, where that is not what was given;
    // empty otherwise. Any thread.
    virtual std::vector<ChannelLevel> StoredLevels() const { return {}; }
    // What --levels measured of what was stored.
    virtual MeasuredLevels Measured() const { return {}; }
};

class HostSink : public HostConsumer, public RunSink {
public:
    HostSink(const char* name, std::unique_ptr<SampleWriter> writer, RunSignal* signal);

    // Any thread.
    int64 FramesWritten() const override { return fFramesWritten.load(); }
    int64 BuffersReceived() const override { return fBuffersReceived.load(); }
    bool ProducerStopped() const override { return fProducerStopped.load(); }
    bool Failed() const override { return fFailure.Failed(); }
    std::string FailureText() const override;
    // Partial frames seen (a buffer whose size is not a whole number of
    // frames): those bytes are lost, and the run says so. Any thread.
    int64 BytesDropped() const override { return fBytesDropped.load(); }
    // Devices that play out: times the device found nothing to play. Any
    // thread.
    int64 Underruns() const override { return fWriter->Underruns(); }
    int LivePriority() const override { return fWriter->ServerPriority(); }
    int64 Xruns() const override { return fWriter->Xruns(); }
    // Peak level and full-scale samples per channel of what was written.
    // Any thread.
    std::vector<ChannelLevel> Levels() const override
    {
        std::vector<ChannelLevel> stored = fWriter->StoredLevels();
        return stored.empty() ? fMeter.Levels() : stored;
    }

    // Host thread, after connection and before start: the agreed format, and
    // the writer opened for it.
    bool OpenOutput(std::string* error) override;
    const media_format& ConnectedFormat() const override { return fIn.input.format; }
    // Why the writer refuses `format` ("" when it takes it). Host thread,
    // while the sink is not running.
    std::string WhyNot(const media_format& format) const override;
    // Host thread, after the sink stopped.
    SampleWriter* Writer() { return fWriter.get(); }
    // A buffer is due at its start time plus the recording delay granted
    // to `schedule` (the run's source) at its arrival. Host thread, before
    // the run; `schedule` outlives the sink's run.
    void SetSchedule(const BMediaNode* schedule) override { fSchedule.store(schedule); }

    BMediaNode* SinkNode() const override { return const_cast<HostSink*>(this); }
    std::string Destination() const override { return fWriter->Destination(); }
    std::string StoredFormat() const override { return fWriter->StoredFormat(); }
    bool CommitOutput(std::string* error) override { return fWriter->Commit(error); }
    std::string Conversion() const override { return fWriter->Conversion(); }
    double OutputRate() const override { return fWriter->OutputRate(); }
    uint32 OutputChannels() const override { return fWriter->OutputChannels(); }
    MeasuredLevels StoredMeasured() const override { return fWriter->Measured(); }

protected:
    ~HostSink() override;

    status_t HandleMessage(int32 message, const void* data, size_t size) override { return B_ERROR; }
    // Buffers are written as they arrive (BufferReceived); start and stop
    // carry nothing for a sink that only stores.
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override {}

    // Control thread.
    status_t mAcceptInput(media_format* format) override;
    bigtime_t mInputLatency() override;
    void BufferReceived(BBuffer* buffer) override;
    void ProducerDataStatus(const media_destination& forWhom, int32 status, bigtime_t atPerformanceTime) override;
    status_t Connected(const media_source& producer, const media_destination& where,
                       const media_format& withFormat, media_input* outInput) override;

private:
    std::unique_ptr<SampleWriter> fWriter;
    size_t fFrameBytes = 0;
    bool fSpectra = false;  // ZFrequencyMediaType: one frame a buffer
    LevelMeter fMeter;

    std::atomic<int64> fFramesWritten{0};
    std::atomic<int64> fBuffersReceived{0};
    std::atomic<int64> fBytesDropped{0};
    std::atomic<bool> fProducerStopped{false};
    std::atomic<const BMediaNode*> fSchedule{nullptr};
};

// A writer that keeps nothing.
std::unique_ptr<SampleWriter> MakeNullWriter();

}  // namespace zmedia::host
