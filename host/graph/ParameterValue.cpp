/*
 * Turns parameter text into the bytes sent to a node, and reported bytes back into floats. Parsing
 * and encoding are separate steps: ParseParameterValue needs just the parameter, while
 * EncodeParsedValue also asks the roster how wide the node's discrete value is.
 * ParsedParameterValue carries the result between them, and its found flag lets discrete text that
 * matched nothing pass the first step and be refused in the second, with the accepted values
 * named. CheckParameterRange can be called by itself after parsing, and encoding runs it too for
 * continuous values. No state is kept between calls.
 */
#include "graph/ParameterValue.h"

#include "MediaRoster.h"
#include "ParameterWeb.h"
#include "core/Decibels.h"
#include "core/Pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {

// Whether `number` is a value the discrete parameter takes; *allowed says
// which values those are, for the error.
bool DiscreteValueAllowed(BDiscreteParameter* parameter, int32 number, bool oneByte, std::string* allowed)
{
    // The tests go from the strictest rule to the loosest: a list of items decides alone, then the
    // on/off kind, then the width of one byte. An item value of 7 is therefore accepted even when
    // the kind is B_ENABLE.
    const int32 items = parameter->CountItems();
    if (items > 0) {
        bool listed = false;
        *allowed = "takes ";
        // The loop runs to the end after a match as well, because it also builds the full list of
        // names and values for the error.
        for (int32 i = 0; i < items; i++) {
            listed = listed || parameter->ItemValueAt(i) == number;
            *allowed += std::string(i == 0 ? "" : ", ") + parameter->ItemNameAt(i) + " (" +
                        std::to_string(parameter->ItemValueAt(i)) + ")";
        }
        return listed;
    }
    if (strcmp(parameter->Kind(), B_ENABLE) == 0) {
        *allowed = "takes true/false, on/off or 1/0";
        return number == 0 || number == 1;
    }
    if (oneByte) {
        *allowed = "takes a whole number from 0 to 255";
        return number >= 0 && number <= 255;
    }
    *allowed = "takes true/false, 1/0 or a whole number";
    // Without a list, the on/off kind or a one-byte width, there is nothing to check against, so
    // the whole int32 range passes.
    return true;
}

// A gain parameter: the power its value is raised to for the gain (1 for
// a linear one). False for any other parameter.
bool GainPower(BContinuousParameter* parameter, double* power)
{
    // The kind decides first: a continuous parameter of another kind has no dB reading, whatever
    // its response is.
    if (strcmp(parameter->Kind(), B_GAIN) != 0)
        return false;
    int response = BContinuousParameter::B_LINEAR;
    float factor = 1.0f;
    float offset = 0.0f;
    parameter->GetResponse(&response, &factor, &offset);
    // The factor is the exponent here. It must be above zero because ReadGainList divides by it,
    // and the minimum must not be negative because a negative base with a fractional exponent has
    // no real result.
    if (response == BContinuousParameter::B_POLYNOMIAL && factor > 0.0f && parameter->MinValue() >= 0.0f) {
        *power = factor;
        return true;
    }
    if (response == BContinuousParameter::B_LINEAR && parameter->MinValue() >= 0.0f) {
        *power = 1.0;
        return true;
    }
    // Gains with another response, or with a range reaching below zero, are refused dB and take
    // plain numbers.
    return false;
}

std::string DecibelsOf(double gain)
{
    // Zero is handled apart, since its logarithm is not finite. A gain of 2 gives "+6.0 dB".
    if (gain <= 0.0)
        return "-inf dB";
    char text[32];
    snprintf(text, sizeof text, "%+.1f dB", 20.0 * std::log10(gain));
    return text;
}

// Numbers, or gains in dB for a gain parameter ("-6dB": the value whose
// gain is -6 dB), comma-separated.
bool ReadGainList(BContinuousParameter* parameter, const std::string& text, std::vector<float>* out, bool* inDecibels,
                  std::string* why)
{
    // inDecibels is only ever set to true here, so the caller must have cleared it. One dB entry
    // marks the whole list, even if its other entries are plain numbers.
    out->clear();
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // Without a further comma the piece is the rest of the text. After a trailing comma that
        // rest is empty, and it is still read as an entry of its own.
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double decibels = 0.0;
        std::string unit;
        double value = 0.0;
        double power = 0.0;
        switch (ReadDecibels(part, &decibels, &unit)) {
            case DecibelText::kDecibel:
                if (!GainPower(parameter, &power)) {
                    *why = std::string("takes a number, not dB (") + parameter->Name() + " is not a gain)";
                    return false;
                }
                // Inverts the response, where gain is value to the power. For a power of 2, "-6dB"
                // is a gain of about 0.501 and is stored as about 0.708.
                value = std::pow(GainOfDecibels(decibels), 1.0 / power);
                *inDecibels = true;
                break;
            case DecibelText::kBadUnit:
                *why = "unknown unit '" + unit + "'" + (GainPower(parameter, &power) ? " (a gain takes dB)" : "");
                return false;
            case DecibelText::kNone:
                if (!ParseDouble(part, &value)) {
                    *why = GainPower(parameter, &power) ? "not a number or a gain in dB (or comma-separated ones)"
                                                        : "not a number (or comma-separated numbers)";
                    return false;
                }
                break;
        }
        out->push_back(float(value));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

}  // namespace

