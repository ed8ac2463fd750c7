#include "core/RunReport.h"

#include "core/Pipeline.h"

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

Json Numbers(const std::vector<float>& values)
{
    Json list = Json::array();
    for (float value : values)
        list.push_back(Number(value));
    return list;
}

Json Text(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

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
    json["frames"] = stream.frames >= 0 ? Json(stream.frames) : Json(nullptr);
    json["conversion"] = Text(stream.conversion);
    if (stream.measured.measured) {
        Json measured;
        Json channels = Json::array();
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

}  // namespace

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

std::string ReportJson(const RunReport& report)
{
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
        entry["buffers_in"] = node.buffersIn >= 0 ? Json(node.buffersIn) : Json(nullptr);
        entry["buffers_out"] = node.buffersOut >= 0 ? Json(node.buffersOut) : Json(nullptr);
        entry["latency_us"] = node.hasLatency ? Json(node.latency) : Json(nullptr);
        entry["latency_notices"] = node.latencyNotices >= 0 ? Json(node.latencyNotices) : Json(nullptr);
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

    if (report.realtime) {
        Json timing = Json::array();
        for (const NodeTiming& t : report.summary.timing) {
            Json entry;
            entry["node"] = t.label;
            entry["buffers"] = t.buffers;
            entry["lateness_p50_us"] = t.consumer ? Json(t.p50) : Json(nullptr);
            entry["lateness_p99_us"] = t.consumer ? Json(t.p99) : Json(nullptr);
            entry["lateness_max_us"] = t.consumer ? Json(t.max) : Json(nullptr);
            entry["late_buffers"] = t.consumer ? Json(t.late) : Json(nullptr);
            entry["underruns"] = t.underruns;
            entry["overruns"] = t.overruns;
            entry["frames_dropped"] = t.framesDropped;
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
    Json perNode = Json::object();
    for (const auto& [origin, count] : report.summary.nodeLinesPerOrigin)
        perNode[origin.empty() ? "unattributed" : origin] = count;
    messages["per_node"] = std::move(perNode);
    messages["log"] = Text(report.summary.logPath);
    messages["log_problem"] = Text(report.summary.logProblem);
    json["node_messages"] = std::move(messages);
    // Invalid UTF-8 in a path or a user's value must not make the whole
    // report unwritable.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool WriteReportJson(const RunReport& report, const std::string& path, std::string* error)
{
    const std::string text = ReportJson(report);
    const std::string temporary = path + ".zmedia-tmp-" + std::to_string(getpid());
    FILE* file = fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot write the report '" + path + "': " + strerror(errno);
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    const int savedErrno = errno;
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        unlink(temporary.c_str());
        *error = "cannot write the report '" + path + "': " + strerror(written ? errno : savedErrno);
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int why = errno;
        unlink(temporary.c_str());
        *error = "cannot write the report '" + path + "': " + strerror(why);
        return false;
    }
    return true;
}

}  // namespace zmedia::host
