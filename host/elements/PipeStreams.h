// libsndfile on pipes, for the containers it cannot stream by itself, and
// on files, for the encoders that do not check their own writes.
//
// Given a pipe descriptor, libsndfile treats every seek as done. Its FLAC
// encoder then "rewinds" at the end to finish the stream header, and the
// header fields land after the last frame, where every decoder loses sync.
// Reading, it hands FLAC and Ogg decoders a stream whose first bytes it has
// already taken to tell the container, reads CAF as empty and RF64 from the
// wrong place. All are mended by giving libsndfile virtual I/O that knows
// what a pipe can do.
#pragma once

#include <sndfile.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zmedia::host {

// Writes a file through a descriptor that can seek, keeping the first write
// error. Some of libsndfile's encoders (MP3's) drop what a write returns, so
// that a full disk or a size limit would give a cut file and no error: the
// writer asks this stream instead. Positions count from where the
// descriptor stood when opened, as libsndfile's own descriptor I/O does.
class FileWriteStream {
public:
    explicit FileWriteStream(int fd);

    // Runs on the thread that opens the output.
    SNDFILE* Open(SF_INFO* info);

    // errno of the first write that failed, 0 when none did.
    int WriteError() const { return fWriteError; }
    // The bytes the file holds when every write landed: the end of the
    // furthest one, from the start position.
    sf_count_t Extent() const { return fExtent; }
    // The descriptor's start position; the file on disk ends at least at
    // Start() + Extent().
    sf_count_t Start() const { return fStart; }

private:
    static sf_count_t mLength(void* self);
    static sf_count_t mSeek(sf_count_t offset, int whence, void* self);
    static sf_count_t mRead(void* data, sf_count_t count, void* self);
    static sf_count_t mWrite(const void* data, sf_count_t count, void* self);
    static sf_count_t mTell(void* self);

    int fFd;
    sf_count_t fStart = 0;
    sf_count_t fExtent = 0;
    int fWriteError = 0;
};

// Writes a stream to a descriptor that cannot seek: bytes at the end go out,
// a rewrite of bytes already sent (a header finished at the end) is dropped,
// so the stream keeps what its start said ("length unknown").
class PipeWriteStream {
public:
    explicit PipeWriteStream(int fd) : fFd(fd) {}

    // Runs on the thread that opens the output.
    SNDFILE* Open(SF_INFO* info);

    // errno of the last write that failed, 0 when none did.
    int WriteError() const { return fWriteError; }

private:
    static sf_count_t mLength(void* self);
    static sf_count_t mSeek(sf_count_t offset, int whence, void* self);
    static sf_count_t mRead(void* data, sf_count_t count, void* self);
    static sf_count_t mWrite(const void* data, sf_count_t count, void* self);
    static sf_count_t mTell(void* self);

    int fFd;
    sf_count_t fPosition = 0;  // where libsndfile believes it is
    sf_count_t fEnd = 0;       // bytes sent down the pipe
    int fWriteError = 0;
};

// Reads a stream from a descriptor that cannot seek. The first bytes are kept
// so that libsndfile may go back to the start after telling the container,
// and read them again. Every other seek is refused: one back beyond what is
// kept, and one forward past what was read (a decoder that looks at the
// stream's end to tell its length reads on without it).
//
// A pipe may stall for as long as its writer likes: every read waits for
// bytes no longer than until `stop` is set, and then reads as the end of
// the stream (Stopped() tells the two apart).
class PipeReadStream {
public:
    explicit PipeReadStream(int fd, const std::atomic<bool>* stop = nullptr) : fFd(fd), fStop(stop) {}

    // Runs on the thread that opens the input.
    SNDFILE* Open(SF_INFO* info);

    // The stream's first bytes as far as they were read (at most 1 MiB):
    // after Open, its header.
    const std::vector<char>& Kept() const { return fKept; }
    // The last bytes read (at least 128 KiB of them, where there were as
    // many): where a stream ends, its last pages.
    const std::vector<char>& Tail() const { return fTail; }
    // True once a read gave up on the pipe because `stop` was set.
    bool Stopped() const { return fStopped.load(); }

private:
    static sf_count_t mLength(void* self);
    static sf_count_t mSeek(sf_count_t offset, int whence, void* self);
    static sf_count_t mRead(void* data, sf_count_t count, void* self);
    static sf_count_t mWrite(const void* data, sf_count_t count, void* self);
    static sf_count_t mTell(void* self);

    int fFd;
    const std::atomic<bool>* fStop;
    std::atomic<bool> fStopped{false};
    std::vector<char> fKept;   // the stream's first bytes
    std::vector<char> fTail;   // the stream's last bytes
    sf_count_t fPosition = 0;  // where libsndfile reads next
    sf_count_t fTaken = 0;     // bytes taken from the pipe
};

// Waits until the pipe `fd` has bytes to read or its writer closed it:
// true then, false once `stop` is set first.
bool WaitForPipeData(int fd, const std::atomic<bool>* stop);

}  // namespace zmedia::host
