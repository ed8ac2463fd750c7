// Making the graph: the nodes by element, their connections, their
// parameters and the time source; and taking it apart again.
#include "graph/GraphBuilder.h"

#include "elements/AnalyserNode.h"
#include "elements/MonitorFrames.h"
#include "elements/AudioFileFormats.h"
#include "elements/ElementTable.h"
#include "elements/LazyLibraries.h"
#include "services/Console.h"
#include "Controllable.h"
#include "elements/RunEnds.h"
#include "elements/PluginElements.h"
#include "services/OutputRouting.h"
#include "MediaEventLooper.h"
#include "MediaNode.h"
#include "MediaRoster.h"
#include "OfflineRunner.h"
#include "graph/ParameterValue.h"
#include "ParameterWeb.h"
#include "graph/SpeedClock.h"
#include "addons/ElementNames.h"
#include "services/Schedule.h"
#include "core/Suggest.h"
#include "TimeSource.h"

#include <algorithm>
#include <optional>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// The process has one runner: a run that finds another run of the process
// using it gives its nodes threads of their own, as they cannot share one
// start and one end.
std::atomic<bool> gRunnerTaken{false};

zmedia::OfflineRunner* TakeProcessRunner(const RunOptions& options)
{
    if (options.realtime || options.scheduler == OfflineScheduler::Threads)
        return nullptr;
    if (options.scheduler == OfflineScheduler::Chosen && !zmedia::OfflineRunner::Chosen())
        return nullptr;
    bool taken = false;
    if (!gRunnerTaken.compare_exchange_strong(taken, true))
        return nullptr;
    return zmedia::OfflineRunner::Default();
}

}  // namespace

GraphBuilder::GraphBuilder(AddOnDirectory& addOns, const RunOptions& options)
    : fAddOns(addOns), fOptions(options)
{
    fRoster = BMediaRoster::Roster();
    // A chain of thousands of filters revises its latencies on the first
    // buffers, each revision travelling up to the source: merging the unread
    // notices keeps that from growing with the square of the chain.
    fRoster->SetMergeUnreadLatencyNotices(true);
}

GraphBuilder::Adoption::~Adoption()
{
    if (fRunner != nullptr)
        fRunner->Adopt(false);
}

void GraphBuilder::GiveBackRunner()
{
    if (fRunner != nullptr) {
        fRunner = nullptr;
        gRunnerTaken.store(false);
    }
}

BMediaNode* GraphBuilder::SourceNode() const
{
    return fSource != nullptr ? fSource->SourceNode() : nullptr;
}

BMediaNode* GraphBuilder::SinkNode() const
{
    return fSink != nullptr ? fSink->SinkNode() : nullptr;
}

std::string StageName(const GraphStage& stage)
{
    return Quoted(stage.label) + " (element " + std::to_string(stage.position) + ")";
}

const char* StageRole(size_t index, size_t count)
{
    return index == 0 ? "source" : index + 1 == count ? "sink" : "filter";
}

BParameter* FindParameter(const GraphStage& stage, const std::string& name, std::string* error)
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
    *error = "unknown parameter '" + name + "' of " + StageName(stage) + DidYouMean(name, candidates) + " (" +
             (names.empty() ? std::string("it has no parameters") : "it has " + names) + ")";
    return nullptr;
}

