// A running graph seen and changed from outside: the control socket's and
// the typed commands' requests, the parameter changes they and the pipeline
// schedule, and the run report.
#include "graph/Graph.h"

#include "elements/AudioFileFormats.h"
#include "elements/ElementTable.h"
#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "services/Console.h"
#include "services/ControlSocket.h"
#include "elements/RunEnds.h"
#include "MediaRoster.h"
#include "graph/ParameterValue.h"
#include "ParameterWeb.h"
#include "services/Progress.h"
#include "core/Suggest.h"
#include "TimeSource.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zmedia::host {

namespace {

using Json = nlohmann::ordered_json;

// How long a request waits for its change to be made: offline the source
// first has to bring every earlier frame to the sink.
constexpr auto kChangeWait = std::chrono::seconds(10);

std::string Dump(const Json& json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorReply(const std::string& text)
{
    Json reply;
    reply["ok"] = false;
    reply["error"] = text;
    return Dump(reply);
}

Json Numbers(const std::vector<float>& values)
{
    Json list = Json::array();
    for (float value : values)
        list.push_back(std::isfinite(value) ? Json(value) : Json(nullptr));
    return list;
}

std::string ValuesText(const std::vector<float>& values)
{
    std::string text;
    for (float value : values) {
        char number[32];
        snprintf(number, sizeof number, "%.6g", value);
        text += (text.empty() ? "" : ",") + std::string(number);
    }
    return text;
}

bool StringField(const Json& request, const char* key, std::string* out)
{
    auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return false;
    *out = it->get<std::string>();
    return true;
}

Json ChangeJson(const ReportChange& change)
{
    Json json;
    json["origin"] = change.origin;
    json["time"] = change.time;
    json["frame"] = change.frame >= 0 ? Json(change.frame) : Json(nullptr);
    json["node"] = change.node;
    json["parameter"] = change.parameter;
    json["value"] = change.value;
    json["values"] = Numbers(change.values);
    json["applied"] = change.applied;
    json["error"] = change.error.empty() ? Json(nullptr) : Json(change.error);
    return json;
}

const char* RoleOf(size_t index, size_t count)
{
    return index == 0 ? "source" : index + 1 == count ? "sink" : "filter";
}

}  // namespace

void Graph::mRecordChange(const ReportChange& change)
{
    if (fRecords)
        fRecords->changes.Add(ChangeEntry(change));
    if (change.origin != "pipeline") {
        std::lock_guard<std::mutex> lock(fChangesLock);
        fShownChanges.push_back({change.node, change.parameter, change.value, change.origin, change.time,
                                 change.frame, change.applied, change.error});
        if (fShownChanges.size() > kChangesShown) {
            fShownChanges.pop_front();
            fChangesNotShown++;
        }
    }
    Json event = ChangeJson(change);
    event["event"] = "change";
    mPublish(Dump(event));
}

void Graph::mPublish(const std::string& line)
{
    fFeed.Publish(line);
}

void Graph::mPublishBroadcast(const BroadcastEvent& broadcast)
{
    if (!fFeed.Attached())
        return;
    Json event;
    event["event"] = "broadcast";
    event["time"] = double(broadcast.when - fStartTime) / 1000000.0;
    std::string node = std::to_string(broadcast.node);
    std::string parameter = std::to_string(broadcast.parameter);
    for (const Stage& stage : fStages) {
        if (stage.mediaNode.node != broadcast.node)
            continue;
        node = stage.shown;
        auto name = stage.parameterNames.find(broadcast.parameter);
        if (name != stage.parameterNames.end())
            parameter = name->second;
    }
    event["node"] = node;
    event["parameter"] = parameter;
    event["values"] = Numbers(broadcast.values);
    mPublish(Dump(event));
}

int Graph::mFindStage(const std::string& name, std::string* error) const
{
    std::string names;
    std::vector<std::string> namesakes;
    std::vector<std::string> shown;
    for (size_t i = 0; i < fStages.size(); i++) {
        if (fStages[i].shown == name)
            return int(i);
        if (fStages[i].label == name)
            namesakes.push_back(fStages[i].shown);
        shown.push_back(fStages[i].shown);
        names += (names.empty() ? "" : ", ") + fStages[i].shown;
    }
    // As on the command line: a name that differs only in case is meant.
    const std::string match = MatchIgnoringCase(name, shown);
    for (size_t i = 0; !match.empty() && i < fStages.size(); i++) {
        if (fStages[i].shown == match)
            return int(i);
    }
    if (!namesakes.empty()) {
        std::string list;
        for (size_t i = 0; i < namesakes.size(); i++)
            list += (i == 0 ? "" : i + 1 == namesakes.size() ? " or " : ", ") + namesakes[i];
        *error = "'" + name + "' is in the pipeline " + std::to_string(namesakes.size()) + " times: say " + list;
    } else {
        *error = "no node '" + name + "' in the pipeline" + DidYouMean(name, shown) + " (nodes: " + names + ")";
    }
    return -1;
}

BParameter* Graph::mFindParameter(const Stage& stage, const std::string& name, std::string* error) const
{
    std::string names;
    std::vector<std::string> candidates;
    BParameterWeb* web = stage.web.get();
    for (int32 i = 0; web != nullptr && i < web->CountParameters(); i++) {
        BParameter* candidate = web->ParameterAt(i);
        if (candidate->Type() == BParameter::B_NULL_PARAMETER)
            continue;
        if (name == candidate->Name())
            return candidate;
        candidates.push_back(candidate->Name());
        names += std::string(names.empty() ? "" : ", ") + candidate->Name();
    }
    // As on the command line: a name that differs only in case is meant.
    const std::string match = MatchIgnoringCase(name, candidates);
    for (int32 i = 0; !match.empty() && i < web->CountParameters(); i++) {
        if (match == web->ParameterAt(i)->Name())
            return web->ParameterAt(i);
    }
    *error = "unknown parameter '" + name + "' of " + mStageName(stage) + DidYouMean(name, candidates) + " (" +
             (names.empty() ? std::string("it has no parameters") : "it has " + names) + ")";
    return nullptr;
}

bool Graph::mSchedule(Stage& stage, size_t index, const Setting& setting, const std::string& name,
                      const std::string& time, std::string* error)
{
    const std::string where = "'" + setting.key + "' of " + mStageName(stage);
    bigtime_t at = 0;
    if (!ParseScheduleTime(time, &at)) {
        *error = "bad time '" + time + "' in " + where + ": give seconds or milliseconds from the start, e.g. " +
                 name + "@10s or " + name + "@250ms";
        return false;
    }
    BParameter* parameter = mFindParameter(stage, name, error);
    if (parameter == nullptr)
        return false;
    Change change;
    std::string why;
    if (!EncodeParameterValue(fRoster, stage.mediaNode, parameter, setting.value, &change.bytes,
                              &change.record.values, &why)) {
        *error = "bad value '" + setting.value + "' for " + where + ": " + why;
        return false;
    }
    const int64 total = fSource->TotalFrames();
    const double seconds = double(at) / 1000000.0;
    if (total >= 0 && seconds * fSource->Rate() > double(total)) {
        char text[160];
        snprintf(text, sizeof text, " comes after the end of the input (%.3f s)", double(total) / fSource->Rate());
        *error = where + text;
        return false;
    }
    change.stage = index;
    change.parameterId = parameter->ID();
    change.at = at;
    change.record.origin = "schedule";
    change.record.node = stage.shown;
    change.record.parameter = name;
    change.record.value = setting.value;
    fSchedule->AddScheduled(std::move(change));
    return true;
}

bigtime_t Graph::mElapsed() const
{
    return fClock != nullptr ? fClock->Now() - fStartTime : 0;
}

std::chrono::milliseconds Graph::mWaitTime() const
{
    const bigtime_t next = fSchedule ? fSchedule->NextTime() : std::numeric_limits<bigtime_t>::max();
    if (next == std::numeric_limits<bigtime_t>::max())
        return std::chrono::milliseconds(100);
    const bigtime_t wait = next - mElapsed();
    return std::chrono::milliseconds(std::clamp<bigtime_t>(wait / 1000, 1, 100));
}

void Graph::mStartControl()
{
    if (!fOptions.control)
        return;
    auto server = std::make_unique<ControlServer>();
    std::string error;
    if (!server->Start([this](const std::string& line) { return HandleControlRequest(line, "ctl"); },
                       &error)) {
        fflush(stdout);
        fprintf(stderr, "zmedia: warning: no control socket: %s\n", error.c_str());
        return;
    }
    if (fOptions.verbose && !fOptions.quiet) {
        fflush(stdout);
        fprintf(stderr, "zmedia: control socket %s (zmedia ctl %s ...)\n", server->Path().c_str(),
                server->GraphId().c_str());
    }
    ControlServer* live = server.get();
    {
        // Read by the requests, on the server's thread.
        std::lock_guard<std::mutex> lock(fChangesLock);
        fControlId = server->GraphId();
    }
    fControl = std::move(server);
    fFeed.Attach([live](const std::string& line) { live->Publish(line); });
}

void Graph::mApplyChange(Change& change)
{
    const Stage& stage = fStages[change.stage];
    bigtime_t when = 0;
    if (fOptions.realtime) {
        when = fClock != nullptr ? fClock->Now() : 0;
        change.record.time = double(when - fStartTime) / 1000000.0;
        change.record.frame = -1;
    } else {
        when = fStartTime + bigtime_t(std::llround(double(change.frame) * 1000000.0 / fSource->Rate()));
    }
    const status_t status =
        fRoster->SetParameterValue(stage.mediaNode, change.parameterId, when, change.bytes.data(), change.bytes.size());
    change.record.applied = status == B_OK;
    if (status != B_OK)
        change.record.error = strerror(status);
    mRecordChange(change.record);
    fSchedule->Finished(change);
}

bool Graph::mServiceChanges(bool runnerIdle)
{
    const int64 sinkFrames = fSink->FramesWritten();
    const auto now = std::chrono::steady_clock::now();
    // Every buffer home and the sink still: what has not arrived was lost,
    // and a held change must not wait for it. The runner knows that
    // exactly (nothing queued anywhere); threads are given a moment.
    bool idle = runnerIdle;
    if (fSource->BuffersOut() == 0) {
        if (fIdleFrames != sinkFrames) {
            fIdleFrames = sinkFrames;
            fIdleSince = now;
        }
        idle = idle || sinkFrames >= fSource->FramesSent() ||
               (fRunner == nullptr && now - fIdleSince > std::chrono::milliseconds(200));
    } else {
        fIdleFrames = -1;
    }
    std::vector<Change> due = fSchedule->TakeDue(sinkFrames, idle, fSource->Finished(), mElapsed());
    for (Change& change : due)
        mApplyChange(change);
    mPublishLatencies();
    return !due.empty();
}

void Graph::mPublishLatencies()
{
    if (!fFeed.Attached())
        return;
    for (const Stage& stage : fStages) {
        bigtime_t latency = 0;
        if (fRoster->GetLastPublishedLatency(stage.mediaNode, &latency) != B_OK)
            continue;
        auto seen = fLatencySeen.find(stage.mediaNode.node);
        if (seen != fLatencySeen.end() && seen->second == latency)
            continue;
        fLatencySeen[stage.mediaNode.node] = latency;
        Json event;
        event["event"] = "latency";
        event["time"] = double(mElapsed()) / 1000000.0;
        event["node"] = stage.shown;
        event["latency_us"] = latency;
        mPublish(Dump(event));
    }
}

void Graph::mFinishChanges(bool reached)
{
    if (!fSchedule)
        return;
    // Changes at the very end still change the value (the summary shows
    // it); those a failed run never reached are reported as not made.
    if (reached && fSource != nullptr && fSource->Finished() && !fSource->Failed()) {
        for (Change& change : fSchedule->TakeDue(fSink->FramesWritten(), true, true, mElapsed()))
            mApplyChange(change);
    }
    for (Change& change : fSchedule->TakeRest()) {
        change.record.applied = false;
        change.record.error = "the run ended before it";
        mRecordChange(change.record);
        fSchedule->Finished(change);
    }
}

std::string Graph::HandleControlRequest(const std::string& line, const char* origin)
{
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return ErrorReply("not a JSON object");
    std::string command;
    if (!StringField(request, "cmd", &command))
        return ErrorReply("no \"cmd\" in the request");
    try {
        if (command == "info") {
            Json reply;
            reply["ok"] = true;
            reply["pid"] = int(getpid());
            {
                std::lock_guard<std::mutex> lock(fChangesLock);
                if (!fControlId.empty())
                    reply["graph"] = fControlId;
            }
            reply["pipeline"] = fOptions.pipeline;
            reply["mode"] = fOptions.realtime ? "realtime" : "offline";
            reply["running"] = fRunning.load();
            reply["running_seconds"] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - fBegin).count();
            reply["media_seconds"] =
                fSource->Rate() > 0 ? double(fSink->FramesWritten()) / fSource->Rate() : 0.0;
            return Dump(reply);
        }
        if (command == "nodes") {
            Json nodes = Json::array();
            for (size_t i = 0; i < fStages.size(); i++) {
                const Stage& stage = fStages[i];
                Json node;
                node["name"] = stage.shown;
                node["element"] = stage.label;
                node["position"] = stage.position;
                node["role"] = RoleOf(i, fStages.size());
                Json parameters = Json::array();
                BParameterWeb* web = stage.web.get();
                for (int32 p = 0; web != nullptr && p < web->CountParameters(); p++) {
                    BParameter* parameter = web->ParameterAt(p);
                    if (parameter->Type() == BParameter::B_NULL_PARAMETER)
                        continue;
                    Json entry;
                    entry["name"] = parameter->Name();
                    entry["id"] = parameter->ID();
                    entry["kind"] = ParameterKindName(parameter);
                    entry["unit"] = parameter->Unit();
                    entry["channels"] = parameter->CountChannels();
                    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
                        auto* continuous = static_cast<BContinuousParameter*>(parameter);
                        entry["min"] = continuous->MinValue();
                        entry["max"] = continuous->MaxValue();
                        entry["step"] = continuous->ValueStep();
                    } else {
                        auto* discrete = static_cast<BDiscreteParameter*>(parameter);
                        Json items = Json::array();
                        for (int32 k = 0; k < discrete->CountItems(); k++)
                            items.push_back({{"name", discrete->ItemNameAt(k)}, {"value", discrete->ItemValueAt(k)}});
                        entry["items"] = std::move(items);
                    }
                    std::vector<float> values;
                    if (ReadParameterValue(fRoster, stage.mediaNode, parameter, &values) == B_OK)
                        entry["values"] = Numbers(values);
                    else
                        entry["values"] = nullptr;
                    parameters.push_back(std::move(entry));
                }
                node["parameters"] = std::move(parameters);
                nodes.push_back(std::move(node));
            }
            Json reply;
            reply["ok"] = true;
            reply["nodes"] = std::move(nodes);
            return Dump(reply);
        }
        if (command == "get" || command == "set") {
            std::string nodeName, parameterName, error;
            if (!StringField(request, "node", &nodeName))
                return ErrorReply("no \"node\" in the request");
            if (!StringField(request, "parameter", &parameterName))
                return ErrorReply("no \"parameter\" in the request");
            const int index = mFindStage(nodeName, &error);
            if (index < 0)
                return ErrorReply(error);
            const Stage& stage = fStages[size_t(index)];
            BParameter* parameter = mFindParameter(stage, parameterName, &error);
            if (parameter == nullptr)
                return ErrorReply(error);
            parameterName = parameter->Name();
            if (command == "get") {
                std::vector<float> values;
                const status_t status = ReadParameterValue(fRoster, stage.mediaNode, parameter, &values);
                if (status != B_OK)
                    return ErrorReply("cannot read " + stage.shown + " " + parameterName + ": " + strerror(status));
                Json reply;
                reply["ok"] = true;
                reply["node"] = stage.shown;
                reply["parameter"] = parameterName;
                reply["value"] = ValuesText(values);
                reply["values"] = Numbers(values);
                return Dump(reply);
            }
            std::string text;
            auto value = request.find("value");
            if (value == request.end())
                return ErrorReply("no \"value\" in the request");
            if (value->is_string()) {
                text = value->get<std::string>();
            } else if (value->is_number() || value->is_boolean()) {
                text = value->dump();
            } else if (value->is_array()) {
                for (const Json& item : *value) {
                    if (!item.is_number())
                        return ErrorReply("\"value\" must be text, a number or a list of numbers");
                    text += (text.empty() ? "" : ",") + item.dump();
                }
            } else {
                return ErrorReply("\"value\" must be text, a number or a list of numbers");
            }
            if (!fRunning.load() || !fSchedule)
                return ErrorReply("the graph is not running");
            Change change;
            std::string why;
            if (!EncodeParameterValue(fRoster, stage.mediaNode, parameter, text, &change.bytes,
                                      &change.record.values, &why))
                return ErrorReply("bad value '" + text + "' for " + stage.shown + " " + parameterName + ": " + why);
            change.stage = size_t(index);
            change.parameterId = parameter->ID();
            change.record.origin = origin;
            change.record.node = stage.shown;
            change.record.parameter = parameterName;
            change.record.value = text;
            const ReportChange asked = change.record;
            std::shared_ptr<Change::Ticket> ticket = fSchedule->AddNow(std::move(change));
            // A run with a shorter stall limit gives up on itself sooner,
            // and on its changes as soon.
            const auto wait = std::min<std::chrono::duration<double>>(
                kChangeWait, std::chrono::duration<double>(fOptions.stallSeconds));
            std::unique_lock<std::mutex> lock(ticket->lock);
            if (!ticket->done.wait_for(lock, wait, [&] { return ticket->finished; })) {
                lock.unlock();
                // The caller is told it failed: it must not happen later.
                if (fSchedule->Withdraw(ticket)) {
                    char text[128];
                    snprintf(text, sizeof text, "not made within %g s (the graph is busy or stalled); withdrawn",
                             wait.count());
                    ReportChange withdrawn = asked;
                    withdrawn.applied = false;
                    withdrawn.error = text;
                    withdrawn.time = double(mElapsed()) / 1000000.0;
                    withdrawn.frame = -1;
                    mRecordChange(withdrawn);
                    return ErrorReply(std::string("the change was ") + text);
                }
                // Too late to take back: it is being made now, and the
                // caller hears how that went.
                lock.lock();
                ticket->done.wait(lock, [&] { return ticket->finished; });
            }
            Json reply = ChangeJson(ticket->result);
            reply["ok"] = ticket->result.applied;
            if (!ticket->result.applied)
                reply["error"] = "not made: " + ticket->result.error;
            return Dump(reply);
        }
        if (command == "stop") {
            {
                std::lock_guard<std::mutex> lock(fChangesLock);
                if (fStopOrigin.empty())
                    fStopOrigin = origin;
            }
            if (fSchedule)
                fSchedule->RequestStop();
            Json event;
            event["event"] = "stop";
            event["origin"] = origin;
            mPublish(Dump(event));
            return R"({"ok":true,"stopping":true})";
        }
    } catch (const std::exception& e) {
        return ErrorReply(std::string("cannot serve the request: ") + e.what());
    }
    return ErrorReply("unknown \"cmd\" '" + command + "' (info, nodes, get, set, watch, stop)");
}

