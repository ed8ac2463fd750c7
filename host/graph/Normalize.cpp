/*
 * Brings a run's output to a wanted peak or loudness by running the pipeline twice. The target
 * text is parsed into a value and a kind; a first run only measures, the gain is worked out from
 * its levels, and a second run applies that gain while writing. Both runs start from copies of the
 * caller's request, so the measuring settings do not leak into the writing run.
 */
#include "graph/Normalize.h"

#include "core/Decibels.h"
#include "core/Pipeline.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace zmedia::host {

// The general message is put in *why before parsing, so it is there even on success and only the
// return value counts. *target is written on success alone.
bool ParseNormalizeTarget(const std::string& text, NormalizeTarget* target, std::string* why)
{
    *why = "--normalize takes a peak in dBFS (-1dBFS, -1) or a loudness in LUFS (-23LUFS), not '" + text + "'";
    std::string t = text;
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    // Removes a unit from the end, in any letter case, with the spaces before it: "-23 lufs"
    // leaves "-23". A text that is nothing but the unit stays whole.
    auto strip = [&t](const char* unit) {
        const size_t n = strlen(unit);
        if (t.size() > n && strcasecmp(t.c_str() + t.size() - n, unit) == 0) {
            t.resize(t.size() - n);
            while (!t.empty() && t.back() == ' ')
                t.pop_back();
            return true;
        }
        return false;
    };
    NormalizeTarget result;
    if (strip("LUFS")) {
        // A bare number or one in dB counts as a peak, just as dBFS does.
        result.loudness = true;
    } else if (!strip("dBFS")) {
        strip("dB");
    }
    double value = 0.0;
    // The finite check matters for NaN, which would pass both range comparisons below.
    if (!ParseDouble(t, &value) || !std::isfinite(value))
        return false;
    if (result.loudness ? (value < -70.0 || value > 0.0) : (value < -60.0 || value > 0.0)) {
        *why = result.loudness ? "--normalize: a loudness from -70 to 0 LUFS" : "--normalize: a peak from -60 to 0 dBFS";
        return false;
    }
    result.value = value;
    *target = result;
    return true;
}

bool NormalizeGain(const MeasuredLevels& measured, const NormalizeTarget& target, double* gainDb, std::string* note,
                   std::string* why)
{
    char text[160];
    // The gain is the target minus the measured level. From -18.5 LUFS to -23 LUFS it is -4.501
    // dB, the margin included.
    if (target.loudness) {
        if (!std::isfinite(measured.integratedLufs)) {
            *why = "--normalize: the output has no loudness to measure (silence, or shorter than 0.4 s)";
            return false;
        }
        // A hair under: the stored samples' rounding may not lift it past.
        *gainDb = target.value - measured.integratedLufs - 0.001;
        snprintf(text, sizeof text, "normalized from %.2f LUFS to %.1f LUFS", measured.integratedLufs, target.value);
    } else {
        double peak = 0.0;
        // The loudest channel decides, as one gain serves all channels. A peak of 0.5 is about
        // -6.02 dBFS, so a target of -1 dBFS gives about +5.02 dB.
        for (const ChannelMeasure& channel : measured.channels)
            peak = std::max(peak, channel.peak);
        // Must come before the logarithm, which has no finite value at zero.
        if (peak <= 0.0) {
            *why = "--normalize: the output is silent: no gain brings it to a peak";
            return false;
        }
        *gainDb = target.value - 20.0 * std::log10(peak);
        snprintf(text, sizeof text, "normalized from a peak of %.2f dBFS to %.1f dBFS", 20.0 * std::log10(peak),
                 target.value);
    }
    *note = text;
    return true;
}

RunResult RunNormalized(const RunRequest& request, const NormalizeTarget& target)
{
    RunResult result;
    // Refused before anything runs, with status 2; a gain that cannot be worked out ends with
    // status 1 instead.
    if (request.options.realtime) {
        result.status = 2;
        result.error = "--normalize runs offline (it reads the input twice): leave out --realtime";
        return result;
    }
    RunRequest measuring = request;
    measuring.options.normalizing = true;
    measuring.options.measureOnly = true;
    // Levels are switched on whatever the caller chose, since the gain is computed from them.
    measuring.options.levels = true;
    measuring.options.reportPath.clear();
    measuring.options.control = false;
    measuring.options.progress = false;
    const RunResult first = RunPipeline(measuring);
    if (first.status != 0)
        return first;
    double gain = 0.0;
    std::string note, why;
    if (!NormalizeGain(first.report.summary.output.measured, target, &gain, &note, &why)) {
        // The measuring run's report is kept, with its success replaced by the failure.
        result = first;
        result.status = 1;
        result.error = why;
        return result;
    }
    RunRequest writing = request;
    writing.options.normalizing = true;
    writing.options.outputGainDb = gain;
    writing.options.gainNote = note;
    writing.options.gainToPeak = !target.loudness;
    // A peak target is its own ceiling; a loudness target gets 0 dB.
    writing.options.gainCeilingDb = target.loudness ? 0.0 : target.value;
    return RunPipeline(writing);
}

}  // namespace zmedia::host