bool GraphBuilder::mMakeStage(const Element& element, bool first, bool last, std::string* error)
{
    GraphStage stage;
    stage.label = element.name;
    stage.position = element.position;
    stage.element = &element;
    const std::string where = " (element " + std::to_string(element.position) + ")";

    if (const ElementDeclaration* declaration = FindHostElement(element.name)) {
        CheckedSettings settings;
        if (!CheckElement(*declaration, element, first, last, &settings, error))
            return false;
        const ElementContext context{*declaration,         element,         settings,
                                     first,         last,            fOptions,
                                     &fSignal,      &fInputSummary,  fStages.empty() ? &element : fStages.front().element,
                                     fRouter != nullptr ? fRouter->DataFd() : STDOUT_FILENO,
                                     &fElements};
        MadeElement made;
        if (!declaration->make(context, &made, error))
            return false;
        if (made.source != nullptr)
            fSource = made.source;
        if (made.sink != nullptr) {
            fSink = made.sink;
            fOutputPath = made.outputPath;
            fOutputContainer = made.outputContainer;
        }
        if (made.stage != nullptr)
            fBetween.push_back(made.stage);
        stage.node = made.node != nullptr ? made.node : made.filter;
        if (made.filter != nullptr) {
            // Its settings beyond the table's are its parameters, held
            // to its web like an add-on's.
            stage.addOn = true;
            DropTableSettings(*declaration, const_cast<Element&>(element));
        }
    } else {
        AddOnFile* file = nullptr;
        const flavor_info* flavor = nullptr;
        if (element.name.find('/') != std::string::npos) {
            file = fAddOns.LoadFile(element.name, error);
            if (file == nullptr)
                return false;
            if (file->flavors.empty()) {
                *error = Quoted(element.name) + where + " offers no flavor";
                return false;
            }
            flavor = file->flavors.front();
        } else if (!fAddOns.FindFlavor(element.name, &file, &flavor, error)) {
            if (error->empty() && !fAddOns.BadFileNamed(element.name, error))
                *error = "unknown element or node " + Quoted(element.name) + where +
                         DidYouMean(element.name, mElementNames()) + " (see 'zmedia list')";
            return false;
        }
        if (first || last) {
            *error = Quoted(element.name) + where +
                     " is a filter node: put a source (file, testsrc) before it and a sink (file, null) after it";
            return false;
        }
        status_t status = B_OK;
        // What a node prints while it is made is its own.
        if (fRouter != nullptr)
            fRouter->NameThread(find_thread(nullptr), element.name);
        BMediaNode* node = file->addOn->InstantiateNodeFor(flavor, nullptr, &status);
        if (fRouter != nullptr)
            fRouter->NameThread(find_thread(nullptr), "");
        if (node == nullptr) {
            *error = "cannot create node " + Quoted(element.name) + where + ": " +
                     strerror(status != B_OK ? status : B_ERROR);
            return false;
        }
        stage.node = node;
        stage.addOn = true;
    }

    // Offline, a sink that writes an audio file keeps a thread of its own:
    // its writes overlap with the reading and filtering on the runner's
    // thread. Spectra are too small for that: a thread hop each costs more.
    fSinkOwnThread = fRunner != nullptr && stage.node == SinkNode() && !fOutputPath.empty() &&
                     fOutputContainer.name != nullptr;
    std::optional<zmedia::OfflineRunner::AdoptionPause> ownThread;
    if (fSinkOwnThread)
        ownThread.emplace();
    status_t status = fRoster->RegisterNode(stage.node);
    ownThread.reset();
    if (status != B_OK) {
        *error = "cannot register node " + StageName(stage) + ": " + strerror(status);
        if (stage.node == SourceNode())
            fSource = nullptr;
        if (stage.node == SinkNode())
            fSink = nullptr;
        stage.node->Release();
        return false;
    }
    stage.registered = true;
    stage.mediaNode = stage.node->Node();
    const uint64 kinds = stage.node->Kinds();
    fStages.push_back(stage);
    if (stage.addOn && ((kinds & B_BUFFER_PRODUCER) == 0 || (kinds & B_BUFFER_CONSUMER) == 0)) {
        *error = StageName(stage) + " is not a filter (it does not both consume and produce buffers)";
        return false;
    }
    return true;
}

bool GraphBuilder::mConnect(size_t index, std::string* error)
{
    GraphStage& up = fStages[index];
    GraphStage& down = fStages[index + 1];
    media_output outputs[8];
    int32 outputCount = 0;
    status_t status = fRoster->GetFreeOutputsFor(up.mediaNode, outputs, 8, &outputCount);
    if (status != B_OK || outputCount < 1) {
        *error = StageName(up) + " has no free output" +
                 (status != B_OK ? std::string(": ") + strerror(status) : std::string());
        return false;
    }
    media_input inputs[8];
    int32 inputCount = 0;
    status = fRoster->GetFreeInputsFor(down.mediaNode, inputs, 8, &inputCount);
    if (status != B_OK || inputCount < 1) {
        *error = StageName(down) + " has no free input" +
                 (status != B_OK ? std::string(": ") + strerror(status) : std::string());
        return false;
    }
    Link link;
    link.output = outputs[0];
    link.input = inputs[0];
    // The upstream side proposes exactly what it makes: for the host's
    // sources that includes their buffer size, which every filter keeps.
    // A filter that advertises an open output (any type, or open fields)
    // passes on what it receives, so its proposal is the format that
    // reached it.
    link.format = outputs[0].format;
    if (index > 0 && !fLinks.empty()) {
        const media_format& arriving = fLinks.back().format;
        if (link.format.type == B_MEDIA_NO_TYPE || link.format.type == B_MEDIA_UNKNOWN_TYPE)
            link.format = arriving;
        else if (link.format.type == arriving.type)
            link.format.SpecializeTo(&arriving);
    }
    media_format offered = link.format;
    status = fRoster->Connect(outputs[0].source, inputs[0].destination, &link.format, &link.output,
                              &link.input);
    if (status != B_OK) {
        *error = SpectrumHint(offered, inputs[0].format, StageName(up), StageName(down), up.label, down.label);
        if (!error->empty())
            return false;
        std::string why;
        if (down.node == SinkNode() && fSink != nullptr)
            why = fSink->WhyNot(offered);
        if (why.empty())
            why = RefusalOf(down.node);
        *error = "cannot connect " + StageName(up) + " to " + StageName(down) + ": " + Quoted(up.label) +
                 " offers " + DescribeFormat(offered) + ", " + Quoted(down.label) + " accepts " +
                 DescribeFormat(inputs[0].format) + (why.empty() ? "" : " (" + why + ")") + ": " +
                 strerror(status);
        return false;
    }
    link.connected = true;
    fLinks.push_back(link);
    return true;
}

