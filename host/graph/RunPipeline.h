// One run of a pipeline as one call: the pipeline text and the options in,
// the run's report out (the one --report writes). The program is this call
// and its printing; a test or another tool calls it in its own process, as
// many times as it likes and from several threads at once: each run has
// its own graph, stop request, routing of the nodes' lines, log and
// control socket.
//
// A process that calls it must answer the add-on examiner's hidden command
// line (kExamineVerb, AddOnScan.h) in its main, as zmedia does: the
// registry examines new add-on files in helpers started from the running
// program.
#pragma once

#include "addons/AddOnRegistry.h"
#include "core/RunOptions.h"
#include "core/RunReport.h"

#include <string>
#include <vector>

namespace zmedia::host {

struct RunRequest {
    // The pipeline as one word or as the shell's words, as 'zmedia run'
    // takes it.
    std::vector<std::string> pipeline;
    // options.stop, when set, ends the run as interrupted once requested
    // (the program's Ctrl-C). options.pipeline is filled in from the words
    // when empty.
    RunOptions options;
    std::vector<std::string> addOnPaths;  // --addon-path
    AddOnRegistry::Options registry;
};

struct RunResult {
    // The program's exit status: 0; 1 the run failed; 2 the pipeline is
    // not one; 130 stopped by request.
    int status = 0;
    std::string error;        // one line, when status is not 0
    std::string reportError;  // options.reportPath could not be written (status is then 1 at least)
    // A failed run whose output was kept whole all the same (pictures
    // lost, no report): its summary is still worth showing.
    bool outputKept = false;
    RunReport report;         // complete, also for a failed run
};

// Host thread of the run (any thread of the caller's). Prints nothing of
// its own: the caller shows the summary or the error.
RunResult RunPipeline(const RunRequest& request);

}  // namespace zmedia::host
