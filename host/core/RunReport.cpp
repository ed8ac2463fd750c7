/*
 * Turns the record of a finished run into an indented JSON document. ChangeEntry and
 * BroadcastEntry make compact one-line records, which a RecordSpool appends to an unnamed file and
 * hands back in order; it must be opened before the first Add, or the records are counted but not
 * kept. WriteReport dumps a skeleton of the rest with two empty lists, cuts the text at those
 * lists and streams the entries into the gaps, first from the report's vectors and then from the
 * spools. ReportJson and WriteReportJson differ only in where the pieces go.
 */
#include "core/RunReport.h"

#include "core/OutputFile.h"
#include "core/Pipeline.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity: a value a node published as one becomes null
// rather than a document no parser reads.
Json Number(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// A value that is not finite keeps its place in the list as null, so the remaining values still
// line up with their channels.
Json Numbers(const std::vector<float>& values)
{
    Json list = Json::array();
    for (float value : values)
        list.push_back(Number(value));
    return list;
}

// An empty string stands for "nothing to say" in the run's record, and the report shows that as
// null rather than as "".
Json Text(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

// `levels` also tells the two ends apart: null means the input, which gets "truncation"; otherwise
// this is the output, which gets "committed" and "levels" instead.
Json EndpointJson(const ReportEndpoint& endpoint, const StreamSummary& stream, const std::vector<ChannelLevel>* levels)
{
    Json json;
    json["element"] = endpoint.element;
    json["description"] = stream.what;
    json["location"] = Text(endpoint.location);
    json["container"] = Text(stream.container);
    json["sample_format"] = Text(stream.sampleFormat);
    json["channels"] = stream.channels;
    json["rate"] = stream.rate;
    // A negative count means unknown, while 0 is a real count and is printed as such.
    json["frames"] = stream.frames >= 0 ? Json(stream.frames) : Json(nullptr);
    json["conversion"] = Text(stream.conversion);
    if (stream.measured.measured) {
        Json measured;
        Json channels = Json::array();
        // Silence has no finite level in decibels, so a fraction of 0 becomes null and never
        // reaches the logarithm.
        auto dB = [](double fraction) { return fraction > 0 ? Number(ToDecibels(fraction)) : Json(nullptr); };
        for (const ChannelMeasure& ch : stream.measured.channels) {
            Json entry;
            entry["peak_dbfs"] = dB(ch.peak);
            entry["true_peak_dbtp"] = dB(ch.truePeak);
            entry["rms_dbfs"] = dB(ch.rms);
            entry["dc"] = Number(ch.dc);
            channels.push_back(std::move(entry));
        }
        measured["channels"] = std::move(channels);
        measured["integrated_lufs"] =
            std::isfinite(stream.measured.integratedLufs) ? Number(stream.measured.integratedLufs) : Json(nullptr);
        measured["loudness_range_lu"] = Number(stream.measured.rangeLu);
        json["levels_measured"] = std::move(measured);
    } else {
        json["levels_measured"] = nullptr;
    }
    if (levels == nullptr) {
        json["truncation"] = Text(stream.truncation);
    } else {
        json["committed"] = endpoint.committed;
        Json list = Json::array();
        for (const ChannelLevel& level : *levels) {
            Json entry;
            entry["peak"] = Number(level.peak);
            entry["peak_dbfs"] = level.peak > 0 ? Number(ToDecibels(level.peak)) : Json(nullptr);
            entry["full_scale_samples"] = level.fullScale;
            list.push_back(std::move(entry));
        }
        json["levels"] = std::move(list);
    }
    return json;
}

Json ChangeJson(const ReportChange& change)
{
    Json entry;
    entry["origin"] = change.origin;
    entry["time"] = Number(change.time);
    // Frame 0 is a valid place for a change, so only negative frames turn into null.
    entry["frame"] = change.frame >= 0 ? Json(change.frame) : Json(nullptr);
    entry["node"] = change.node;
    entry["parameter"] = change.parameter;
    entry["value"] = change.value;
    entry["values"] = Numbers(change.values);
    entry["applied"] = change.applied;
    entry["error"] = Text(change.error);
    return entry;
}

Json BroadcastJson(const ReportBroadcast& broadcast)
{
    Json entry;
    entry["time"] = Number(broadcast.time);
    entry["node"] = broadcast.node;
    entry["parameter"] = broadcast.parameter;
    entry["values"] = Numbers(broadcast.values);
    return entry;
}

// Invalid UTF-8 in a path or a user's value must not make the whole
// report unwritable.
std::string Dump(const Json& json, int indent)
{
    // The indent also picks the layout: -1 gives one line without any line breaks, which the spool
    // needs, and 2 gives the indented form of the report.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Records pass this size in memory before they go to the file.
constexpr size_t kFlushBytes = 64 * 1024;

// Writes every byte or returns false with errno set. A short write continues from where it
// stopped, and a call interrupted by a signal is repeated.
bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes does not set errno, so EIO is put there. The spool stores errno as
        // its failure mark, and 0 would read as "no failure".
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        done += size_t(written);
    }
    return true;
}

// An unnamed file in `folder`: nothing is left behind whatever ends the run.
int OpenUnnamed(const std::string& folder)
{
#ifdef O_TMPFILE
    // Not every file system supports O_TMPFILE, so a failure here goes on to the named file below
    // instead of being reported.
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    // mkostemp fills in the X's in place, so `name` then holds the real path. Unlinking it at once
    // leaves the descriptor as the only hold on the file, and its space is freed when that is
    // closed.
    std::string name = folder + "/.zmedia-records-XXXXXX";
    int fd2 = mkostemp(name.data(), O_CLOEXEC);
    if (fd2 >= 0)
        unlink(name.c_str());
    return fd2;
}

}  // namespace

