#include "graph/ParameterValue.h"

#include "MediaRoster.h"
#include "ParameterWeb.h"
#include "core/Pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zmedia::host {

namespace {

// Whether `number` is a value the discrete parameter takes; *allowed says
// which values those are, for the error.
bool DiscreteValueAllowed(BDiscreteParameter* parameter, int32 number, bool oneByte, std::string* allowed)
{
    const int32 items = parameter->CountItems();
    if (items > 0) {
        bool listed = false;
        *allowed = "takes ";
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
    return true;
}

}  // namespace

bool ParseParameterValue(BParameter* parameter, const std::string& text, ParsedParameterValue* out, std::string* why)
{
    *out = ParsedParameterValue();
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        if (!ParseFloatList(text, &out->numbers)) {
            *why = "not a number (or comma-separated numbers)";
            return false;
        }
        return true;
    }
    if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        auto* discrete = static_cast<BDiscreteParameter*>(parameter);
        bool flag = false;
        long long integer = 0;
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
    if (parameter->Type() != BParameter::B_CONTINUOUS_PARAMETER)
        return true;
    auto* continuous = static_cast<BContinuousParameter*>(parameter);
    for (float v : value.numbers) {
        if (v < continuous->MinValue() || v > continuous->MaxValue()) {
            char range[96];
            snprintf(range, sizeof range, "out of range %g to %g", continuous->MinValue(), continuous->MaxValue());
            *why = range;
            return false;
        }
    }
    return true;
}

bool EncodeParsedValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                       const ParsedParameterValue& value, std::vector<char>* bytes, std::vector<float>* values,
                       std::string* why)
{
    bytes->clear();
    values->clear();
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        std::vector<float> numbers = value.numbers;
        const int32 channels = std::max<int32>(1, parameter->CountChannels());
        if (numbers.size() == 1 && channels > 1)
            numbers.assign(size_t(channels), numbers[0]);
        if (int32(numbers.size()) != channels) {
            *why = "expects 1 or " + std::to_string(channels) + " comma-separated numbers";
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
        size_t size = sizeof current;
        bigtime_t when = 0;
        const bool oneByte =
            roster->GetParameterValue(node, parameter->ID(), &when, current, &size) == B_OK && size == 1;
        // A discrete parameter takes its listed values only; a switch
        // without a list takes off and on. Anything else would reach the
        // node cut to its width (256 in one byte is 0: off).
        std::string allowed;
        const bool allowedValue = DiscreteValueAllowed(discrete, number, oneByte, &allowed);
        if (!value.found || !allowedValue) {
            *why = allowed;
            return false;
        }
        if (oneByte) {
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
    return ParseParameterValue(parameter, text, &value, why) &&
           EncodeParsedValue(roster, node, parameter, value, bytes, values, why);
}

std::vector<float> DecodeParameterValue(BParameter* parameter, const void* bytes, size_t size)
{
    std::vector<float> values;
    if (parameter->Type() == BParameter::B_CONTINUOUS_PARAMETER) {
        values.resize(size / sizeof(float));
        if (!values.empty())
            memcpy(values.data(), bytes, values.size() * sizeof(float));
    } else if (parameter->Type() == BParameter::B_DISCRETE_PARAMETER) {
        const auto* data = static_cast<const unsigned char*>(bytes);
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
