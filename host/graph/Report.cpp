// What a run did, made from its three parts: its summary and its report.
// The summary's text is made from the run report (RunReport.cpp).
#include "graph/Graph.h"

#include "core/Warnings.h"
#include "elements/ElementTable.h"
#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "ParameterWeb.h"
#include "elements/RunEnds.h"
#include "MediaRoster.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

// Gathers what the builder, the run and the services hold at the time of the call. The sink and
// source may be null, as after a failed build, so what depends on them is guarded. Later steps
// overwrite earlier ones, and their order decides which output format, rate and frame count is
// shown.
RunSummary Graph::Summary() const
{
    const RunFigures& figures = fRun.Figures();
    const RunSink* sink = fBuilder.Sink();
    const RunSource* source = fBuilder.Source();
    RunSummary summary;
    summary.input = fBuilder.InputSummary();
    summary.realtime = fOptions.realtime;
    summary.wallSeconds = figures.wallSeconds;
    summary.sourceFrames = figures.sourceFrames;
    summary.sourceBuffers = figures.sourceBuffers;
    summary.sinkFrames = figures.sinkFrames;
    summary.sinkBuffers = figures.sinkBuffers;
    summary.bufferCount = figures.bufferCount;
    summary.levels = figures.levels;

    if (sink != nullptr) {
        const media_format& format = sink->ConnectedFormat();
        // The initial value is just a place to write to; it is used only if the lookup succeeds.
        SampleFormat sampleFormat = SampleFormat::kShort;
        if (SampleFormatFromRawAudio(format.u.raw_audio.format, &sampleFormat))
            summary.output.sampleFormat = SampleFormatName(sampleFormat);
        summary.output.channels = format.u.raw_audio.channel_count;
        summary.output.rate = format.u.raw_audio.frame_rate;
        // For this type the channel count holds the number of floats in a spectrum. It therefore
        // goes into the format text, as in "spectra of 4 floats", and the channel field is set to
        // zero further down.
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
    // A converting sink delivers something other than what it is connected with, so its own rate
    // and channels replace those taken from the connection above.
    if (sink != nullptr && !sink->Conversion().empty()) {
        summary.output.conversion = sink->Conversion();
        summary.output.rate = sink->OutputRate();
        summary.output.channels = sink->OutputChannels();
    }
    if (sink != nullptr)
        summary.output.measured = sink->StoredMeasured();
    if (source != nullptr) {
        summary.input.measured = source->Measured();
        // The node format is filled in for raw audio with a known sample format; otherwise the
        // field keeps its default.
        SampleFormat given = SampleFormat::kShort;
        if (source->Format().type == B_MEDIA_RAW_AUDIO &&
            SampleFormatFromRawAudio(source->Format().u.raw_audio.format, &given))
            summary.nodeFormat = SampleFormatName(given);
    }
    for (const RunStage* stage : fBuilder.Between()) {
        const std::string note = stage->Note();
        if (!note.empty())
            summary.stageNotes.push_back(note);
    }
    fServices.AddMonitorNotes(&summary);
    // A RunStage knows its conversion but not its place in the pipeline. Matching the node pointer
    // finds the GraphStage that has the shown name and position.
    for (const RunStage* between : fBuilder.Between()) {
        for (const GraphStage& stage : fBuilder.Stages()) {
            if (stage.node == between->StageNode() && !between->Conversion().empty())
                summary.conversions.push_back({stage.shown, stage.position, between->Conversion()});
        }
    }
    for (const auto& [label, counts] : fServices.MonitorCounts())
        summary.monitors.push_back({label, counts.first, counts.second});
    summary.output.frames = figures.sinkFrames;
    // The resampler's output has exactly this many frames.
    const double sinkRate = sink != nullptr ? sink->ConnectedFormat().u.raw_audio.frame_rate : 0.0;
    // Scales the connected frames by the ratio of the rates, rounded to the nearest: 1000 frames
    // from 44100 to 48000 give 1088. This relies on the output rate having been replaced above,
    // and the tests keep a zero rate out of the division.
    if (!summary.output.conversion.empty() && sinkRate > 0 && summary.output.rate > 0)
        summary.output.frames = std::llround(double(figures.sinkFrames) * summary.output.rate / sinkRate);
    // A path takes precedence over a destination named by the sink. With neither, the output
    // counts as discarded.
    if (!fBuilder.OutputPath().empty()) {
        summary.output.what = fBuilder.OutputPath() == "-" ? "standard output" : fBuilder.OutputPath();
        if (fBuilder.OutputContainer().name != nullptr)
            summary.output.container = fBuilder.OutputContainer().name;
        // The stored format replaces the connection's sample format, so this has to come after the
        // block that set it.
        if (sink != nullptr && !sink->StoredFormat().empty())
            summary.output.sampleFormat = sink->StoredFormat();
    } else if (sink != nullptr && !sink->Destination().empty()) {
        summary.output.what = sink->Destination();
    } else {
        summary.output.what = "discarded (null)";
    }

    for (const GraphStage& stage : fBuilder.Stages()) {
        // The latency entry is added before the broadcast lookup, so a stage that broadcast
        // nothing is still listed with its latency.
        summary.latencies.push_back({stage.shown, stage.hasLatency, stage.latency});
        auto node = figures.broadcasts.find(stage.mediaNode.node);
        if (node == figures.broadcasts.end())
            continue;
        for (const auto& [id, record] : node->second) {
            // Broadcasts are keyed by parameter ID. One without a known name is shown by its
            // number, such as "7".
            auto name = stage.parameterNames.find(id);
            summary.broadcasts.push_back({stage.shown,
                                          name != stage.parameterNames.end() ? name->second : std::to_string(id),
                                          record.count, record.lastValues});
        }
    }
    fBuilder.CollectTiming(&summary);
    // The warnings are worked out from the summary itself, so this stays after the steps that fill
    // it.
    summary.warnings = HarmWarnings(summary);
    return summary;
}

// Serves failed runs as well as finished ones, so it may meet missing ends, nodes or parameter
// webs. The caller supplies the outcome and the error text; the rest is read from the graph.
RunReport Graph::MakeReport(bool ok, const std::string& error) const
{
    const RunFigures& figures = fRun.Figures();
    const RunSink* sink = fBuilder.Sink();
    const RunSource* source = fBuilder.Source();
    RunReport report;
    report.pipeline = fOptions.pipeline;
    report.realtime = fOptions.realtime;
    report.ok = ok;
    report.error = error;
    report.summary = Summary();

    // From the pipeline, not the stages: a run that failed while building
    // them still says what it was to read and write.
    if (!fBuilder.Elements().empty()) {
        const Element& first = fBuilder.Elements().front();
        report.input.element = first.name;
        const ElementDeclaration* input = FindHostElement(first.name);
        // The flags state in which position an element's location is worth reporting, so an
        // element may qualify as the first and not as the last.
        if (input != nullptr && (input->reportsLocation & kFirst) != 0) {
            if (const std::string* location = first.Find("location"))
                report.input.location = *location;
        }
        const Element& last = fBuilder.Elements().back();
        report.output.element = last.name;
        const ElementDeclaration* output = FindHostElement(last.name);
        // In a pipeline of one element the first is also the last. The size test keeps its input
        // location from being reported as an output too.
        if (output != nullptr && (output->reportsLocation & kLast) != 0 && fBuilder.Elements().size() > 1) {
            if (const std::string* location = last.Find("location"))
                report.output.location = *location;
        }
    }
    // GraphRun sets this only once the sink's CommitOutput has succeeded, so it is separate from
    // ok: a partial result can be kept from a run that failed.
    report.output.committed = figures.committed;

    for (size_t i = 0; i < fBuilder.Stages().size(); i++) {
        const GraphStage& stage = fBuilder.Stages()[i];
        ReportNode node;
        node.name = stage.shown.empty() ? stage.label : stage.shown;
        node.element = stage.label;
        node.position = stage.position;
        node.role = StageRole(i, fBuilder.Stages().size());
        node.hasLatency = stage.hasLatency;
        node.latency = stage.latency;
        node.latencyNotices = stage.latencyNotices;
        // The casts are independent because a node in the middle may be both consumer and
        // producer, and then gets both counts. A node that is just one of them leaves the other
        // field at its default.
        if (stage.node != nullptr) {
            if (auto* consumer = dynamic_cast<BBufferConsumer*>(stage.node))
                node.buffersIn = consumer->CountBuffersReceived();
            if (auto* producer = dynamic_cast<BBufferProducer*>(stage.node))
                node.buffersOut = producer->CountBuffersSent();
        }
        BParameterWeb* web = stage.web.get();
        // The null test sits in the loop condition, so a stage without a web simply reports no
        // parameters.
        for (int32 p = 0; web != nullptr && p < web->CountParameters(); p++) {
            BParameter* parameter = web->ParameterAt(p);
            if (parameter->Type() == BParameter::B_NULL_PARAMETER)
                continue;
            ReportParameter entry;
            entry.id = parameter->ID();
            entry.name = parameter->Name();
            entry.kind = ParameterKindName(parameter);
            // A value can be asked for through the roster only if the node is registered.
            // Otherwise, or if the read fails, the parameter is still listed, with no values.
            if (stage.registered)
                ReadParameterValue(fBuilder.Roster(), stage.mediaNode, parameter, &entry.values);
            node.parameters.push_back(std::move(entry));
        }
        report.nodes.push_back(std::move(node));
    }

    report.records = fServices.Records();
    // Summary() does not include the changes; they are added to the report's own copy.
    fServices.AddChanges(&report.summary);

    ReportAccounting& a = report.accounting;
    a.checked = figures.checked;
    a.ok = figures.accountingOk;
    // Finish sets checked after stopping the nodes and waiting for their buffers, and from then on
    // its saved figures count. A run that never got there, or went through KeepPartial, is read
    // from the source and sink directly, with zero for a missing end.
    a.sourceFrames = figures.checked ? figures.sourceFrames : (source != nullptr ? source->FramesSent() : 0);
    a.sinkFrames = figures.checked ? figures.sinkFrames : (sink != nullptr ? sink->FramesWritten() : 0);
    a.sourceBuffers = figures.checked ? figures.sourceBuffers : (source != nullptr ? source->BuffersSent() : 0);
    a.sinkBuffers = figures.checked ? figures.sinkBuffers : (sink != nullptr ? sink->BuffersReceived() : 0);
    // Here the order is the other way round: the live object is preferred, and the saved figure
    // serves when it is gone.
    a.bufferCount = source != nullptr ? source->BufferCount() : figures.bufferCount;
    a.buffersOut = figures.checked ? figures.buffersOut : (source != nullptr ? source->BuffersOut() : 0);
    a.bytesDropped = sink != nullptr ? sink->BytesDropped() : figures.bytesDropped;
    // The summary of a run that failed early has no figures of its own.
    report.summary.sourceFrames = a.sourceFrames;
    report.summary.sinkFrames = a.sinkFrames;
    report.summary.sourceBuffers = a.sourceBuffers;
    report.summary.sinkBuffers = a.sinkBuffers;
    // The counts have to be in place before the next step, since MediaSeconds works from this
    // summary.
    report.summary.bufferCount = a.bufferCount;
    // As the summary's speed line counts it.
    report.mediaSeconds = MediaSeconds(report.summary);
    return report;
}

}  // namespace zmedia::host
