/*
 * Turns a filled RunReport into two forms: a JSON document for programs and a short text for
 * people. ReportJson builds the document in memory from the small helpers at the top, and
 * WriteReportJson puts that text on disk through a temporary file. PrintTextSummary reads the same
 * report directly and writes to a stream the caller has opened. PipelineNodeNames stands apart and
 * gives the elements of a pipeline distinguishable names. No state is kept between calls.
 */
#include "RunReport.h"

#include "Pipeline.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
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

// Starts from an explicit array because a default Json is null: no values must give [], not null.
// Floats are widened to double, so 0.1f is written as 0.10000000149011612.
Json Numbers(const std::vector<float>& values)
{
    Json list = Json::array();
    for (float value : values)
        list.push_back(Number(value));
    return list;
}

// An empty string stands for "not known" or "none" and becomes null, so a reader need not treat ""
// as a special case.
Json Text(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

// Describes one end of the pipeline. A negative frame count means unknown and becomes null, while
// 0 stays 0. The "committed" key is left out altogether for an input.
Json EndpointJson(const ReportEndpoint& endpoint, bool output)
{
    Json json;
    json["element"] = endpoint.element;
    json["location"] = Text(endpoint.location);
    json["container"] = Text(endpoint.container);
    json["sample_format"] = Text(endpoint.sampleFormat);
    json["channels"] = endpoint.channels;
    json["rate"] = endpoint.rate;
    json["frames"] = endpoint.frames >= 0 ? Json(endpoint.frames) : Json(nullptr);
    if (output)
        json["committed"] = endpoint.committed;
    return json;
}

}  // namespace

// Gives one name per element, in pipeline order. A name used once stays plain, a repeated one gets
// a number from 1: gain, eq, gain becomes gain#1, eq, gain#2.
std::vector<std::string> PipelineNodeNames(const std::vector<Element>& elements)
{
    // Counted in a pass of its own, because the first of two equal elements must already know that
    // another follows.
    std::map<std::string, int> total;
    for (const Element& element : elements)
        total[element.name]++;
    std::map<std::string, int> seen;
    std::vector<std::string> names;
    for (const Element& element : elements) {
        const int index = ++seen[element.name];
        names.push_back(total[element.name] > 1 ? element.name + "#" + std::to_string(index)
                                                 : element.name);
    }
    return names;
}

