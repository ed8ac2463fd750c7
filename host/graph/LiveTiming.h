// Live sources and the timing report of real-time runs: the settings that
// make a source behave like a capture device, and what each node saw of
// its buffers' timing.
#pragma once

#include "elements/HostSource.h"
#include "core/Pipeline.h"

#include <string>

namespace zmedia::host {

// The settings every source takes for it: live=BOOL latency=MS jitter=MS.
bool IsLiveKey(const std::string& key);
// Reads them (and seed, for the jitter) from a source element. Live needs a
// real-time run. False with one line in *error.
bool ParseLiveCapture(const Element& element, bool realtime, LiveCapture* out, std::string* error);

}  // namespace zmedia::host
