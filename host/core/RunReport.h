// What one run did, gathered once at its end and then shown two ways: the
// text summary for people and the JSON report (--report) for scripts. Both
// are made from this record alone, so they cannot tell different stories.
// The README's "Run report" section documents every JSON field; keep the
// two in step.
#pragma once

#include "core/Summary.h"
#include "SupportDefs.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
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

// Records a run makes for as long as it goes (changes, broadcasts: a day's
// recording makes megabytes of them), kept in an unnamed file beside the
// report rather than in memory, and copied into the report at its end.
// Each record is one JSON value in compact form. Any thread.
class RecordSpool {
public:
    RecordSpool() = default;
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Opens the file in the folder of `besidePath`, where the report is
    // to go (so it is on a disk with room for it), else in the temporary
    // folder. False with one line in *error when neither can be made.
    bool Open(const std::string& besidePath, std::string* error);
    void Add(const std::string& record);
    int64 Count() const;
    // Calls `each` with every record, in the order they were added. False
    // with one line in *error when one could not be kept or read back.
    bool ForEach(const std::function<bool(const std::string&)>& each, std::string* error) const;

private:
    mutable std::mutex fLock;
    int fFd = -1;
    mutable std::string fPending;  // records not yet written: a few kilobytes
    int64 fCount = 0;
    mutable int fError = 0;        // errno of the first write that failed
};

// What a run's report lists in full, however long the run: the records
// beyond those the report holds in its vectors.
struct RunRecords {
    RecordSpool changes;
    RecordSpool broadcasts;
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
    // The changes (those before the start too) and the broadcasts, each
    // with its time: these first, then those in `records`.
    std::vector<ReportChange> changes;
    std::vector<ReportBroadcast> broadcasts;
    std::shared_ptr<const RunRecords> records;
    ReportAccounting accounting;
};

// The names by which the summary, reports and the control socket call the
// elements: the element's name, with "#N" (its 1-based place in the
// pipeline) when the pipeline has it more than once.
std::vector<std::string> PipelineNodeNames(const std::vector<Element>& elements);

// One entry of the report's "changes" or "broadcasts", as a record.
std::string ChangeEntry(const ReportChange& change);
std::string BroadcastEntry(const ReportBroadcast& broadcast);

// The report as one JSON document.
std::string ReportJson(const RunReport& report);
// Writes it through `put` a piece at a time, so that a long run's records
// are never all in memory. False with one line in *error.
bool WriteReport(const RunReport& report, const std::function<bool(const std::string&)>& put, std::string* error);
// Writes it under a temporary name beside `path` and renames it into
// place. False with one line in *error.
bool WriteReportJson(const RunReport& report, const std::string& path, std::string* error);

}  // namespace zmedia::host
