// The host's frame elements: files of packed 32-bit float frames in host
// byte order, no header. As a source ("frames location=F elements=N
// rate=R") each frame of N floats becomes one spectrum buffer; as a sink
// ("frames location=F") every float frame that arrives is appended.
#pragma once

#include "elements/HostSink.h"
#include "elements/HostSource.h"

namespace zmedia::host {

struct Element;

// Opens the frames named by a first "frames" element. Null with one line in
// *error. Host thread.
std::unique_ptr<SampleGenerator> OpenFrameSource(const Element& element, std::string* error);

// The writer of a last "frames" element; it writes under a temporary name
// and renames on Commit, like the audio file sink.
std::unique_ptr<SampleWriter> MakeFrameWriter(const std::string& path);

}  // namespace zmedia::host
