// Turning a user's text into the bytes a node's parameter takes, and the
// bytes a node reports back into numbers. The command line, scheduled
// changes, the control socket and typed commands all go through here, so a
// value is judged the same way wherever it comes from.
#pragma once

#include "MediaDefs.h"

#include <string>
#include <vector>

class BMediaRoster;
class BContinuousParameter;
class BParameter;

namespace zmedia::host {

// The value bytes for `parameter` of `node` from `text`: continuous
// parameters take a number or one per channel, checked against the range;
// discrete ones an item name, true/false, 1/0 or a whole number. *values
// gets the numbers sent. False with the reason in *why (no element or
// parameter name in it: callers say where the value came from).
bool EncodeParameterValue(BMediaRoster* roster, const media_node& node, BParameter* parameter,
                          const std::string& text, std::vector<char>* bytes, std::vector<float>* values,
                          std::string* why);

// A continuous parameter's value: a number, or comma-separated ones, each
// in the range; a gain also takes dB ("-6dB", "-6 dB", "-inf dB": the
// value whose gain that is, for a polynomial response the root of it).
// False with the reason in *why.
bool ReadContinuousValue(BContinuousParameter* parameter, const std::string& text, std::vector<float>* numbers,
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