bool GraphBuilder::mSetParameters(GraphStage& stage, SettingTarget& target, std::string* error)
{
    const Element& element = *stage.element;
    stage.web = std::move(stage.checkedWeb);
    BParameterWeb* web = stage.web.get();
    if (web != nullptr) {
        for (int32 i = 0; i < web->CountParameters(); i++) {
            BParameter* parameter = web->ParameterAt(i);
            stage.parameterNames[parameter->ID()] = parameter->Name();
            // Connected, a node may size its values by the format (one per
            // channel): what the copy says of them comes from the values.
            if (parameter->Type() != BParameter::B_CONTINUOUS_PARAMETER)
                continue;
            char current[B_MEDIA_MAX_PARAMETER_SIZE];
            size_t size = sizeof current;
            bigtime_t when = 0;
            if (fRoster->GetParameterValue(stage.mediaNode, parameter->ID(), &when, current, &size) == B_OK &&
                size >= sizeof(float))
                parameter->SetChannelCount(int32(size / sizeof(float)));
        }
    }
    const size_t index = size_t(&stage - fStages.data());
    for (const Setting& setting : element.settings) {
        std::string name = setting.key;
        std::string time;
        const bool scheduled = SplitScheduledKey(setting.key, &name, &time);
        BParameter* parameter = FindParameter(stage, name, error);
        if (parameter == nullptr)
            return false;
        if (scheduled) {
            if (!target.Schedule(stage, index, setting, name, time, error))
                return false;
            continue;
        }
        std::vector<char> value;
        std::vector<float> numbers;
        std::string why;
        const ParsedParameterValue& parsed = stage.values[size_t(&setting - element.settings.data())];
        if (!EncodeParsedValue(fRoster, stage.mediaNode, parameter, parsed, &value, &numbers, &why)) {
            *error = parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER ||
                             parameter->Type() == BParameter::B_DISCRETE_PARAMETER
                         ? BadValue(element, setting, why)
                         : "parameter " + Quoted(setting.key) + " of " + StageName(stage) + " takes no value";
            return false;
        }
        status_t status = fRoster->SetParameterValue(stage.mediaNode, parameter->ID(), 0, value.data(),
                                                     value.size());
        if (status != B_OK) {
            *error = "cannot set " + element.name + " " + setting.key + ": " + strerror(status);
            return false;
        }
        ReportChange change;
        change.origin = "pipeline";
        change.frame = 0;
        change.node = stage.shown;
        change.parameter = name;
        change.value = setting.value;
        change.values = numbers;
        change.applied = true;
        target.RecordChange(change);
    }
    return true;
}

bool GraphBuilder::CheckShape(const std::vector<Element>& elements, std::string* error) const
{
    if (fRoster == nullptr) {
        *error = "no media roster";
        return false;
    }
    if (elements.size() < 2) {
        *error = "a pipeline needs a source and a sink (e.g. 'testsrc ! null')";
        return false;
    }
    return true;
}

bool GraphBuilder::TakeElements(const std::vector<Element>& elements, std::string* error)
{
    // The loudness meter's library is opened when a run measures, and a run
    // that cannot measure fails before it starts.
    std::string missing;
    if ((fOptions.levels || fOptions.normalizing) && !LoadEbur128Library(&missing)) {
        *error = "cannot measure levels: " + missing;
        return false;
    }
    fElements = elements;
    for (Element& element : fElements) {
        if (!mResolveName(&element, error))
            return false;
    }
    ApplyScopeDefault(&fElements);
    return true;
}

