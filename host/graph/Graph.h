// One run of a pipeline: the nodes, their connections, the time source, the
// run loop and the report. Host thread only.
#pragma once

#include "addons/AddOnDirectory.h"
#include "elements/AudioFileFormats.h"
#include "services/ControlSocket.h"
#include "services/ParameterWatcher.h"
#include "MediaDefs.h"
#include "core/Pipeline.h"
#include "graph/ParameterValue.h"
#include "core/RunOptions.h"
#include "core/RunSignal.h"
#include "core/Summary.h"

#include "core/RunReport.h"
#include "services/Schedule.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class BMediaNode;
class BMediaRoster;
class BParameter;
class BParameterWeb;
class BTimeSource;

namespace zmedia {
class OfflineRunner;
}

namespace zmedia::host {

class RunStage;
class WindowPictureSaver;
class RunSink;
class RunSource;
class ProgressBar;
class TerminalCommands;
class OutputRouter;

class Graph {
public:
    Graph(AddOnDirectory& addOns, const RunOptions& options);
    ~Graph();  // stops, disconnects and releases whatever was made

    // Creates, registers and connects the nodes, sets the parameters and
    // opens the output. Returns false with one line in *error.
    bool Build(const std::vector<Element>& elements, std::string* error);
    // Runs to the end. Returns false with one line in *error.
    bool Run(std::string* error);
    // Stops the nodes, checks that nothing was lost and makes the output
    // final. Returns false with one line in *error.
    bool Finish(std::string* error);
    // After an interrupted Run: stops the nodes and makes what the sink
    // wrote so far the output, a finished file. False with one line in
    // *error.
    bool KeepPartial(std::string* error);
    // After a Finish that kept the output: true with one line in *error
    // when monitor pictures could not be written (--png-dir).
    bool PicturesLost(std::string* error) const;
    // A stop asked for from the control socket or the terminal found the
    // graph stalled, and the run ended as an interrupted one. After Run.
    bool StoppedStalled() const { return fStoppedStalled; }
    // Why the source's capture ended before its time (its server went
    // away); empty when it did not. After Run.
    std::string CaptureCutShort() const;
    // The frames in the output. After Finish or KeepPartial.
    int64 FramesWritten() const { return fSinkFrames; }
    const std::string& OutputPath() const { return fOutputPath; }
    // The nodes' lines are told apart by the threads that print them: the
    // router learns each node's threads as the graph makes them. Before
    // Build.
    void RouteOutputTo(OutputRouter* router) { fRouter = router; }
    // What the run did, for the summary; after Finish (or a failed Run).
    RunSummary Summary() const;

    // What the run did so far, with its result; complete after Finish.
    RunReport MakeReport(bool ok, const std::string& error) const;
    // Tells the control socket's watchers how the run ended and closes it.
    void EndControl(const RunReport& report);
    // One request of the control socket or of a typed command (`origin`
    // "ctl" or "terminal"); returns the JSON reply. Any thread but the
    // host thread, which makes the changes it may wait for.
    std::string HandleControlRequest(const std::string& line, const char* origin);

private:
    struct Stage {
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
    struct Link {
        media_output output;
        media_input input;
        media_format format;
        bool connected = false;
    };

    bool mMakeStage(const Element& element, bool first, bool last, std::string* error);
    bool mConnect(size_t index, std::string* error);
    bool mSetParameters(Stage& stage, std::string* error);
    bool mStart(std::string* error);
    bool mWaitOutLastBuffer(std::string* error);
    // Under the runner, nothing queued anywhere and the run not at its end:
    // the line that names who holds the source's buffers.
    std::string mBlockedText(const std::string& holders) const;
    // After the stop: waits until the buffers still out came home, or (with
    // the runner) until nothing in the run can bring them home any more.
    void mWaitForBuffersHome();
    // Under the runner, with the sink on its own thread: whether `holders`
    // (the runner's) names the sink, whose buffers come home by themselves.
    bool mSinkHolds(const std::string& holders) const;
    void mStop();
    void mDisconnect();
    void mRelease();
    std::string mStallText(double seconds) const;
    // The caller asked the run to end (Ctrl-C): it ends as interrupted.
    bool mStopRequested() const;
    // The nodes of the run's two ends; null before they are made.
    BMediaNode* mSourceNode() const;
    BMediaNode* mSinkNode() const;
    uint64 mQueueFingerprint() const;
    // Frames the sink must have written once every stage is through; -1
    // while an analyser has not seen the end yet.
    int64 mExpectedAtSink(int64 sourceFrames) const;
    // The source is through and its buffers are home: the first host node
    // between that has not seen the end is told, as the nodes before it
    // may keep a producer's stop to themselves; so on down the chain.
    // True when a node was told just now.
    bool mPassEndsOn();
    // Every host node between has seen the end, sent what it left and has
    // its buffers home.
    bool mStagesThrough() const;
    // After the stop: the analysers lost nothing. False with one line.
    bool mCheckAnalysers(std::string* error) const;
    // An analyser failed: true with one line in *error.
    bool mAnalysisFailed(std::string* error) const;
    void mAddAnalysisNotes(RunSummary* summary) const;
    // The monitors' pictures (--png-dir, --png-every) and their counts of
    // painted buffers, also GraphAnalysis.cpp. The folder is checked first,
    // before any node; the hook goes in once the graph is whole.
    bool mCheckPictureFolder(std::string* error);
    void mPreparePictures();
    void mStartPictures();
    void mSavePicturesAtEnd();
    // After the stop: the monitors' counts read, their windows closed and
    // their last pictures written. Pictures that could not be written do
    // not fail the run here: the output is worth more (PicturesLost).
    void mFinishMonitors();
    // The monitors' windows quit on their own threads after their nodes
    // went, running the add-ons' code: the add-ons are unloaded after the
    // graph, so the graph waits for them (briefly).
    void mWaitForWindows();
    std::string mStageName(const Stage& stage) const;
    void mNameThreads();
    std::vector<std::string> mElementNames() const;
    bool mResolveName(Element* element, std::string* error) const;
    bool mCheckParameters(Stage& stage, std::string* error);
    // Real-time runs: every consumer logs its arrivals (LiveTiming.cpp).
    void mLogArrivals();
    // Live graphs: the nodes' control threads and the clock's on a
    // real-time policy below the audio server's (LiveTiming.cpp).
    void mMakeLiveThreadsRealTime();
    void mCollectTiming(RunSummary* summary) const;