// The ordered Json type keeps keys in the order of insertion, so the order of the assignments
// below is the order in the document. Values that are missing are mostly written as null rather
// than left out, which keeps the set of keys steady for readers.
std::string ReportJson(const RunReport& report)
{
    Json json;
    json["zmedia_report"] = 1;
    json["pipeline"] = report.pipeline;
    json["mode"] = report.realtime ? "realtime" : "offline";
    json["ok"] = report.ok;
    json["error"] = Text(report.error);
    json["wall_seconds"] = Number(report.wallSeconds);
    json["media_seconds"] = Number(report.mediaSeconds);
    json["input"] = EndpointJson(report.input, false);
    json["output"] = EndpointJson(report.output, true);

    // An explicit array again, here and for the lists below, so that a report without entries
    // shows [] and not null.
    Json nodes = Json::array();
    for (const ReportNode& node : report.nodes) {
        Json entry;
        entry["name"] = node.name;
        entry["element"] = node.element;
        entry["position"] = node.position;
        entry["role"] = node.role;
        // Negative means not counted, as opposed to a node that handled 0 buffers.
        entry["buffers_in"] = node.buffersIn >= 0 ? Json(node.buffersIn) : Json(nullptr);
        entry["buffers_out"] = node.buffersOut >= 0 ? Json(node.buffersOut) : Json(nullptr);
        // Latency has its own flag instead of a negative marker, so a published latency of 0 stays
        // apart from none published.
        entry["latency_us"] = node.hasLatency ? Json(node.latency) : Json(nullptr);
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

    Json changes = Json::array();
    for (const ReportChange& change : report.changes) {
        Json entry;
        entry["origin"] = change.origin;
        entry["time"] = Number(change.time);
        // A negative frame means that the change has no known frame; its time is still written.
        entry["frame"] = change.frame >= 0 ? Json(change.frame) : Json(nullptr);
        entry["node"] = change.node;
        entry["parameter"] = change.parameter;
        entry["value"] = change.value;
        entry["values"] = Numbers(change.values);
        entry["applied"] = change.applied;
        entry["error"] = Text(change.error);
        changes.push_back(std::move(entry));
    }
    json["changes"] = std::move(changes);

    Json broadcasts = Json::array();
    for (const ReportBroadcast& broadcast : report.broadcasts) {
        Json entry;
        entry["time"] = Number(broadcast.time);
        entry["node"] = broadcast.node;
        entry["parameter"] = broadcast.parameter;
        entry["values"] = Numbers(broadcast.values);
        broadcasts.push_back(std::move(entry));
    }
    json["broadcasts"] = std::move(broadcasts);

    // Without a measurement the whole object is null, so that zeros are not mistaken for a run
    // without late buffers.
    if (report.lateness.measured) {
        Json lateness;
        lateness["buffers"] = report.lateness.buffers;
        lateness["late_buffers"] = report.lateness.lateBuffers;
        lateness["max_us"] = report.lateness.maximum;
        lateness["mean_us"] = report.lateness.mean;
        json["lateness"] = std::move(lateness);
    } else {
        json["lateness"] = nullptr;
    }

    // Copied as found, with nothing recomputed here. "checked" is written next to "ok" so that a
    // reader can take both into account.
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
    // Invalid UTF-8 in a path or a user's value must not make the whole
    // report unwritable.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Writes the report beside its target and renames it into place, so a reader of `path` sees the
// old file or the complete new one. On failure it returns false, sets *error, which must not be
// null, and leaves the target as it was.
bool WriteReportJson(const RunReport& report, const std::string& path, std::string* error)
{
    const std::string text = ReportJson(report);
    // In the same directory, since rename cannot cross file systems. The process id keeps two
    // processes apart: run.json from process 812 goes through run.json.zmedia-tmp-812.
    const std::string temporary = path + ".zmedia-tmp-" + std::to_string(getpid());
    FILE* file = fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot write the report '" + path + "': " + strerror(errno);
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // Kept for a short write, because fclose may change errno. The file is closed in either case,
    // and the result of fclose counts too: buffered data may reach the disk only then.
    const int savedErrno = errno;
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        unlink(temporary.c_str());
        *error = "cannot write the report '" + path + "': " + strerror(written ? errno : savedErrno);
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, as unlink may overwrite errno.
        const int why = errno;
        unlink(temporary.c_str());
        *error = "cannot write the report '" + path + "': " + strerror(why);
        return false;
    }
    return true;
}

// Prints the report as text and flushes the stream, which stays open for the caller.
void PrintTextSummary(const RunReport& report, FILE* to)
{
    // 10 s of audio in 2 s of wall time gives 5.0x; a wall time of 0 gives 0 instead of a division
    // by zero.
    const double speed = report.wallSeconds > 0 ? report.mediaSeconds / report.wallSeconds : 0.0;
    const ReportAccounting& a = report.accounting;
    auto buffers = [](long long count) { return count == 1 ? "buffer" : "buffers"; };
    fprintf(to, "zmedia: %lld frames (%.3f s of audio) in %lld %s, %.3f s wall time, %.1fx real time%s\n",
            (long long)a.sinkFrames, report.mediaSeconds, (long long)a.sinkBuffers, buffers(a.sinkBuffers),
            report.wallSeconds, speed, report.realtime ? " (real time)" : " (offline)");
    fprintf(to, "  source sent %lld frames in %lld %s; sink wrote %lld frames; %s %d %s back in %s group\n",
            (long long)a.sourceFrames, (long long)a.sourceBuffers, buffers(a.sourceBuffers),
            (long long)a.sinkFrames, a.bufferCount == 1 ? "the" : "all", (int)a.bufferCount,
            buffers(a.bufferCount), a.bufferCount == 1 ? "its" : "their");
    fprintf(to, "  latency published:");
    for (const ReportNode& node : report.nodes) {
        if (node.hasLatency)
            fprintf(to, " %s %.3f ms;", node.name.c_str(), double(node.latency) / 1000.0);
        else
            fprintf(to, " %s none;", node.name.c_str());
    }
    fprintf(to, "\n");
    if (report.lateness.measured) {
        fprintf(to, "  lateness: %lld of %lld buffers late, at most %.3f ms, %.3f ms on average\n",
                (long long)report.lateness.lateBuffers, (long long)report.lateness.buffers,
                double(report.lateness.maximum) / 1000.0, double(report.lateness.mean) / 1000.0);
    }
    // Changes whose origin is "pipeline" are skipped here but do appear in the JSON. One that was
    // not applied ends with ", not made: " and its error.
    for (const ReportChange& change : report.changes) {
        if (change.origin == "pipeline")
            continue;
        fprintf(to, "  parameter change: %s %s=%s at %.3f s", change.node.c_str(), change.parameter.c_str(),
                change.value.c_str(), change.time);
        if (change.frame >= 0)
            fprintf(to, " (frame %lld)", (long long)change.frame);
        fprintf(to, " from %s%s%s\n", change.origin.c_str(), change.applied ? "" : ", not made: ",
                change.applied ? "" : change.error.c_str());
    }
    // One line per node and parameter, in the order the pipeline has them.
    bool any = false;
    for (const ReportNode& node : report.nodes) {
        // The map sorts by name, so `order` remembers which parameter came first. Broadcasts of
        // gain 0.5, mix 1, gain 0.25 give "gain" 2 times, last 0.25, and then "mix" once.
        std::vector<std::string> order;
        std::map<std::string, std::pair<long long, const ReportBroadcast*>> seen;
        for (const ReportBroadcast& broadcast : report.broadcasts) {
            if (broadcast.node != node.name)
                continue;
            // A new entry starts with a count of 0, which marks the first sighting. The pointer
            // goes into the report's own list, which does not change during this call.
            auto& entry = seen[broadcast.parameter];
            if (entry.first == 0)
                order.push_back(broadcast.parameter);
            entry.first++;
            entry.second = &broadcast;
        }
        for (const std::string& parameter : order) {
            const auto& [count, last] = seen[parameter];
            fprintf(to, "  parameter broadcasts: %s \"%s\" %lld times, last", node.name.c_str(),
                    parameter.c_str(), count);
            for (size_t i = 0; i < last->values.size(); i++)
                fprintf(to, "%s %.6g", i == 0 ? "" : ",", last->values[i]);
            fprintf(to, "\n");
            any = true;
        }
    }
    // Also printed when broadcasts exist but none of them names a node of the report.
    if (!any)
        fprintf(to, "  parameter broadcasts: none\n");
    if (!report.output.location.empty() && report.output.committed) {
        fprintf(to, "  output: %s (%s, %s, %u ch, %.0f Hz)\n", report.output.location.c_str(),
                report.output.container.c_str(), report.output.sampleFormat.c_str(), report.output.channels,
                report.output.rate);
    }
    fflush(to);
}

}  // namespace zmedia::host