GraphBuilder::Adoption GraphBuilder::TakeRunner()
{
    fRunner = TakeProcessRunner(fOptions);
    if (fRunner != nullptr) {
        fRunner->Hold();
        fRunner->Adopt(true);
    }
    return Adoption(fRunner);
}

bool GraphBuilder::MakeStages(std::string* error)
{
    const std::vector<std::string> names = PipelineNodeNames(fElements);
    for (size_t i = 0; i < fElements.size(); i++) {
        if (!mMakeStage(fElements[i], i == 0, i + 1 == fElements.size(), error))
            return false;
        fStages.back().shown = names[i];
    }
    // Parameter names and values are checked against each node's web before
    // any node is connected: a typo fails at once, before any negotiation.
    for (GraphStage& stage : fStages) {
        if (stage.addOn && !mCheckParameters(stage, error))
            return false;
    }
    return true;
}

bool GraphBuilder::SetTimeSource(std::string* error)
{
    // One time source for the whole graph.
    const bool fast = fOptions.realtime && fOptions.speed != 1.0;
    status_t status = fast                ? MakeSpeedClock(fRoster, fOptions.speed, &fTimeSource)
                      : fOptions.realtime ? fRoster->GetSystemTimeSource(&fTimeSource)
                                          : fRoster->CreateOfflineTimeSource(&fTimeSource);
    if (status != B_OK) {
        *error = std::string("cannot get a time source: ") + strerror(status);
        return false;
    }
    fOwnTimeSource = !fOptions.realtime || fast;
    for (GraphStage& stage : fStages) {
        status = fRoster->SetTimeSourceFor(stage.mediaNode.node, fTimeSource.node);
        if (status != B_OK) {
            *error = "cannot set the time source of " + StageName(stage) + ": " + strerror(status);
            return false;
        }
    }
    return true;
}

bool GraphBuilder::ConnectAll(std::string* error)
{
    // Left to right: each filter takes its output format from its input, so
    // the format the source proposes travels down the chain.
    for (size_t i = 0; i + 1 < fStages.size(); i++) {
        if (!mConnect(i, error))
            return false;
    }
    return true;
}

bool GraphBuilder::SetParameters(SettingTarget& target, std::string* error)
{
    // After connecting: some nodes size their parameters by the format.
    for (GraphStage& stage : fStages) {
        if (stage.addOn && !mSetParameters(stage, target, error))
            return false;
    }
    return true;
}

void GraphBuilder::ReadLatencies()
{
    for (GraphStage& stage : fStages) {
        bigtime_t latency = 0;
        if (fRoster->GetLastPublishedLatency(stage.mediaNode, &latency) == B_OK) {
            stage.hasLatency = true;
            stage.latency = latency;
        }
        int64 notices = 0;
        if (fRoster->CountLatencyNotices(stage.mediaNode, &notices) == B_OK)
            stage.latencyNotices = notices;
    }
}

const std::string& GraphBuilder::NoteTruncation()
{
    fInputSummary.truncation = fSource->Truncation();
    return fInputSummary.truncation;
}

std::vector<std::string> GraphBuilder::mElementNames() const
{
    return ElementNames(fAddOns.Registry());
}

bool GraphBuilder::mResolveName(Element* element, std::string* error) const
{
    if (element->name.find('/') != std::string::npos)
        return true;
    const std::vector<std::string> names = mElementNames();
    if (std::find(names.begin(), names.end(), element->name) != names.end())
        return true;
    const std::string match = MatchIgnoringCase(element->name, names);
    if (!match.empty())
        element->name = match;
    return true;
}

