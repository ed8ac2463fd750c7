// What a run is made of, and its making: the pipeline's elements, their
// nodes and connections, the parameters the pipeline sets, the time source
// and the runner. Host thread only; read from the run and its services.
#pragma once

#include "addons/AddOnDirectory.h"
#include "elements/AudioFileFormats.h"
#include "MediaDefs.h"
#include "core/Pipeline.h"
#include "graph/ParameterValue.h"
#include "core/RunOptions.h"
#include "core/RunReport.h"
#include "core/RunSignal.h"
#include "core/Summary.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class BMediaNode;
class BMediaRoster;
class BParameter;
class BParameterWeb;

namespace zmedia {
class OfflineRunner;
}

namespace zmedia::host {

class RunStage;
class RunSink;
class RunSource;
class OutputRouter;

// One element of the pipeline and its node.
struct GraphStage {
    std::string label;        // element name, as the user wrote it
    std::string shown;        // the label, with the position when two stages share it;
                              // reports and the control socket call it so too
    int position = 0;
    BMediaNode* node = nullptr;
    media_node mediaNode;
    bool registered = false;
    bool addOn = false;
    const Element* element = nullptr;
    std::map<int32, std::string> parameterNames;
    // The element's settings as parsed for the node's parameters, one
    // per setting (scheduled ones left empty).
    std::vector<ParsedParameterValue> values;
    bool hasLatency = false;
    bigtime_t latency = 0;
    int64 latencyNotices = -1;  // -1: not known
    std::shared_ptr<BParameterWeb> web;  // a copy, read only once built
    // The same copy between the check of the settings and their
    // setting: what the run shows of a node's parameters starts there.
    std::shared_ptr<BParameterWeb> checkedWeb;
};

// "'label' (element N)", as every message names a stage.
std::string StageName(const GraphStage& stage);
// "source", "filter" or "sink", by the stage's place among `count`.
const char* StageRole(size_t index, size_t count);
// The stage's parameter of that name (or of that name in another case);
// null with one line in *error.
BParameter* FindParameter(const GraphStage& stage, const std::string& name, std::string* error);

// Where the pipeline's settings go besides the nodes: the changes it
// schedules for later, and the record of every value it sets.
class SettingTarget {
public:
    virtual bool Schedule(const GraphStage& stage, size_t index, const Setting& setting, const std::string& name,
                          const std::string& time, std::string* error) = 0;
    virtual void RecordChange(const ReportChange& change) = 0;

protected:
    ~SettingTarget() = default;
};

class GraphBuilder {
public:
    GraphBuilder(AddOnDirectory& addOns, const RunOptions& options);

    // Holds the runner's adoption of what is made for as long as it lives.
    class Adoption {
    public:
        explicit Adoption(zmedia::OfflineRunner* runner) : fRunner(runner) {}
        Adoption(const Adoption&) = delete;
        Adoption& operator=(const Adoption&) = delete;
        ~Adoption();

    private:
        zmedia::OfflineRunner* fRunner;
    };

    // The steps of a build, in this order; each false with one line in
    // *error. A pipeline that cannot be a run at all.
    bool CheckShape(const std::vector<Element>& elements, std::string* error) const;
    // The graph's own copy of the elements, with names as the add-ons
    // spell them (the stages keep pointers to them).
    bool TakeElements(const std::vector<Element>& elements, std::string* error);
    // Offline, one thread turns every node; it holds their timed events
    // until the start, so that each run begins from the same state however
    // the host's and the runner's threads met while the graph was built.
    Adoption TakeRunner();
    // Makes and registers every node and checks their settings.
    bool MakeStages(std::string* error);
    void NameThreads();
    bool SetTimeSource(std::string* error);
    bool ConnectAll(std::string* error);
    bool SetParameters(SettingTarget& target, std::string* error);
    // Real-time runs: every consumer logs its arrivals (LiveTiming.cpp).
    void LogArrivals();
    // Live graphs: the nodes' control threads and the clock's on a
    // real-time policy below the audio server's (LiveTiming.cpp).
    void MakeLiveThreadsRealTime();

    // After the stop: the latencies the nodes last published.
    void ReadLatencies();
    // The short input's note, kept for the summary; empty when it was whole.
    const std::string& NoteTruncation();
    void Stop();
    bool Stopped() const { return fStopped; }
    void Disconnect();
    void Release();
    // Lets the process's runner go to the next run.
    void GiveBackRunner();

    void CollectTiming(RunSummary* summary) const;

    void SetRouter(OutputRouter* router) { fRouter = router; }
    OutputRouter* Router() const { return fRouter; }
    BMediaRoster* Roster() const { return fRoster; }
    RunSignal& Signal() { return fSignal; }
    zmedia::OfflineRunner* Runner() const { return fRunner; }
    // The sink runs on its own thread, outside the runner's (see mMakeStage).
    bool SinkOwnThread() const { return fSinkOwnThread; }
    const std::vector<Element>& Elements() const { return fElements; }
    const std::vector<GraphStage>& Stages() const { return fStages; }
    // The host's nodes between the ends that count frames in and out, in
    // pipeline order.
    const std::vector<RunStage*>& Between() const { return fBetween; }
    // The host's own ends, whatever they read and write; null before
    // they are made.
    RunSource* Source() const { return fSource; }
    RunSink* Sink() const { return fSink; }
    // The nodes of the run's two ends; null before they are made.
    BMediaNode* SourceNode() const;
    BMediaNode* SinkNode() const;
    const std::string& OutputPath() const { return fOutputPath; }
    const Container& OutputContainer() const { return fOutputContainer; }
    const StreamSummary& InputSummary() const { return fInputSummary; }

private:
    struct Link {
        media_output output;
        media_input input;
        media_format format;
        bool connected = false;
    };

    bool mMakeStage(const Element& element, bool first, bool last, std::string* error);
    bool mConnect(size_t index, std::string* error);
    bool mSetParameters(GraphStage& stage, SettingTarget& target, std::string* error);
    std::vector<std::string> mElementNames() const;
    bool mResolveName(Element* element, std::string* error) const;
    bool mCheckParameters(GraphStage& stage, std::string* error);

    AddOnDirectory& fAddOns;
    const RunOptions& fOptions;
    BMediaRoster* fRoster = nullptr;
    RunSignal fSignal;
    std::vector<Element> fElements;
    std::vector<GraphStage> fStages;
    std::vector<Link> fLinks;
    RunSource* fSource = nullptr;
    RunSink* fSink = nullptr;
    std::vector<RunStage*> fBetween;
    media_node fTimeSource;
    bool fOwnTimeSource = false;
    bool fStopped = false;
    std::string fOutputPath;
    Container fOutputContainer;
    OutputRouter* fRouter = nullptr;
    // Offline: the runner that turns every node on one thread; null in real
    // time, when threads are chosen, or while another run of the process
    // has it.
    zmedia::OfflineRunner* fRunner = nullptr;
    bool fSinkOwnThread = false;
    StreamSummary fInputSummary;
};

}  // namespace zmedia::host
