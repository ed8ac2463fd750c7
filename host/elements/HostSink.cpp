/*
 * Takes raw audio or spectrum buffers at the end of a chain and passes them to a SampleWriter,
 * which also decides what formats may connect. After the connection OpenOutput has to run before
 * the first buffer, because it sets the frame size by which incoming bytes are divided. Counts,
 * the first write failure and the producer's stop are kept for the host, which is woken through
 * the run signal. A writer that discards everything is defined here too.
 */
#include "elements/HostSink.h"

#include "Buffer.h"
#include "core/RunSignal.h"
#include "TimeSource.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zmedia::host {

HostSink::HostSink(const char* name, std::unique_ptr<SampleWriter> writer, RunSignal* signal)
    : BMediaNode(name),
      HostNodeBase(signal),
      HostConsumer(B_MEDIA_RAW_AUDIO),
      fWriter(std::move(writer))
{
    media_format accepted;
    accepted.type = B_MEDIA_RAW_AUDIO;
    // Everything is left open at first; mAcceptInput narrows it to what the writer takes.
    accepted.u.raw_audio = media_multi_audio_format::wildcard;
    fIn.Init(Node(), ControlPort(), "in", accepted);
}

HostSink::~HostSink()
{
    // The looper must have ended before fWriter is destroyed, since BufferReceived uses it on that
    // thread.
    Quit();
}

std::string HostSink::FailureText() const
{
    return fFailure.Text();
}

bool HostSink::OpenOutput(std::string* error)
{
    SampleFormat format;
    const media_raw_audio_format& raw = fIn.input.format.u.raw_audio;
    // The format is settled only by a connection, so without a source there is nothing to open
    // for.
    if (fIn.input.source == media_source::null || !SampleFormatFromRawAudio(raw.format, &format)) {
        *error = "the sink is not connected";
        return false;
    }
    // A spectrum buffer is one frame whatever its element count: the writer
    // gets its floats, the count goes up by one. Spectra are not sound: no
    // levels.
    fSpectra = fIn.input.format.type == ZFrequencyMediaType;
    // 16-bit stereo gives 2 * 2 = 4 bytes a frame. For spectra the unit is one float, whatever the
    // channel count.
    fFrameBytes = fSpectra ? sizeof(float) : BytesPerSample(format) * raw.channel_count;
    fMeter.Reset(fSpectra ? 0 : raw.channel_count, format);
    // Handed over before Open, whose arguments carry only the rate, channels and sample format.
    fWriter->SetFormat(fIn.input.format);
    return fWriter->Open(raw.frame_rate, fSpectra ? 1 : raw.channel_count, format, error);
}

// An empty string means the format is acceptable. The two specific reasons are tested first, since
// the general type test below would catch the same cases with a less useful text.
std::string HostSink::WhyNot(const media_format& format) const
{
    SampleFormat sampleFormat;
    if (format.type == ZFrequencyMediaType && !fWriter->AcceptsType(format.type))
        return "it stores raw audio, not spectra (use 'frames location=FILE' or 'null')";
    if (format.type == B_MEDIA_RAW_AUDIO && !fWriter->AcceptsType(format.type) &&
        fWriter->AcceptsType(ZFrequencyMediaType))
        return "it paints frequency spectra: put the host's analyser 'spectrum' before it";
    if (!fWriter->AcceptsType(format.type) ||
        !SampleFormatFromRawAudio(format.u.raw_audio.format, &sampleFormat))
        return "it stores 16-bit or float raw audio only";
    std::string whyNot;
    if (!fWriter->Accepts(sampleFormat, format.u.raw_audio.channel_count, &whyNot))
        return whyNot;
    return {};
}

