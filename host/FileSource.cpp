#include "FileSource.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zmedia::host {

namespace {

class FileSource : public SampleGenerator {
public:
    FileSource(SNDFILE* file, const SF_INFO& info, SampleFormat format, std::string path)
        : fFile(file), fInfo(info), fFormat(format), fPath(std::move(path))
    {
    }
    ~FileSource() override { sf_close(fFile); }

    float Rate() const override { return float(fInfo.samplerate); }
    uint32 Channels() const override { return uint32(fInfo.channels); }
    SampleFormat Format() const override { return fFormat; }
    int64 TotalFrames() const override { return fInfo.frames; }

    int64 Fill(void* data, int64 frames) override
    {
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

private:
    SNDFILE* fFile;
    SF_INFO fInfo;
    SampleFormat fFormat;
    std::string fPath;
    std::string fError;
};

}  // namespace

std::unique_ptr<SampleGenerator> OpenFileSource(const std::string& path,
                                                std::optional<SampleFormat> forced, std::string* error)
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
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // libsndfile names the cause: unreadable, or a format it cannot read.
        *error = "cannot read input '" + path + "': " + sf_strerror(nullptr);
        return nullptr;
    }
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
    return std::make_unique<FileSource>(file, info, format, path);
}

}  // namespace zmedia::host
