// A running graph seen and changed from outside: the control socket's and
// the typed commands' requests, the parameter changes they and the pipeline
// schedule, and the records of both for the report.
#include "graph/RunServices.h"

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
#include "services/WindowPictureFiles.h"
#include "core/Suggest.h"
#include "TimeSource.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

namespace zmedia::host {

namespace {

using Json = nlohmann::ordered_json;

// How long a request waits for its change to be made: offline the source
// first has to bring every earlier frame to the sink.
constexpr auto kChangeWait = std::chrono::seconds(10);

std::string Dump(const Json& json)
{
    // Indent -1 keeps the text on one line, since replies and events are passed on as lines. The
    // replace handler swaps bytes that are not UTF-8 for a replacement character; the strict
    // default would throw on a name or value holding such bytes.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply for a failed request: "ok" false and the reason in "error". The ordered JSON type
// keeps the keys as they were put in, so "ok" comes first.
std::string ErrorReply(const std::string& text)
{
    Json reply;
    reply["ok"] = false;
    reply["error"] = text;
    return Dump(reply);
}

// JSON has no way to write infinity or NaN, so such a value becomes null. It keeps its place in
// the list, and value N stays at index N.
Json Numbers(const std::vector<float>& values)
{
    Json list = Json::array();
    for (float value : values)
        list.push_back(std::isfinite(value) ? Json(value) : Json(nullptr));
    return list;
}

// Joins the values with commas at six significant digits: 0.5 and 0.25 give "0.5,0.25", and no
// values give empty text. The longest "%.6g" result is far shorter than the 32 bytes.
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

// A field of another type counts as missing, and *out is left as it was in both cases. Callers
// therefore answer a number for "node" just as they answer no "node".
bool StringField(const Json& request, const char* key, std::string* out)
{
    auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return false;
    *out = it->get<std::string>();
    return true;
}

// Shared by the "change" event and the reply to a set request, so a field added here shows in
// both. A negative frame means no frame is known, as in real-time runs, and goes out as null.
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

}  // namespace

RunServices::RunServices(GraphBuilder& graph, const RunClock& clock, const RunOptions& options)
    : fGraph(graph), fClock(clock), fOptions(options)
{
    if (!fOptions.reportPath.empty()) {
        // Opened now so that a failure shows at the end as the report's:
        // the run goes on, counting what it cannot keep.
        std::string ignored;
        // Made when a report is wanted and otherwise left null; the recording methods test the
        // pointer to know whether to keep anything.
        fRecords = std::make_shared<RunRecords>();
        fRecords->changes.Open(fOptions.reportPath, &ignored);
        fRecords->broadcasts.Open(fOptions.reportPath, &ignored);
    }
}

RunServices::~RunServices() = default;

// The order matters. The terminal goes first because its lines call into this object, and the feed
// is detached before the server stops because its callback holds a bare pointer to that server.
// The watcher may still deliver an event after that: it finds no feed attached and publishes
// nothing.
void RunServices::Shutdown()
{
    fTerminal.reset();
    fFeed.Detach();
    if (fControl)
        fControl->Stop();
    fWatcher.Stop();
}

// Needs the graph's source to exist, and must come before the pipeline's settings are applied,
// because Schedule uses fSchedule without testing it. The source gets a bare pointer as its gate,
// so the schedule has to stay alive while the source may still consult it.
void RunServices::MakeSchedule()
{
    fSchedule = std::make_unique<ChangeSchedule>(!fOptions.realtime, fGraph.Source()->Rate(), &fGraph.Signal());
    fGraph.Source()->SetGate(fSchedule.get());
}

void RunServices::StartWatcher()
{
    // Only the add-ons' nodes publish parameter values: a run of the host's
    // own elements has no broadcasts to watch, and no watcher's port and
    // thread to pay for.
    std::set<media_node_id> nodes;
    for (const GraphStage& stage : fGraph.Stages()) {
        if (stage.addOn)
            nodes.insert(stage.mediaNode.node);
    }
    if (!nodes.empty()) {
        // The callback captures this object, so the watcher has to be stopped before the object
        // goes. Each event is first kept for the report and then sent to whoever listens.
        fWatcher.Start(fGraph.Roster(), std::move(nodes), [this](const BroadcastEvent& event) {
            mRecordBroadcast(event);
            mPublishBroadcast(event);
        });
    }
}

std::map<media_node_id, std::map<int32, BroadcastRecord>> RunServices::StopWatcher()
{
    // Stopped before the records are read, so that the result is not taken while events still come
    // in.
    fWatcher.Stop();
    return fWatcher.Records();
}

void RunServices::StartTerminal(ProgressBar* progress)
{
    // Typed lines take the same path as socket requests; the origin "terminal" is what tells their
    // changes and stops apart from those of "ctl".
    if (fOptions.control)
        fTerminal = std::make_unique<TerminalCommands>(
            [this](const std::string& line) { return HandleControlRequest(line, "terminal"); }, progress);
}

void RunServices::StopTerminal()
{
    fTerminal.reset();
}

std::string RunServices::StopOrigin() const
{
    // Requests write the origin on their own threads, hence the lock. The result is empty while no
    // stop has been asked for.
    std::lock_guard<std::mutex> lock(fChangesLock);
    return fStopOrigin;
}

void RunServices::AddChanges(RunSummary* summary) const
{
    // The list and the count are copied under one lock, so that a change recorded meanwhile cannot
    // make them disagree.
    std::lock_guard<std::mutex> lock(fChangesLock);
    summary->changes.assign(fShownChanges.begin(), fShownChanges.end());
    summary->changesNotShown = fChangesNotShown;
}

void RunServices::mRecordBroadcast(const BroadcastEvent& event)
{
    if (!fRecords)
        return;
    ReportBroadcast broadcast;
    // Microseconds on the media clock become seconds from the start of the run: a start at 5000000
    // and an event at 7250000 give 2.25.
    broadcast.time = double(event.when - fClock.startTime) / 1000000.0;
    // The bare numbers stand in until a name is found below, so a parameter without a known name
    // is still recorded under its id.
    broadcast.node = std::to_string(event.node);
    broadcast.parameter = std::to_string(event.parameter);
    for (const GraphStage& stage : fGraph.Stages()) {
        if (stage.mediaNode.node != event.node)
            continue;
        broadcast.node = stage.shown;
        auto name = stage.parameterNames.find(event.parameter);
        if (name != stage.parameterNames.end())
            broadcast.parameter = name->second;
    }
    broadcast.values = event.values;
    fRecords->broadcasts.Add(BroadcastEntry(broadcast));
}

// One place for all that happens to a change once its outcome is known: the report's records, the
// summary's list and the live feed. It is called from the run's servicing and from a request that
// withdrew its change, so the summary's list is locked.
void RunServices::RecordChange(const ReportChange& change)
{
    if (fRecords)
        fRecords->changes.Add(ChangeEntry(change));
    // Values the pipeline itself sets stay out of the summary's list, where they would push out
    // the changes made during the run. They still reach the report and the feed.
    if (change.origin != "pipeline") {
        std::lock_guard<std::mutex> lock(fChangesLock);
        fShownChanges.push_back({change.node, change.parameter, change.value, change.origin, change.time,
                                 change.frame, change.applied, change.error});
        // The list keeps the newest kChangesShown entries. Each one beyond that drops the oldest
        // and is counted, so the summary can say how many are left out.
        if (fShownChanges.size() > kChangesShown) {
            fShownChanges.pop_front();
            fChangesNotShown++;
        }
    }
    Json event = ChangeJson(change);
    event["event"] = "change";
    mPublish(Dump(event));
}

void RunServices::mPublish(const std::string& line)
{
    fFeed.Publish(line);
}

void RunServices::mPublishBroadcast(const BroadcastEvent& broadcast)
{
    // Without a listener there is no point in looking up names and building JSON for each
    // broadcast.
    if (!fFeed.Attached())
        return;
    Json event;
    event["event"] = "broadcast";
    event["time"] = double(broadcast.when - fClock.startTime) / 1000000.0;
    std::string node = std::to_string(broadcast.node);
    std::string parameter = std::to_string(broadcast.parameter);
    for (const GraphStage& stage : fGraph.Stages()) {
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

// Tries the shown names exactly, then without regard to case, and returns the stage's index. If
// both fail it returns -1, and that is the one case in which *error is written.
int RunServices::mFindStage(const std::string& name, std::string* error) const
{
    std::string names;
    std::vector<std::string> namesakes;
    std::vector<std::string> shown;
    for (size_t i = 0; i < fGraph.Stages().size(); i++) {
        if (fGraph.Stages()[i].shown == name)
            return int(i);
        // Reached when the label matches but the shown name does not, which happens when several
        // stages share a label and carry their position. They are collected so that the error can
        // offer the names that would work.
        if (fGraph.Stages()[i].label == name)
            namesakes.push_back(fGraph.Stages()[i].shown);
        shown.push_back(fGraph.Stages()[i].shown);
        names += (names.empty() ? "" : ", ") + fGraph.Stages()[i].shown;
    }
    // As on the command line: a name that differs only in case is meant.
    const std::string match = MatchIgnoringCase(name, shown);
    // An empty match means that no name fits, and the loop is then skipped.
    for (size_t i = 0; !match.empty() && i < fGraph.Stages().size(); i++) {
        if (fGraph.Stages()[i].shown == match)
            return int(i);
    }
    if (!namesakes.empty()) {
        std::string list;
        // The separator depends on the place in the list: three names a, b and c come out as "a, b
        // or c", and two as "a or b".
        for (size_t i = 0; i < namesakes.size(); i++)
            list += (i == 0 ? "" : i + 1 == namesakes.size() ? " or " : ", ") + namesakes[i];
        *error = "'" + name + "' is in the pipeline " + std::to_string(namesakes.size()) + " times: say " + list;
    } else {
        *error = "no node '" + name + "' in the pipeline" + DidYouMean(name, shown) + " (nodes: " + names + ")";
    }
    return -1;
}

// Called while the pipeline's settings are applied, before the run. The time, the parameter and
// the value are all checked here, so a mistake stops the build with a message instead of surfacing
// in the middle of a run.
bool RunServices::Schedule(const GraphStage& stage, size_t index, const Setting& setting, const std::string& name,
                      const std::string& time, std::string* error)
{
    const std::string where = "'" + setting.key + "' of " + StageName(stage);
    bigtime_t at = 0;
    if (!ParseScheduleTime(time, &at)) {
        *error = "bad time '" + time + "' in " + where + ": give seconds or milliseconds from the start, e.g. " +
                 name + "@10s or " + name + "@250ms";
        return false;
    }
    BParameter* parameter = FindParameter(stage, name, error);
    if (parameter == nullptr)
        return false;
    Change change;
    std::string why;
    // The value is encoded now and the bytes are kept with the change, so that applying it later
    // needs no parsing. The decoded values go into the record for the report.
    if (!EncodeParameterValue(fGraph.Roster(), stage.mediaNode, parameter, setting.value, &change.bytes,
                              &change.record.values, &why)) {
        *error = "bad value '" + setting.value + "' for " + where + ": " + why;
        return false;
    }
    const int64 total = fGraph.Source()->TotalFrames();
    const double seconds = double(at) / 1000000.0;
    // A negative total means the length is not known, and the check is skipped. With 441000 frames
    // at 44100 Hz the input lasts 10 s: a change at 10 s gives 441000, which is not greater and is
    // accepted, while one at 10.5 s gives 463050 and is refused.
    if (total >= 0 && seconds * fGraph.Source()->Rate() > double(total)) {
        char text[160];
        snprintf(text, sizeof text, " comes after the end of the input (%.3f s)", double(total) / fGraph.Source()->Rate());
        *error = where + text;
        return false;
    }
    // An index and not a pointer: mApplyChange looks the stage up again, so the order of the
    // stages must not change after this.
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

// How long the caller may sleep before it looks at the changes again: until the next scheduled
// one, but within 1 to 100 ms.
std::chrono::milliseconds RunServices::WaitTime() const
{
    const bigtime_t next = fSchedule ? fSchedule->NextTime() : std::numeric_limits<bigtime_t>::max();
    if (next == std::numeric_limits<bigtime_t>::max())
        return std::chrono::milliseconds(100);
    const bigtime_t wait = next - fClock.Elapsed();
    // A change 2500 µs away gives 2 ms, one 3 s away gives 100 ms, and one already due gives a
    // negative wait that is raised to 1 ms.
    return std::chrono::milliseconds(std::clamp<bigtime_t>(wait / 1000, 1, 100));
}

void RunServices::StartControl()
{
    if (!fOptions.control)
        return;
    auto server = std::make_unique<ControlServer>();
    // Moving the unique_ptr into fControl later does not move the server itself, so this pointer
    // stays valid for the handler and the feed until fControl is reset.
    ControlServer* live = server.get();
    std::string error;
    // A client may ask as soon as the socket has its name, before Start has
    // returned here: the first request takes the graph's name from the
    // server itself, which knows it before it listens.
    const auto handler = [this, live](const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(fChangesLock);
            if (fControlId.empty())
                fControlId = live->GraphId();
        }
        return HandleControlRequest(line, "ctl");
    };
    // A run does not depend on its socket: on failure there is a warning, fControl stays null and
    // the run goes on without outside control.
    if (!server->Start(handler, &error)) {
        // Standard output is flushed first so that the warning appears after what was already
        // printed when both streams go to one terminal.
        fflush(stdout);
        fprintf(stderr, "zmedia: warning: no control socket: %s\n", error.c_str());
        return;
    }
    if (fOptions.verbose && !fOptions.quiet) {
        fflush(stdout);
        fprintf(stderr, "zmedia: control socket %s (zmedia ctl %s ...)\n", server->Path().c_str(),
                server->GraphId().c_str());
    }
    {
        // Read by the requests, on the server's thread.
        std::lock_guard<std::mutex> lock(fChangesLock);
        fControlId = server->GraphId();
    }
    fControl = std::move(server);
    // Attached after the server has started, and it must be detached before the server is
    // destroyed, as the callback uses the bare pointer.
    fFeed.Attach([live](const std::string& line) { live->Publish(line); });
}

// Sets the value on the node, records how that went and hands the change back to the schedule. A
// refusal by the node is kept in the record and does not stop the run.
void RunServices::mApplyChange(Change& change)
{
    const GraphStage& stage = fGraph.Stages()[change.stage];
    bigtime_t when = 0;
    // In real time the change is stamped with the clock's present time, and no exact frame is
    // claimed for it.
    if (fOptions.realtime) {
        when = fClock.clock != nullptr ? fClock.clock->Now() : 0;
        change.record.time = double(when - fClock.startTime) / 1000000.0;
        change.record.frame = -1;
    } else {
        // Offline the time follows from the frame, not from a wall clock, so the same change gets
        // the same time in each run. Frame 22050 at 44100 Hz lies 500000 µs after the start.
        when = fClock.startTime + bigtime_t(std::llround(double(change.frame) * 1000000.0 / fGraph.Source()->Rate()));
    }
    const status_t status =
        fGraph.Roster()->SetParameterValue(stage.mediaNode, change.parameterId, when, change.bytes.data(), change.bytes.size());
    change.record.applied = status == B_OK;
    if (status != B_OK)
        change.record.error = strerror(status);
    RecordChange(change.record);
    // This comes last, when the record is complete: a set request may be waiting on the change's
    // ticket and builds its reply from the result.
    fSchedule->Finished(change);
}

// Decides whether the graph has come to rest, applies what the schedule then says is due and tells
// the caller whether anything was applied. The rest matters offline, where a held change waits for
// the earlier frames to reach the sink.
bool RunServices::ServiceChanges(bool runnerIdle)
{
    const int64 sinkFrames = fGraph.Sink()->FramesWritten();
    const auto now = std::chrono::steady_clock::now();
    // Every buffer home and the sink still: what has not arrived was lost,
    // and a held change must not wait for it. The runner knows that
    // exactly (nothing queued anywhere); threads are given a moment.
    bool idle = runnerIdle;
    if (fGraph.Source()->BuffersOut() == 0) {
        // fIdleFrames is the sink's count when the present still spell began. Whenever the count
        // has moved, the spell and its time start afresh.
        if (fIdleFrames != sinkFrames) {
            fIdleFrames = sinkFrames;
            fIdleSince = now;
        }
        // At rest when the sink has all that was sent, or, without a runner, when it has stood
        // still for more than 200 ms. With 48000 frames sent and the sink stuck at 47000, the
        // missing 1000 are given up after that time.
        idle = idle || sinkFrames >= fGraph.Source()->FramesSent() ||
               (fGraph.Runner() == nullptr && now - fIdleSince > std::chrono::milliseconds(200));
    } else {
        // No frame count is -1, so the next time all buffers are home a new spell begins instead
        // of continuing an old one.
        fIdleFrames = -1;
    }
    std::vector<Change> due = fSchedule->TakeDue(sinkFrames, idle, fGraph.Source()->Finished(), fClock.Elapsed());
    for (Change& change : due)
        mApplyChange(change);
    mPublishLatencies();
    return !due.empty();
}

void RunServices::mPublishLatencies()
{
    if (!fFeed.Attached())
        return;
    for (const GraphStage& stage : fGraph.Stages()) {
        bigtime_t latency = 0;
        if (fGraph.Roster()->GetLastPublishedLatency(stage.mediaNode, &latency) != B_OK)
            continue;
        auto seen = fLatencySeen.find(stage.mediaNode.node);
        // An event goes out the first time a node's latency is seen and again when it changes;
        // this method runs on each servicing pass and would otherwise repeat the same number.
        if (seen != fLatencySeen.end() && seen->second == latency)
            continue;
        fLatencySeen[stage.mediaNode.node] = latency;
        Json event;
        event["event"] = "latency";
        event["time"] = double(fClock.Elapsed()) / 1000000.0;
        event["node"] = stage.shown;
        event["latency_us"] = latency;
        mPublish(Dump(event));
    }
}

// Leaves no change without an outcome: those still due at a proper end are applied, the others are
// recorded as not made.
void RunServices::FinishChanges(bool reached)
{
    if (!fSchedule)
        return;
    // Changes at the very end still change the value (the summary shows
    // it); those a failed run never reached are reported as not made.
    if (reached && fGraph.Source() != nullptr && fGraph.Source()->Finished() && !fGraph.Source()->Failed()) {
        // Idle and finished are both passed as true, so nothing is held back for frames that will
        // not come any more.
        for (Change& change : fSchedule->TakeDue(fGraph.Sink()->FramesWritten(), true, true, fClock.Elapsed()))
            mApplyChange(change);
    }
    for (Change& change : fSchedule->TakeRest()) {
        change.record.applied = false;
        change.record.error = "the run ended before it";
        RecordChange(change.record);
        // Also needed for changes that were not made: a set request that came too late to withdraw
        // waits on its ticket without a time limit.
        fSchedule->Finished(change);
    }
}

// Takes one line of JSON and returns one line of JSON, for the socket and the terminal alike. It
// runs on the caller's thread, and a set request blocks that thread until its change is made,
// refused or withdrawn.
std::string RunServices::HandleControlRequest(const std::string& line, const char* origin)
{
    // With exceptions turned off, bad JSON yields a discarded value, which is tested next; this
    // call stands outside the try block.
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
            reply["running"] = fClock.running.load();
            reply["running_seconds"] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - fClock.begin).count();
            // Frames at the sink over the source's rate: 441000 at 44100 Hz give 10 s. A rate of
            // zero gives 0 instead of a division by zero.
            reply["media_seconds"] =
                fGraph.Source()->Rate() > 0 ? double(fGraph.Sink()->FramesWritten()) / fGraph.Source()->Rate() : 0.0;
            return Dump(reply);
        }
        if (command == "nodes") {
            Json nodes = Json::array();
            for (size_t i = 0; i < fGraph.Stages().size(); i++) {
                const GraphStage& stage = fGraph.Stages()[i];
                Json node;
                node["name"] = stage.shown;
                node["element"] = stage.label;
                node["position"] = stage.position;
                node["role"] = StageRole(i, fGraph.Stages().size());
                Json parameters = Json::array();
                BParameterWeb* web = stage.web.get();
                // A stage without a parameter web still appears, with an empty list of parameters.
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
                    if (ReadParameterValue(fGraph.Roster(), stage.mediaNode, parameter, &values) == B_OK)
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
            const GraphStage& stage = fGraph.Stages()[size_t(index)];
            BParameter* parameter = FindParameter(stage, parameterName, &error);
            if (parameter == nullptr)
                return ErrorReply(error);
            // FindParameter also accepts the name in another case, so replies and records from
            // here on use the parameter's own spelling.
            parameterName = parameter->Name();
            if (command == "get") {
                std::vector<float> values;
                const status_t status = ReadParameterValue(fGraph.Roster(), stage.mediaNode, parameter, &values);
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
            // All forms are turned into the text that the pipeline's settings use, so one encoder
            // serves both: 0.5 becomes "0.5", true becomes "true" and [0.5, 0.25] becomes
            // "0.5,0.25".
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
            // Refused at once, since a change queued while nothing services the schedule would
            // just sit there until the wait below ran out.
            if (!fClock.running.load() || !fSchedule)
                return ErrorReply("the graph is not running");
            Change change;
            std::string why;
            if (!EncodeParameterValue(fGraph.Roster(), stage.mediaNode, parameter, text, &change.bytes,
                                      &change.record.values, &why))
                return ErrorReply("bad value '" + text + "' for " + stage.shown + " " + parameterName + ": " + why);
            change.stage = size_t(index);
            change.parameterId = parameter->ID();
            change.record.origin = origin;
            change.record.node = stage.shown;
            change.record.parameter = parameterName;
            change.record.value = text;
            // Copied before the change is moved into the schedule; a withdrawal is reported from
            // this copy.
            const ReportChange asked = change.record;
            std::shared_ptr<Change::Ticket> ticket = fSchedule->AddNow(std::move(change));
            // A run with a shorter stall limit gives up on itself sooner,
            // and on its changes as soon.
            const auto wait = std::min<std::chrono::duration<double>>(
                kChangeWait, std::chrono::duration<double>(fOptions.stallSeconds));
            std::unique_lock<std::mutex> lock(ticket->lock);
            // The predicate guards against waking without cause and against a change finished
            // before the wait began. With a stall limit of 3 s the wait is 3 s; with 60 s it is
            // the 10 s of kChangeWait.
            if (!ticket->done.wait_for(lock, wait, [&] { return ticket->finished; })) {
                // The ticket's lock is released before the schedule is called, so that whoever is
                // finishing the change at this moment is not held up by this thread.
                lock.unlock();
                // The caller is told it failed: it must not happen later.
                if (fSchedule->Withdraw(ticket)) {
                    char text[128];
                    snprintf(text, sizeof text, "not made within %g s (the graph is busy or stalled); withdrawn",
                             wait.count());
                    ReportChange withdrawn = asked;
                    withdrawn.applied = false;
                    withdrawn.error = text;
                    withdrawn.time = double(fClock.Elapsed()) / 1000000.0;
                    withdrawn.frame = -1;
                    // A withdrawn change is recorded like one that was made, so the report shows
                    // that it was asked for and why it did not happen.
                    RecordChange(withdrawn);
                    return ErrorReply(std::string("the change was ") + text);
                }
                // Too late to take back: it is being made now, and the
                // caller hears how that went.
                lock.lock();
                ticket->done.wait(lock, [&] { return ticket->finished; });
            }
            Json reply = ChangeJson(ticket->result);
            reply["ok"] = ticket->result.applied;
            // Replaces the bare error that ChangeJson put in, so that the caller reads the reason
            // in the form of the other error replies.
            if (!ticket->result.applied)
                reply["error"] = "not made: " + ticket->result.error;
            return Dump(reply);
        }
        if (command == "stop") {
            {
                std::lock_guard<std::mutex> lock(fChangesLock);
                // The first request to stop keeps the credit; later ones do not change the origin
                // that StopOrigin returns.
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
        // Whatever goes wrong while a request is served becomes an error reply, so that one
        // request does not end the thread that serves the others.
        return ErrorReply(std::string("cannot serve the request: ") + e.what());
    }
    return ErrorReply("unknown \"cmd\" '" + command + "' (info, nodes, get, set, watch, stop)");
}

// Tells the clients how the run ended and then closes the control socket. Without a socket it just
// ends the typed commands, and a later Shutdown finds fControl null and skips it.
void RunServices::EndControl(const RunReport& report)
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
    // The closing event is handed to Stop itself, because the feed is already detached and could
    // not carry it.
    fControl->Stop(last);
    fControl.reset();
}

}  // namespace zmedia::host