    // Parameter changes while running (GraphControl.cpp).
    bool mSchedule(Stage& stage, size_t index, const Setting& setting, const std::string& name,
                   const std::string& time, std::string* error);
    void mStartControl();
    // The changes whose moment came are made (true when there were any),
    // and the watchers told of new latencies. `runnerIdle`: the runner
    // found nothing queued anywhere.
    bool mServiceChanges(bool runnerIdle);
    void mPublishLatencies();
    void mApplyChange(Change& change);
    void mFinishChanges(bool reached);
    void mPublish(const std::string& line);
    void mPublishBroadcast(const BroadcastEvent& broadcast);
    bigtime_t mElapsed() const;
    std::chrono::milliseconds mWaitTime() const;
    int mFindStage(const std::string& name, std::string* error) const;
    BParameter* mFindParameter(const Stage& stage, const std::string& name, std::string* error) const;
    void mRecordChange(const ReportChange& change);
    void mRecordBroadcast(const BroadcastEvent& broadcast);

    AddOnDirectory& fAddOns;
    RunOptions fOptions;
    BMediaRoster* fRoster = nullptr;
    RunSignal fSignal;
    std::vector<Element> fElements;
    std::vector<Stage> fStages;
    std::vector<Link> fLinks;
    RunSource* fSource = nullptr;  // the host's own ends, whatever they read and write
    RunSink* fSink = nullptr;
    media_node fTimeSource;
    bool fOwnTimeSource = false;
    bool fStarted = false;
    bool fStopped = false;
    bool fCommitted = false;
    std::string fOutputPath;
    Container fOutputContainer;
    ParameterWatcher fWatcher;
    std::unique_ptr<ChangeSchedule> fSchedule;
    std::unique_ptr<ControlServer> fControl;
    ControlFeed fFeed;  // what every thread publishes to while fControl serves
    std::unique_ptr<TerminalCommands> fTerminal;
    ProgressBar* fProgress = nullptr;  // while Run draws one
    BTimeSource* fClock = nullptr;     // the graph's time source, while running
    bigtime_t fStartTime = 0;          // performance time of the first frame
    std::chrono::steady_clock::time_point fBegin;
    std::atomic<bool> fRunning{false};
    bool fStoppedStalled = false;
    std::string fStopOrigin;  // under fChangesLock: who asked for the stop
    // Every change and broadcast, for the report (when one is asked for);
    // the summary shows the last kChangesShown changes.
    std::shared_ptr<RunRecords> fRecords;
    mutable std::mutex fChangesLock;
    std::string fControlId;  // under fChangesLock: the graph's name on its control socket
    std::deque<ParameterChange> fShownChanges;
    int64 fChangesNotShown = 0;
    std::map<media_node_id, bigtime_t> fLatencySeen;  // host thread: what watchers were told
    int64 fIdleFrames = -1;            // sink frames when the source went idle
    std::chrono::steady_clock::time_point fIdleSince;
    // The host's nodes between the ends that count frames in and out, in
    // pipeline order.
    std::vector<RunStage*> fBetween;
    std::unique_ptr<WindowPictureSaver> fPictures;
    // Per stage label: buffers a monitor painted and passed unpainted.
    std::vector<std::pair<std::string, std::pair<int64, int64>>> fMonitorCounts;
    OutputRouter* fRouter = nullptr;
    // Offline: the runner that turns every node on one thread; null in real
    // time, when threads are chosen, or while another run of the process
    // has it.
    zmedia::OfflineRunner* fRunner = nullptr;
    // The sink runs on its own thread, outside the runner's (see mMakeStage).
    bool fSinkOwnThread = false;
    StreamSummary fInputSummary;

    // Figures for the summary.
    double fWallSeconds = 0.0;
    int64 fSourceFrames = 0;
    int64 fSinkFrames = 0;
    int64 fSourceBuffers = 0;
    int64 fSinkBuffers = 0;
    int32 fBufferCount = 0;
    int32 fBuffersOut = 0;
    int64 fBytesDropped = 0;
    bool fChecked = false;
    bool fAccountingOk = false;
    std::vector<ChannelLevel> fLevels;
    std::map<media_node_id, std::map<int32, BroadcastRecord>> fBroadcasts;
};

}  // namespace zmedia::host
