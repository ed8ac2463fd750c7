#include "elements/FileSource.h"

#include "core/StopRequest.h"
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

#include <vector>

namespace zmedia::host {

namespace {

size_t StoredBytesOf(int subtype)
{
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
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

// What the last complete Ogg page in `bytes` says: whether one was found,
// whether it ends the stream, and its granule position (for Vorbis and
// Opus a count of samples).
struct OggEnd {
    bool found = false;
    bool last = false;
    int64 granule = 0;
};

OggEnd LastOggPage(const std::vector<char>& bytes)
{
    OggEnd end;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    for (size_t at = 0; at + 27 <= size; at++) {
        if (memcmp(data + at, "OggS", 4) != 0 || data[at + 4] != 0)
            continue;
        const size_t segments = data[at + 26];
        if (at + 27 + segments > size)
            continue;
        size_t body = 0;
        for (size_t i = 0; i < segments; i++)
            body += data[at + 27 + i];
        if (at + 27 + segments + body > size)
            continue;
        end.found = true;
        end.last = (data[at + 5] & 0x04) != 0;
        int64 granule = 0;
        for (int i = 7; i >= 0; i--)
            granule = int64(uint64(granule) << 8 | data[at + 6 + i]);
        end.granule = granule;
    }
    return end;
}

// The last bytes of a file, for its last pages.
std::vector<char> FileTail(int fd)
{
    std::vector<char> tail;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return tail;
    const off_t from = std::max<off_t>(0, status.st_size - (128 << 10));
    tail.resize(size_t(status.st_size - from));
    size_t done = 0;
    while (done < tail.size()) {
        const ssize_t got = pread(fd, tail.data() + done, tail.size() - done, from + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    tail.resize(done);
    return tail;
}

class FileSource : public SampleGenerator {
public:
    FileSource(SNDFILE* file, const SF_INFO& info, SampleFormat format, std::string path, int64 dataStart,
               int64 claimedFrames, bool unknownLength, std::unique_ptr<PipeReadStream> stream, int streamFd,
               int inputFd)
        : fStream(std::move(stream)),
          fStreamFd(streamFd),
          fInputFd(inputFd),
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
        if (ended && (fInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
            return mOggTruncation(read);
        if (!ended || fClaimed < 0 || read >= fClaimed)
            return {};
        return "'" + fPath + "' is truncated: its header says " + std::to_string(fClaimed) + " frames, it holds " +
               std::to_string(read) + (fCutShort.empty() ? "" : " (" + fCutShort + ")");
    }

    // An Ogg stream's header gives no length: a whole one ends in a page
    // that says it is the last, and a cut one lacks it (libsndfile then
    // often decodes nothing at all).
    std::string mOggTruncation(int64 read) const
    {
        const OggEnd end = LastOggPage(fStream ? fStream->Tail() : FileTail(fInputFd));
        const std::string cause = !end.found  ? "it ends without a whole page"
                                  : !end.last ? "it ends without its last page"
                                  : read == 0 ? "it gives no frame"
                                              : "";
        if (cause.empty())
            return {};
        return "'" + fPath + "' is truncated: " + cause + ", it holds " + std::to_string(read) + " frames" +
               (fCutShort.empty() ? "" : " (" + fCutShort + ")");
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

    bool SkipTo(int64 frame) override
    {
        // A pipe's reader keeps what it has read, not where it could go,
        // and a stream of unknown length has no end to seek within.
        if (fStream || fUnknownLength || !fInfo.seekable || fRead.load() != 0 || frame <= 0 || frame > fInfo.frames)
            return false;
        if (sf_seek(fFile, frame, SEEK_SET) == frame) {
            fRead.store(frame);
            return true;
        }
        // Back to the start, to read and drop; if even that fails, the
        // first read says so.
        sf_seek(fFile, 0, SEEK_SET);
        return false;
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
    int fInputFd = -1;  // the input's descriptor, owned by libsndfile or as fStreamFd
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

// The first bytes of an input, read again to learn what its header says:
// from the file itself, or from what a pipe's reader kept.
class HeaderBytes {
public:
    HeaderBytes(int fd, const std::vector<char>* kept) : fFd(fd), fKept(kept) {}

    // False when the `size` bytes at `offset` are not all there.
    bool Read(int64 offset, void* out, size_t size) const
    {
        if (offset < 0)
            return false;
        if (fKept != nullptr) {
            if (uint64(offset) + size > fKept->size())
                return false;
            memcpy(out, fKept->data() + offset, size);
            return true;
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t got = pread(fFd, static_cast<char*>(out) + done, size - done, off_t(offset + int64(done)));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }

private:
    int fFd;
    const std::vector<char>* fKept;
};

uint64 Big(const unsigned char* bytes, int count)
{
    uint64 value = 0;
    for (int i = 0; i < count; i++)
        value = value << 8 | bytes[i];
    return value;
}

uint64 Little(const unsigned char* bytes, int count)
{
    uint64 value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

// What a container's header says of its sample data.
struct DataClaim {
    bool found = false;          // the header was read and names a size
    bool unknownLength = false;  // a stream's "not known yet"
    uint64 bytes = 0;            // when found and known
};

// A 32-bit size of all ones, or nearly (some writers round it down), or of
// zero, is a stream's way of saying it does not know its length yet.
void Claim32(uint64 size, DataClaim* claim)
{
    claim->found = true;
    if (size == 0 || size >= 0x7fff0000ULL)
        claim->unknownLength = true;
    else
        claim->bytes = size;
}

// Walks the chunks from `offset` to the data chunk: ids of four bytes,
// 32-bit sizes, padded to an even length.
constexpr int kMaxChunks = 4096;

DataClaim WavClaim(const HeaderBytes& header)
{
    DataClaim claim;
    unsigned char top[12];
    if (!header.Read(0, top, sizeof top) || memcmp(top + 8, "WAVE", 4) != 0)
        return claim;
    const bool big = memcmp(top, "RIFX", 4) == 0;
    const bool sized64 = memcmp(top, "RF64", 4) == 0 || memcmp(top, "BW64", 4) == 0;
    if (!big && !sized64 && memcmp(top, "RIFF", 4) != 0)
        return claim;
    uint64 ds64Data = 0;
    bool haveDs64 = false;
    int64 at = 12;
    for (int i = 0; i < kMaxChunks; i++) {
        unsigned char chunk[8];
        if (!header.Read(at, chunk, sizeof chunk))
            return claim;
        const uint64 size = big ? Big(chunk + 4, 4) : Little(chunk + 4, 4);
        if (memcmp(chunk, "ds64", 4) == 0) {
            unsigned char sizes[16];
            if (header.Read(at + 8, sizes, sizeof sizes)) {
                ds64Data = Little(sizes + 8, 8);
                haveDs64 = true;
            }
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (sized64 && size == 0xffffffffULL && haveDs64) {
                claim.found = true;
                if (ds64Data == 0 || ds64Data >= (uint64(1) << 62))
                    claim.unknownLength = true;
                else
                    claim.bytes = ds64Data;
                return claim;
            }
            Claim32(size, &claim);
            return claim;
        }
        at += 8 + int64(size) + int64(size & 1);
    }
    return claim;
}

// Sony Wave64: GUID chunk ids, 64-bit sizes that count the chunk's own
// 24 bytes, padded to 8.
DataClaim W64Claim(const HeaderBytes& header)
{
    static const unsigned char kRiff[16] = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                                            0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
    static const unsigned char kData[16] = {'d', 'a', 't', 'a', 0xf3, 0xac, 0xd3, 0x11,
                                            0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
    DataClaim claim;
    unsigned char top[40];
    if (!header.Read(0, top, sizeof top) || memcmp(top, kRiff, 16) != 0)
        return claim;
    int64 at = 40;
    for (int i = 0; i < kMaxChunks; i++) {
        unsigned char chunk[24];
        if (!header.Read(at, chunk, sizeof chunk))
            return claim;
        const uint64 size = Little(chunk + 16, 8);
        if (size < 24)
            return claim;
        if (memcmp(chunk, kData, 16) == 0) {
            claim.found = true;
            claim.bytes = size - 24;
            return claim;
        }
        at += int64((size + 7) & ~uint64(7));
    }
    return claim;
}

// AIFF and AIFF-C: the sound data chunk's size counts its offset and block
// size fields and the offset's padding before the first frame.
DataClaim AiffClaim(const HeaderBytes& header)
{
    DataClaim claim;
    unsigned char top[12];
    if (!header.Read(0, top, sizeof top) || memcmp(top, "FORM", 4) != 0 ||
        (memcmp(top + 8, "AIFF", 4) != 0 && memcmp(top + 8, "AIFC", 4) != 0))
        return claim;
    int64 at = 12;
    for (int i = 0; i < kMaxChunks; i++) {
        unsigned char chunk[16];
        if (!header.Read(at, chunk, 8))
            return claim;
        const uint64 size = Big(chunk + 4, 4);
        if (memcmp(chunk, "SSND", 4) == 0) {
            if (!header.Read(at + 8, chunk + 8, 8))
                return claim;
            const uint64 offset = Big(chunk + 8, 4);
            if (size == 0 || size >= 0x7fff0000ULL) {
                Claim32(size, &claim);
                return claim;
            }
            if (size < 8 + offset)
                return claim;
            claim.found = true;
            claim.bytes = size - 8 - offset;
            return claim;
        }
        at += 8 + int64(size) + int64(size & 1);
    }
    return claim;
}

// Core Audio: 64-bit chunk sizes; a data size of -1 means "to the end";
// the data chunk starts with a 4-byte edit count.
DataClaim CafClaim(const HeaderBytes& header)
{
    DataClaim claim;
    unsigned char top[8];
    if (!header.Read(0, top, sizeof top) || memcmp(top, "caff", 4) != 0)
        return claim;
    int64 at = 8;
    for (int i = 0; i < kMaxChunks; i++) {
        unsigned char chunk[12];
        if (!header.Read(at, chunk, sizeof chunk))
            return claim;
        const uint64 size = Big(chunk + 4, 8);
        if (memcmp(chunk, "data", 4) == 0) {
            claim.found = true;
            if (size == ~uint64(0) || size < 4)
                claim.unknownLength = true;
            else
                claim.bytes = size - 4;
            return claim;
        }
        if (size >= (uint64(1) << 62))
            return claim;
        at += 12 + int64(size);
    }
    return claim;
}

// Sun/NeXT AU: the data size is the header's third word; all ones is
// "unknown". Big-endian files start ".snd", little-endian ones "dns.".
DataClaim AuClaim(const HeaderBytes& header)
{
    DataClaim claim;
    unsigned char top[12];
    if (!header.Read(0, top, sizeof top))
        return claim;
    const bool big = memcmp(top, ".snd", 4) == 0;
    if (!big && memcmp(top, "dns.", 4) != 0)
        return claim;
    const uint64 size = big ? Big(top + 8, 4) : Little(top + 8, 4);
    claim.found = true;
    if (size == 0xffffffffULL)
        claim.unknownLength = true;
    else
        claim.bytes = size;
    return claim;
}

// Audio Visual Research: the header counts the frames itself.
DataClaim AvrFrames(const HeaderBytes& header, int64* frames)
{
    DataClaim claim;
    unsigned char top[30];
    if (!header.Read(0, top, sizeof top) || memcmp(top, "2BIT", 4) != 0)
        return claim;
    claim.found = true;
    *frames = int64(Big(top + 26, 4));
    return claim;
}

// The frames a file's header promises, from the container's own sizes:
// libsndfile trims a data chunk longer than the file to what is there and
// reports the frames that are left, so a cut file would pass as whole.
// Containers whose header gives no length keep libsndfile's count (and an
// Ogg stream's end is told by its last page: see the source's reading).
void ReadChunkClaim(int fd, const std::vector<char>* kept, const SF_INFO& info, int64* claimedFrames,
                    bool* unknownLength)
{
    *claimedFrames = info.frames;
    // What libsndfile says of a stream that does not give its length (a
    // FLAC or MP3 stream from a pipe, an Ogg file it cannot measure).
    *unknownLength = info.frames == SF_COUNT_MAX;
    struct stat status;
    // A pipe read straight by libsndfile (WAV) cannot be read again; it
    // has no length for libsndfile to trim the header's to, either, so its
    // count is the data size the header gave, where a stream's "unknown"
    // shows as for a file.
    if (kept == nullptr && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        const size_t bytes = StoredBytesOf(info.format & SF_FORMAT_SUBMASK);
        if (bytes > 0 && info.frames != SF_COUNT_MAX) {
            DataClaim claim;
            Claim32(uint64(info.frames) * bytes * uint64(info.channels), &claim);
            *unknownLength = *unknownLength || claim.unknownLength;
        }
        return;
    }
    const HeaderBytes header(fd, kept);
    DataClaim claim;
    int64 frames = -1;
    switch (info.format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
            claim = WavClaim(header);
            break;
        case SF_FORMAT_W64: claim = W64Claim(header); break;
        case SF_FORMAT_AIFF: claim = AiffClaim(header); break;
        case SF_FORMAT_CAF: claim = CafClaim(header); break;
        case SF_FORMAT_AU: claim = AuClaim(header); break;
        case SF_FORMAT_AVR: claim = AvrFrames(header, &frames); break;
        default: return;
    }
    if (!claim.found)
        return;
    if (claim.unknownLength) {
        *unknownLength = true;
        return;
    }
    if (frames >= 0) {
        *claimedFrames = std::max<int64>(frames, info.frames);
        return;
    }
    const size_t bytes = StoredBytesOf(info.format & SF_FORMAT_SUBMASK);
    if (bytes > 0 && info.channels > 0)
        *claimedFrames = std::max<int64>(int64(claim.bytes / (bytes * size_t(info.channels))), info.frames);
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
                                                double pipeWaitSeconds, const RawInput* raw, const StopRequest* stop)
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
    // stream that can give back the first bytes and refuses other seeks;
    // and only such a stream stops waiting on a stalled writer when the
    // run is interrupted (libsndfile's own reads wait on).
    std::unique_ptr<PipeReadStream> stream;
    struct stat kind;
    if (fstat(fd, &kind) == 0 && S_ISFIFO(kind.st_mode))
        stream = std::make_unique<PipeReadStream>(fd, stop != nullptr ? stop->Flag() : nullptr);
    SNDFILE* file = stream ? stream->Open(&info) : sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (stream && stream->Stopped()) {
        if (file != nullptr)
            sf_close(file);
        close(fd);
        *error = "interrupted";
        return nullptr;
    }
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
        ReadChunkClaim(fd, stream ? &stream->Kept() : nullptr, info, &claimed, &unknownLength);
    else
        unknownLength = standardInput || stream != nullptr;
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
                                        streamFd, fd);
}

}  // namespace zmedia::host