bool GraphBuilder::mCheckParameters(GraphStage& stage, std::string* error)
{
    // The one copy of the node's web for this build: checked against now,
    // before anything is connected, and kept for the parameters' values and
    // the control socket.
    BParameterWeb* web = nullptr;
    if (fRoster->GetParameterWebFor(stage.mediaNode, &web) != B_OK)
        web = nullptr;
    stage.checkedWeb.reset(web);
    std::vector<std::string> names;
    for (int32 i = 0; web != nullptr && i < web->CountParameters(); i++) {
        if (web->ParameterAt(i)->Type() != BParameter::B_NULL_PARAMETER)
            names.push_back(web->ParameterAt(i)->Name());
    }
    // The graph's copy of the element: a name matched without regard to
    // case is stored as the node spells it.
    Element& element = const_cast<Element&>(*stage.element);
    stage.values.assign(element.settings.size(), ParsedParameterValue());
    for (Setting& setting : element.settings) {
        // A change scheduled for later ("Factor@2s") names its parameter
        // before the '@'; its time and value are the schedule's to check.
        std::string key = setting.key;
        std::string time;
        const bool scheduled = SplitScheduledKey(setting.key, &key, &time);
        if (std::find(names.begin(), names.end(), key) == names.end()) {
            const std::string match = MatchIgnoringCase(key, names);
            if (match.empty()) {
                std::string list;
                for (const std::string& name : names)
                    list += (list.empty() ? "" : ", ") + name;
                *error = "unknown parameter " + Quoted(key) + " of " + StageName(stage) + DidYouMean(key, names) +
                         " (" + (list.empty() ? std::string("it has no parameters") : "it has " + list) + ")";
                return false;
            }
            const std::string resolved = scheduled ? match + "@" + time : match;
            for (const Setting& other : element.settings) {
                if (&other != &setting && other.key == resolved) {
                    *error = Quoted(resolved) + " is set twice in " + Quoted(element.name) + " (element " +
                             std::to_string(element.position) + ")";
                    return false;
                }
            }
            setting.key = resolved;
            key = match;
        }
        if (scheduled)
            continue;
        BParameter* parameter = nullptr;
        for (int32 i = 0; i < web->CountParameters(); i++) {
            if (setting.key == web->ParameterAt(i)->Name())
                parameter = web->ParameterAt(i);
        }
        // Parsed once, here; the value is sent once the graph is connected.
        ParsedParameterValue& value = stage.values[size_t(&setting - element.settings.data())];
        std::string why;
        if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER &&
            (!ParseParameterValue(parameter, setting.value, &value, &why) ||
             !CheckParameterRange(parameter, value, &why))) {
            *error = BadValue(element, setting, why);
            return false;
        }
        if (parameter->Type() != BParameter::B_CONTINUOUS_PARAMETER)
            ParseParameterValue(parameter, setting.value, &value, &why);
    }
    return true;
}

void GraphBuilder::NameThreads()
{
    std::map<std::string, int> uses;
    for (const GraphStage& stage : fStages)
        uses[stage.label]++;
    for (GraphStage& stage : fStages) {
        const bool unique = uses[stage.label] == 1;
        stage.shown = unique ? stage.label : stage.label + "#" + std::to_string(stage.position);
        const std::string& label = stage.shown;
        if (fRouter == nullptr)
            continue;
        if (auto* looper = dynamic_cast<BMediaEventLooper*>(stage.node)) {
            // Under the runner one thread prints for every node: the looper
            // whose hook runs says whose a line is.
            fRouter->NameLooper(looper, label);
            const thread_id thread = looper->ControlThread();
            if (thread >= 0)
                fRouter->NameThread(thread, label);
        }
        // Threads a node starts besides its control thread carry its name.
        if (unique && stage.node != nullptr)
            fRouter->NameThreadsCalled(stage.node->Name(), label);
    }
}

void GraphBuilder::Stop()
{
    // A host node between that waits for a buffer downstream holds on to
    // its control thread, and so its stop, for as long as it waits.
    for (RunStage* stage : fBetween)
        stage->Abandon();
    for (GraphStage& stage : fStages) {
        if (stage.registered)
            fRoster->StopNode(stage.mediaNode, 0, true);
    }
    fStopped = true;
}

void GraphBuilder::Disconnect()
{
    for (size_t i = fLinks.size(); i-- > 0;) {
        Link& link = fLinks[i];
        if (!link.connected)
            continue;
        fRoster->Disconnect(link.output.node.node, link.output.source, link.input.node.node,
                            link.input.destination);
        link.connected = false;
    }
}

void GraphBuilder::Release()
{
    // A run that never started still lets its nodes' events go.
    if (fRunner != nullptr)
        fRunner->Go();
    for (size_t i = fStages.size(); i-- > 0;) {
        GraphStage& stage = fStages[i];
        auto* looper = dynamic_cast<BMediaEventLooper*>(stage.node);
        if (stage.registered)
            fRoster->ReleaseNode(stage.mediaNode);
        // What it printed on its way out was its own; the next run's nodes
        // may be made where it was.
        if (looper != nullptr && fRouter != nullptr)
            fRouter->NameLooper(looper, "");
        stage.registered = false;
        stage.node = nullptr;
    }
    fStages.clear();
    fSource = nullptr;
    fSink = nullptr;
    fBetween.clear();
    if (fOwnTimeSource) {
        fRoster->ReleaseNode(fTimeSource);
        fOwnTimeSource = false;
    }
}

}  // namespace zmedia::host
