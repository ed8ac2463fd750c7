// Values given in decibels: "-6dB", "-6 dB", "+60.2dB", "-inf dB". A gain
// setting or parameter takes them where it takes a number.
#pragma once

#include <string>
#include <vector>

namespace zmedia::host {

enum class DecibelText {
    kNone,     // no unit: a plain number (or not a number at all)
    kDecibel,  // a number of dB (or -inf dB)
    kBadUnit,  // a number with some other unit
};

// Reads `text` as a number followed by "dB" (any case, a blank allowed
// between); *decibels gets the number (-infinity for "-inf dB").
// *unit gets what followed the number when it is not dB.
DecibelText ReadDecibels(const std::string& text, double* decibels, std::string* unit);

// The gain factor of `decibels` dB (0 for -infinity).
double GainOfDecibels(double decibels);

}  // namespace zmedia::host
