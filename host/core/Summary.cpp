/*
 * Turns the figures gathered about a run into the text summary, written piece by piece to the
 * stream the caller passes. PrintSummary sets the order, from the two ends and the speed down to
 * the node messages, and leaves out an optional part when its data is empty. The small helpers
 * format one value each, and MediaSeconds supplies the length of audio that the speed is worked
 * out from. The run data is only read, so the figures must be final before printing starts.
 * PrintTiming writes one section of the summary and can also be called by itself.
 */
#include "core/Summary.h"

#include <cmath>
#include <cstdlib>

namespace zmedia::host {

namespace {

const char* Plural(long long count, const char* one, const char* many)
{
    return count == 1 ? one : many;
}

// The form grows with the length: 7.25 gives "7.250 s", 75.25 gives "1:15.250" and 3661.5 gives
// "1:01:01.500". The %06.3f pads the seconds to six characters, which keeps the leading zero in
// 01.500.
std::string Length(double seconds)
{
    char text[64];
    if (seconds >= 3600.0)
        snprintf(text, sizeof text, "%d:%02d:%06.3f", int(seconds / 3600.0), int(std::fmod(seconds, 3600.0) / 60.0),
                 std::fmod(seconds, 60.0));
    else if (seconds >= 60.0)
        snprintf(text, sizeof text, "%d:%06.3f", int(seconds / 60.0), std::fmod(seconds, 60.0));
    else
        snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// Gives the name, then what is known of the stream in brackets, such as "a.wav (WAV, s16, 2 ch,
// 48000 Hz, 2.000 s)" for 96000 frames. Unset fields are skipped, and without details there are no
// brackets.
std::string Describe(const StreamSummary& stream)
{
    std::string text = stream.what;
    std::string details;
    auto add = [&details](const std::string& part) {
        if (!part.empty())
            details += (details.empty() ? "" : ", ") + part;
    };
    add(stream.container);
    add(stream.sampleFormat);
    if (stream.channels > 0)
        add(std::to_string(stream.channels) + " ch");
    // For spectra the rate counts spectra a second, so neither Hz nor a length is shown. Requiring
    // a rate above zero also keeps the division below valid.
    if (stream.rate > 0 && !stream.spectra) {
        char rate[32];
        snprintf(rate, sizeof rate, "%.0f Hz", stream.rate);
        add(rate);
        // An unknown length is -1 and is left out; 0 frames still shows as 0.000 s.
        if (stream.frames >= 0)
            add(Length(double(stream.frames) / stream.rate));
    }
    if (!details.empty())
        text += " (" + details + ")";
    return text;
}

// A fraction of 1.0 gives 0.0 dBFS and 0.5 gives -6.0 dBFS. Zero has no finite logarithm, so
// silence is answered before ToDecibels is called.
std::string Decibels(double fraction)
{
    if (fraction <= 0.0)
        return "-inf dBFS";
    char text[32];
    snprintf(text, sizeof text, "%.1f dBFS", ToDecibels(fraction));
    return text;
}

// The DC offset node publishes the level it measured and removes as its
// "Offset" parameter: that is the DC of the signal it saw.
bool IsMeasuredDc(const ParameterBroadcast& broadcast)
{
    return broadcast.parameter == "Offset";
}

std::string Milliseconds(bigtime_t microseconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", double(microseconds) / 1000.0);
    return text;
}

// Same rule as Decibels, but the caller names the unit, since true peaks are given in dBTP and the
// other levels in dBFS.
std::string Db(double fraction, const char* unit)
{
    if (fraction <= 0.0)
        return std::string("-inf ") + unit;
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", ToDecibels(fraction), unit);
    return text;
}

void PrintMeasured(const char* end, const MeasuredLevels& m, FILE* to)
{
    if (!m.measured)
        return;
    fprintf(to, "  %s levels:", end);
    for (size_t c = 0; c < m.channels.size(); c++) {
        const ChannelMeasure& ch = m.channels[c];
        fprintf(to, "%s ch%zu peak %s, true peak %s, RMS %s, DC %+.5f", c == 0 ? "" : ";", c + 1,
                Db(ch.peak, "dBFS").c_str(), Db(ch.truePeak, "dBTP").c_str(), Db(ch.rms, "dBFS").c_str(), ch.dc);
    }
    // Silence is held as minus infinity, which fails this test and gets words instead of a number.
    // Both branches write the newline that ends the line begun above.
    if (std::isfinite(m.integratedLufs))
        fprintf(to, "; loudness %.1f LUFS, range %.1f LU\n", m.integratedLufs, m.rangeLu);
    else
        fprintf(to, "; loudness -inf LUFS (silence or too short)\n");
}

}  // namespace

// Prefers the output's own frame count, then the sink's, and falls back to the source side when
// the output has no audio rate. Frames must be divided by the rate of the side they were counted
// on: 441000 frames at 44100 Hz resampled to 480000 at 48000 Hz are 10 s either way.
double MediaSeconds(const RunSummary& s)
{
    // Spectra are counted by the spectrum: the audio that made them is
    // what went through. A sink that resampled stored frames at its own
    // rate, not the ones it was given.
    if (s.output.rate > 0 && !s.output.spectra)
        return double(s.output.frames >= 0 ? s.output.frames : s.sinkFrames) / s.output.rate;
    return s.input.rate > 0 ? double(s.sourceFrames) / s.input.rate : 0.0;
}

void PrintSummary(const RunSummary& s, FILE* to)
{
    fprintf(to, "zmedia: %s -> %s\n", Describe(s.input).c_str(), Describe(s.output).c_str());
    if (!s.input.truncation.empty())
        fprintf(to, "  truncated input, kept as asked: %s\n", s.input.truncation.c_str());
    if (!s.input.conversion.empty())
        fprintf(to, "  converted input: %s\n", s.input.conversion.c_str());
    if (!s.output.conversion.empty())
        fprintf(to, "  converted output: %s\n", s.output.conversion.c_str());
    for (const StageConversion& conversion : s.conversions)
        fprintf(to, "  converted at %s (element %d): %s\n", conversion.label.c_str(), conversion.position,
                conversion.text.c_str());

    const double media = MediaSeconds(s);
    // Audio length over elapsed time: 60 s handled in 1.5 s is 40.0x. A run with no measured time
    // shows 0.0x rather than dividing by zero.
    const double speed = s.wallSeconds > 0 ? media / s.wallSeconds : 0.0;
    fprintf(to, "  speed: %s of audio in %.3f s, %.1fx real time%s\n", Length(media).c_str(), s.wallSeconds,
            speed, s.realtime ? " (paced by the clock)" : " (offline)");

    if (!s.levels.empty()) {
        int64 clipped = 0;
        fprintf(to, "  peak:");
        for (size_t c = 0; c < s.levels.size(); c++) {
            fprintf(to, "%s ch%zu %s", c == 0 ? "" : ",", c + 1, Decibels(s.levels[c].peak).c_str());
            if (s.levels[c].fullScale > 0)
                fprintf(to, " (%lld at full scale)", (long long)s.levels[c].fullScale);
            clipped += s.levels[c].fullScale;
        }
        // The total over all channels decides how the line ends; either branch has to supply the
        // newline.
        if (clipped > 0)
            fprintf(to, "; %lld %s at full scale: probably clipped\n", (long long)clipped,
                    Plural(clipped, "sample", "samples"));
        else
            fprintf(to, "\n");
    }

    PrintMeasured("input", s.input.measured, to);
    PrintMeasured("output", s.output.measured, to);

    for (const ParameterBroadcast& broadcast : s.broadcasts) {
        // An offset is a signed fraction of full scale and gets fixed decimals with its sign;
        // other parameters have no known unit, so they are printed as plain numbers.
        if (IsMeasuredDc(broadcast)) {
            fprintf(to, "  DC measured by %s:", broadcast.label.c_str());
            for (size_t c = 0; c < broadcast.lastValues.size(); c++)
                fprintf(to, "%s ch%zu %+.5f", c == 0 ? "" : ",", c + 1, broadcast.lastValues[c]);
            fprintf(to, " of full scale (last of %lld %s)\n", (long long)broadcast.count,
                    Plural(broadcast.count, "update", "updates"));
        } else {
            fprintf(to, "  %s \"%s\" published %lld %s, last", broadcast.label.c_str(), broadcast.parameter.c_str(),
                    (long long)broadcast.count, Plural(broadcast.count, "time", "times"));
            for (size_t c = 0; c < broadcast.lastValues.size(); c++)
                fprintf(to, "%s %.6g", c == 0 ? "" : ",", broadcast.lastValues[c]);
            fprintf(to, "\n");
        }
    }

    // Comes before the list because the changes it counts were made before the ones listed.
    if (s.changesNotShown > 0)
        fprintf(to, "  %lld earlier %s not shown (the report lists every one)\n", (long long)s.changesNotShown,
                Plural(s.changesNotShown, "change", "changes"));
    for (const ParameterChange& change : s.changes) {
        fprintf(to, "  %s %s=%s at %s", change.label.c_str(), change.parameter.c_str(), change.value.c_str(),
                Length(change.time).c_str());
        // A frame of -1 means the change has no exact position, so only the time is given.
        if (change.frame >= 0)
            fprintf(to, " (frame %lld)", (long long)change.frame);
        fprintf(to, ", from %s%s%s\n", change.origin.c_str(), change.applied ? "" : "; not made: ",
                change.applied ? "" : change.error.c_str());
    }

    // The last words follow the buffer count: "the 1 buffer back in its group", or "all 8 buffers
    // back in their group".
    fprintf(to, "  accounting: source sent %lld frames in %lld %s, sink wrote %lld frames in %lld %s; %s %d %s back in %s group\n",
            (long long)s.sourceFrames, (long long)s.sourceBuffers, Plural(s.sourceBuffers, "buffer", "buffers"),
            (long long)s.sinkFrames, (long long)s.sinkBuffers, Plural(s.sinkBuffers, "buffer", "buffers"),
            s.bufferCount == 1 ? "the" : "all", (int)s.bufferCount, Plural(s.bufferCount, "buffer", "buffers"),
            s.bufferCount == 1 ? "its" : "their");

    for (const std::string& note : s.stageNotes)
        fprintf(to, "  %s\n", note.c_str());

    // Looks through the nodes first, so that the heading is not printed with nothing after it.
    bool anyLatency = false;
    for (const NodeLatency& latency : s.latencies)
        anyLatency = anyLatency || latency.published;
    if (anyLatency) {
        fprintf(to, "  latency published:");
        // Unpublished nodes are skipped, so the index cannot tell whether a comma is due; this
        // flag does.
        bool first = true;
        for (const NodeLatency& latency : s.latencies) {
            if (!latency.published)
                continue;
            fprintf(to, "%s %s %.3f ms", first ? "" : ",", latency.label.c_str(), double(latency.latency) / 1000.0);
            first = false;
        }
        fprintf(to, "\n");
    }

    PrintTiming(s, to);

    if (s.nodeLines > 0) {
        fprintf(to, "  node messages: %lld (", (long long)s.nodeLines);
        bool first = true;
        for (const auto& [origin, count] : s.nodeLinesPerOrigin) {
            fprintf(to, "%s%s %lld", first ? "" : ", ", origin.empty() ? "unattributed" : origin.c_str(),
                    (long long)count);
            first = false;
        }
        // An empty path means that no log was kept, and logProblem then gives the reason. The hint
        // about -v is dropped when the lines were already shown.
        if (!s.logPath.empty())
            fprintf(to, "), kept in %s%s\n", s.logPath.c_str(), s.linesShown ? "" : "; -v shows them");
        else
            fprintf(to, "), not kept: %s%s\n", s.logProblem.c_str(), s.linesShown ? "" : "; -v shows them");
    }
    fflush(to);
}

// Writes one line per node. The producer, consumer, underrun and xrun parts are tested separately,
// and the newline comes after all of them, so a new part belongs before it.
void PrintTiming(const RunSummary& s, FILE* to)
{
    if (s.timing.empty())
        return;
    fprintf(to, "  timing (lateness = now - start time at arrival; late = beyond the delay granted then):\n");
    for (const NodeTiming& t : s.timing) {
        fprintf(to, "    %s:", t.label.c_str());
        if (t.producer) {
            fprintf(to, " %lld buffers sent, %lld %s", (long long)t.buffers, (long long)t.overruns,
                    t.overruns == 1 ? "overrun" : "overruns");
            if (t.framesDropped > 0)
                fprintf(to, " (%lld frames lost)", (long long)t.framesDropped);
            if (t.grants.empty()) {
                fprintf(to, "; no delay granted");
            } else {
                fprintf(to, "; delay granted:");
                // Each grant is stored as (when, delay) but printed delay first: (2500000, 10000)
                // in microseconds reads "10.0 ms at 2.500 s".
                for (size_t i = 0; i < t.grants.size(); i++)
                    fprintf(to, "%s %s at %.3f s", i == 0 ? "" : ",", Milliseconds(t.grants[i].second).c_str(),
                            double(t.grants[i].first) / 1e6);
            }
        }
        if (t.consumer) {
            fprintf(to, " %lld buffers, lateness p50 %s, p99 %s, max %s; %lld late", (long long)t.buffers,
                    Milliseconds(t.p50).c_str(), Milliseconds(t.p99).c_str(), Milliseconds(t.max).c_str(),
                    (long long)t.late);
        }
        if (t.playsOut)
            fprintf(to, ", %lld %s", (long long)t.underruns, t.underruns == 1 ? "underrun" : "underruns");
        // Zero xruns is a real answer and is shown; -1 means that no count was given.
        if (t.xruns >= 0)
            fprintf(to, "; server xruns %lld", (long long)t.xruns);
        fprintf(to, "\n");
    }
}

}  // namespace zmedia::host