// Closing the descriptor also discards the records, since the file has no name. No lock is taken:
// no other thread may still be using the spool.
RecordSpool::~RecordSpool()
{
    if (fFd >= 0)
        close(fFd);
}

bool RecordSpool::Open(const std::string& besidePath, std::string* error)
{
    // A second call succeeds and keeps the first file, whatever path it gives, so records already
    // added are not lost.
    std::lock_guard<std::mutex> lock(fLock);
    if (fFd >= 0)
        return true;
    const std::string::size_type slash = besidePath.rfind('/');
    // "out/run.json" gives "out", "/run.json" gives "/" and a bare "run.json" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : besidePath.substr(0, slash);
    // A report written into a FIFO or a device (/dev/stdout) has no folder
    // of its own to keep records in: /dev is memory, and not ours.
    struct stat target;
    // A path that does not exist yet makes stat fail, which counts as not special: the report will
    // be an ordinary file there, and its folder is tried first.
    const bool special = stat(besidePath.c_str(), &target) == 0 && !S_ISREG(target.st_mode);
    if (!special)
        fFd = OpenUnnamed(folder);
    // Reached with no descriptor in two cases: the target is special, or its folder would not take
    // a file. An empty TMPDIR is treated like an unset one.
    if (fFd < 0) {
        const char* temporary = getenv("TMPDIR");
        fFd = OpenUnnamed(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp");
    }
    if (fFd < 0) {
        *error = "cannot keep the run's records for the report: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

void RecordSpool::Add(const std::string& record)
{
    std::lock_guard<std::mutex> lock(fLock);
    // Counted before the checks below, so records that could not be kept still show up in the
    // total and ForEach can tell that some are missing.
    fCount++;
    if (fFd < 0 || fError != 0)
        return;
    // The records are JSON in compact form: a newline cannot be in one.
    fPending += record;
    fPending += '\n';
    // Writing in batches spares a system call per record. The text is cleared even when the write
    // fails: part of it may already be in the file, and a retry would repeat that part.
    if (fPending.size() >= kFlushBytes) {
        if (!WriteAll(fFd, fPending))
            fError = errno;
        fPending.clear();
    }
}

int64 RecordSpool::Count() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return fCount;
}

// Holds the lock for the whole pass, so `each` must not call Add, Count or ForEach on the same
// spool: the mutex is not recursive and the call would deadlock. When `each` returns false the
// pass stops and *error is left untouched, which PutList relies on.
bool RecordSpool::ForEach(const std::function<bool(const std::string&)>& each, std::string* error) const
{
    std::lock_guard<std::mutex> lock(fLock);
    // A spool that got no records succeeds even if it was never opened.
    if (fCount == 0)
        return true;
    if (fFd < 0) {
        *error = "the run's records were not kept";
        return false;
    }
    // The last batch is usually below the flush size and still in memory; it has to reach the file
    // before the file is read back.
    if (fError == 0 && !fPending.empty()) {
        if (!WriteAll(fFd, fPending))
            fError = errno;
        fPending.clear();
    }
    // The first write error sticks: from then on Add keeps nothing more, so a list with a gap in
    // it is never passed off as complete.
    if (fError != 0) {
        *error = "the run's records could not be kept: " + std::string(strerror(fError));
        return false;
    }
    // Holds the start of a record that runs over the end of a chunk, until a later chunk brings
    // its newline.
    std::string line;
    std::vector<char> chunk(kFlushBytes);
    off_t at = 0;
    int64 read = 0;
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position at the end of the file,
        // so a later Add still appends.
        const ssize_t got = pread(fFd, chunk.data(), chunk.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = "cannot read the run's records back: " + std::string(strerror(errno));
            return false;
        }
        if (got == 0)
            break;
        at += got;
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[size_t(i)] != '\n') {
                line += chunk[size_t(i)];
                continue;
            }
            if (!each(line))
                return false;
            read++;
            line.clear();
        }
    }
    // Fewer newlines than records added, or text after the last newline, means that the file lost
    // something. The records seen so far have already gone to `each`, so the caller must treat its
    // output as incomplete.
    if (read != fCount || !line.empty()) {
        *error = "the run's records were cut short (" + std::to_string(read) + " of " + std::to_string(fCount) +
                 " read back)";
        return false;
    }
    return true;
}

