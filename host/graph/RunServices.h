// What surrounds a run: the parameter changes it schedules and is asked
// for, the control socket and its feed, the typed commands, the records
// for the report, the parameter watcher and the monitors' pictures.
#pragma once

#include "graph/GraphBuilder.h"
#include "graph/RunClock.h"
#include "services/ControlSocket.h"
#include "services/ParameterWatcher.h"
#include "services/Schedule.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zmedia::host {

class ProgressBar;
class TerminalCommands;
class WindowPictureSaver;

class RunServices : public SettingTarget {
public:
    RunServices(GraphBuilder& graph, const RunClock& clock, const RunOptions& options);
    ~RunServices();

    // The terminal, the feed, the control socket and the watcher stop.
    void Shutdown();

    // Once the ends are made: the schedule, and the source's gate on it.
    void MakeSchedule();
    // SettingTarget: the pipeline's "Name@time" settings, and its values.
    bool Schedule(const GraphStage& stage, size_t index, const Setting& setting, const std::string& name,
                  const std::string& time, std::string* error) override;
    void RecordChange(const ReportChange& change) override;
    // Once the graph is whole: the add-ons' broadcasts are watched.
    void StartWatcher();
    // The watcher's records, once it stopped.
    std::map<media_node_id, std::map<int32, BroadcastRecord>> StopWatcher();

    // While running (GraphControl.cpp).
    void StartControl();
    void StartTerminal(ProgressBar* progress);
    void StopTerminal();
    // The changes whose moment came are made (true when there were any),
    // and the watchers told of new latencies. `runnerIdle`: the runner
    // found nothing queued anywhere.
    bool ServiceChanges(bool runnerIdle);
    void FinishChanges(bool reached);
    std::chrono::milliseconds WaitTime() const;
    bool StopRequested() const { return fSchedule->StopRequested(); }
    // Who asked for the stop: "ctl" or "terminal".
    std::string StopOrigin() const;
    std::string HandleControlRequest(const std::string& line, const char* origin);
    void EndControl(const RunReport& report);

    // The report's records and the summary's last changes.
    std::shared_ptr<RunRecords> Records() const { return fRecords; }
    void AddChanges(RunSummary* summary) const;

    // The monitors' pictures (--png-dir, --png-every) and their counts of
    // painted buffers (RunPictures.cpp). The folder is checked first,
    // before any node; the hook goes in once the graph is whole.
    bool CheckPictureFolder(std::string* error);
    void PreparePictures();
    void StartPictures();
    void SavePicturesAtEnd();
    // After the stop: the monitors' counts read, their windows closed and
    // their last pictures written. Pictures that could not be written do
    // not fail the run here: the output is worth more (PicturesLost).
    void FinishMonitors();
    bool PicturesLost(std::string* error) const;
    // The monitors' windows quit on their own threads after their nodes
    // went, running the add-ons' code: the add-ons are unloaded after the
    // graph, so the graph waits for them (briefly).
    void WaitForWindows();
    // The monitors' lines of the summary's notes.
    void AddMonitorNotes(RunSummary* summary) const;
    // Per stage label: buffers a monitor painted and passed unpainted.
    const std::vector<std::pair<std::string, std::pair<int64, int64>>>& MonitorCounts() const
    {
        return fMonitorCounts;
    }

private:
    void mPublishLatencies();
    void mApplyChange(Change& change);
    void mPublish(const std::string& line);
    void mPublishBroadcast(const BroadcastEvent& broadcast);
    void mRecordBroadcast(const BroadcastEvent& broadcast);
    int mFindStage(const std::string& name, std::string* error) const;

    GraphBuilder& fGraph;
    const RunClock& fClock;
    const RunOptions& fOptions;
    ParameterWatcher fWatcher;
    std::unique_ptr<ChangeSchedule> fSchedule;
    std::unique_ptr<ControlServer> fControl;
    ControlFeed fFeed;  // what every thread publishes to while fControl serves
    std::unique_ptr<TerminalCommands> fTerminal;
    // Every change and broadcast, for the report (when one is asked for);
    // the summary shows the last kChangesShown changes.
    std::shared_ptr<RunRecords> fRecords;
    mutable std::mutex fChangesLock;
    std::string fStopOrigin;  // under fChangesLock: who asked for the stop
    std::string fControlId;   // under fChangesLock: the graph's name on its control socket
    std::deque<ParameterChange> fShownChanges;
    int64 fChangesNotShown = 0;
    std::map<media_node_id, bigtime_t> fLatencySeen;  // host thread: what watchers were told
    int64 fIdleFrames = -1;                           // sink frames when the source went idle
    std::chrono::steady_clock::time_point fIdleSince;
    std::unique_ptr<WindowPictureSaver> fPictures;
    std::vector<std::pair<std::string, std::pair<int64, int64>>> fMonitorCounts;
};

}  // namespace zmedia::host
