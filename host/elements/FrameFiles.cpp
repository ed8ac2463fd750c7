/*
 * Reads and writes files that hold nothing but 32-bit floats, frame after frame, with no header.
 * Since the file carries no frame size or rate, the reader is told both and works out the number
 * of frames from the file's length. The source reads straight into the caller's buffer and stops
 * at that number. The writer gathers small buffers in memory and sends them in large pieces to a
 * hidden temporary file beside the target. Commit flushes, closes and renames it, so the target
 * path changes only once the output is complete; Abandon deletes it instead.
 */
#include "elements/FrameFiles.h"

#include "elements/AnalyserNode.h"
#include "core/Pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zmedia::host {

namespace {

// Owns the descriptor from construction and closes it when destroyed. One frame is fElements
// floats, reported to the pipeline as that many channels.
class FrameSource : public SampleGenerator {
public:
    FrameSource(int fd, std::string path, uint32 elements, float rate, int64 frames)
        : fFd(fd), fPath(std::move(path)), fElements(elements), fRate(rate), fTotal(frames)
    {
    }
    ~FrameSource() override { close(fFd); }

    float Rate() const override { return fRate; }
    uint32 Channels() const override { return fElements; }
    SampleFormat Format() const override { return SampleFormat::kFloat; }
    int64 TotalFrames() const override { return fTotal; }
    media_type Type() const override { return ZFrequencyMediaType; }

    // Returns the number of frames read, 0 at the end and -1 on failure with the reason in
    // ErrorText. A read may deliver less than asked, so the loop goes on until the whole request
    // is in and a frame is never handed over in part.
    int64 Fill(void* data, int64 frames) override
    {
        // Near the end the request shrinks to what is left: with 10 frames in total and 8 read, a
        // request for 4 becomes 2, and the next call returns 0.
        frames = std::min(frames, fTotal - fRead);
        if (frames <= 0)
            return 0;
        const size_t want = size_t(frames) * fElements * sizeof(float);
        size_t got = 0;
        while (got < want) {
            ssize_t n = read(fFd, static_cast<char*>(data) + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fError = "cannot read '" + fPath + "': " + strerror(errno);
                return -1;
            }
            // The request was already cut to the length measured at opening, so end of file here
            // means the file has since become shorter.
            if (n == 0) {
                fError = "cannot read '" + fPath + "': the file ends early";
                return -1;
            }
            got += size_t(n);
        }
        fRead += frames;
        return frames;
    }

    std::string ErrorText() const override { return fError; }

    void Describe(StreamSummary* out) const override
    {
        out->what = fPath;
        out->sampleFormat = "frames of " + std::to_string(fElements) + " floats";
        out->rate = fRate;
        out->frames = fTotal;
    }

private:
    int fFd;
    std::string fPath;
    uint32 fElements;
    float fRate;
    int64 fTotal;
    // Frames delivered so far; it moves on only after a complete read.
    int64 fRead = 0;
    std::string fError;
};

// The temporary's name marks unfinished output: while fTemporary is set, Abandon has a file to
// delete. Commit clears it after the rename, so the destructor's Abandon then leaves the finished
// file alone.
class FrameWriter : public SampleWriter {
public:
    explicit FrameWriter(std::string path) : fPath(std::move(path)) {}
    ~FrameWriter() override { Abandon(); }

    bool AcceptsType(media_type type) const override
    {
        return type == ZFrequencyMediaType || type == B_MEDIA_RAW_AUDIO;
    }

    bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const override
    {
        if (format != SampleFormat::kFloat) {
            *whyNot = "frames stores 32-bit float frames only";
            return false;
        }
        return channels > 0;
    }

    bool Open(float, uint32 channels, SampleFormat, std::string* error) override
    {
        fFrameBytes = size_t(channels) * sizeof(float);
        std::string directory = ".";
        std::string base = fPath;
        std::string::size_type slash = fPath.rfind('/');
        if (slash != std::string::npos) {
            directory = slash == 0 ? "/" : fPath.substr(0, slash);
            base = fPath.substr(slash + 1);
        }
        // The temporary goes in the target's own directory because rename cannot cross file
        // systems. For "out/a.f32" the pattern is "out/.a.f32.zmedia-XXXXXX".
        std::string pattern = directory + "/." + base + ".zmedia-XXXXXX";
        // mkstemp replaces the X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fFd = mkstemp(name.data());
        if (fFd < 0) {
            *error = "cannot create output file in '" + directory + "': " + strerror(errno);
            return false;
        }
        fTemporary = name.data();
        // mkstemp creates the file readable by its owner only. The usual permissions are restored
        // here: a umask of 022 gives 0644. The mask can be read only by setting it, hence the
        // second call that puts it back.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fFd, 0666 & ~mask);
        return true;
    }

