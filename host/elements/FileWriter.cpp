#include "elements/FileWriter.h"

#include "core/OutputFile.h"
#include "elements/PipeStreams.h"
#include "elements/SampleConversion.h"

#include <sndfile.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = write(fd, at, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += done;
        size -= size_t(done);
    }
    return true;
}

void Put16(std::string* out, uint32_t value)
{
    out->push_back(char(value & 0xff));
    out->push_back(char((value >> 8) & 0xff));
}

void Put32(std::string* out, uint32_t value)
{
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

// A WAV header whose sizes say "unknown": what a writer that cannot seek
// back puts there, and what readers take as "read to the end".
std::string StreamedWavHeader(int rate, uint32 channels, int subtype)
{
    const bool isFloat = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    const uint32_t bytes = uint32_t(StoredBytes(subtype));
    const uint32_t bits = bytes * 8;
    // More than two channels or more than 16 bits is the extensible form.
    const bool extensible = channels > 2 || (!isFloat && bits > 16);
    std::string header = "RIFF";
    Put32(&header, 0xffffffff);
    header += "WAVEfmt ";
    Put32(&header, extensible ? 40 : isFloat ? 18 : 16);
    Put16(&header, extensible ? 0xfffe : isFloat ? 3 : 1);
    Put16(&header, channels);
    Put32(&header, uint32_t(rate));
    Put32(&header, uint32_t(rate) * bytes * channels);
    Put16(&header, bytes * channels);
    Put16(&header, bits);
    if (extensible) {
        Put16(&header, 22);
        Put16(&header, bits);
        Put32(&header, 0);  // no speaker positions claimed
        // The subformat: PCM or IEEE float, in the standard GUID.
        Put32(&header, isFloat ? 3 : 1);
        const unsigned char tail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
        header.append(reinterpret_cast<const char*>(tail), sizeof tail);
    } else if (isFloat) {
        Put16(&header, 0);
    }
    header += "data";
    Put32(&header, 0xffffffff);
    return header;
}

class FileWriter : public SampleWriter {
public:
    explicit FileWriter(OutputSettings settings) : fSettings(std::move(settings)) {}

    ~FileWriter() override { Abandon(); }

    bool Accepts(SampleFormat format, uint32 channels, std::string* whyNot) const override
    {
        // The rate is not known yet.
        return mResolve(format, channels, 0, whyNot) != 0;
    }

    bool Open(float rate, uint32 channels, SampleFormat format, std::string* error) override
    {
        fFormat = format;
        fChannels = channels;
        // The rate travels as a float: a fraction, or a value past what an
        // int holds, would be written as some other rate.
        if (!(rate >= 1.0f) || rate != std::floor(rate) || double(rate) > double(INT_MAX)) {
            char text[48];
            snprintf(text, sizeof text, "%.9g", double(rate));
            *error = "cannot write " + mName() + " at " + text + " Hz: files store whole numbers of Hz";
            return false;
        }
        const int sampleRate = int(rate);
        std::string why;
        fSubtype = mResolve(format, channels, sampleRate, &why);
        if (fSubtype == 0) {
            *error = mName() + ": " + why;
            return false;
        }
        const int major = fSettings.container.sndfileMajor;
        const bool toStandardOutput = fSettings.path == "-";
        int fd = -1;
        if (toStandardOutput) {
            fd = fSettings.dataFd;
            if (fd < 0) {
                *error = "standard output is closed";
                return false;
            }
            if (isatty(fd)) {
                *error = "standard output is a terminal: not writing audio to it (redirect it or pipe it on)";
                return false;
            }
        } else {
            if (!fOutput.Open(fSettings.path, error))
                return false;
            fd = fOutput.Descriptor();
        }
        const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
        // libsndfile writes some containers to a pipe and finds out at the
        // end that it cannot go back to finish the header: only those that
        // are made for streaming go to one.
        if (!seekable && major != SF_FORMAT_WAV && major != SF_FORMAT_RAW && major != SF_FORMAT_FLAC &&
            major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG && major != SF_FORMAT_AU) {
            *error = "cannot write " + mName() + ": " + fSettings.container.name +
                     " cannot be streamed (WAV, FLAC, Ogg, MP3, AU and raw can)";
            return false;
        }

        if (major == SF_FORMAT_RAW || (major == SF_FORMAT_WAV && !seekable)) {
            // Bytes as they are stored, written by the host itself: raw
            // samples, and WAV where libsndfile would have to seek.
            fDirectFd = fd;
            fBytes = StoredBytes(fSubtype);
            if (major == SF_FORMAT_WAV) {
                const std::string header = StreamedWavHeader(sampleRate, channels, fSubtype);
                if (!WriteAll(fd, header.data(), header.size())) {
                    *error = "cannot write " + mName() + ": " + strerror(errno);
                    Abandon();
                    return false;
                }
            }
            return true;
        }

        SF_INFO info = {};
        info.samplerate = sampleRate;
        info.channels = int(channels);
        info.format = major | fSubtype;
        // libsndfile closes what it is given; the output keeps its own
        // descriptor to name the file by. FLAC to a pipe goes through a
        // stream that drops the header rewrite libsndfile would append; a
        // file through one that keeps the write errors libsndfile's
        // encoders may drop.
        int own = -1;
        if (!seekable && major == SF_FORMAT_FLAC) {
            fPipeStream = std::make_unique<PipeWriteStream>(fd);
            fFile = fPipeStream->Open(&info);
        } else if (seekable) {
            fFileStream = std::make_unique<FileWriteStream>(fd);
            fFileFd = fd;
            fFile = fFileStream->Open(&info);
        } else {
            own = dup(fd);
            fFile = own >= 0 ? sf_open_fd(own, SFM_WRITE, &info, SF_TRUE) : nullptr;
            fUncheckedPipeFd = fd;
        }
        if (fFile == nullptr) {
            const std::string why = own < 0 && !fPipeStream && !fFileStream ? strerror(errno) : sf_strerror(nullptr);
            if (own >= 0)
                close(own);
            *error = "cannot write " + mName() + " (" + fSettings.container.name + ", " + std::to_string(channels) +
                     " ch at " + std::to_string(sampleRate) + " Hz): " + why;
            Abandon();
            return false;
        }
        // A float file's peak chunk carries a time stamp, so identical runs
        // would differ, and the raw write path below never feeds it, so it
        // would claim silence: the file goes without one.
        sf_command(fFile, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        for (const auto& [name, value] : fSettings.tags) {
            for (const TagKind& kind : TagKinds()) {
                // A container without a place for a tag refuses it: the tag
                // is then not kept, which is all that can be done.
                if (name == kind.name)
                    sf_set_string(fFile, kind.id, value.c_str());
            }
        }
        // Little-endian containers store the bytes as packed here: one
        // write per buffer instead of libsndfile's small converted chunks.
        fRawPath = B_MEDIA_HOST_ENDIAN == B_MEDIA_LITTLE_ENDIAN &&
                   (major == SF_FORMAT_WAV || major == SF_FORMAT_W64 || major == SF_FORMAT_RF64) &&
                   StoredBytes(fSubtype) > 0 && fSubtype != SF_FORMAT_PCM_S8;
        fBytes = StoredBytes(fSubtype);
        return true;
    }

    bool Write(const void* data, int64 frames) override
    {
        const size_t samples = size_t(frames) * fChannels;
        const bool same = (fFormat == SampleFormat::kShort && fSubtype == SF_FORMAT_PCM_16) ||
                          (fFormat == SampleFormat::kFloat && fSubtype == SF_FORMAT_FLOAT);
        if (fDirectFd >= 0 || fRawPath) {
            const void* bytes = data;
            if (!same) {
                fScratch.resize(samples * fBytes);
                PackLittleEndian(data, fFormat, samples, fSubtype, fScratch.data());
                bytes = fScratch.data();
            }
            const size_t size = samples * fBytes;
            if (fDirectFd >= 0) {
                if (!WriteAll(fDirectFd, bytes, size)) {
                    fError = "cannot write " + mName() + ": " + strerror(errno);
                    return false;
                }
                return true;
            }
            if (sf_write_raw(fFile, bytes, sf_count_t(size)) != sf_count_t(size) || mStreamError() != 0) {
                fError = "cannot write " + mName() + ": " +
                         (mStreamError() != 0 ? strerror(mStreamError()) : sf_strerror(fFile));
                return false;
            }
            return true;
        }
        sf_count_t written = 0;
        const int bits = StoredBits(fSubtype);
        if (bits > 0 && !(bits == 16 && fFormat == SampleFormat::kShort)) {
            fScratch.resize(samples * sizeof(int32_t));
            int32_t* converted = reinterpret_cast<int32_t*>(fScratch.data());
            ToInt32(data, fFormat, samples, bits, converted);
            written = sf_writef_int(fFile, converted, frames);
        } else if (bits == 16) {
            written = sf_writef_short(fFile, static_cast<const short*>(data), frames);
        } else if (fFormat == SampleFormat::kFloat) {
            written = sf_writef_float(fFile, static_cast<const float*>(data), frames);
        } else {
            fScratch.resize(samples * sizeof(float));
            float* converted = reinterpret_cast<float*>(fScratch.data());
            ToFloat(data, fFormat, samples, converted);
            written = sf_writef_float(fFile, converted, frames);
        }
        if (written != frames || mStreamError() != 0) {
            fError = "cannot write " + mName() + ": " +
                     (mStreamError() != 0 ? strerror(mStreamError()) : sf_strerror(fFile));
            return false;
        }
        return true;
    }

    std::string ErrorText() const override { return fError; }

    bool Commit(std::string* error) override
    {
        if (fFile != nullptr) {
            int status = sf_close(fFile);
            fFile = nullptr;
            // The encoder's last bytes and the finished header go out at
            // the close; whether they all landed is the stream's to say,
            // and the file on disk must hold what was handed over.
            if (mStreamError() != 0) {
                *error = "cannot write " + mName() + ": " + strerror(mStreamError());
                Abandon();
                return false;
            }
            struct stat written;
            if (fFileStream && fstat(fFileFd, &written) == 0 && S_ISREG(written.st_mode) &&
                sf_count_t(written.st_size) < fFileStream->Start() + fFileStream->Extent()) {
                *error = "cannot write " + mName() + ": " + strerror(ENOSPC);
                Abandon();
                return false;
            }
            if (status != 0) {
                *error = "cannot finish " + mName() + ": " + sf_error_number(status);
                Abandon();
                return false;
            }
        }
        fDirectFd = -1;
        if (fSettings.path == "-")
            return true;
        return fOutput.Commit(error);
    }

    void Abandon() override
    {
        if (fFile != nullptr) {
            sf_close(fFile);
            fFile = nullptr;
        }
        fDirectFd = -1;
        if (fSettings.path != "-")
            fOutput.Abandon();
    }

    std::string StoredFormat() const override { return fSubtype != 0 ? StoredSampleName(fSubtype) : std::string(); }

private:
    // errno of the first write the file or pipe refused, 0 when none did.
    int mStreamError() const
    {
        if (fFileStream && fFileStream->WriteError() != 0)
            return fFileStream->WriteError();
        if (fPipeStream)
            return fPipeStream->WriteError();
        // libsndfile writes a pipe itself for the containers made for
        // streaming; its MP3 encoder does not look at what those writes
        // return. A pipe whose reader is gone says so to poll.
        if (fUncheckedPipeFd >= 0) {
            struct pollfd state = {fUncheckedPipeFd, POLLOUT, 0};
            if (poll(&state, 1, 0) > 0 && (state.revents & POLLERR) != 0)
                return EPIPE;
        }
        return 0;
    }

    std::string mName() const { return fSettings.path == "-" ? "standard output" : "'" + fSettings.path + "'"; }

    // The subtype the file gets for a connection of `format`; 0 with the
    // reason when none fits. Rate 0: not known yet, checked at one every
    // container takes and not named.
    int mResolve(SampleFormat format, uint32 channels, int knownRate, std::string* whyNot) const
    {
        const int rate = knownRate > 0 ? knownRate : 48000;
        const Container& container = fSettings.container;
        if (container.name == nullptr) {
            *whyNot = "unknown output type";
            return 0;
        }
        auto layout = [&] {
            return std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") +
                   (knownRate > 0 ? " at " + std::to_string(rate) + " Hz" : std::string());
        };
        if (container.codec != 0) {
            if (!ContainerHolds(container, container.codec, channels, rate)) {
                *whyNot = std::string(container.name) + " cannot hold " + layout();
                return 0;
            }
            return container.codec;
        }
        if (fSettings.subtype != 0) {
            if (!ContainerHolds(container, fSettings.subtype, channels, rate)) {
                *whyNot = std::string(container.name) + " cannot hold " + StoredSampleName(fSettings.subtype) +
                          " samples for " + layout();
                return 0;
            }
            return fSettings.subtype;
        }
        if (fSettings.keptSubtype != 0 && ContainerHolds(container, fSettings.keptSubtype, channels, rate))
            return fSettings.keptSubtype;
        const int carried = format == SampleFormat::kShort ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
        if (ContainerHolds(container, carried, channels, rate))
            return carried;
        if (format == SampleFormat::kFloat && ContainerHolds(container, SF_FORMAT_PCM_16, 2, 48000))
            *whyNot = std::string(container.name) + " cannot hold float samples (format=s16 or format=s24 stores integers)";
        else
            *whyNot = std::string(container.name) + " cannot hold " + SampleFormatName(format) + " samples for " +
                      layout();
        return 0;
    }

    OutputSettings fSettings;
    SampleFormat fFormat = SampleFormat::kShort;
    uint32 fChannels = 0;
    int fSubtype = 0;
    size_t fBytes = 0;
    SNDFILE* fFile = nullptr;
    bool fRawPath = false;
    int fDirectFd = -1;
    std::vector<uint8_t> fScratch;  // grows to one buffer's worth once, on the sink's thread
    OutputFile fOutput;
    std::unique_ptr<PipeWriteStream> fPipeStream;  // outlives fFile
    std::unique_ptr<FileWriteStream> fFileStream;  // outlives fFile
    int fFileFd = -1;                              // what fFileStream writes, owned by fOutput or the caller
    int fUncheckedPipeFd = -1;                     // a pipe libsndfile writes through its own descriptor
    std::string fError;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeFileWriter(const OutputSettings& settings)
{
    return std::make_unique<FileWriter>(settings);
}

}  // namespace zmedia::host
