// A built graph's run: its start, the loop that waits for its end (or its
// stall), the stop, the checks that nothing was lost, and its figures.
// Host thread only.
#pragma once

#include "graph/GraphBuilder.h"
#include "graph/RunClock.h"
#include "services/ParameterWatcher.h"

#include <map>
#include <string>
#include <vector>

namespace zmedia::host {

class RunServices;

// What the run did, read once its nodes stopped.
struct RunFigures {
    double wallSeconds = 0.0;
    int64 sourceFrames = 0;
    int64 sinkFrames = 0;
    int64 sourceBuffers = 0;
    int64 sinkBuffers = 0;
    int32 bufferCount = 0;
    int32 buffersOut = 0;
    int64 bytesDropped = 0;
    bool checked = false;
    bool accountingOk = false;
    bool committed = false;
    std::vector<ChannelLevel> levels;
    std::map<media_node_id, std::map<int32, BroadcastRecord>> broadcasts;
};

class GraphRun {
public:
    GraphRun(GraphBuilder& graph, const RunOptions& options);

    // As the facade's calls of the same names.
    bool Run(RunServices& services, std::string* error);
    bool Finish(RunServices& services, std::string* error);
    bool KeepPartial(RunServices& services, std::string* error);

    // After the stop: the analysers lost nothing; before the start, that
    // they are ready. False with one line.
    bool CheckAnalysers(std::string* error) const;
    // Lets go of the graph's time source, once the run is over.
    void ReleaseClock();

    bool Started() const { return fStarted; }
    bool StoppedStalled() const { return fStoppedStalled; }
    const RunClock& Clock() const { return fClock; }
    const RunFigures& Figures() const { return fFigures; }

private:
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
    // After the stop: what the ends counted, into the figures.
    void mReadCounts();
    std::string mStallText(double seconds) const;
    // The caller asked the run to end (Ctrl-C): it ends as interrupted.
    bool mStopRequested() const;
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
    // An analyser failed: true with one line in *error.
    bool mAnalysisFailed(std::string* error) const;

    GraphBuilder& fGraph;
    const RunOptions& fOptions;
    RunClock fClock;
    bool fStarted = false;
    bool fStoppedStalled = false;
    RunFigures fFigures;
};

}  // namespace zmedia::host
