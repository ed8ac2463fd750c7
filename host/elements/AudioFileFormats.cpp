/*
 * Translates between the host's two sample formats, the platform's raw audio codes and
 * libsndfile's container and subtype numbers. At its centre is a table in Entries, built on first
 * use by asking libsndfile what it can write; ContainerNamed, WritableContainers and
 * KnownExtensions read it, and ContainerForPath and ContainerName reach it through them. The table
 * and the lists made from it do not change once built, so the references and C strings handed out
 * stay valid while the program runs. Lookups that find nothing give an empty Container, zero or
 * "?" rather than an error.
 */
#include "elements/AudioFileFormats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

size_t BytesPerSample(SampleFormat format)
{
    return format == SampleFormat::kShort ? 2 : 4;
}

uint32 RawAudioCode(SampleFormat format)
{
    return format == SampleFormat::kShort ? uint32(media_raw_audio_format::B_AUDIO_SHORT)
                                          : uint32(media_raw_audio_format::B_AUDIO_FLOAT);
}

// Leaves *outFormat untouched when it returns false, so a caller must test the result before using
// it.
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
    // The wildcard goes in first, so that fields not set below stay open for negotiation instead
    // of holding stray values.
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

namespace {
// Declared ahead because ContainerName falls back on it for containers that have no row in the
// table.
std::string LibraryContainerName(int major);
}

std::string ContainerName(int sndfileFormat)
{
    // The names the host writes under, where it writes the container.
    const int major = sndfileFormat & SF_FORMAT_TYPEMASK;
    const int subtype = sndfileFormat & SF_FORMAT_SUBMASK;
    // The extensible WAV header has a major code of its own but shares the extension wav, so
    // Entries gives it no row and it is named by hand.
    if (major == SF_FORMAT_WAVEX)
        return "WAV";
    for (const Container& container : WritableContainers()) {
        // One major can have several rows: Ogg Vorbis and Ogg Opus differ only in codec, so the
        // subtype is compared too. A row with codec 0 matches on the major alone.
        if (container.sndfileMajor == major && (container.codec == 0 || container.codec == subtype))
            return container.name;
    }
    return LibraryContainerName(major);
}

std::string StoredSampleName(int sndfileFormat)
{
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
    // Compressed and other special subtypes are named by libsndfile itself. This query needs no
    // open file, hence the null handle, and returns 0 on success.
    SF_FORMAT_INFO info = {};
    info.format = sndfileFormat & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
        return "?";
    return info.name;
}

namespace {

// "WAV (Microsoft)": the short name is the part users know.
std::string LibraryContainerName(int major)
{
    SF_FORMAT_INFO info = {};
    info.format = major & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
        return "?";
    std::string name = info.name;
    std::string::size_type cut = name.find(" (");
    // A name without a bracket is returned whole; "AIFF (Apple/SGI)" becomes "AIFF".
    return cut == std::string::npos ? name : name.substr(0, cut);
}

std::string Lower(std::string text)
{
    // tolower takes unsigned char values, so the lambda does too: a plain char above 127 may be
    // negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// One row of the table. The extensions are in lower case, which ContainerNamed relies on, and
// container.type repeats the first of them.
struct ContainerEntry {
    Container container;
    std::vector<std::string> extensions;
};

// Built once from what libsndfile reports, so that a libsndfile built
// without a codec offers no container for it.
const std::vector<ContainerEntry>& Entries()
{
    // Built once and kept for the process: the names are strdup'ed C strings
    // that the entries hand out, so the table is never destroyed (a static
    // vector would drop them at exit and leave them unreachable).
    static const std::vector<ContainerEntry>& entries = *new std::vector<ContainerEntry>([] {
        struct Known {
            int major;
            int codec;
            const char* name;
            std::vector<std::string> extensions;  // the first is the type name
        };
        // The usual containers first; then every other one libsndfile writes
        // under its own extension.
        std::vector<Known> known = {
            {SF_FORMAT_WAV, 0, "WAV", {"wav"}},
            {SF_FORMAT_FLAC, 0, "FLAC", {"flac"}},
            {SF_FORMAT_AIFF, 0, "AIFF", {"aiff", "aif"}},
            {SF_FORMAT_CAF, 0, "CAF", {"caf"}},
            {SF_FORMAT_W64, 0, "W64", {"w64"}},
            {SF_FORMAT_RF64, 0, "RF64", {"rf64"}},
            {SF_FORMAT_AU, 0, "AU", {"au", "snd"}},
            {SF_FORMAT_OGG, SF_FORMAT_VORBIS, "Ogg Vorbis", {"ogg", "oga"}},
            {SF_FORMAT_OGG, SF_FORMAT_OPUS, "Ogg Opus", {"opus"}},
            {SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, "MP3", {"mp3"}},
            {SF_FORMAT_RAW, 0, "raw", {"raw", "pcm"}},
        };
        std::vector<ContainerEntry> result;
        // Probes with a common layout, 48000 Hz stereo; ContainerHolds tests the real one. A fixed
        // codec is tested alone and leaves *holdsFloat false. Otherwise one accepted subtype is
        // enough, but the loop runs to its end because float comes last.
        auto writable = [](int major, int codec, bool* holdsFloat) {
            SF_INFO info = {};
            info.samplerate = 48000;
            info.channels = 2;
            *holdsFloat = false;
            if (codec != 0) {
                info.format = major | codec;
                return sf_format_check(&info) != 0;
            }
            bool any = false;
            for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_U8, SF_FORMAT_FLOAT}) {
                info.format = major | subtype;
                if (sf_format_check(&info)) {
                    any = true;
                    if (subtype == SF_FORMAT_FLOAT)
                        *holdsFloat = true;
                }
            }
            return any;
        };
        // Majors that already have a row. Ogg may be in it twice, which does no harm as the list
        // is only searched.
        std::vector<int> seen;
        for (const Known& entry : known) {
            bool holdsFloat = false;
            if (!writable(entry.major, entry.codec, &holdsFloat))
                continue;
            ContainerEntry made;
            // The type string belongs to `known`, which goes when the lambda returns, while a
            // Container keeps bare pointers; hence the copies.
            made.container = {entry.major, strdup(entry.name), strdup(entry.extensions.front().c_str()), holdsFloat,
                              entry.codec};
            made.extensions = entry.extensions;
            result.push_back(made);
            seen.push_back(entry.major);
        }
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; i++) {
            SF_FORMAT_INFO info = {};
            // The format field is the index on the way in and the major's code on the way out.
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr)
                continue;
            const int major = info.format & SF_FORMAT_TYPEMASK;
            bool holdsFloat = false;
            if (std::find(seen.begin(), seen.end(), major) != seen.end() || !writable(major, 0, &holdsFloat))
                continue;
            const std::string extension = Lower(info.extension);
            // Two rows must not share an extension, or a lookup would depend on their order. The
            // extensible WAV also reports wav, which the WAV row has claimed, so it gets no row
            // here.
            bool taken = false;
            for (const ContainerEntry& other : result) {
                for (const std::string& used : other.extensions)
                    taken = taken || used == extension;
            }
            if (taken)
                continue;
            ContainerEntry made;
            // The name must come from LibraryContainerName and not ContainerName: that one goes
            // through WritableContainers back into Entries, whose static is still being
            // initialised at this point.
            made.container = {major, strdup(LibraryContainerName(major).c_str()), strdup(extension.c_str()), holdsFloat, 0};
            made.extensions = {extension};
            result.push_back(made);
            seen.push_back(major);
        }
        return result;
    }());
    return entries;
}

}  // namespace

