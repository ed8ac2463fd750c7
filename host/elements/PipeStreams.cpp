/*
 * Gives libsndfile virtual I/O over a raw descriptor: a seekable file to write, a pipe to write
 * and a pipe to read. Each Open passes the static callbacks with the stream object as their user
 * pointer, so the object must outlive the SNDFILE. The pipe streams answer seeks from their own
 * counters, because the descriptor cannot move, while the file stream asks the kernel for its
 * position. Write errors stay in the object for the caller to ask about, and a read that stalls is
 * given up through the stop flag watched by WaitForPipeData.
 */
#include "elements/PipeStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

// Enough for any container's header and the look-ahead of its decoder.
constexpr size_t kKeptBytes = 1 << 20;
// More than the longest Ogg page (some 64 KiB).
constexpr size_t kTailBytes = 128 << 10;

}  // namespace

// ---- writing a file ----

FileWriteStream::FileWriteStream(int fd) : fFd(fd)
{
    const off_t at = lseek(fd, 0, SEEK_CUR);
    // lseek gives -1 where the descriptor cannot seek, and the start then counts as 0. A
    // descriptor standing at byte 100 gives fStart 100, so libsndfile's position 0 is byte 100 on
    // disk.
    fStart = at > 0 ? sf_count_t(at) : 0;
}

SNDFILE* FileWriteStream::Open(SF_INFO* info)
{
    SF_VIRTUAL_IO io = {mLength, mSeek, mRead, mWrite, mTell};
    return sf_open_virtual(&io, SFM_WRITE, info, this);
}

sf_count_t FileWriteStream::mLength(void* self)
{
    FileWriteStream* stream = static_cast<FileWriteStream*>(self);
    struct stat status;
    if (fstat(stream->fFd, &status) != 0)
        return -1;
    return std::max<sf_count_t>(0, sf_count_t(status.st_size) - stream->fStart);
}

sf_count_t FileWriteStream::mSeek(sf_count_t offset, int whence, void* self)
{
    FileWriteStream* stream = static_cast<FileWriteStream*>(self);
    // Only an absolute offset needs the start added: SEEK_CUR and SEEK_END count from places the
    // kernel knows, and the result is brought back to libsndfile's count below.
    if (whence == SEEK_SET)
        offset += stream->fStart;
    const off_t to = lseek(stream->fFd, off_t(offset), whence);
    return to < 0 ? -1 : sf_count_t(to) - stream->fStart;
}