std::string ChangeEntry(const ReportChange& change)
{
    return Dump(ChangeJson(change), -1);
}

std::string BroadcastEntry(const ReportBroadcast& broadcast)
{
    return Dump(BroadcastJson(broadcast), -1);
}

// Counts the names first, because the first of two equal names needs its number as well: "gain" at
// places 2 and 4 gives "gain#2" and "gain#4", while a name used once stays bare.
std::vector<std::string> PipelineNodeNames(const std::vector<Element>& elements)
{
    std::map<std::string, int> total;
    for (const Element& element : elements)
        total[element.name]++;
    std::vector<std::string> names;
    for (const Element& element : elements) {
        names.push_back(total[element.name] > 1 ? element.name + "#" + std::to_string(element.position)
                                                 : element.name);
    }
    return names;
}

namespace {

// Everything but the entries of "changes" and "broadcasts".
Json ReportSkeleton(const RunReport& report)
{
    // An ordered_json object prints its members in the order they are set here. WriteReport
    // depends on that: "changes" must come before "broadcasts".
    Json json;
    json["zmedia_report"] = 1;
    json["pipeline"] = report.pipeline;
    json["mode"] = report.realtime ? "realtime" : "offline";
    json["ok"] = report.ok;
    json["error"] = Text(report.error);
    json["wall_seconds"] = Number(report.summary.wallSeconds);
    json["media_seconds"] = Number(report.mediaSeconds);
    json["input"] = EndpointJson(report.input, report.summary.input, nullptr);
    json["output"] = EndpointJson(report.output, report.summary.output, &report.summary.levels);

    Json nodes = Json::array();
    for (const ReportNode& node : report.nodes) {
        Json entry;
        entry["name"] = node.name;
        entry["element"] = node.element;
        entry["position"] = node.position;
        entry["role"] = node.role;
        // The counters use negative for "not known", so a node that really passed 0 buffers shows
        // 0 and not null.
        entry["buffers_in"] = node.buffersIn >= 0 ? Json(node.buffersIn) : Json(nullptr);
        entry["buffers_out"] = node.buffersOut >= 0 ? Json(node.buffersOut) : Json(nullptr);
        entry["latency_us"] = node.hasLatency ? Json(node.latency) : Json(nullptr);
        entry["latency_notices"] = node.latencyNotices >= 0 ? Json(node.latencyNotices) : Json(nullptr);
        // Where a conversion happened: at the source, the sink or a node
        // between them.
        std::string conversion = node.role == "source" ? report.summary.input.conversion
                                 : node.role == "sink" ? report.summary.output.conversion
                                                       : std::string();
        // A conversion recorded for this position replaces the one taken from the input or output
        // summary; if several match, the last one stands.
        for (const StageConversion& stage : report.summary.conversions) {
            if (stage.position == node.position)
                conversion = stage.text;
        }
        entry["conversion"] = Text(conversion);
        // Both stay null unless a monitor carries this node's name, which sets a node without a
        // monitor apart from one that painted 0 buffers.
        Json painted = nullptr, unpainted = nullptr;
        for (const MonitorCount& monitor : report.summary.monitors) {
            if (monitor.label == node.name) {
                painted = monitor.painted;
                unpainted = monitor.unpainted;
            }
        }
        entry["painted_buffers"] = std::move(painted);
        entry["unpainted_buffers"] = std::move(unpainted);
        Json parameters = Json::array();
        for (const ReportParameter& parameter : node.parameters) {
            Json p;
            p["id"] = parameter.id;
            p["name"] = parameter.name;
            p["kind"] = parameter.kind;
            p["values"] = Numbers(parameter.values);
            parameters.push_back(std::move(p));
        }
        entry["parameters"] = std::move(parameters);
        nodes.push_back(std::move(entry));
    }
    json["nodes"] = std::move(nodes);

    // Placeholders: WriteReport puts the entries there as it goes.
    json["changes"] = Json::array();
    json["broadcasts"] = Json::array();

    // Lateness is reported for realtime runs only. The member is still present as null in offline
    // mode, so the document keeps the same top-level names.
    if (report.realtime) {
        Json timing = Json::array();
        for (const NodeTiming& t : report.summary.timing) {
            Json entry;
            entry["node"] = t.label;
            entry["buffers"] = t.buffers;
            // The lateness figures apply to consumers; for other nodes null keeps an unused 0 from
            // reading as "perfectly on time".
            entry["lateness_p50_us"] = t.consumer ? Json(t.p50) : Json(nullptr);
            entry["lateness_p99_us"] = t.consumer ? Json(t.p99) : Json(nullptr);
            entry["lateness_max_us"] = t.consumer ? Json(t.max) : Json(nullptr);
            entry["late_buffers"] = t.consumer ? Json(t.late) : Json(nullptr);
            entry["underruns"] = t.underruns;
            entry["overruns"] = t.overruns;
            entry["frames_dropped"] = t.framesDropped;
            entry["server_xruns"] = t.xruns >= 0 ? Json(t.xruns) : Json(nullptr);
            // Times are divided from microseconds into seconds, while the delay stays in
            // microseconds: a grant at 2500000 is listed with "time" 2.5.
            Json grants = Json::array();
            for (const auto& [at, delay] : t.grants)
                grants.push_back({{"time", double(at) / 1000000.0}, {"delay_us", delay}});
            entry["delay_grants"] = std::move(grants);
            timing.push_back(std::move(entry));
        }
        json["lateness"] = std::move(timing);
    } else {
        json["lateness"] = nullptr;
    }

    const ReportAccounting& a = report.accounting;
    Json accounting;
    accounting["checked"] = a.checked;
    accounting["ok"] = a.ok;
    accounting["source_frames"] = a.sourceFrames;
    accounting["sink_frames"] = a.sinkFrames;
    accounting["source_buffers"] = a.sourceBuffers;
    accounting["sink_buffers"] = a.sinkBuffers;
    accounting["buffer_count"] = a.bufferCount;
    accounting["buffers_out"] = a.buffersOut;
    accounting["bytes_dropped"] = a.bytesDropped;
    json["accounting"] = std::move(accounting);

    Json notes = Json::array();
    for (const std::string& note : report.summary.stageNotes)
        notes.push_back(note);
    json["notes"] = std::move(notes);
    Json warnings = Json::array();
    for (const std::string& warning : report.summary.warnings)
        warnings.push_back(warning);
    json["warnings"] = std::move(warnings);

    Json messages;
    messages["total"] = report.summary.nodeLines;
    // Starts as an explicit object so that a run without messages prints {} here; a default Json
    // value would print null.
    Json perNode = Json::object();
    for (const auto& [origin, count] : report.summary.nodeLinesPerOrigin)
        perNode[origin.empty() ? "unattributed" : origin] = count;
    messages["per_node"] = std::move(perNode);
    messages["log"] = Text(report.summary.logPath);
    messages["log_problem"] = Text(report.summary.logProblem);
    json["node_messages"] = std::move(messages);
    return json;
}

// An entry as it stands in a list at the top level of the document: as
// the whole document's dump would print it. No string in it holds a raw
// newline (JSON escapes them), so every newline is the layout's.
std::string Nested(const Json& entry)
{
    // The first line gets its indent from the initial value of `out`, each later one after its
    // newline. Four spaces are two levels of the two-space layout: the list's member and the entry
    // in it.
    const std::string text = Dump(entry, 2);
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

// Writes one whole list, brackets included, through `put`: the vector's entries first, then the
// spool's if there is one. Only one entry is held as JSON at a time. On false, *error is set only
// when the spool itself failed.
template <typename Entry>
bool PutList(const std::vector<Entry>& entries, Json (*toJson)(const Entry&), const RecordSpool* spool,
             const std::function<bool(const std::string&)>& put, std::string* error)
{
    bool first = true;
    auto one = [&](const Json& entry) {
        // The separator goes before an entry, not after it, so no entry needs to know whether
        // another follows.
        const bool ok = put((first ? "[\n" : ",\n") + Nested(entry));
        first = false;
        return ok;
    };
    for (const Entry& entry : entries) {
        if (!one(toJson(entry)))
            return false;
    }
    if (spool != nullptr) {
        std::string why;
        const bool all = spool->ForEach(
            [&](const std::string& record) {
                // Parsing with exceptions turned off gives a discarded value for bad text. A good
                // record keeps its member order, so it prints just like an entry from the vector.
                Json entry = Json::parse(record, nullptr, false);
                if (entry.is_discarded()) {
                    why = "a record of the run was damaged";
                    return false;
                }
                return one(entry);
            },
            &why);
        // `why` is empty when `put` refused a piece, and WriteReport then supplies its own words
        // for that.
        if (!all) {
            *error = why;
            return false;
        }
    }
    // If `first` is still set, nothing was opened and the empty list is written in one go;
    // otherwise the bracket closes on a line of its own at the member's indent.
    return put(first ? "[]" : "\n  ]");
}

}  // namespace

bool WriteReport(const RunReport& report, const std::function<bool(const std::string&)>& put, std::string* error)
{
    const std::string text = Dump(ReportSkeleton(report), 2) + "\n";
    // The two lists are the only members at the top level by these names,
    // and an object nested deeper is indented further.
    const std::string changesMark = "\n  \"changes\": []";
    const std::string broadcastsMark = "\n  \"broadcasts\": []";
    // The marks begin with a raw newline, which JSON strings cannot contain, so a user's text
    // cannot be mistaken for one. They also spell out the two-space layout and must change with
    // the indent used above.
    const size_t changesAt = text.find(changesMark);
    const size_t broadcastsAt = text.find(broadcastsMark, changesAt);
    if (changesAt == std::string::npos || broadcastsAt == std::string::npos) {
        *error = "the report's layout is broken";
        return false;
    }
    // Each mark ends in "[]", so stepping back 2 from its end gives the index of the opening
    // bracket. The text is cut there and resumed 2 further on, and PutList supplies the brackets
    // in between.
    const size_t changesList = changesAt + changesMark.size() - 2;
    const size_t broadcastsList = broadcastsAt + broadcastsMark.size() - 2;
    std::string why;
    // The order of these five calls is the order of the document, and the first failure skips the
    // rest. What `put` already received stays written, so the caller has to discard it.
    bool ok = put(text.substr(0, changesList)) &&
              PutList(report.changes, &ChangeJson, report.records ? &report.records->changes : nullptr, put, &why) &&
              put(text.substr(changesList + 2, broadcastsList - changesList - 2)) &&
              PutList(report.broadcasts, &BroadcastJson, report.records ? &report.records->broadcasts : nullptr, put,
                      &why) &&
              put(text.substr(broadcastsList + 2));
    if (!ok && error != nullptr)
        *error = why.empty() ? "cannot write it" : why;
    return ok;
}

// Gathers all the pieces in one string, spooled records included, so unlike WriteReportJson its
// memory use grows with the length of the run.
std::string ReportJson(const RunReport& report)
{
    std::string text;
    std::string error;
    WriteReport(
        report,
        [&](const std::string& piece) {
            text += piece;
            return true;
        },
        &error);
    return text;
}

bool WriteReportJson(const RunReport& report, const std::string& path, std::string* error)
{
    // Written as outputs are: a regular file is replaced in one step, a
    // link is written through to its target; a FIFO or a terminal
    // (/dev/stdout) gets the text itself. The records go in a piece at a
    // time, so a long run's report is never all in memory.
    std::string why;
    // Two messages can come out of a failure. The one from the file write, when there is one,
    // replaces WriteReport's general "cannot write it", because it says more about the cause.
    const auto produce = [&](int fd, std::string* writeError) {
        std::string putError;
        if (WriteReport(
                report, [&](const std::string& piece) { return WriteAllTo(fd, piece.data(), piece.size(), &putError); },
                writeError))
            return true;
        if (!putError.empty())
            *writeError = putError;
        return false;
    };
    if (!WriteWholeFile(path, produce, &why, SpecialTarget::kWriteInto)) {
        *error = "cannot write the report '" + path + "': " + why;
        return false;
    }
    return true;
}

}  // namespace zmedia::host
