// What a run did, as data: the text summary on standard error is made from
// it, and so can any other report of a run.
#pragma once

#include "SupportDefs.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zmedia::host {

// What --levels measured of one channel, as fractions of full scale.
struct ChannelMeasure {
    double peak = 0.0;
    double truePeak = 0.0;  // between the samples too (4x oversampled, EBU R 128)
    double rms = 0.0;
    double dc = 0.0;        // the mean
};

// ... and of the stream: the loudness of all channels together.
struct MeasuredLevels {
    bool measured = false;
    std::vector<ChannelMeasure> channels;
    double integratedLufs = 0.0;  // -inf (-HUGE_VAL) for silence
    double rangeLu = 0.0;
};

// One end of the run: the input or the output.
struct StreamSummary {
    std::string what;          // a path, "standard input", "test signal (sine 440 Hz)", "nothing"
    std::string container;     // "WAV", "FLAC", ...; empty when there is none
    std::string sampleFormat;  // "s16", "s24", "s32", "float", ...
    uint32 channels = 0;
    double rate = 0.0;         // frames a second; spectra a second for spectra
    int64 frames = -1;         // -1: unknown; spectra, for spectra
    bool spectra = false;      // frequency spectra, not audio
    std::vector<std::pair<std::string, std::string>> tags;  // "title", "artist", ...
    std::string truncation;    // why it held less than it said; empty: it did not
    std::string conversion;    // what was made of it on the way (a part, channels, rate); empty: nothing
    MeasuredLevels measured;   // --levels
};

struct ChannelLevel {
    double peak = 0.0;     // largest magnitude, as a fraction of full scale
    int64 fullScale = 0;   // samples at (or past) full scale
};

struct NodeLatency {
    std::string label;
    bool published = false;
    bigtime_t latency = 0;
};

struct ParameterBroadcast {
    std::string label;      // the node
    std::string parameter;  // its name, or its id when unnamed
    int64 count = 0;
    std::vector<float> lastValues;
};

// A change made while the graph ran (scheduled, or asked for from outside).
struct ParameterChange {
    std::string label;      // the node
    std::string parameter;
    std::string value;      // as given
    std::string origin;     // "schedule", "ctl", "terminal"
    double time = 0.0;      // s of performance time from the start
    int64 frame = -1;       // the first frame with the new value; -1 when not exact
    bool applied = false;
    std::string error;
};

// A real-time run: what one node saw of its buffers' timing. Lateness is
// the node's now minus the buffer's start time at its arrival, µs.
struct NodeTiming {
    std::string label;
    bool producer = false;      // the source: buffers sent, overruns, grants
    bool consumer = false;      // the figures below are set
    int64 buffers = 0;
    bigtime_t p50 = 0, p99 = 0, max = 0;
    int64 late = 0;             // beyond the delay granted at the time
    bool playsOut = false;      // a device sink: its underruns are shown
    int64 underruns = 0;
    int64 overruns = 0;
    int64 framesDropped = 0;
    int64 xruns = -1;           // a device's server's xruns while it ran; -1: none told
    std::vector<std::pair<bigtime_t, bigtime_t>> grants;  // (when since start, delay), µs
};

// A conversion made by a node between the ends (the ends' own are the
// input's and the output's).
struct StageConversion {
    std::string label;  // the node, as the report names it
    int position = 0;   // in the pipeline, from 1
    std::string text;   // "44100 -> 48000 Hz (soxr high)"
};

// What a monitor did with the buffers it got.
struct MonitorCount {
    std::string label;  // the node, as the report names it
    int64 painted = 0;
    int64 unpainted = 0;  // passed on without being painted
};

// The summary is a handful of lines however many changes a run made (the
// report lists them all).
constexpr size_t kChangesShown = 50;

struct RunSummary {
    StreamSummary input;
    StreamSummary output;
    bool realtime = false;
    double wallSeconds = 0.0;

    // The accounting: what left the source, what the sink took, and the
    // buffers that must all be home at the end.
    int64 sourceFrames = 0;
    int64 sourceBuffers = 0;
    int64 sinkFrames = 0;
    int64 sinkBuffers = 0;
    int32 bufferCount = 0;

    std::vector<ChannelLevel> levels;  // of the output, per channel
    // What may have harmed the output (clipping, bits lost), one line
    // each: shown also under -q.
    std::vector<std::string> warnings;
    std::string nodeFormat;  // the samples the nodes were given: "s16" or "float"; empty: not audio
    std::vector<NodeLatency> latencies;
    std::vector<ParameterBroadcast> broadcasts;
    std::vector<ParameterChange> changes;  // the last ones, at most kChangesShown
    int64 changesNotShown = 0;             // made before them
    // What the host's analysers and the monitors did, one line each.
    std::vector<std::string> stageNotes;
    std::vector<StageConversion> conversions;
    std::vector<MonitorCount> monitors;
    std::vector<NodeTiming> timing;  // real-time runs

    // The nodes' diagnostic lines.
    int64 nodeLines = 0;
    std::vector<std::pair<std::string, int64>> nodeLinesPerOrigin;
    std::string logPath;
    std::string logProblem;
    bool linesShown = false;  // -v: they went to standard error as they came
};

// Decibels relative to full scale of a fraction of full scale.
inline double ToDecibels(double fraction)
{
    return 20.0 * std::log10(fraction);
}

// The audio the run took through to its sink, s: for spectra, the audio
// they were made from.
double MediaSeconds(const RunSummary& summary);

// The text summary, a handful of lines.
void PrintSummary(const RunSummary& summary, FILE* to);
// Its timing lines; nothing for an offline run.
void PrintTiming(const RunSummary& summary, FILE* to);

}  // namespace zmedia::host
