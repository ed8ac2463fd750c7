// Turning a user's text into the bytes a node's parameter takes, and the
// bytes a node reports back into numbers. The command line, scheduled
// changes, the control socket and typed commands all go through here, so a
// value is judged the same way wherever it comes from.
#pragma once

#include "MediaDefs.h"

#include <string>
#include <vector>

class BMediaRoster;
class BParameter;

namespace zmedia::host {

// A value's text read as `parameter`'s kind, without asking the node
// anything (so before the graph is connected): numbers for a continuous
// parameter, the item, switch position or number for a discrete one; a
// gain also takes dB ("-6dB", "-6 dB", "-inf dB": the value whose gain
// that is, for a polynomial response the root of it).
// False with the reason in *why for text that is none of these.
struct ParsedParameterValue {
    std::vector<float> numbers;  // continuous
    bool inDecibels = false;     // continuous: given in dB
    bool found = false;          // discrete: the text named a value
    int32 discrete = 0;
};
bool ParseParameterValue(BParameter* parameter, const std::string& text, ParsedParameterValue* out,
                         std::string* why);
// Continuous values within the parameter's range; false with the reason.
bool CheckParameterRange(BParameter* parameter, const ParsedParameterValue& value, std::string* why);
// The bytes for a parsed value, once the node is connected (its channel
// count and the width of its discrete values are known then).
bool EncodeParsedValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                       const ParsedParameterValue& value, std::vector<char>* bytes, std::vector<float>* values,
                       std::string* why);

// The value bytes for `parameter` of `node` from `text`: continuous
// parameters take a number or one per channel, checked against the range;
// discrete ones an item name, true/false, 1/0 or a whole number. *values
// gets the numbers sent. False with the reason in *why (no element or
// parameter name in it: callers say where the value came from).
bool EncodeParameterValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                          const std::string& text, std::vector<char>* bytes, std::vector<float>* values,
                          std::string* why);

// The numbers of a value the node reported, read as the parameter's kind:
// floats for a continuous parameter, the integer (of whatever width) for a
// discrete one.
std::vector<float> DecodeParameterValue(BParameter* parameter, const void* bytes, size_t size);

// Reads the current value of `parameter` through the roster.
status_t ReadParameterValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                            std::vector<float>* values, bigtime_t* when = nullptr);

// "continuous", "discrete" or "none".
const char* ParameterKindName(BParameter* parameter);

}  // namespace zmedia::host
