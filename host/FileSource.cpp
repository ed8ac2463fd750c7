#include "FileSource.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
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

class FileSource : public SampleGenerator {
public:
    FileSource(SNDFILE* file, const SF_INFO& info, SampleFormat format, std::string path, int64 dataStart)
        : fFile(file), fInfo(info), fFormat(format), fPath(std::move(path)), fDataStart(dataStart)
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
    ~FileSource() override { sf_close(fFile); }

    float Rate() const override { return float(fInfo.samplerate); }
    uint32 Channels() const override { return uint32(fInfo.channels); }
    SampleFormat Format() const override { return fFormat; }
    int64 TotalFrames() const override { return fInfo.frames; }

    int64 Fill(void* data, int64 frames) override
    {
        if (fRaw) {
            frames = std::min<int64>(frames, fInfo.frames - fRead);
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
                const uint64 position = uint64(fDataStart) + uint64(fRead * fFrameBytes);
                const uint64 skew = (uint64(reinterpret_cast<uintptr_t>(data)) - position) & 4095;
                if ((skew >= 1 && skew < 32) || skew > 4096 - 32) {
                    const int64 shift = int64(((skew - 32) & 4095) / uint64(fFrameBytes));
                    if (shift > 0)
                        frames = std::min<int64>(frames, shift);
                }
            }
            const sf_count_t bytes = frames * fFrameBytes;
            const sf_count_t got = sf_read_raw(fFile, data, bytes);
            if (got != bytes) {
                fError = "cannot read '" + fPath + "': " +
                         (sf_error(fFile) != SF_ERR_NO_ERROR ? sf_strerror(fFile) : "the file ends early");
                return -1;
            }
            fRead += frames;
            return frames;
        }
        sf_count_t got = fFormat == SampleFormat::kShort
                             ? sf_readf_short(fFile, static_cast<short*>(data), frames)
                             : sf_readf_float(fFile, static_cast<float*>(data), frames);
        if (got < frames && sf_error(fFile) != SF_ERR_NO_ERROR) {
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
        out->frames = fInfo.frames;
    }

private:
    SNDFILE* fFile;
    SF_INFO fInfo;
    SampleFormat fFormat;
    std::string fPath;
    std::string fError;
    bool fRaw = false;
    sf_count_t fFrameBytes = 0;
    int64 fRead = 0;
    int64 fDataStart = -1;  // byte offset of the first frame in the file; -1: unknown
};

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
                                                double pipeWaitSeconds)
{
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
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (pipe ? O_NONBLOCK : 0));
    if (fd < 0) {
        *error = "cannot open input '" + path + "': " + strerror(errno);
        return nullptr;
    }
    if (pipe && !WaitForWriter(fd, path, pipeWaitSeconds, error)) {
        close(fd);
        return nullptr;
    }
    SF_INFO info = {};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) {
        close(fd);
        // libsndfile names the cause: unreadable, or a format it cannot read.
        *error = "cannot read input '" + path + "': " + sf_strerror(nullptr);
        return nullptr;
    }
    // After opening, libsndfile has the file positioned at the first frame.
    const int64 dataStart = int64(lseek(fd, 0, SEEK_CUR));
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file);
        *error = "cannot read input '" + path + "': no channels or no sample rate";
        return nullptr;
    }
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
    return std::make_unique<FileSource>(file, info, format, path, dataStart);
}

}  // namespace zmedia::host
