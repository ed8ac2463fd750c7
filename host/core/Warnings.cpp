/*
 * Finds signs in a run's figures that the output may have been harmed, and words them as warnings
 * with a remedy. HarmWarnings only reads the summary and returns its lines, while AddNodeWarnings
 * appends to the report's own list. PrintWarnings shows just what is in summary.warnings, so both
 * have to be done before it, and storing the result of HarmWarnings over that list later would
 * lose the node warnings.
 */
#include "core/Warnings.h"

#include "core/RunReport.h"

namespace zmedia::host {

namespace {

// The bits a sample format keeps; 0 for a codec's or an unknown one.
int PrecisionBits(const std::string& format)
{
    if (format == "s8" || format == "u8")
        return 8;
    if (format == "s16")
        return 16;
    if (format == "s24")
        return 24;
    if (format == "s32")
        return 32;
    // A float's mantissa: as fine as 24-bit integers near full scale.
    if (format == "float")
        return 24;
    // The significant bits of an IEEE 754 double, its implied leading bit included.
    if (format == "double")
        return 53;
    return 0;
}

}  // namespace

std::vector<std::string> HarmWarnings(const RunSummary& s)
{
    std::vector<std::string> warnings;
    int64 atFullScale = 0;
    for (const ChannelLevel& level : s.levels)
        atFullScale += level.fullScale;
    // Float stored as float holds what is past full scale; anything else
    // (integers, a codec, a device) cuts it.
    const bool storesFloat = s.output.sampleFormat == "float" || s.output.sampleFormat == "double";
    // Discarded output cannot be harmed. It is recognised by this exact text, here and below, so
    // the two must change together with the wording that fills the field.
    if (atFullScale > 0 && !storesFloat && s.output.what != "discarded (null)") {
        warnings.push_back(std::to_string(atFullScale) + (atFullScale == 1 ? " sample" : " samples") +
                           " at full scale in the output: probably clipped (lower the gain, or give the sink "
                           "limit=-1)");
    }
    const int in = PrecisionBits(s.input.sampleFormat);
    const int out = PrecisionBits(s.output.sampleFormat);
    // Both precisions must be known, as 0 stands for no answer. From s24 to s16 reports 24 - 16 =
    // 8 bits lost; from float to s24 is 24 against 24 and gives no warning.
    if (in > 0 && out > 0 && out < in && s.output.what != "discarded (null)") {
        warnings.push_back("stored as " + s.output.sampleFormat + " from " + s.input.sampleFormat + " input: " +
                           std::to_string(in - out) + " bits of precision lost (format=" + s.input.sampleFormat +
                           " keeps them where the container holds it)");
    }
    return warnings;
}

void AddNodeWarnings(RunReport* report)
{
    if (report->summary.nodeFormat != "float")
        return;
    for (const ReportNode& node : report->nodes) {
        if (node.element != "ZOffset")
            continue;
        for (const ReportParameter& parameter : node.parameters) {
            // The check for an empty list must come before values[0] is read. Any value other than
            // zero counts as on, and each node set so adds its own warning.
            if (parameter.name == "Automatic" && !parameter.values.empty() && parameter.values[0] != 0.0f) {
                report->summary.warnings.push_back(
                    node.name + " Automatic=true measures 16-bit buffers only: on this float input it removed "
                                "nothing (give the source format=s16, or set Offset=)");
            }
        }
    }
}

void PrintWarnings(const RunSummary& summary, FILE* to)
{
    for (const std::string& warning : summary.warnings)
        fprintf(to, "zmedia: warning: %s\n", warning.c_str());
}

}  // namespace zmedia::host
