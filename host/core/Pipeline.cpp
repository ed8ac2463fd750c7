/*
 * Splits pipeline text into elements with their settings, and converts setting values to numbers,
 * booleans and float lists. ParsePipeline first gathers the tokens of all words in one list, then
 * walks it once, closing an element at each separator and at the end. The caller's element list is
 * replaced only when the whole text is accepted. The value parsers stand apart from this: each
 * must consume its whole text and leaves its output untouched when it returns false.
 */
#include "core/Pipeline.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <strings.h>
#include <unordered_set>

namespace zmedia::host {

// The pointer refers into settings, so it lasts only until that vector is changed or destroyed.
const std::string* Element::Find(const std::string& key) const
{
    for (const Setting& setting : settings) {
        if (setting.key == key)
            return &setting.value;
    }
    return nullptr;
}

namespace {

// The flag tells a bare '!' from a quoted one, since both have the same text.
struct Token {
    std::string text;
    bool separator = false;
};

// Appends to *tokens, so successive words build one list. Quotes are dropped and may open
// mid-token: Factor="a b"!out gives "Factor=a b", the separator and "out".
bool Tokenize(const std::string& word, std::vector<Token>* tokens, std::string* error)
{
    std::string current;
    // Kept apart from current being empty, so that '' still yields a token, an empty one.
    bool inToken = false;
    char quote = 0;
    auto flush = [&] {
        if (inToken)
            tokens->push_back({current, false});
        current.clear();
        inToken = false;
    };
    for (char c : word) {
        if (quote != 0) {
            // Only the same kind of quote closes; the other kind is kept as text, and there is no
            // escape character.
            if (c == quote)
                quote = 0;
            else
                current += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            inToken = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else if (c == '!') {
            flush();
            tokens->push_back({"!", true});
        } else {
            current += c;
            inToken = true;
        }
    }
    // A quote has to close within the word it opened in; it can't run on into the next argument.
    if (quote != 0) {
        *error = std::string("unterminated ") + quote + " quote in the pipeline";
        return false;
    }
    flush();
    return true;
}

}  // namespace

bool ParsePipeline(const std::vector<std::string>& words, std::vector<Element>* outElements,
                   std::string* error)
{
    std::vector<Token> tokens;
    for (const std::string& word : words) {
        if (!Tokenize(word, &tokens, error))
            return false;
    }
    std::vector<Element> elements;
    Element current;
    std::unordered_set<std::string> currentKeys;
    // True once the current element has its name; until then the next token must be that name.
    bool open = false;
    // Finishes the current element. Without a name there is nothing to finish, so "a ! ! b" fails
    // at position 2, and a leading or trailing '!' fails too.
    auto close = [&]() -> bool {
        if (!open) {
            *error = "empty element at position " + std::to_string(elements.size() + 1) +
                     " of the pipeline";
            return false;
        }
        current.position = int(elements.size()) + 1;
        elements.push_back(std::move(current));
        // A moved-from element has unspecified contents, so a fresh one is assigned before the
        // next name arrives.
        current = Element();
        currentKeys.clear();
        open = false;
        return true;
    };
    for (const Token& token : tokens) {
        if (token.separator) {
            if (!close())
                return false;
            continue;
        }
        if (!open) {
            if (token.text.find('=') != std::string::npos) {
                *error = "element " + std::to_string(elements.size() + 1) +
                         " starts with a setting ('" + token.text + "') instead of a name";
                return false;
            }
            // Quotes can make an empty word; no element is named by it.
            if (token.text.empty()) {
                *error = "element " + std::to_string(elements.size() + 1) + " has an empty name";
                return false;
            }
            current.name = token.text;
            open = true;
            continue;
        }
        // The first '=' splits the token, so a value may itself contain '=' or be empty, but a key
        // may not be empty.
        std::string::size_type equals = token.text.find('=');
        // "Factor=-6 dB": the unit, written apart, belongs to the value.
        if (equals == std::string::npos && strcasecmp(token.text.c_str(), "db") == 0 && !current.settings.empty()) {
            // The tokens "Factor=-6" and "dB" become the value "-6 dB", a form ReadDecibels
            // accepts.
            current.settings.back().value += " " + token.text;
            continue;
        }
        if (equals == std::string::npos || equals == 0) {
            *error = "expected key=value after '" + current.name + "', got '" + token.text + "'";
            return false;
        }
        const std::string key = token.text.substr(0, equals);
        // Settings are not applied in turn (the host's elements read their
        // first, a node's parameters keep their last): a repeated key is
        // a slip, and no silent choice between its values is right.
        // Looked up in a set, not against every earlier setting: an
        // element may carry very many.
        if (!currentKeys.insert(key).second) {
            *error = "'" + key + "' is set twice in '" + current.name + "' (element " +
                     std::to_string(elements.size() + 1) + ")";
            return false;
        }
        current.settings.push_back({key, token.text.substr(equals + 1)});
    }
    // Tested before the final close, which would otherwise report blank input as an empty element
    // at position 1.
    if (tokens.empty()) {
        *error = "the pipeline is empty";
        return false;
    }
    // No separator follows the last element, so it is closed here.
    if (!close())
        return false;
    *outElements = std::move(elements);
    return true;
}

bool ParseDouble(const std::string& text, double* out)
{
    // strtod would skip leading blanks, so they are refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    // strtod sets errno on a range error but never clears it, so an older value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // A number too small for a normal double is still a number (strtod
    // says ERANGE and gives the nearest, a subnormal or zero); one too
    // large is not.
    const bool underflow = errno == ERANGE && std::fabs(value) <= DBL_MIN;
    // "1e400" is refused as too large while "1e-400" passes as zero or nearly so; "inf" and "nan"
    // convert without an error and are stopped by the finite test.
    if ((errno != 0 && !underflow) || end == text.c_str() || *end != '\0' || !std::isfinite(value))
        return false;
    *out = value;
    return true;
}

bool ParseInteger(const std::string& text, long long* out)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 10 is fixed, so "010" is ten and "0x10" fails at the 'x'. A value out of range sets
    // errno and is refused rather than clamped.
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = value;
    return true;
}

// The return value says whether the word was recognized; the boolean itself goes to *out. Case is
// ignored.
bool ParseBool(const std::string& text, bool* out)
{
    static const char* const yes[] = {"true", "1", "yes", "on"};
    static const char* const no[] = {"false", "0", "no", "off"};
    for (const char* word : yes) {
        if (strcasecmp(text.c_str(), word) == 0) {
            *out = true;
            return true;
        }
    }
    for (const char* word : no) {
        if (strcasecmp(text.c_str(), word) == 0) {
            *out = false;
            return true;
        }
    }
    return false;
}

bool ParseFloatList(const std::string& text, std::vector<float>* out)
{
    std::vector<float> values;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double value;
        // Empty parts fail here, so "", "1,,2" and "1," are all refused, as is a blank after a
        // comma.
        if (!ParseDouble(part, &value))
            return false;
        values.push_back(float(value));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *out = std::move(values);
    return true;
}

}  // namespace zmedia::host
