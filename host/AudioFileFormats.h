// What the host's file elements can read and write, in terms of both
// libsndfile and the platform's raw audio format.
#pragma once

#include "MediaDefs.h"

#include <string>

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

// The container a file name asks for, from its extension. Empty name when
// the extension names nothing the host can write.
struct Container {
    int sndfileMajor = 0;        // SF_FORMAT_WAV, ...
    const char* name = nullptr;  // "WAV", ...
    bool holdsFloat = false;     // can store 32-bit float samples
};
Container ContainerForPath(const std::string& path);
// The extensions ContainerForPath knows, for help texts.
const char* KnownExtensions();

}  // namespace zmedia::host
