// Samples read from an audio file with libsndfile.
#pragma once

#include "HostSource.h"

#include <optional>

namespace zmedia::host {

// Opens `path`; on failure returns null and says why in *error. 16-bit
// (and 8-bit) files are read as 16-bit, everything else as float, unless
// `forced` names the sample format to read. A named pipe is given
// `pipeWaitSeconds` for a writer to come and send something.
std::unique_ptr<SampleGenerator> OpenFileSource(const std::string& path,
                                                std::optional<SampleFormat> forced, std::string* error,
                                                double pipeWaitSeconds = 10.0);

}  // namespace zmedia::host
