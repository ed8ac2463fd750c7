// The run's time, as the run loop keeps it and its services read it.
#pragma once

#include "MediaDefs.h"

#include <atomic>
#include <chrono>

class BTimeSource;

namespace zmedia::host {

struct RunClock {
    BTimeSource* clock = nullptr;  // the graph's time source, while running
    bigtime_t startTime = 0;       // performance time of the first frame
    std::chrono::steady_clock::time_point begin;
    std::atomic<bool> running{false};

    // Performance time since the first frame; 0 before the run.
    bigtime_t Elapsed() const;
};

}  // namespace zmedia::host
