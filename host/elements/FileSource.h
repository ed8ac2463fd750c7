// Samples read from an audio file with libsndfile.
#pragma once

#include "elements/HostSource.h"

#include <optional>

namespace zmedia::host {

class StopRequest;

// Opens `path`; on failure returns null and says why in *error. 16-bit
// (and 8-bit) files are read as 16-bit, everything else as float, unless
// `forced` names the sample format to read. A named pipe is given
// `pipeWaitSeconds` for a writer to come and send something.
// "-" reads standard input. Raw samples (no header) need `raw`.
struct RawInput {
    int rate = 0;
    int channels = 0;
    int subtype = 0;  // SF_FORMAT_PCM_16, ...
};
std::unique_ptr<SampleGenerator> OpenFileSource(const std::string& path,
                                                std::optional<SampleFormat> forced, std::string* error,
                                                double pipeWaitSeconds = 10.0, const RawInput* raw = nullptr,
                                                const StopRequest* stop = nullptr);

}  // namespace zmedia::host