// Starts from a fresh result, so nothing of an earlier parse survives in *out. For a discrete
// parameter, true does not mean that the text was understood: callers must look at found, as
// EncodeParsedValue does.
bool ParseParameterValue(BParameter* parameter, const std::string& text, ParsedParameterValue* out, std::string* why)
{
    *out = ParsedParameterValue();
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        auto* continuous = static_cast<BContinuousParameter*>(parameter);
        if (!ReadGainList(continuous, text, &out->numbers, &out->inDecibels, why))
            return false;
        // A dB figure's value may land a rounding past the end.
        if (out->inDecibels) {
            // Snaps back an excess of about one millionth of the maximum. Without it, a dB figure
            // meant to be exactly the upper end could fail the range check. A larger excess is
            // left for that check to refuse.
            for (float& v : out->numbers) {
                if (v > continuous->MaxValue() && v <= continuous->MaxValue() * (1.0f + 1e-6f))
                    v = continuous->MaxValue();
            }
        }
        return true;
    }
    if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        auto* discrete = static_cast<BDiscreteParameter*>(parameter);
        bool flag = false;
        long long integer = 0;
        // Item names come before booleans and numbers, so an item named "1" with the value 5 gives
        // 5. If two items share a name, the later one wins.
        for (int32 i = 0; i < discrete->CountItems(); i++) {
            if (text == discrete->ItemNameAt(i)) {
                out->discrete = discrete->ItemValueAt(i);
                out->found = true;
            }
        }
        if (!out->found && ParseBool(text, &flag)) {
            out->discrete = flag ? 1 : 0;
            out->found = true;
        }
        // The int32 limits are tested before the cast, which would otherwise change the number:
        // 4294967296 would become 0. A number outside them leaves found false.
        if (!out->found && ParseInteger(text, &integer) && integer >= INT32_MIN && integer <= INT32_MAX) {
            out->discrete = int32(integer);
            out->found = true;
        }
        // What a discrete parameter does not take is told once the node
        // says the width it keeps its value in.
        return true;
    }
    *why = "the parameter takes no value";
    return false;
}

bool CheckParameterRange(BParameter* parameter, const ParsedParameterValue& value, std::string* why)
{
    // Discrete values are judged in EncodeParsedValue instead, where the width is known.
    if (parameter->Type() != BParameter::B_CONTINUOUS_PARAMETER)
        return true;
    auto* continuous = static_cast<BContinuousParameter*>(parameter);
    for (float v : value.numbers) {
        if (v < continuous->MinValue() || v > continuous->MaxValue()) {
            char range[96];
            snprintf(range, sizeof range, "out of range %g to %g", continuous->MinValue(), continuous->MaxValue());
            *why = range;
            // The limits are shown in dB as well if the value was given so. With a power of 2, a
            // range of 0 to 2 reads "-inf dB to +12.0 dB".
            double power = 0.0;
            if (value.inDecibels && GainPower(continuous, &power)) {
                *why += " (" + DecibelsOf(std::pow(double(continuous->MinValue()), power)) + " to " +
                        DecibelsOf(std::pow(double(continuous->MaxValue()), power)) + ")";
            }
            return false;
        }
    }
    return true;
}