status_t HostSink::mAcceptInput(media_format* format)
{
    if (format->type == B_MEDIA_UNKNOWN_TYPE)
        format->type = B_MEDIA_RAW_AUDIO;
    if (!fWriter->AcceptsType(format->type))
        return B_MEDIA_BAD_FORMAT;
    media_multi_audio_format& raw = format->u.raw_audio;
    // Must come before the general defaults: an open spectrum ends as float, 1 element and rate 1,
    // where raw audio would get 16-bit, 2 channels and 44100 Hz.
    if (format->type == ZFrequencyMediaType) {
        // Spectra are float frames; their element count, when the producer
        // leaves it open, is unknown, and each float counts as one frame.
        if (raw.format == media_raw_audio_format::wildcard.format)
            raw.format = media_raw_audio_format::B_AUDIO_FLOAT;
        if (raw.byte_order == media_raw_audio_format::wildcard.byte_order)
            raw.byte_order = B_MEDIA_HOST_ENDIAN;
        if (raw.channel_count == media_raw_audio_format::wildcard.channel_count)
            raw.channel_count = 1;
        if (!(raw.frame_rate > 0.0f))
            raw.frame_rate = 1.0f;
    }
    // Open fields get the usual values; the writer stores whatever is agreed.
    if (raw.frame_rate == media_raw_audio_format::wildcard.frame_rate)
        raw.frame_rate = 44100.0f;
    if (raw.channel_count == media_raw_audio_format::wildcard.channel_count)
        raw.channel_count = 2;
    if (raw.format == media_raw_audio_format::wildcard.format)
        raw.format = media_raw_audio_format::B_AUDIO_SHORT;
    if (raw.byte_order == media_raw_audio_format::wildcard.byte_order)
        raw.byte_order = B_MEDIA_HOST_ENDIAN;
    SampleFormat sampleFormat;
    if (!SampleFormatFromRawAudio(raw.format, &sampleFormat) || raw.byte_order != B_MEDIA_HOST_ENDIAN ||
        raw.frame_rate <= 0.0f)
        return B_MEDIA_BAD_FORMAT;
    // The reason is dropped here because the hook can return only a status; WhyNot gives the text.
    std::string whyNot;
    if (!fWriter->Accepts(sampleFormat, raw.channel_count, &whyNot))
        return B_MEDIA_BAD_FORMAT;
    return B_OK;
}

void HostSink::BufferReceived(BBuffer* buffer)
{
    const size_t used = buffer->SizeUsed();
    // Also keeps the division below from dividing by zero.
    if (fFrameBytes == 0) {
        buffer->Recycle();
        mFail("a buffer arrived before the sink's output was open");
        return;
    }
    // With 4-byte frames, 4098 bytes make 1024 frames and a rest of 2, which is not written but
    // added to the dropped bytes.
    const int64 frames = int64(used / fFrameBytes);
    const size_t rest = used % fFrameBytes;
    if (!fSpectra)
        fMeter.Add(buffer->Data(), frames);
    const BMediaNode* schedule = fSchedule.load();
    // The start is a performance time; the schedule node's recording delay, if there is such a
    // node, is added before the conversion to the real time the writer is given.
    const bigtime_t due = TimeSource()->RealTimeFor(
        buffer->Header()->start_time + (schedule != nullptr ? schedule->RecordingDelay() : 0), 0);
    // After a failure nothing more is written, but buffers are still recycled, so the nodes
    // upstream do not run out of them.
    if (!fFailure.Failed() && frames > 0 && !fWriter->WriteAt(buffer->Data(), frames, due))
        mFail(fWriter->ErrorText());
    // Counted before it goes home: a buffer the sink no longer holds is in
    // the counts, which the host reads once every buffer is home.
    if (rest != 0)
        fBytesDropped.fetch_add(int64(rest));
    // A spectrum of 512 floats is 512 frames to the writer but 1 here, and an empty one is 0.
    const int64 counted = fSpectra ? (frames > 0 ? 1 : 0) : frames;
    // fetch_add returns the old total, so adding the count again gives the total including this
    // buffer.
    const int64 written = fFramesWritten.fetch_add(counted) + counted;
    fBuffersReceived.fetch_add(1);
    buffer->Recycle();
    if (fSignal != nullptr)
        fSignal->SinkWrote(written);
}

void HostSink::ProducerDataStatus(const media_destination& forWhom, int32 status,
                                  bigtime_t atPerformanceTime)
{
    if (status == B_PRODUCER_STOPPED) {
        // Set before the notification, so the woken loop already sees the stop.
        fProducerStopped.store(true);
        if (fSignal != nullptr)
            fSignal->Notify();
    }
}

bigtime_t HostSink::mInputLatency()
{
    // Writing one buffer is the sink's whole job; its thread's wake-up delay
    // is what it asks for, and a device what it needs to play in time.
    return SchedulingLatency() + fWriter->Latency();
}

status_t HostSink::Connected(const media_source& producer, const media_destination& where,
                             const media_format& withFormat, media_input* outInput)
{
    // The agreed format is kept in the input record, from which OpenOutput later reads it.
    return fIn.Connected(producer, where, withFormat, outInput);
}

// ---- writers ----

namespace {

// Takes both kinds of buffer and reports success without storing anything, so a chain can run with
// no output.
class NullWriter : public SampleWriter {
public:
    bool AcceptsType(media_type type) const override
    {
        return type == B_MEDIA_RAW_AUDIO || type == ZFrequencyMediaType;
    }
    bool Accepts(SampleFormat, uint32 channels, std::string* whyNot) const override
    {
        return channels > 0;
    }
    bool Open(float, uint32, SampleFormat, std::string*) override { return true; }
    bool Write(const void*, int64) override { return true; }
};

}  // namespace

// NullWriter is local to this source file, so other code can get one only through this function.
std::unique_ptr<SampleWriter> MakeNullWriter()
{
    return std::make_unique<NullWriter>();
}

}  // namespace zmedia::host