RunReport Graph::MakeReport(bool ok, const std::string& error) const
{
    RunReport report;
    report.pipeline = fOptions.pipeline;
    report.realtime = fOptions.realtime;
    report.ok = ok;
    report.error = error;
    report.summary = Summary();

    // From the pipeline, not the stages: a run that failed while building
    // them still says what it was to read and write.
    if (!fElements.empty()) {
        const Element& first = fElements.front();
        report.input.element = first.name;
        const ElementDeclaration* input = FindHostElement(first.name);
        if (input != nullptr && (input->reportsLocation & kFirst) != 0) {
            if (const std::string* location = first.Find("location"))
                report.input.location = *location;
        }
        const Element& last = fElements.back();
        report.output.element = last.name;
        const ElementDeclaration* output = FindHostElement(last.name);
        if (output != nullptr && (output->reportsLocation & kLast) != 0 && fElements.size() > 1) {
            if (const std::string* location = last.Find("location"))
                report.output.location = *location;
        }
    }
    report.output.committed = fCommitted;

    for (size_t i = 0; i < fStages.size(); i++) {
        const Stage& stage = fStages[i];
        ReportNode node;
        node.name = stage.shown.empty() ? stage.label : stage.shown;
        node.element = stage.label;
        node.position = stage.position;
        node.role = RoleOf(i, fStages.size());
        node.hasLatency = stage.hasLatency;
        node.latency = stage.latency;
        node.latencyNotices = stage.latencyNotices;
        if (stage.node != nullptr) {
            if (auto* consumer = dynamic_cast<BBufferConsumer*>(stage.node))
                node.buffersIn = consumer->CountBuffersReceived();
            if (auto* producer = dynamic_cast<BBufferProducer*>(stage.node))
                node.buffersOut = producer->CountBuffersSent();
        }
        BParameterWeb* web = stage.web.get();
        for (int32 p = 0; web != nullptr && p < web->CountParameters(); p++) {
            BParameter* parameter = web->ParameterAt(p);
            if (parameter->Type() == BParameter::B_NULL_PARAMETER)
                continue;
            ReportParameter entry;
            entry.id = parameter->ID();
            entry.name = parameter->Name();
            entry.kind = ParameterKindName(parameter);
            if (stage.registered)
                ReadParameterValue(fRoster, stage.mediaNode, parameter, &entry.values);
            node.parameters.push_back(std::move(entry));
        }
        report.nodes.push_back(std::move(node));
    }

    report.records = fRecords;
    {
        std::lock_guard<std::mutex> lock(fChangesLock);
        report.summary.changes.assign(fShownChanges.begin(), fShownChanges.end());
        report.summary.changesNotShown = fChangesNotShown;
    }

    ReportAccounting& a = report.accounting;
    a.checked = fChecked;
    a.ok = fAccountingOk;
    a.sourceFrames = fChecked ? fSourceFrames : (fSource != nullptr ? fSource->FramesSent() : 0);
    a.sinkFrames = fChecked ? fSinkFrames : (fSink != nullptr ? fSink->FramesWritten() : 0);
    a.sourceBuffers = fChecked ? fSourceBuffers : (fSource != nullptr ? fSource->BuffersSent() : 0);
    a.sinkBuffers = fChecked ? fSinkBuffers : (fSink != nullptr ? fSink->BuffersReceived() : 0);
    a.bufferCount = fSource != nullptr ? fSource->BufferCount() : fBufferCount;
    a.buffersOut = fChecked ? fBuffersOut : (fSource != nullptr ? fSource->BuffersOut() : 0);
    a.bytesDropped = fSink != nullptr ? fSink->BytesDropped() : fBytesDropped;
    // The summary of a run that failed early has no figures of its own.
    report.summary.sourceFrames = a.sourceFrames;
    report.summary.sinkFrames = a.sinkFrames;
    report.summary.sourceBuffers = a.sourceBuffers;
    report.summary.sinkBuffers = a.sinkBuffers;
    report.summary.bufferCount = a.bufferCount;
    // As the summary's speed line counts it.
    report.mediaSeconds = MediaSeconds(report.summary);
    return report;
}

void Graph::EndControl(const RunReport& report)
{
    fTerminal.reset();
    if (!fControl)
        return;
    Json event;
    event["event"] = "end";
    event["ok"] = report.ok;
    event["error"] = report.error.empty() ? Json(nullptr) : Json(report.error);
    event["frames"] = report.accounting.sinkFrames;
    const std::string last = Dump(event);
    // The parameter watcher may still be publishing (a failed run did not
    // stop it): it must be done before the server goes.
    fFeed.Detach();
    fControl->Stop(last);
    fControl.reset();
}

}  // namespace zmedia::host
