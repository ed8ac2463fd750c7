// What the host's file elements can read and write, in terms of both
// libsndfile and the platform's raw audio format.
#pragma once

#include "MediaDefs.h"

#include <string>
#include <vector>

namespace zmedia::host {

// The raw audio sample formats the host's own nodes move: 16-bit and float.
enum class SampleFormat { kShort, kFloat };

size_t BytesPerSample(SampleFormat format);
uint32 RawAudioCode(SampleFormat format);
// False for any raw audio sample format the host's nodes do not carry.
bool SampleFormatFromRawAudio(uint32 code, SampleFormat* outFormat);
const char* SampleFormatName(SampleFormat format);  // "s16" or "float"

// A complete raw audio format record for the host's sources.
media_format MakeRawAudioFormat(float rate, uint32 channels, SampleFormat format, size_t bufferSize);

// One line describing a format, for messages.
std::string DescribeFormat(const media_format& format);

// libsndfile's names for a file's container ("WAV", "FLAC", ...) and the
// host's for its stored samples ("s16", "s24", "float", "Vorbis", ...),
// from an SF_INFO format.
std::string ContainerName(int sndfileFormat);
std::string StoredSampleName(int sndfileFormat);

// A container the host can write, as libsndfile on this system offers it.
// Empty name when nothing matched.
struct Container {
    int sndfileMajor = 0;        // SF_FORMAT_WAV, ...
    const char* name = nullptr;  // "WAV", "FLAC", "Ogg Vorbis", ...
    const char* type = nullptr;  // the name type= takes and the usual extension: "wav", "flac", "ogg"
    bool holdsFloat = false;     // can store 32-bit float samples
    int codec = 0;               // lossy containers: the one subtype they store (SF_FORMAT_VORBIS, ...)
};
// From the extension of `path`.
Container ContainerForPath(const std::string& path);
// From a type name or an extension, any case ("flac", "ogg", "opus", "mp3", "raw").
Container ContainerNamed(const std::string& type);
// Every container the host can write, in help order.
const std::vector<Container>& WritableContainers();
// The extensions ContainerForPath knows, for help texts.
const char* KnownExtensions();
// True when the container stores `subtype` for that layout (libsndfile's
// own check).
bool ContainerHolds(const Container& container, int subtype, uint32 channels, int rate);

// Stored sample formats by the names the host's settings take: s8, u8,
// s16, s24, s32, float, double (and 8, 16, 24, 32). 0 for anything else.
int StoredSubtypeNamed(const std::string& name);
// The names StoredSubtypeNamed takes, for messages.
const char* StoredFormatNames();

// Text tags both ends may hold, by libsndfile's string ids.
struct TagKind {
    int id;            // SF_STR_TITLE, ...
    const char* name;  // "title", ...
};
const std::vector<TagKind>& TagKinds();

}  // namespace zmedia::host