sf_count_t FileWriteStream::mRead(void* data, sf_count_t count, void* self)
{
    FileWriteStream* stream = static_cast<FileWriteStream*>(self);
    char* out = static_cast<char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t got = read(stream->fFd, out + done, size_t(count - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

sf_count_t FileWriteStream::mWrite(const void* data, sf_count_t count, void* self)
{
    FileWriteStream* stream = static_cast<FileWriteStream*>(self);
    const char* bytes = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t written = write(stream->fFd, bytes + done, size_t(count - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that takes nothing is a full disk that did not say so.
            if (stream->fWriteError == 0)
                stream->fWriteError = written < 0 ? errno : ENOSPC;
            break;
        }
        done += written;
    }
    // Bytes that did not land count too: with fStart 0, a write of 500 at 1000 that stops after
    // 200 leaves the descriptor at 1200, and the 300 missing make the extent 1500.
    const off_t at = lseek(stream->fFd, 0, SEEK_CUR);
    if (at >= 0)
        stream->fExtent = std::max(stream->fExtent, sf_count_t(at) - stream->fStart + (count - done));
    return done;
}

sf_count_t FileWriteStream::mTell(void* self)
{
    FileWriteStream* stream = static_cast<FileWriteStream*>(self);
    const off_t at = lseek(stream->fFd, 0, SEEK_CUR);
    return at < 0 ? -1 : sf_count_t(at) - stream->fStart;
}

// ---- writing a pipe ----

SNDFILE* PipeWriteStream::Open(SF_INFO* info)
{
    SF_VIRTUAL_IO io = {mLength, mSeek, mRead, mWrite, mTell};
    return sf_open_virtual(&io, SFM_WRITE, info, this);
}

sf_count_t PipeWriteStream::mLength(void* self)
{
    return static_cast<PipeWriteStream*>(self)->fEnd;
}

sf_count_t PipeWriteStream::mSeek(sf_count_t offset, int whence, void* self)
{
    PipeWriteStream* stream = static_cast<PipeWriteStream*>(self);
    sf_count_t to = -1;
    if (whence == SEEK_SET)
        to = offset;
    else if (whence == SEEK_CUR)
        to = stream->fPosition + offset;
    else if (whence == SEEK_END)
        to = stream->fEnd + offset;
    if (to < 0)
        return -1;
    stream->fPosition = to;
    return to;
}

sf_count_t PipeWriteStream::mRead(void*, sf_count_t, void*)
{
    return 0;  // what went down a pipe cannot be read back
}

sf_count_t PipeWriteStream::mWrite(const void* data, sf_count_t count, void* self)
{
    PipeWriteStream* stream = static_cast<PipeWriteStream*>(self);
    const char* bytes = static_cast<const char*>(data);
    sf_count_t skip = 0;
    // Bytes the pipe already carried are skipped: with fEnd 1000, a write of 300 at 900 drops the
    // first 100 and sends 200. A rewrite that lies wholly before fEnd sends nothing and still
    // returns its full count, so the encoder sees success.
    if (stream->fPosition < stream->fEnd)
        skip = std::min(count, stream->fEnd - stream->fPosition);
    // A jump past the end would leave a hole: the pipe gets zeros there,
    // as a file would read.
    static const char zeros[4096] = {};
    // Runs only when the position is past fEnd, where skip is 0: at fEnd 1000 and position 6000,
    // 4096 zeros go out and then 904, if each write is taken whole.
    while (stream->fPosition + skip > stream->fEnd) {
        const size_t gap = size_t(std::min<sf_count_t>(stream->fPosition - stream->fEnd, sizeof zeros));
        const ssize_t written = write(stream->fFd, zeros, gap);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            stream->fWriteError = written < 0 ? errno : EIO;
            return 0;
        }
        stream->fEnd += written;
    }
    for (sf_count_t done = skip; done < count;) {
        const ssize_t written = write(stream->fFd, bytes + done, size_t(count - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            stream->fWriteError = written < 0 ? errno : EIO;
            // What got through still counts, skipped bytes included, so that the position and fEnd
            // stay true after a failure.
            stream->fPosition += done;
            stream->fEnd = std::max(stream->fEnd, stream->fPosition);
            return done;
        }
        done += written;
    }
    stream->fPosition += count;
    stream->fEnd = std::max(stream->fEnd, stream->fPosition);
    return count;
}

sf_count_t PipeWriteStream::mTell(void* self)
{
    return static_cast<PipeWriteStream*>(self)->fPosition;
}

// ---- reading ----

SNDFILE* PipeReadStream::Open(SF_INFO* info)
{
    SF_VIRTUAL_IO io = {mLength, mSeek, mRead, mWrite, mTell};
    return sf_open_virtual(&io, SFM_READ, info, this);
}

sf_count_t PipeReadStream::mLength(void*)
{
    return SF_COUNT_MAX;  // a pipe's length is known only at its end
}

sf_count_t PipeReadStream::mSeek(sf_count_t offset, int whence, void* self)
{
    PipeReadStream* stream = static_cast<PipeReadStream*>(self);
    // SEEK_END leaves this at -1 and is refused. With 3 MiB taken and 1 MiB kept, a seek to any of
    // the kept bytes or to exactly 3 MiB succeeds, and one to 2 MiB fails.
    sf_count_t to = -1;
    if (whence == SEEK_SET)
        to = offset;
    else if (whence == SEEK_CUR)
        to = stream->fPosition + offset;
    // Back into the kept bytes, or to where the pipe is; decoders that look
    // for the stream's end (to tell its length) are told it cannot be done,
    // and read on without it.
    if (to < 0 || to > stream->fTaken || (to < stream->fTaken && to >= sf_count_t(stream->fKept.size())))
        return -1;
    stream->fPosition = to;
    return to;
}

sf_count_t PipeReadStream::mRead(void* data, sf_count_t count, void* self)
{
    PipeReadStream* stream = static_cast<PipeReadStream*>(self);
    char* out = static_cast<char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        if (stream->fPosition < stream->fTaken) {
            const sf_count_t kept = std::min(stream->fTaken, sf_count_t(stream->fKept.size()));
            // Reached after going back when more was taken than kept: the replay stops at the last
            // kept byte and the read comes back short, rather than jump over the gap to where the
            // pipe stands.
            if (stream->fPosition >= kept)
                break;
            const sf_count_t part = std::min(count - done, kept - stream->fPosition);
            memcpy(out + done, stream->fKept.data() + stream->fPosition, size_t(part));
            done += part;
            stream->fPosition += part;
            continue;
        }
        if (!WaitForPipeData(stream->fFd, stream->fStop)) {
            stream->fStopped.store(true);
            break;
        }
        const ssize_t got = read(stream->fFd, out + done, size_t(count - done));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        stream->fTail.insert(stream->fTail.end(), out + done, out + done + got);
        // The tail is cut only once it passes 256 KiB, down to its last 128 KiB, so that not every
        // read has to move it.
        if (stream->fTail.size() > 2 * kTailBytes)
            stream->fTail.erase(stream->fTail.begin(), stream->fTail.end() - kTailBytes);
        if (stream->fKept.size() < kKeptBytes) {
            const size_t keep = std::min(size_t(got), kKeptBytes - stream->fKept.size());
            stream->fKept.insert(stream->fKept.end(), out + done, out + done + keep);
        }
        done += got;
        stream->fPosition += got;
        stream->fTaken += got;
    }
    return done;
}

sf_count_t PipeReadStream::mWrite(const void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t PipeReadStream::mTell(void* self)
{
    return static_cast<PipeReadStream*>(self)->fPosition;
}

bool WaitForPipeData(int fd, const std::atomic<bool>* stop)
{
    while (stop == nullptr || !stop->load()) {
        // Short waits: the flag is set from a signal handler, whose
        // interruption may land on another thread.
        struct pollfd wait = {fd, POLLIN, 0};
        // Without a flag poll blocks until something happens; with one, a timeout leads back to
        // the loop's test every 50 ms. A flag that is already set returns false even when bytes
        // are waiting.
        const int ready = poll(&wait, 1, stop != nullptr ? 50 : -1);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;  // bytes, the writer gone, or an error for the read to report
    }
    return false;
}

}  // namespace zmedia::host