// Any extension of a row will do, so "AIF" and "aiff" give the same container. The result is a
// copy whose strings belong to the process-wide table and must not be freed.
Container ContainerNamed(const std::string& type)
{
    const std::string wanted = Lower(type);
    for (const ContainerEntry& entry : Entries()) {
        for (const std::string& extension : entry.extensions) {
            if (extension == wanted)
                return entry.container;
        }
    }
    // No match gives a null name, the mark that ContainerHolds tests.
    return {};
}

Container ContainerForPath(const std::string& path)
{
    std::string::size_type dot = path.rfind('.');
    std::string::size_type slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/takes.v2/drum" has no extension, while
    // "/takes.v2/drum.FLAC" yields "FLAC".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return ContainerNamed(path.substr(dot + 1));
}

const std::vector<Container>& WritableContainers()
{
    static const std::vector<Container> containers = [] {
        std::vector<Container> result;
        for (const ContainerEntry& entry : Entries())
            result.push_back(entry.container);
        return result;
    }();
    return containers;
}

const char* KnownExtensions()
{
    // Gives text such as ".wav, .flac, .aiff/.aif": a slash joins the extensions of one container,
    // a comma separates containers.
    static const std::string text = [] {
        std::string result;
        for (const ContainerEntry& entry : Entries()) {
            std::string names;
            for (const std::string& extension : entry.extensions)
                names += (names.empty() ? "." : "/.") + extension;
            result += (result.empty() ? "" : ", ") + names;
        }
        return result;
    }();
    return text.c_str();
}

bool ContainerHolds(const Container& container, int subtype, uint32 channels, int rate)
{
    if (container.name == nullptr)
        return false;
    // The check below sees major and subtype but not which row was meant: Opus in Ogg would pass
    // it for the Ogg Vorbis row too.
    if (container.codec != 0 && subtype != container.codec)
        return false;
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = int(channels);
    info.format = container.sndfileMajor | subtype;
    return sf_format_check(&info) != 0;
}

int StoredSubtypeNamed(const std::string& name)
{
    const std::string text = Lower(name);
    if (text == "s8")
        return SF_FORMAT_PCM_S8;
    if (text == "u8" || text == "8")
        return SF_FORMAT_PCM_U8;
    if (text == "s16" || text == "16" || text == "short")
        return SF_FORMAT_PCM_16;
    if (text == "s24" || text == "24")
        return SF_FORMAT_PCM_24;
    if (text == "s32" || text == "32")
        return SF_FORMAT_PCM_32;
    if (text == "float" || text == "f32")
        return SF_FORMAT_FLOAT;
    if (text == "double" || text == "f64")
        return SF_FORMAT_DOUBLE;
    // Zero is not a subtype code in libsndfile, so it can stand for an unknown name.
    return 0;
}

// Written by hand, so a format added to StoredSubtypeNamed has to be added here too. The bare
// numbers and the spellings short, f32 and f64 are left out.
const char* StoredFormatNames()
{
    return "s8, u8, s16, s24, s32, float or double";
}

const std::vector<TagKind>& TagKinds()
{
    // The software tag is the writer's, not the recording's: it is not
    // carried over.
    static const std::vector<TagKind> kinds = {
        {SF_STR_TITLE, "title"},   {SF_STR_ARTIST, "artist"},   {SF_STR_ALBUM, "album"},
        {SF_STR_DATE, "date"},     {SF_STR_TRACKNUMBER, "track"}, {SF_STR_GENRE, "genre"},
        {SF_STR_COMMENT, "comment"}, {SF_STR_COPYRIGHT, "copyright"}, {SF_STR_LICENSE, "license"},
    };
    return kinds;
}

}  // namespace zmedia::host
