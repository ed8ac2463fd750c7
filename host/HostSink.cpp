/*
 * Ends a media chain by passing raw audio to a SampleWriter, which either discards it or encodes
 * it to a file through libsndfile. AcceptFormat settles a format, Connected stores it with the
 * source in fInput, and OpenOutput derives the frame size, the meter's setup and the open writer
 * from it; buffers must come after that. BufferReceived meters, writes, recycles and counts, then
 * reports the running total to the optional signal. The first failure is kept as text behind an
 * atomic flag. FileWriter closes its encoder before it commits or abandons the OutputFile
 * underneath.
 */
#include "HostSink.h"

#include "Buffer.h"
#include "OutputFile.h"
#include "RunSignal.h"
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
      BBufferConsumer(B_MEDIA_RAW_AUDIO),
      BMediaEventLooper(),
      fWriter(std::move(writer)),
      fSignal(signal)
{
    fInput.node = Node();
    fInput.destination = media_destination(ControlPort(), 0);
    fInput.source = media_source::null;
    fInput.format.type = B_MEDIA_RAW_AUDIO;
    // All audio fields stay open until Connected replaces them with the agreed format.
    fInput.format.u.raw_audio = media_multi_audio_format::wildcard;
    strncpy(fInput.name, "in", sizeof fInput.name - 1);
}

HostSink::~HostSink()
{
    // Stops the looper's thread here, while fWriter and the other members still exist; the base
    // destructors run only after those are gone.
    Quit();
}

std::string HostSink::FailureText() const
{
    // The text is read only once the flag is up, matching the order in which mFail sets them.
    return fFailed.load() ? fFailureText : std::string();
}

BMediaAddOn* HostSink::AddOn(int32* internalID) const
{
    return nullptr;
}

void HostSink::NodeRegistered()
{
    // A media node gets its ID at registration, so the copies taken in the constructor are
    // refreshed before the base class goes on.
    fInput.node = Node();
    fInput.destination = media_destination(ControlPort(), 0);
    BMediaEventLooper::NodeRegistered();
}

status_t HostSink::HandleMessage(int32 message, const void* data, size_t size)
{
    return B_ERROR;
}

void HostSink::HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent)
{
    // Buffers are written as they arrive (BufferReceived); start and stop
    // carry nothing for a sink that only stores.
}

void HostSink::mFail(const std::string& text)
{
    // The first failure wins: later ones, often just its consequences, leave the text alone.
    if (fFailed.load())
        return;
    // Text before flag before signal: a thread that sees the flag finds the text complete, and a
    // woken waiter finds the flag set.
    fFailureText = text;
    fFailed.store(true);
    if (fSignal != nullptr)
        fSignal->Notify();
}

// Call after Connected and before the first buffer, because a zero fFrameBytes makes
// BufferReceived fail.
bool HostSink::OpenOutput(std::string* error)
{
    SampleFormat format;
    const media_raw_audio_format& raw = fInput.format.u.raw_audio;
    if (fInput.source == media_source::null || !SampleFormatFromRawAudio(raw.format, &format)) {
        *error = "the sink is not connected";
        return false;
    }
    // For 16-bit stereo this is 2 * 2 = 4 bytes per frame.
    fFrameBytes = BytesPerSample(format) * raw.channel_count;
    fMeter.Reset(raw.channel_count, format);
    return fWriter->Open(raw.frame_rate, raw.channel_count, format, error);
}

// An empty result means the format is acceptable. Frame rate and byte order are not looked at
// here; AcceptFormat checks those.
std::string HostSink::WhyNot(const media_format& format) const
{
    SampleFormat sampleFormat;
    if (format.type != B_MEDIA_RAW_AUDIO ||
        !SampleFormatFromRawAudio(format.u.raw_audio.format, &sampleFormat))
        return "it stores 16-bit or float raw audio only";
    std::string whyNot;
    if (!fWriter->Accepts(sampleFormat, format.u.raw_audio.channel_count, &whyNot))
        return whyNot;
    return {};
}

// Fills open fields in place before judging them, so the caller gets back a concrete format: an
// all-wildcard request becomes 44100 Hz, 2 channels, 16-bit, host byte order.
status_t HostSink::AcceptFormat(const media_destination& dest, media_format* format)
{
    if (dest != fInput.destination)
        return B_MEDIA_BAD_DESTINATION;
    if (format->type == B_MEDIA_UNKNOWN_TYPE)
        format->type = B_MEDIA_RAW_AUDIO;
    if (format->type != B_MEDIA_RAW_AUDIO)
        return B_MEDIA_BAD_FORMAT;
    media_multi_audio_format& raw = format->u.raw_audio;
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
    // Foreign byte order is refused because the meter and the writers read samples as native
    // numbers.
    if (!SampleFormatFromRawAudio(raw.format, &sampleFormat) || raw.byte_order != B_MEDIA_HOST_ENDIAN ||
        raw.frame_rate <= 0.0f)
        return B_MEDIA_BAD_FORMAT;
    std::string whyNot;
    if (!fWriter->Accepts(sampleFormat, raw.channel_count, &whyNot))
        return B_MEDIA_BAD_FORMAT;
    return B_OK;
}

