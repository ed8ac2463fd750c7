// Text from outside (names, paths, values) made safe to print on one line:
// control characters, which would break the line or drive the terminal
// (escape sequences, the bell), are written as C escapes instead.
#pragma once

#include <string>

namespace zmedia::host {

inline std::string Printable(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case 0x1b: out += "\\e"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += char(c);
                }
        }
    }
    return out;
}

}  // namespace zmedia::host
