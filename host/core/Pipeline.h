// The pipeline text: elements joined by '!', each a name followed by
// key=value settings, as gst-launch takes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zmedia::host {

struct Setting {
    std::string key;
    std::string value;
};

struct Element {
    std::string name;
    std::vector<Setting> settings;
    int position = 0;  // 1-based, for messages

    // The value of `key`, or null.
    const std::string* Find(const std::string& key) const;
};

// Takes the pipeline as one word or as several (the shell's argv): every
// word is split at blanks, '!' separates elements wherever it stands, and
// single or double quotes keep blanks and '!' inside a value.
bool ParsePipeline(const std::vector<std::string>& words, std::vector<Element>* outElements,
                   std::string* error);

// Strict number parsing for settings and parameter values.
bool ParseDouble(const std::string& text, double* out);
bool ParseInteger(const std::string& text, long long* out);
// true/false, 1/0, yes/no, on/off.
bool ParseBool(const std::string& text, bool* out);
// Comma-separated floats ("0.01,-0.005").
bool ParseFloatList(const std::string& text, std::vector<float>* out);

}  // namespace zmedia::host
