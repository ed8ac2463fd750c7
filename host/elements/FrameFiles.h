// The host's frame elements: files of packed 32-bit float frames in host
// byte order, no header. As a source ("frames location=F elements=N
// rate=R") each frame of N floats becomes one spectrum buffer; as a sink
// ("frames location=F") every float frame that arrives is appended.
#pragma once

#include "elements/HostSink.h"
#include "elements/HostSource.h"

namespace zmedia::host {

// Opens a file of frames of `elements` floats, `rate` frames a second, as
// a source. Null with one line in *error. Host thread.
std::unique_ptr<SampleGenerator> OpenFrameSource(const std::string& location, uint32 elements, float rate,
                                                 std::string* error);

// The writer of a frame file sink; it writes under a temporary name
// and renames on Commit, like the audio file sink.
std::unique_ptr<SampleWriter> MakeFrameWriter(const std::string& path);

}  // namespace zmedia::host
