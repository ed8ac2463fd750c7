// The file sink's writer: any container libsndfile writes here, the
// samples stored in the format asked for (by default the input's), the
// input's text tags carried over; a file, or standard output.
#pragma once

#include "elements/HostSink.h"

#include <utility>
#include <vector>

namespace zmedia::host {

struct OutputSettings {
    std::string path;       // "-": standard output, through dataFd
    int dataFd = -1;
    Container container;    // by type= or by the extension
    int subtype = 0;        // what format= asked for; 0: the default
    int keptSubtype = 0;    // the input's stored format: the default where the container holds it
    std::vector<std::pair<std::string, std::string>> tags;  // "title", ... (TagKinds)
};

// A file has no name until Commit, which gives it the path's (OutputFile).
// Standard output is written as the run goes; a pipe gets a WAV stream
// without a length, which readers take as "until the end".
std::unique_ptr<SampleWriter> MakeFileWriter(const OutputSettings& settings);

}  // namespace zmedia::host
