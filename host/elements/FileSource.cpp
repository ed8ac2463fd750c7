#include "elements/FileSource.h"

#include "elements/PipeStreams.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

size_t StoredBytesOf(int subtype)
{
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

class FileSource : public SampleGenerator {
public:
    FileSource(SNDFILE* file, const SF_INFO& info, SampleFormat format, std::string path, int64 dataStart,
               int64 claimedFrames, bool unknownLength, std::unique_ptr<PipeReadStream> stream, int streamFd)
        : fStream(std::move(stream)),
          fStreamFd(streamFd),
          fFile(file),
          fInfo(info),
          fFormat(format),
          fPath(std::move(path)),
          fDataStart(dataStart),
          fClaimed(unknownLength ? -1 : claimedFrames),
          fUnknownLength(unknownLength)
    {
        // Samples stored as the host holds them are read byte for byte, in
        // one read per buffer.
        const int major = info.format & SF_FORMAT_TYPEMASK;
        const int subtype = info.format & SF_FORMAT_SUBMASK;
        const int endian = info.format & SF_FORMAT_ENDMASK;
        fFrameBytes = sf_count_t(BytesPerSample(format)) * info.channels;
        fRaw = B_MEDIA_HOST_ENDIAN == B_MEDIA_LITTLE_ENDIAN &&
               (major == SF_FORMAT_WAV || major == SF_FORMAT_W64) &&
               (endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE) &&
               ((subtype == SF_FORMAT_PCM_16 && format == SampleFormat::kShort) ||
                (subtype == SF_FORMAT_FLOAT && format == SampleFormat::kFloat));
    }
    ~FileSource() override
    {
        sf_close(fFile);
        // libsndfile does not own a stream's descriptor.
        if (fStreamFd >= 0)
            close(fStreamFd);
    }

    float Rate() const override { return float(fInfo.samplerate); }
    uint32 Channels() const override { return uint32(fInfo.channels); }
    SampleFormat Format() const override { return fFormat; }
    int64 TotalFrames() const override { return fUnknownLength ? -1 : fInfo.frames; }

    std::string Truncation() const override
    {
        const int64 read = fRead.load();
        // The source stops on its own once it has the frames the file holds.
        const bool ended = fEnded.load() || (!fUnknownLength && read >= fInfo.frames);
        if (!ended || fClaimed < 0 || read >= fClaimed)
            return {};
        return "'" + fPath + "' is truncated: its header says " + std::to_string(fClaimed) + " frames, it holds " +
               std::to_string(read) + (fCutShort.empty() ? "" : " (" + fCutShort + ")");
    }

    int64 Fill(void* data, int64 frames) override
    {
        const int64 got = mFill(data, frames);
        if (got > 0)
            fRead.fetch_add(got);
        if (got == 0)
            fEnded.store(true);
        return got;
    }

    int64 mFill(void* data, int64 frames)
    {
        const int64 done = fRead.load();
        if (fRaw && fUnknownLength) {
            // A stream without a length ends where its data ends; a piece of
            // a frame at the end is not a frame.
            const sf_count_t got = sf_read_raw(fFile, data, frames * fFrameBytes);
            if (got < 0 || (got < frames * fFrameBytes && sf_error(fFile) != SF_ERR_NO_ERROR)) {
                fError = "cannot read '" + fPath + "': " + sf_strerror(fFile);
                return -1;
            }
            return int64(got / fFrameBytes);
        }
        if (fRaw) {
            frames = std::min<int64>(frames, fInfo.frames - done);
            if (frames <= 0)
                return 0;
            // The kernel copies between a file and user memory several times
            // slower when, within a page, the destination sits 1 to 31 bytes
            // past the source (measured here: 4x for reads, 2.6x for writes).
            // The buffers keep their place, so a short read now moves the
            // stream against them. It aims at 32 bytes, which keeps this
            // read and also the sink's write of the same bytes (a file with
            // the same header length: skew -32) out of the slow band.
            if (fDataStart >= 0) {
                const uint64 position = uint64(fDataStart) + uint64(done * fFrameBytes);
                const uint64 skew = (uint64(reinterpret_cast<uintptr_t>(data)) - position) & 4095;
                if ((skew >= 1 && skew < 32) || skew > 4096 - 32) {
                    const int64 shift = int64(((skew - 32) & 4095) / uint64(fFrameBytes));
                    if (shift > 0)
                        frames = std::min<int64>(frames, shift);
                }
            }
            const sf_count_t bytes = frames * fFrameBytes;
            const sf_count_t got = sf_read_raw(fFile, data, bytes);
            if (got != bytes && (got < 0 || sf_error(fFile) != SF_ERR_NO_ERROR)) {
                fError = "cannot read '" + fPath + "': " + sf_strerror(fFile);
                return -1;
            }
            // Less than the header said: the rest is missing, which the run
            // reports once it has what there is.
            return int64(got / fFrameBytes);
        }
        sf_count_t got = fFormat == SampleFormat::kShort
                             ? sf_readf_short(fFile, static_cast<short*>(data), frames)
                             : sf_readf_float(fFile, static_cast<float*>(data), frames);
        if (got < frames && sf_error(fFile) != SF_ERR_NO_ERROR) {
            // A compressed file cut short ends in a broken frame, which its
            // decoder reports as an error: that is the truncation, and the
            // frames before it are good.
            if (fClaimed > done + got && done + got > 0) {
                fCutShort = sf_strerror(fFile);
                return got;
            }
            fError = "cannot read '" + fPath + "': " + sf_strerror(fFile);
            return -1;
        }
        return got;
    }

    std::string ErrorText() const override { return fError; }

    void Describe(StreamSummary* out) const override
    {
        out->what = fPath;
        out->container = ContainerName(fInfo.format);
        out->sampleFormat = StoredSampleName(fInfo.format);
        out->channels = uint32(fInfo.channels);
        out->rate = fInfo.samplerate;
        out->frames = fUnknownLength ? -1 : fInfo.frames;
        // Text tags travel to the output where both containers hold them.
        for (const TagKind& kind : TagKinds()) {
            const char* value = sf_get_string(fFile, kind.id);
            if (value != nullptr && value[0] != '\0')
                out->tags.emplace_back(kind.name, value);
        }
    }

private:
    std::unique_ptr<PipeReadStream> fStream;  // what fFile reads through, when not the descriptor
    int fStreamFd = -1;
    SNDFILE* fFile;
    SF_INFO fInfo;
    SampleFormat fFormat;
    std::string fPath;
    std::string fError;
    bool fRaw = false;
    sf_count_t fFrameBytes = 0;
    std::atomic<int64> fRead{0};    // written on the control thread, read by the host after the run
    std::atomic<bool> fEnded{false};
    int64 fDataStart = -1;  // byte offset of the first frame in the file; -1: unknown
    int64 fClaimed = -1;    // frames the header promises; -1: it does not say
    std::string fCutShort;  // the decoder's word where a cut-off file ends; control thread, then the host
    bool fUnknownLength = false;
};

// libsndfile trims a data chunk longer than the file to what is there, and
// says so only in its log ("data : 4000 (should be 2000)"). A length of
// all ones (or nearly: some writers round it down) is a stream's way of
// saying it does not know its length yet.
void ReadChunkClaim(SNDFILE* file, const SF_INFO& info, int64* claimedFrames, bool* unknownLength)
{
    *claimedFrames = info.frames;
    // What libsndfile says of a stream that does not give its length (a
    // FLAC or MP3 stream from a pipe, an Ogg file it cannot measure).
    *unknownLength = info.frames == SF_COUNT_MAX;
    char log[8192] = "";
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    const int major = info.format & SF_FORMAT_TYPEMASK;
    // An AU stream says "unknown" with a data size of all ones.
    if (major == SF_FORMAT_AU) {
        const char* size = strstr(log, "Data Size");
        const char* colon = size != nullptr ? strchr(size, ':') : nullptr;
        if (colon != nullptr && strtoll(colon + 1, nullptr, 10) == -1)
            *unknownLength = true;
    }
    const char* key = major == SF_FORMAT_AIFF ? "SSND : " : "data : ";
    for (const char* line = log; line != nullptr && *line != '\0';) {
        const char* next = strchr(line, '\n');
        if (strncmp(line, key, strlen(key)) == 0) {
            unsigned long long claimed = 0;
            unsigned long long actual = 0;
            const int fields = sscanf(line + strlen(key), "%llu (should be %llu)", &claimed, &actual);
            if (fields >= 1 && (claimed == 0 || claimed >= 0x7fff0000ULL)) {
                *unknownLength = true;
            } else if (fields == 2 && claimed > actual) {
                const size_t bytes = StoredBytesOf(info.format & SF_FORMAT_SUBMASK);
                if (bytes > 0)
                    *claimedFrames = int64(claimed / (bytes * size_t(info.channels)));
            }
        }
        line = next != nullptr ? next + 1 : nullptr;
    }
}

// Until the pipe has data or its writer closed it; then the descriptor is
// made blocking again for the reader.
bool WaitForWriter(int fd, const std::string& path, double seconds, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            char text[64];
            snprintf(text, sizeof text, "%g", seconds);
            *error = "cannot read input '" + path + "': no writer on the named pipe within " + text + " s";
            return false;
        }
        struct pollfd wait = {fd, POLLIN, 0};
        int ready = poll(&wait, 1, int(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) {
            *error = "cannot read input '" + path + "': " + strerror(errno);
            return false;
        }
        if (ready < 0 && errno == EINTR) {
            *error = "interrupted";
            return false;
        }
        if (ready > 0)
            break;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

}  // namespace

std::unique_ptr<SampleGenerator> OpenFileSource(const std::string& path,
                                                std::optional<SampleFormat> forced, std::string* error,
                                                double pipeWaitSeconds, const RawInput* raw)
{
    const bool standardInput = path == "-";
    const std::string name = standardInput ? std::string("standard input") : path;
    int fd = -1;
    if (standardInput) {
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            *error = "cannot read standard input: " + std::string(strerror(errno));
            return nullptr;
        }
        if (isatty(fd)) {
            close(fd);
            *error = "standard input is a terminal: pipe audio into it or give location=FILE";
            return nullptr;
        }
    } else {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            *error = "cannot open input '" + path + "': " + strerror(errno);
            return nullptr;
        }
        if (S_ISDIR(status.st_mode)) {
            *error = "cannot open input '" + path + "': " + strerror(EISDIR);
            return nullptr;
        }
        // Opening a named pipe for reading waits for a writer, for ever if none
        // comes: open it without waiting and give the writer a time limit.
        const bool pipe = S_ISFIFO(status.st_mode);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (pipe ? O_NONBLOCK : 0));
        if (fd < 0) {
            *error = "cannot open input '" + path + "': " + strerror(errno);
            return nullptr;
        }
        if (pipe && !WaitForWriter(fd, path, pipeWaitSeconds, error)) {
            close(fd);
            return nullptr;
        }
    }
    SF_INFO info = {};
    if (raw != nullptr) {
        // Headerless samples: the user says what they are.
        info.samplerate = raw->rate;
        info.channels = raw->channels;
        info.format = SF_FORMAT_RAW | raw->subtype | SF_ENDIAN_LITTLE;
        if (!sf_format_check(&info)) {
            close(fd);
            *error = "cannot read " + (standardInput ? name : "'" + name + "'") + " as raw " +
                     StoredSampleName(raw->subtype) + " samples";
            return nullptr;
        }
    }
    // libsndfile reads most containers from a pipe right only through a
    // stream that can give back the first bytes and refuses other seeks.
    std::unique_ptr<PipeReadStream> stream;
    if (raw == nullptr && PipeNeedsReadStream(fd))
        stream = std::make_unique<PipeReadStream>(fd);
    SNDFILE* file = stream ? stream->Open(&info) : sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) {
        close(fd);
        // libsndfile names the cause: unreadable, or a format it cannot read.
        *error = "cannot read input " + (standardInput ? name : "'" + name + "'") + ": " + sf_strerror(nullptr) +
                 (raw == nullptr && standardInput ? " (headerless samples need type=raw rate=HZ channels=N format=F)"
                                                  : "");
        return nullptr;
    }
    // After opening, libsndfile has the file positioned at the first frame.
    const int64 dataStart = standardInput || stream ? -1 : int64(lseek(fd, 0, SEEK_CUR));
    const int streamFd = stream ? fd : -1;
    auto closeInput = [&] {
        sf_close(file);
        if (streamFd >= 0)
            close(streamFd);
    };
    if (info.channels < 1 || info.samplerate < 1) {
        closeInput();
        *error = "cannot read input " + (standardInput ? name : "'" + name + "'") + ": no channels or no sample rate";
        return nullptr;
    }
    // Rates travel through the graph as floats: one a float cannot hold
    // would reach the output as its neighbour.
    if (double(float(info.samplerate)) != double(info.samplerate)) {
        closeInput();
        char nearest[32];
        snprintf(nearest, sizeof nearest, "%.0f", double(float(info.samplerate)));
        *error = "cannot read input " + (standardInput ? name : "'" + name + "'") + ": its rate of " +
                 std::to_string(info.samplerate) + " Hz cannot be kept exactly (the nearest rate carried is " +
                 nearest + " Hz)";
        return nullptr;
    }
    int64 claimed = info.frames;
    bool unknownLength = false;
    if (raw == nullptr)
        ReadChunkClaim(file, info, &claimed, &unknownLength);
    else
        unknownLength = standardInput;
    // Where a header gives no length, libsndfile takes it from the size of
    // the pipe, which is unknown: a length no header says.
    const bool fromPipe = lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
    if (fromPipe && raw == nullptr && claimed > (int64(1) << 40))
        unknownLength = true;
    SampleFormat format = SampleFormat::kFloat;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            format = SampleFormat::kShort;
            break;
        default:
            break;
    }
    if (forced)
        format = *forced;
    return std::make_unique<FileSource>(file, info, format, name, dataStart, claimed, unknownLength, std::move(stream),
                                        streamFd);
}

}  // namespace zmedia::host