bool EncodeParsedValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                       const ParsedParameterValue& value, std::vector<char>* bytes, std::vector<float>* values,
                       std::string* why)
{
    // Both outputs are emptied first and filled only after the checks have passed, so a failed
    // call leaves them empty.
    bytes->clear();
    values->clear();
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        std::vector<float> numbers = value.numbers;
        // A channel count below one is taken as one, so that at least one float is sent.
        const int32 channels = std::max<int32>(1, parameter->CountChannels());
        // A single number is copied to each channel: "0.5" on two channels sends 0.5 twice. Other
        // lists must match the channel count exactly, so three numbers for two channels are
        // refused.
        if (numbers.size() == 1 && channels > 1)
            numbers.assign(size_t(channels), numbers[0]);
        if (int32(numbers.size()) != channels) {
            *why = channels == 1 ? "expects one number"
                                 : "expects 1 or " + std::to_string(channels) + " comma-separated numbers";
            return false;
        }
        if (!CheckParameterRange(parameter, value, why))
            return false;
        bytes->resize(numbers.size() * sizeof(float));
        memcpy(bytes->data(), numbers.data(), bytes->size());
        *values = std::move(numbers);
        return true;
    }
    if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        auto* discrete = static_cast<BDiscreteParameter*>(parameter);
        const int32 number = value.discrete;
        // Nodes store discrete values in different widths: send the width
        // the node reports for its current value.
        char current[B_MEDIA_MAX_PARAMETER_SIZE];
        // Holds the buffer's capacity going in and the size of the node's value coming out.
        size_t size = sizeof current;
        bigtime_t when = 0;
        // The size counts only when the read succeeded. If it failed, or the size is not one, the
        // value goes out as four bytes.
        const bool oneByte =
            roster->GetParameterValue(node, parameter->ID(), &when, current, &size) == B_OK && size == 1;
        // A discrete parameter takes its listed values only; a switch
        // without a list takes off and on. Anything else would reach the
        // node cut to its width (256 in one byte is 0: off).
        std::string allowed;
        // Called even when found is false, because it also writes the text for the error. In that
        // case the number is the default 0, which may well be allowed, so found has to be tested
        // too.
        const bool allowedValue = DiscreteValueAllowed(discrete, number, oneByte, &allowed);
        if (!value.found || !allowedValue) {
            *why = allowed;
            return false;
        }
        if (oneByte) {
            // Going through uint8 keeps 128 to 255 intact as a bit pattern; DecodeParameterValue
            // reads the byte back unsigned, so 200 returns as 200.
            bytes->assign(1, char(uint8(number)));
        } else {
            bytes->resize(sizeof(int32));
            memcpy(bytes->data(), &number, sizeof number);
        }
        values->push_back(float(number));
        return true;
    }
    *why = "the parameter takes no value";
    return false;
}

bool EncodeParameterValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                          const std::string& text, std::vector<char>* bytes, std::vector<float>* values,
                          std::string* why)
{
    bytes->clear();
    values->clear();
    ParsedParameterValue value;
    // Parsing must succeed before the node is asked. The vectors are already cleared, so text that
    // cannot be parsed leaves them empty too.
    return ParseParameterValue(parameter, text, &value, why) &&
           EncodeParsedValue(roster, node, parameter, value, bytes, values, why);
}

std::vector<float> DecodeParameterValue(BParameter* parameter, const void* bytes, size_t size)
{
    std::vector<float> values;
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        // Division drops an incomplete float at the end: 10 bytes give two numbers.
        values.resize(size / sizeof(float));
        if (!values.empty())
            memcpy(values.data(), bytes, values.size() * sizeof(float));
    } else if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        const auto* data = static_cast<const unsigned char*>(bytes);
        // The size alone selects the integer type: one byte is unsigned, two are signed, and from
        // four on the first four are read. Sizes 0 and 3 give no number. The copies avoid reading
        // through a misaligned pointer.
        if (size == 1) {
            values.push_back(float(data[0]));
        } else if (size == 2) {
            int16 v;
            memcpy(&v, data, 2);
            values.push_back(float(v));
        } else if (size >= 4) {
            int32 v;
            memcpy(&v, data, 4);
            values.push_back(float(v));
        }
    }
    return values;
}

status_t ReadParameterValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                            std::vector<float>* values, bigtime_t* when)
{
    char value[B_MEDIA_MAX_PARAMETER_SIZE];
    size_t size = sizeof value;
    bigtime_t changed = 0;
    // On failure the status is handed on, and *values and *when stay as the caller had them.
    status_t status = roster->GetParameterValue(node, parameter->ID(), &changed, value, &size);
    if (status != B_OK)
        return status;
    *values = DecodeParameterValue(parameter, value, std::min(size, sizeof value));
    if (when != nullptr)
        *when = changed;
    return B_OK;
}

const char* ParameterKindName(BParameter* parameter)
{
    switch (parameter->Type()) {
        case BParameter::B_CONTINUOUS_PARAMETER:
            return "continuous";
        case BParameter::B_DISCRETE_PARAMETER:
            return "discrete";
        default:
            return "none";
    }
}

}  // namespace zmedia::host
