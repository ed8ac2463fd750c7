// How a run is made: what the command line's run options ask of it.
#pragma once

#include "SupportDefs.h"

#include <string>

namespace zmedia::host {

class StopRequest;

// Who turns the nodes of an offline run: one thread for every node (the
// runner), or a thread per node. Real-time runs always give each node a
// thread of its own.
enum class OfflineScheduler {
    Chosen,   // as ZMEDIA_OFFLINE_SCHEDULER says: "threads", else the runner
    Runner,
    Threads,
};

struct RunOptions {
    bool realtime = false;
    OfflineScheduler scheduler = OfflineScheduler::Chosen;
    int64 bufferFrames = 0;   // 0: the host's choice for the mode
    int32 bufferCount = 8;
    double stallSeconds = 10.0;
    double speed = 1.0;       // real time: performance time runs this many times the clock
    std::string pngDirectory; // monitor windows' pictures go here; empty: none
    double pngEvery = 0.0;    // seconds between numbered pictures; 0: none
    bool progress = true;     // only drawn when standard error is a terminal
    bool quiet = false;       // no summary, no progress
    bool verbose = false;     // the nodes' lines on standard error as they come, and where
                              // the control socket is
    std::string logPath;      // where the nodes' lines are kept; empty: the default log
    std::string pipeline;     // the pipeline as the user gave it, for reports and listings
    std::string reportPath;   // --report: the JSON report goes there
    bool control = true;      // serve a control socket while running
    bool acceptTruncated = false;  // a short input is a result, not a failure
    bool keepPartial = false;      // an interrupted run keeps what it wrote, finished
    StopRequest* stop = nullptr;   // the caller's: once requested, the run ends as interrupted
    bool levels = false;           // measure input and output: peak, true peak, RMS, DC, loudness
    // --normalize's passes: the first measures what the sink would get and
    // writes nothing; the second applies the gain found.
    bool normalizing = false;
    bool measureOnly = false;
    double outputGainDb = 0.0;
    std::string gainNote;          // how the gain was found, for the summary
    bool gainToPeak = false;       // the gain brings the peak to gainCeilingDb, never over it
    double gainCeilingDb = 0.0;
};

}  // namespace zmedia::host
