/*
 * Translates between the host's sample formats, the media kit's raw audio codes and libsndfile's
 * format numbers, and supplies the names shown to users. One group of functions builds and
 * describes media formats; the other names what a sound file holds and picks a container from a
 * path's extension. The functions keep no state, and unknown input yields false, "?" or an empty
 * Container instead of an error.
 */
#include "AudioFileFormats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zmedia::host {

size_t BytesPerSample(SampleFormat format)
{
    // Whatever isn't kShort counts as a four-byte float, the same split RawAudioCode and
    // SampleFormatName make.
    return format == SampleFormat::kShort ? 2 : 4;
}

uint32 RawAudioCode(SampleFormat format)
{
    return format == SampleFormat::kShort ? uint32(media_raw_audio_format::B_AUDIO_SHORT)
                                          : uint32(media_raw_audio_format::B_AUDIO_FLOAT);
}

bool SampleFormatFromRawAudio(uint32 code, SampleFormat* outFormat)
{
    if (code == media_raw_audio_format::B_AUDIO_SHORT) {
        *outFormat = SampleFormat::kShort;
        return true;
    }
    if (code == media_raw_audio_format::B_AUDIO_FLOAT) {
        *outFormat = SampleFormat::kFloat;
        return true;
    }
    // Other raw audio codes are refused, and outFormat keeps its old value.
    return false;
}

const char* SampleFormatName(SampleFormat format)
{
    return format == SampleFormat::kShort ? "s16" : "float";
}

media_format MakeRawAudioFormat(float rate, uint32 channels, SampleFormat format, size_t bufferSize)
{
    media_format result;
    result.type = B_MEDIA_RAW_AUDIO;
    // The wildcard must come first, since it overwrites the whole record; fields not set below
    // stay open for negotiation.
    result.u.raw_audio = media_multi_audio_format::wildcard;
    result.u.raw_audio.frame_rate = rate;
    result.u.raw_audio.channel_count = channels;
    result.u.raw_audio.format = RawAudioCode(format);
    result.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
    result.u.raw_audio.buffer_size = bufferSize;
    return result;
}

std::string DescribeFormat(const media_format& format)
{
    char text[256];
    if (!string_for_format(format, text, sizeof text))
        return "?";
    // The platform knows the monitors' private type only by its number.
    if (format.type == ZFrequencyMediaType)
        return std::string("frequency spectra (") + text + ")";
    return text;
}

std::string ContainerName(int sndfileFormat)
{
    SF_FORMAT_INFO info = {};
    // A libsndfile format number packs container and sample encoding together; the mask keeps just
    // the container part. sf_command needs no open file for this query and returns 0 on success.
    info.format = sndfileFormat & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
        return "?";
    // "WAV (Microsoft)": the short name is the part users know.
    std::string name = info.name;
    std::string::size_type cut = name.find(" (");
    return cut == std::string::npos ? name : name.substr(0, cut);
}

std::string StoredSampleName(int sndfileFormat)
{
    // Common encodings get short names, so a 16-bit FLAC file gives "s16"; others, such as
    // compressed ones, fall through to libsndfile's own name.
    switch (sndfileFormat & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: return "s8";
        case SF_FORMAT_PCM_U8: return "u8";
        case SF_FORMAT_PCM_16: return "s16";
        case SF_FORMAT_PCM_24: return "s24";
        case SF_FORMAT_PCM_32: return "s32";
        case SF_FORMAT_FLOAT: return "float";
        case SF_FORMAT_DOUBLE: return "double";
        default: break;
    }
    SF_FORMAT_INFO info = {};
    info.format = sndfileFormat & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
        return "?";
    return info.name;
}

Container ContainerForPath(const std::string& path)
{
    std::string::size_type dot = path.rfind('.');
    std::string::size_type slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: in "/a.b/song" the dot is at 2 and the
    // slash at 4, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string extension = path.substr(dot + 1);
    // Case is ignored, so "take.WAV" matches "wav". The lambda takes unsigned char because tolower
    // is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == "wav")
        return {SF_FORMAT_WAV, "WAV", true};
    if (extension == "flac")
        return {SF_FORMAT_FLAC, "FLAC", false};
    if (extension == "aiff" || extension == "aif")
        return {SF_FORMAT_AIFF, "AIFF", true};
    if (extension == "caf")
        return {SF_FORMAT_CAF, "CAF", true};
    if (extension == "w64")
        return {SF_FORMAT_W64, "W64", true};
    if (extension == "au")
        return {SF_FORMAT_AU, "AU", true};
    return {};
}

const char* KnownExtensions()
{
    // Keep this list in step with the extensions ContainerForPath tests.
    return ".wav, .flac, .aiff/.aif, .caf, .w64, .au";
}

}  // namespace zmedia::host
