// The builder's part for real-time runs' timing: every consumer logs its
// arrivals, and what each node saw of its buffers' timing is collected for
// the summary.
#include "graph/GraphBuilder.h"

#include "ArrivalLog.h"
#include "BufferConsumer.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "TimeSource.h"
#include "elements/LiveDevice.h"
#include "elements/RunEnds.h"

#include <cstdio>

namespace zmedia::host {

namespace {

// Arrivals kept per node for the percentiles: about 25 minutes of
// 1024-frame buffers at 44.1 kHz; the counts cover the whole run.
constexpr int32 kArrivalsKept = 1 << 16;

}  // namespace

// Offline runs keep no arrival logs, and CollectTiming leaves the summary alone for them too. Each
// consumer's log and the sink's schedule are given the same source node.
void GraphBuilder::LogArrivals()
{
    if (!fOptions.realtime)
        return;
    for (GraphStage& stage : fStages) {
        // A stage may have no node, and a node that only produces has no consumer side; both are
        // passed over.
        if (stage.node != nullptr && stage.node->_Consumer() != nullptr)
            stage.node->_Consumer()->_LogArrivals(kArrivalsKept, SourceNode());
    }
    if (fSink != nullptr)
        fSink->SetSchedule(SourceNode());
}

// Gathers the control threads of the graph's event loopers and of its clock, then asks for one
// shared level for all of them. Needs a real-time run with both ends present, and at least one of
// them live.
void GraphBuilder::MakeLiveThreadsRealTime()
{
    if (!fOptions.realtime || fSource == nullptr || fSink == nullptr)
        return;
    // The graph stays below the lower of its two ends' servers.
    int server = kNotLive;
    // An end that is not live does not count. With priorities 80 and 70 the result is 70; with one
    // live end, its priority is taken alone.
    for (int priority : {fSource->LivePriority(), fSink->LivePriority()}) {
        if (priority != kNotLive)
            server = server == kNotLive ? priority : std::min(server, priority);
    }
    if (server == kNotLive)
        return;
    const int32 level = LiveThreadLevel(server);
    if (level < 0)
        return;
    std::vector<thread_id> threads;
    for (const GraphStage& stage : fStages) {
        // The cast gives null for a missing node and for one without an event loop, so neither
        // adds a thread.
        if (auto* looper = dynamic_cast<BMediaEventLooper*>(stage.node))
            threads.push_back(looper->ControlThread());
    }
    // The clock is no stage of the graph, so its thread is added separately. The reference
    // obtained here is given back once the thread id is read.
    if (BTimeSource* clock = fRoster->MakeTimeSourceFor(fStages.front().mediaNode)) {
        if (auto* looper = dynamic_cast<BMediaEventLooper*>(clock))
            threads.push_back(looper->ControlThread());
        clock->Release();
    }
    // A refusal is not fatal: the run goes on with a warning that tells how many of the threads
    // were refused.
    const std::vector<thread_id> refused = MakeThreadsRealTime(threads, level);
    if (!refused.empty())
        fprintf(stderr, "zmedia: warning: %s\n", RealTimeRefusedText(refused.size(), threads.size()).c_str());
}

// Appends one entry per stage that has a node, in stage order. Fields that do not apply to a node
// keep their defaults, and the producer, consumer and playsOut flags tell which ones were filled.
void GraphBuilder::CollectTiming(RunSummary* summary) const
{
    if (!fOptions.realtime)
        return;
    for (const GraphStage& stage : fStages) {
        if (stage.node == nullptr)
            continue;
        NodeTiming timing;
        timing.label = stage.shown.empty() ? stage.label : stage.shown;
        if (stage.node == SourceNode()) {
            timing.producer = true;
            timing.buffers = fSource->BuffersSent();
            timing.overruns = fSource->Overruns();
            timing.framesDropped = fSource->FramesDropped();
            for (const DelayGrant& grant : fSource->Grants())
                timing.grants.emplace_back(grant.at, grant.delay);
            timing.xruns = fSource->Xruns();
        }
        if (BBufferConsumer* consumer = stage.node->_Consumer()) {
            // The log exists only if one was set up, so a consumer without it is not marked as
            // one.
            if (const BArrivalLog* log = consumer->_Arrivals()) {
                timing.consumer = true;
                timing.buffers = log->Count();
                timing.p50 = log->Percentile(50);
                timing.p99 = log->Percentile(99);
                // With no arrivals there is no maximum to read, so it is reported as 0.
                timing.max = log->Count() > 0 ? log->Max() : 0;
                timing.late = log->Late();
            }
        }
        // Only a sink with a named destination reports underruns and xruns.
        if (stage.node == SinkNode() && !fSink->Destination().empty()) {
            timing.playsOut = true;
            timing.underruns = fSink->Underruns();
            timing.xruns = fSink->Xruns();
        }
        summary->timing.push_back(timing);
    }
}

}  // namespace zmedia::host
