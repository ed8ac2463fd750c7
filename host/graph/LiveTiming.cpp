#include "graph/LiveTiming.h"

#include "ArrivalLog.h"
#include "BufferConsumer.h"
#include "elements/HostSink.h"
#include "graph/Graph.h"

#include <cstdio>

namespace zmedia::host {

namespace {

// Arrivals kept per node for the percentiles: about 25 minutes of
// 1024-frame buffers at 44.1 kHz; the counts cover the whole run.
constexpr int32 kArrivalsKept = 1 << 16;

bool Milliseconds(const std::string& text, bigtime_t* out)
{
    double value = 0.0;
    if (!ParseDouble(text, &value) || value < 0.0 || value > 10000.0)
        return false;
    *out = bigtime_t(value * 1000.0 + 0.5);
    return true;
}

}  // namespace

bool IsLiveKey(const std::string& key)
{
    return key == "live" || key == "latency" || key == "jitter";
}

bool ParseLiveCapture(const Element& element, bool realtime, LiveCapture* out, std::string* error)
{
    LiveCapture live;
    bool timingGiven = false;
    for (const Setting& setting : element.settings) {
        const std::string bad = "bad value '" + setting.value + "' for " + element.name + " " + setting.key + ": ";
        if (setting.key == "live") {
            if (!ParseBool(setting.value, &live.enabled)) {
                *error = bad + "true or false";
                return false;
            }
        } else if (setting.key == "latency" || setting.key == "jitter") {
            if (!Milliseconds(setting.value, setting.key == "latency" ? &live.latency : &live.jitter)) {
                *error = bad + "milliseconds from 0 to 10000";
                return false;
            }
            timingGiven = true;
        } else if (setting.key == "seed") {
            long long seed = 0;
            if (ParseInteger(setting.value, &seed) && seed >= 0)
                live.seed = uint32(seed);
        }
    }
    if (timingGiven && !live.enabled) {
        *error = "'" + element.name + "' (element " + std::to_string(element.position) +
                 "): latency and jitter describe a live source; add live=true";
        return false;
    }
    if (live.enabled && !realtime) {
        *error = "'" + element.name + "' (element " + std::to_string(element.position) +
                 ") live=true captures in real time: add --realtime";
        return false;
    }
    *out = live;
    return true;
}

void Graph::mLogArrivals()
{
    if (!fOptions.realtime)
        return;
    for (Stage& stage : fStages) {
        if (stage.node != nullptr && stage.node->_Consumer() != nullptr)
            stage.node->_Consumer()->_LogArrivals(kArrivalsKept, fSource);
    }
    if (fSink != nullptr)
        fSink->SetSchedule(fSource);
}

void Graph::mCollectTiming(RunSummary* summary) const
{
    if (!fOptions.realtime)
        return;
    for (const Stage& stage : fStages) {
        if (stage.node == nullptr)
            continue;
        NodeTiming timing;
        timing.label = stage.shown.empty() ? stage.label : stage.shown;
        if (stage.node == fSource) {
            timing.producer = true;
            timing.buffers = fSource->BuffersSent();
            timing.overruns = fSource->Overruns();
            timing.framesDropped = fSource->FramesDropped();
            for (const DelayGrant& grant : fSource->Grants())
                timing.grants.emplace_back(grant.at, grant.delay);
        }
        if (BBufferConsumer* consumer = stage.node->_Consumer()) {
            if (const BArrivalLog* log = consumer->_Arrivals()) {
                timing.consumer = true;
                timing.buffers = log->Count();
                timing.p50 = log->Percentile(50);
                timing.p99 = log->Percentile(99);
                timing.max = log->Count() > 0 ? log->Max() : 0;
                timing.late = log->Late();
            }
        }
        if (stage.node == fSink && !fSink->Writer()->Destination().empty()) {
            timing.playsOut = true;
            timing.underruns = fSink->Underruns();
        }
        summary->timing.push_back(timing);
    }
}

}  // namespace zmedia::host
