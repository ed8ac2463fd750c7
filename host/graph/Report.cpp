// The graph's part for what a run did: the broadcasts it kept and its
// summary. The summary's text is made from the run report (RunReport.cpp).
#include "graph/Graph.h"

#include "core/Warnings.h"
#include "elements/RunEnds.h"
#include "MediaRoster.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

void Graph::mRecordBroadcast(const BroadcastEvent& event)
{
    if (!fRecords)
        return;
    ReportBroadcast broadcast;
    broadcast.time = double(event.when - fStartTime) / 1000000.0;
    broadcast.node = std::to_string(event.node);
    broadcast.parameter = std::to_string(event.parameter);
    for (const Stage& stage : fStages) {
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
            // The rate is the spectra's own: spectra a second.
            summary.output.spectra = true;
            summary.output.channels = 0;
        }
    }
    if (fSink != nullptr && !fSink->Conversion().empty()) {
        summary.output.conversion = fSink->Conversion();
        summary.output.rate = fSink->OutputRate();
        summary.output.channels = fSink->OutputChannels();
    }
    if (fSink != nullptr)
        summary.output.measured = fSink->StoredMeasured();
    if (fSource != nullptr) {
        summary.input.measured = fSource->Measured();
        SampleFormat given = SampleFormat::kShort;
        if (fSource->Format().type == B_MEDIA_RAW_AUDIO &&
            SampleFormatFromRawAudio(fSource->Format().u.raw_audio.format, &given))
            summary.nodeFormat = SampleFormatName(given);
    }
    mAddAnalysisNotes(&summary);
    for (const RunStage* between : fBetween) {
        for (const Stage& stage : fStages) {
            if (stage.node == between->StageNode() && !between->Conversion().empty())
                summary.conversions.push_back({stage.shown, stage.position, between->Conversion()});
        }
    }
    for (const auto& [label, counts] : fMonitorCounts)
        summary.monitors.push_back({label, counts.first, counts.second});
    summary.output.frames = fSinkFrames;
    // The resampler's output has exactly this many frames.
    const double sinkRate = fSink != nullptr ? fSink->ConnectedFormat().u.raw_audio.frame_rate : 0.0;
    if (!summary.output.conversion.empty() && sinkRate > 0 && summary.output.rate > 0)
        summary.output.frames = std::llround(double(fSinkFrames) * summary.output.rate / sinkRate);
    if (!fOutputPath.empty()) {
        summary.output.what = fOutputPath == "-" ? "standard output" : fOutputPath;
        if (fOutputContainer.name != nullptr)
            summary.output.container = fOutputContainer.name;
        if (fSink != nullptr && !fSink->StoredFormat().empty())
            summary.output.sampleFormat = fSink->StoredFormat();
    } else if (fSink != nullptr && !fSink->Destination().empty()) {
        summary.output.what = fSink->Destination();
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
