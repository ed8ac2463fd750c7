/*
 * Turns text such as "-6 dB" into a number and that number into a gain factor. ReadDecibels scans
 * the number by hand before converting it, then judges what follows it; GainOfDecibels takes the
 * value it stores, including minus infinity for silence.
 */
#include "core/Decibels.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace zmedia::host {

DecibelText ReadDecibels(const std::string& text, double* decibels, std::string* unit)
{
    size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        start++;
    size_t end = text.size();
    while (end > start && text[end - 1] == ' ')
        end--;
    const std::string t = text.substr(start, end - start);
    // Where the number ends: strtod would also take "inf", "nan" and hex.
    size_t digits = 0;
    if (digits < t.size() && (t[digits] == '+' || t[digits] == '-'))
        digits++;
    double value = 0.0;
    // The sign is already skipped here, so "-inf dB" matches at index 1 and t[0] still tells which
    // infinity is meant.
    if (t.compare(digits, 3, "inf") == 0) {
        value = t[0] == '-' ? -INFINITY : INFINITY;
        digits += 3;
    } else {
        const size_t first = digits;
        while (digits < t.size() && (isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '.'))
            digits++;
        // An exponent counts only when a digit follows it, signed or not. In "3em" the number
        // therefore ends at 3 and "em" is reported as the unit.
        if (digits < t.size() && (t[digits] == 'e' || t[digits] == 'E') && digits + 1 < t.size() &&
            (isdigit(static_cast<unsigned char>(t[digits + 1])) ||
             ((t[digits + 1] == '-' || t[digits + 1] == '+') && digits + 2 < t.size() &&
              isdigit(static_cast<unsigned char>(t[digits + 2]))))) {
            digits += 2;
            while (digits < t.size() && isdigit(static_cast<unsigned char>(t[digits])))
                digits++;
        }
        if (digits == first)
            return DecibelText::kNone;
        char* stop = nullptr;
        const std::string number = t.substr(0, digits);
        value = strtod(number.c_str(), &stop);
        // The scan accepts several dots; strtod stops at the second one in "1.2.3", which makes
        // the text no number.
        if (*stop != '\0')
            return DecibelText::kNone;
    }
    size_t u = digits;
    while (u < t.size() && t[u] == ' ')
        u++;
    const std::string rest = t.substr(u);
    if (rest.empty())
        return DecibelText::kNone;
    if (strcasecmp(rest.c_str(), "db") != 0) {
        *unit = rest;
        return DecibelText::kBadUnit;
    }
    if (std::isnan(value))
        return DecibelText::kNone;
    *decibels = value;
    return DecibelText::kDecibel;
}

double GainOfDecibels(double decibels)
{
    // Amplitude, not power, hence 20: 20 dB gives 10, and -6 dB about 0.501.
    return decibels == -INFINITY ? 0.0 : std::pow(10.0, decibels / 20.0);
}

}  // namespace zmedia::host
