// What one run did, gathered once at its end and then shown two ways: the
// text summary for people and the JSON report (--report) for scripts. Both
// are made from this record alone, so they cannot tell different stories.
// The README's "Run report" section documents every JSON field; keep the
// two in step.
#pragma once

#include "core/Summary.h"
#include "SupportDefs.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zmedia::host {

struct Element;

// What the summary does not say of the run's input or output.
struct ReportEndpoint {
    std::string element;       // the element's name as the pipeline gives it
    std::string location;      // the file's path; empty for other elements
    bool committed = false;    // output: the file was made final
};

struct ReportParameter {
    int32 id = 0;
    std::string name;
    std::string kind;           // "continuous" or "discrete"
    std::vector<float> values;  // at the end of the run, one per channel
};

struct ReportNode {
    std::string name;     // as the pipeline names it, "NAME#N" when NAME repeats
    std::string element;  // the element's name as written
    int position = 0;     // 1-based place in the pipeline
    std::string role;     // "source", "filter" or "sink"
    int64 buffersIn = -1;   // -1: not counted for this node
    int64 buffersOut = -1;
    bool hasLatency = false;  // the node published a latency
    bigtime_t latency = 0;    // the last one it published, µs
    int64 latencyNotices = -1;  // latency notices it sent its producers; -1: not known
    std::vector<ReportParameter> parameters;
};

// A parameter change the host made, wherever it came from.
struct ReportChange {
    std::string origin;   // "pipeline" (before the start), "schedule", "ctl", "terminal"
    double time = 0.0;    // performance time from the start of the run, s
    int64 frame = -1;     // the first frame that has the new value; -1 when not exact
    std::string node;
    std::string parameter;
    std::string value;           // as the user wrote it
    std::vector<float> values;   // as sent to the node
    bool applied = false;
    std::string error;           // why it was not applied
};

// A parameter value a node published while the run went.
struct ReportBroadcast {
    double time = 0.0;  // the node's performance time from the start of the run, s
    std::string node;
    std::string parameter;
    std::vector<float> values;
};

// The end-of-run check that nothing was lost.
struct ReportAccounting {
    bool checked = false;      // false when the run ended before the check
    bool ok = false;
    int64 sourceFrames = 0;
    int64 sinkFrames = 0;
    int64 sourceBuffers = 0;
    int64 sinkBuffers = 0;
    int32 bufferCount = 0;     // buffers in the source's group
    int32 buffersOut = 0;      // of them, not back at the end
    int64 bytesDropped = 0;    // partial frames the sink could not store
};

struct RunReport {
    std::string pipeline;   // the pipeline as given
    bool realtime = false;
    bool ok = false;        // the run succeeded
    std::string error;      // why not
    double mediaSeconds = 0.0;  // audio that reached the sink
    // What the text summary shows, as it shows it: input and output with
    // their formats, speed, levels, latencies, lateness, the nodes' lines.
    RunSummary summary;
    ReportEndpoint input;
    ReportEndpoint output;
    std::vector<ReportNode> nodes;
    std::vector<ReportChange> changes;       // every one, those before the start too
    std::vector<ReportBroadcast> broadcasts; // every one, with its time
    ReportAccounting accounting;
};

// The names by which the summary, reports and the control socket call the
// elements: the element's name, with "#N" (its 1-based place in the
// pipeline) when the pipeline has it more than once.
std::vector<std::string> PipelineNodeNames(const std::vector<Element>& elements);

// The report as one JSON document.
std::string ReportJson(const RunReport& report);
// Writes it under a temporary name beside `path` and renames it into
// place. False with one line in *error.
bool WriteReportJson(const RunReport& report, const std::string& path, std::string* error);

}  // namespace zmedia::host
