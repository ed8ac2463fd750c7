// The parameter broadcasts the host watches, and the summary of a run.
// The summary's text is made from the run report (RunReport.cpp).
#include "graph/Graph.h"

#include "core/Warnings.h"

#include "elements/HostSink.h"
#include "elements/HostSource.h"
#include "MediaRoster.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {
// Not a roster notification: only tells the watcher's reader to look at
// its quit flag.
constexpr int32 kWakeUp = 0x7a6d0001;
}  // namespace

ParameterWatcher::ParameterWatcher() : fBuffer(sizeof(media_parameter_notification)) {}

ParameterWatcher::~ParameterWatcher()
{
    Stop();
}

bool ParameterWatcher::Start(BMediaRoster* roster, std::set<media_node_id> nodes, Listener listener)
{
    if (fPort >= 0)
        return true;
    fPort = create_port(64, "zmedia parameter watcher");
    if (fPort < 0)
        return false;
    if (roster->StartWatching(fPort) != B_OK) {
        delete_port(fPort);
        fPort = -1;
        return false;
    }
    fRoster = roster;
    fNodes = std::move(nodes);
    fListener = std::move(listener);
    fQuit.store(false);
    fThread = std::thread([this] { mLoop(); });
    return true;
}

void ParameterWatcher::mReadOne(bigtime_t timeout)
{
    int32 code = 0;
    ssize_t size = read_port_etc(fPort, &code, fBuffer.data(), fBuffer.size(), B_RELATIVE_TIMEOUT, timeout);
    if (size < ssize_t(offsetof(media_parameter_notification, value)) || code != B_MEDIA_NEW_PARAMETER_VALUE)
        return;
    media_parameter_notification note;
    memcpy(&note, fBuffer.data(), std::min(size_t(size), sizeof note));
    const size_t valueBytes =
        std::min<size_t>(note.size, size_t(size) - offsetof(media_parameter_notification, value));
    // The roster tells every watcher of every node: another graph's in the
    // same process are not this run's.
    if (fNodes.count(note.node.node) == 0)
        return;
    BroadcastEvent event;
    event.node = note.node.node;
    event.parameter = note.parameter;
    event.when = note.when;
    event.values.assign(valueBytes / sizeof(float), 0.0f);
    memcpy(event.values.data(), note.value, event.values.size() * sizeof(float));
    {
        std::lock_guard<std::mutex> lock(fLock);
        fHistory.push_back(event);
    }
    if (fListener)
        fListener(event);
}

void ParameterWatcher::mLoop()
{
    while (!fQuit.load())
        mReadOne(B_INFINITE_TIMEOUT);
}

void ParameterWatcher::Stop()
{
    if (fPort < 0)
        return;
    fQuit.store(true);
    // Wakes the reader at once instead of at the end of its timeout.
    write_port_etc(fPort, kWakeUp, nullptr, 0, B_RELATIVE_TIMEOUT, 100000);
    if (fThread.joinable())
        fThread.join();
    fRoster->StopWatching(fPort);
    // What was broadcast before watching stopped is still on the port.
    while (port_count(fPort) > 0)
        mReadOne(0);
    delete_port(fPort);
    fPort = -1;
}

std::vector<BroadcastEvent> ParameterWatcher::History()
{
    std::lock_guard<std::mutex> lock(fLock);
    return fHistory;
}

std::map<media_node_id, std::map<int32, BroadcastRecord>> ParameterWatcher::Records()
{
    std::map<media_node_id, std::map<int32, BroadcastRecord>> records;
    std::lock_guard<std::mutex> lock(fLock);
    for (const BroadcastEvent& event : fHistory) {
        BroadcastRecord& record = records[event.node][event.parameter];
        record.count++;
        record.lastValues = event.values;
    }
    return records;
}

RunSummary Graph::Summary() const
{
    RunSummary summary;
    summary.input = fInputSummary;
    summary.realtime = fOptions.realtime;
    summary.wallSeconds = fWallSeconds;
    summary.sourceFrames = fSourceFrames;
    summary.sourceBuffers = fSourceBuffers;
    summary.sinkFrames = fSinkFrames;
    summary.sinkBuffers = fSinkBuffers;
    summary.bufferCount = fBufferCount;
    summary.levels = fLevels;

    if (fSink != nullptr) {
        const media_format& format = fSink->ConnectedFormat();
        SampleFormat sampleFormat = SampleFormat::kShort;
        if (SampleFormatFromRawAudio(format.u.raw_audio.format, &sampleFormat))
            summary.output.sampleFormat = SampleFormatName(sampleFormat);
        summary.output.channels = format.u.raw_audio.channel_count;
        summary.output.rate = format.u.raw_audio.frame_rate;
        if (format.type == ZFrequencyMediaType) {
            summary.output.sampleFormat = format.u.raw_audio.channel_count > 1
                                              ? "spectra of " + std::to_string(format.u.raw_audio.channel_count) +
                                                    " floats"
                                              : "spectra";
            summary.output.channels = 0;
            summary.output.rate = 0.0;
        }
    }
    if (fSink != nullptr && !fSink->Writer()->Conversion().empty()) {
        summary.output.conversion = fSink->Writer()->Conversion();
        summary.output.rate = fSink->Writer()->OutputRate();
        summary.output.channels = fSink->Writer()->OutputChannels();
    }
    if (fSink != nullptr)
        summary.output.measured = fSink->Writer()->Measured();
    if (fSource != nullptr) {
        summary.input.measured = fSource->Measured();
        SampleFormat given = SampleFormat::kShort;
        if (fSource->Format().type == B_MEDIA_RAW_AUDIO &&
            SampleFormatFromRawAudio(fSource->Format().u.raw_audio.format, &given))
            summary.nodeFormat = SampleFormatName(given);
    }
    mAddAnalysisNotes(&summary);
    summary.output.frames = fSinkFrames;
    // The resampler's output has exactly this many frames.
    const double sinkRate = fSink != nullptr ? fSink->ConnectedFormat().u.raw_audio.frame_rate : 0.0;
    if (!summary.output.conversion.empty() && sinkRate > 0 && summary.output.rate > 0)
        summary.output.frames = std::llround(double(fSinkFrames) * summary.output.rate / sinkRate);
    if (!fOutputPath.empty()) {
        summary.output.what = fOutputPath == "-" ? "standard output" : fOutputPath;
        if (fOutputContainer.name != nullptr)
            summary.output.container = fOutputContainer.name;
        if (fSink != nullptr && !fSink->Writer()->StoredFormat().empty())
            summary.output.sampleFormat = fSink->Writer()->StoredFormat();
    } else if (fSink != nullptr && !fSink->Writer()->Destination().empty()) {
        summary.output.what = fSink->Writer()->Destination();
    } else {
        summary.output.what = "discarded (null)";
    }

    for (const Stage& stage : fStages) {
        summary.latencies.push_back({stage.shown, stage.hasLatency, stage.latency});
        auto node = fBroadcasts.find(stage.mediaNode.node);
        if (node == fBroadcasts.end())
            continue;
        for (const auto& [id, record] : node->second) {
            auto name = stage.parameterNames.find(id);
            summary.broadcasts.push_back({stage.shown,
                                          name != stage.parameterNames.end() ? name->second : std::to_string(id),
                                          record.count, record.lastValues});
        }
    }
    mCollectTiming(&summary);
    summary.warnings = HarmWarnings(summary);
    return summary;
}

}  // namespace zmedia::host