    bool Write(const void* data, int64 frames) override
    {
        // Spectra come one buffer at a time as floats: the first fixes the
        // frame size that the file's reader must know.
        if (fFrameBytes == sizeof(float)) {
            // With one channel a frame is a single float, so the count of frames is the spectrum's
            // length. After a first buffer of 512, one of 256 is refused.
            if (fSpectrumFloats == 0)
                fSpectrumFloats = frames;
            if (frames != fSpectrumFloats) {
                fError = "cannot write '" + fPath + "': frames of " + std::to_string(fSpectrumFloats) +
                         " floats, then one of " + std::to_string(frames) + " (a frames file holds one size)";
                return false;
            }
        }
        // A spectrum is a few hundred bytes: a system call each would cost
        // about as much as the analysis. They are gathered and written in
        // large pieces, the last at Commit.
        const size_t bytes = size_t(frames) * fFrameBytes;
        // Flushing before the new data is added or written directly keeps the bytes in order. With
        // 200 KiB pending, a 100 KiB buffer first sends the 200 and then waits in their place.
        if (fPending.size() + bytes > kPieceBytes && !mFlush())
            return false;
        if (bytes >= kPieceBytes)
            return mWriteAll(data, bytes);
        const char* from = static_cast<const char*>(data);
        fPending.insert(fPending.end(), from, from + bytes);
        return true;
    }

    std::string ErrorText() const override { return fError; }

    bool Commit(std::string* error) override
    {
        if (fFd >= 0 && !mFlush()) {
            *error = fError;
            Abandon();
            return false;
        }
        if (fFd >= 0) {
            const int status = close(fFd);
            // Forgotten before the status is looked at, so that Abandon does not close the same
            // descriptor twice.
            fFd = -1;
            if (status != 0) {
                *error = "cannot finish '" + fPath + "': " + strerror(errno);
                Abandon();
                return false;
            }
        }
        if (fTemporary.empty())
            return true;
        if (rename(fTemporary.c_str(), fPath.c_str()) != 0) {
            *error = "cannot rename the output into '" + fPath + "': " + strerror(errno);
            Abandon();
            return false;
        }
        fTemporary.clear();
        return true;
    }

    void Abandon() override
    {
        fPending.clear();
        if (fFd >= 0) {
            close(fFd);
            fFd = -1;
        }
        if (!fTemporary.empty()) {
            unlink(fTemporary.c_str());
            fTemporary.clear();
        }
    }

private:
    static constexpr size_t kPieceBytes = 256 * 1024;

    bool mWriteAll(const void* data, size_t bytes)
    {
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = write(fFd, static_cast<const char*>(data) + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fError = "cannot write '" + fPath + "': " + strerror(errno);
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

    bool mFlush()
    {
        if (fPending.empty())
            return true;
        const bool ok = mWriteAll(fPending.data(), fPending.size());
        fPending.clear();
        return ok;
    }

    std::string fPath;
    int fFd = -1;
    std::vector<char> fPending;
    size_t fFrameBytes = 0;
    int64 fSpectrumFloats = 0;
    std::string fTemporary;
    std::string fError;
};

}  // namespace

std::unique_ptr<SampleGenerator> OpenFrameSource(const std::string& location, uint32 elements, float rate,
                                                 std::string* error)
{
    int fd = open(location.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open input '" + location + "': " + strerror(errno);
        return nullptr;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int cause = S_ISDIR(status.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
        close(fd);
        *error = "cannot read input '" + location + "': " +
                 (cause == EINVAL ? std::string("not a regular file") : strerror(cause));
        return nullptr;
    }
    const int64 frameBytes = elements * int64(sizeof(float));
    // With 256 elements a frame is 1024 bytes: 4096 bytes make 4 frames, while 4100 are refused.
    // An empty file passes as 0 frames.
    if (status.st_size % frameBytes != 0) {
        close(fd);
        *error = "cannot read input '" + location + "': its " + std::to_string(status.st_size) +
                 " bytes are not a whole number of frames of " + std::to_string(elements) + " floats";
        return nullptr;
    }
    return std::make_unique<FrameSource>(fd, location, elements, rate,
                                         int64(status.st_size) / frameBytes);
}

std::unique_ptr<SampleWriter> MakeFrameWriter(const std::string& path)
{
    return std::make_unique<FrameWriter>(path);
}

}  // namespace zmedia::host