// There is one input, so the cookie goes from 0 to 1 and the second call ends the walk.
status_t HostSink::GetNextInput(int32* cookie, media_input* outInput)
{
    if (*cookie != 0)
        return B_BAD_INDEX;
    *outInput = fInput;
    *cookie = 1;
    return B_OK;
}

// The cookie is a plain number and owns nothing to release.
void HostSink::DisposeInputCookie(int32 cookie)
{
}

void HostSink::BufferReceived(BBuffer* buffer)
{
    // Size and data are used before Recycle, after which the producer may refill the buffer.
    const size_t used = buffer->SizeUsed();
    // Also guards the divisions below against zero. The buffer is recycled on this path too, or
    // the producer's pool would run short.
    if (fFrameBytes == 0) {
        buffer->Recycle();
        mFail("a buffer arrived before the sink's output was open");
        return;
    }
    // With 4-byte frames, 4098 used bytes give 1024 frames and a rest of 2.
    const int64 frames = int64(used / fFrameBytes);
    const size_t rest = used % fFrameBytes;
    fMeter.Add(buffer->Data(), frames);
    // After a failure nothing more is written, but buffers are still metered and recycled so the
    // producer keeps running.
    if (!fFailed.load() && frames > 0 && !fWriter->Write(buffer->Data(), frames))
        mFail(fWriter->ErrorText());
    buffer->Recycle();
    // The incomplete frame is counted as dropped, not joined to the next buffer.
    if (rest != 0)
        fBytesDropped.fetch_add(int64(rest));
    // fetch_add returns the old value, so adding frames again gives the total including this
    // buffer: 1000 before plus 1024 reports 2024.
    const int64 written = fFramesWritten.fetch_add(frames) + frames;
    fBuffersReceived.fetch_add(1);
    if (fSignal != nullptr)
        fSignal->SinkWrote(written);
}

void HostSink::ProducerDataStatus(const media_destination& forWhom, int32 status,
                                  bigtime_t atPerformanceTime)
{
    if (status == B_PRODUCER_STOPPED) {
        // Set before the notification so that a woken waiter sees it.
        fProducerStopped.store(true);
        if (fSignal != nullptr)
            fSignal->Notify();
    }
}

status_t HostSink::GetLatencyFor(const media_destination& forWhom, bigtime_t* outLatency,
                                 media_node_id* outTimeSource)
{
    if (forWhom != fInput.destination)
        return B_MEDIA_BAD_DESTINATION;
    // Writing one buffer is the sink's whole job; its thread's wake-up delay
    // is what it asks for.
    *outLatency = SchedulingLatency();
    *outTimeSource = TimeSource() != nullptr ? TimeSource()->ID() : -1;
    return B_OK;
}

status_t HostSink::Connected(const media_source& producer, const media_destination& where,
                             const media_format& withFormat, media_input* outInput)
{
    if (where != fInput.destination)
        return B_MEDIA_BAD_DESTINATION;
    // One producer at a time: a second is refused until Disconnected clears the source.
    if (fInput.source != media_source::null)
        return B_MEDIA_ALREADY_CONNECTED;
    fInput.source = producer;
    fInput.format = withFormat;
    *outInput = fInput;
    return B_OK;
}

void HostSink::Disconnected(const media_source& producer, const media_destination& where)
{
    // Both ends must match, so a stale call cannot break a newer connection. The format stays
    // behind, but OpenOutput refuses to use it while the source is null.
    if (where == fInput.destination && producer == fInput.source)
        fInput.source = media_source::null;
}

status_t HostSink::FormatChanged(const media_source& producer, const media_destination& consumer,
                                 int32 changeTag, const media_format& format)
{
    // Refused because the frame size, the meter and the file's header are fixed once OpenOutput
    // has run.
    return B_MEDIA_BAD_FORMAT;
}

// ---- writers ----

namespace {

// Discards samples while reporting success, so the sink still meters and counts a run that stores
// nothing.
class NullWriter : public SampleWriter {
public:
    bool Accepts(SampleFormat, uint32 channels, std::string* whyNot) const override
    {
        return channels > 0;
    }
    bool Open(float, uint32, SampleFormat, std::string*) override { return true; }
    bool Write(const void*, int64) override { return true; }
};

// Expects Open, then any number of Writes, then Commit to keep the file; otherwise Abandon, which
// the destructor calls as well.
class FileWriter : public SampleWriter {
public:
    // The container is looked up from fPath, since path has been moved from by then; this relies
    // on fPath being declared before fContainer.
    explicit FileWriter(std::string path) : fPath(std::move(path)), fContainer(ContainerForPath(fPath)) {}

    ~FileWriter() override { Abandon(); }

    bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const override
    {
        if (fContainer.name == nullptr) {
            *whyNot = "unknown extension";
            return false;
        }
        if (format == SampleFormat::kFloat && !fContainer.holdsFloat) {
            *whyNot = std::string(fContainer.name) + " cannot hold float samples";
            return false;
        }
        // FLAC streams carry at most 8 channels.
        if (channels == 0 || (fContainer.sndfileMajor == SF_FORMAT_FLAC && channels > 8)) {
            *whyNot = std::string(fContainer.name) + " cannot hold " + std::to_string(channels) +
                      " channels";
            return false;
        }
        return true;
    }

    bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) override
    {
        fFormat = format;
        if (!fOutput.Open(fPath, error))
            return false;

        SF_INFO info = {};
        // Rounds to the nearest whole rate, where a bare cast would turn 44099.9 into 44099.
        info.samplerate = int(rate + 0.5f);
        info.channels = int(channels);
        info.format = fContainer.sndfileMajor |
                      (format == SampleFormat::kShort ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
        if (!sf_format_check(&info)) {
            // The output is already open at this point, so a refused combination has to give it
            // up.
            Abandon();
            *error = std::string("'") + fPath + "': " + fContainer.name + " cannot store " +
                     std::to_string(channels) + " channels of " + SampleFormatName(format) + " at " +
                     std::to_string(info.samplerate) + " Hz";
            return false;
        }
        // libsndfile closes what it is given; the output keeps its own
        // descriptor to name the file by.
        const int fd = dup(fOutput.Descriptor());
        // SF_TRUE hands the duplicate to libsndfile, so sf_close closes it and leaves fOutput's
        // descriptor open.
        fFile = fd >= 0 ? sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE) : nullptr;
        if (fFile == nullptr) {
            *error = "cannot write '" + fPath + "': " + (fd < 0 ? strerror(errno) : sf_strerror(nullptr));
            if (fd >= 0)
                close(fd);
            Abandon();
            return false;
        }
        // A float file's peak chunk carries a time stamp, so identical runs
        // would differ, and the raw write path below never feeds it, so it
        // would claim silence: the file goes without one.
        sf_command(fFile, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        // Little-endian containers store host samples byte for byte: one
        // write per buffer instead of libsndfile's small converted chunks.
        fFrameBytes = sf_count_t(BytesPerSample(format) * channels);
        // Other containers take the typed calls in Write, where libsndfile converts byte order or
        // encodes.
        fRaw = B_MEDIA_HOST_ENDIAN == B_MEDIA_LITTLE_ENDIAN &&
               (fContainer.sndfileMajor == SF_FORMAT_WAV || fContainer.sndfileMajor == SF_FORMAT_W64);
        return true;
    }

    bool Write(const void* data, int64 frames) override
    {
        if (fRaw) {
            // sf_write_raw counts bytes, unlike the frame-counting calls below: 1024 frames of 4
            // bytes must return 4096.
            const sf_count_t bytes = sf_count_t(frames) * fFrameBytes;
            if (sf_write_raw(fFile, data, bytes) != bytes) {
                fError = "cannot write '" + fPath + "': " + sf_strerror(fFile);
                return false;
            }
            return true;
        }
        sf_count_t written = fFormat == SampleFormat::kShort
                                 ? sf_writef_short(fFile, static_cast<const short*>(data), frames)
                                 : sf_writef_float(fFile, static_cast<const float*>(data), frames);
        // A short count is a failure too, not a cue to retry the remainder.
        if (written != frames) {
            fError = "cannot write '" + fPath + "': " + sf_strerror(fFile);
            return false;
        }
        return true;
    }

    std::string ErrorText() const override { return fError; }

    bool Commit(std::string* error) override
    {
        if (fFile != nullptr) {
            // Closing completes the header and flushes encoded data, so it must precede
            // fOutput.Commit, and its status decides whether the file is kept.
            int status = sf_close(fFile);
            // The handle is gone whatever the status; clearing it keeps Abandon from closing it
            // twice.
            fFile = nullptr;
            if (status != 0) {
                *error = "cannot finish '" + fPath + "': " + sf_error_number(status);
                Abandon();
                return false;
            }
        }
        return fOutput.Commit(error);
    }

    void Abandon() override
    {
        // The encoder goes first, as closing it may still write to the file. The null check makes
        // this usable before Open succeeds and after Commit.
        if (fFile != nullptr) {
            sf_close(fFile);
            fFile = nullptr;
        }
        fOutput.Abandon();
    }

private:
    std::string fPath;
    Container fContainer;
    SampleFormat fFormat = SampleFormat::kShort;
    SNDFILE* fFile = nullptr;
    // Chosen once in Open; selects between the byte-for-byte and the typed path for each Write.
    bool fRaw = false;
    sf_count_t fFrameBytes = 0;
    OutputFile fOutput;
    std::string fError;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeNullWriter()
{
    return std::make_unique<NullWriter>();
}

std::unique_ptr<SampleWriter> MakeFileWriter(const std::string& path)
{
    return std::make_unique<FileWriter>(path);
}

}  // namespace zmedia::host
