// zmedia picture IN OUT.png [SETTING=VALUE ...]: the common case of a
// spectrogram of a file as one command. It runs
//   file location=IN ! spectrum ... ! picture location=OUT ...
// with a picture 800 × 300 by default and the analyser's hop chosen so that
// the input's spectra fill the width; each setting goes to the element that
// declares it.
#include "cli/Commands.h"
#include "elements/ElementTable.h"
#include "elements/HostElements.h"
#include "elements/SpectrumAnalyser.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace zmedia::host {

namespace {

constexpr long long kDefaultWidth = 800;
constexpr long long kDefaultHeight = 300;

// Matches on the factory function, not on a name, so the pipeline text built later takes each
// element's name from the table. Yields null when no entry has that factory; PictureCommand checks
// all three results before it dereferences one.
const ElementDeclaration* ElementMadeBy(MakeElementFunction make)
{
    for (const ElementDeclaration& declaration : HostElements()) {
        if (declaration.make == make)
            return &declaration;
    }
    return nullptr;
}

bool Declares(const ElementDeclaration& declaration, const std::string& key)
{
    for (const SettingDeclaration& setting : declaration.settings) {
        if (key == setting.key)
            return true;
    }
    return false;
}

// key=value as one pipeline word, the value quoted so that blanks and '!'
// stay in it.
bool Word(const std::string& key, const std::string& value, std::string* out)
{
    // Single quotes are the default, and double quotes step in when the value holds a single one:
    // title=it's becomes title="it's". A value with both kinds can't be wrapped either way, so the
    // result is false and *out stays untouched.
    const bool single = value.find('\'') != std::string::npos;
    const bool dbl = value.find('"') != std::string::npos;
    if (single && dbl)
        return false;
    const char quote = single ? '"' : '\'';
    *out = key + "=" + quote + value + quote;
    return true;
}

std::string BaseName(const std::string& path)
{
    // "a/b.wav" gives "b.wav"; a path without a slash comes back whole.
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int PictureCommand(const CommandLine& commandLine)
{
    const ElementDeclaration* file = ElementMadeBy(MakeFileElement);
    const ElementDeclaration* spectrum = ElementMadeBy(MakeSpectrumElement);
    const ElementDeclaration* picture = ElementMadeBy(MakePictureElement);
    if (file == nullptr || spectrum == nullptr || picture == nullptr)
        return Fail(1, "the host lacks the elements of a picture");
    const std::vector<std::string>& operands = commandLine.operands;
    if (operands.size() < 2)
        return Fail(2, "'picture' needs an input and a PNG file: zmedia picture IN OUT.png [SETTING=VALUE ...] "
                       "(see 'zmedia help picture')");
    const std::string& input = operands[0];
    const std::string& output = operands[1];

    std::vector<std::pair<std::string, std::string>> forSpectrum, forPicture;
    for (size_t i = 2; i < operands.size(); i++) {
        const std::string& operand = operands[i];
        const std::string::size_type equals = operand.find('=');
        // The split is at the first '=', so a value may hold further ones. "=5" is refused for its
        // empty key, while "title=" passes with an empty value.
        if (equals == std::string::npos || equals == 0)
            return Fail(2, "expected SETTING=VALUE after the PNG file, got '" + operand + "'");
        const std::string key = operand.substr(0, equals);
        const std::string value = operand.substr(equals + 1);
        // The picture is asked first, so a key that both elements declare goes to it. Its location
        // is held back because OUT already supplies that.
        if (key != "location" && Declares(*picture, key))
            forPicture.push_back({key, value});
        else if (Declares(*spectrum, key))
            forSpectrum.push_back({key, value});
        else
            return Fail(2, "'" + key + "' is no setting of " + picture->name + " or " + spectrum->name +
                               " (see 'zmedia info " + picture->name + "', 'zmedia info " + spectrum->name + "')");
    }
    // Returns a pointer into the vector, or null if the key is absent; a later push_back to the
    // same vector may invalidate it. With duplicates the first one counts here, though all of them
    // are passed on.
    auto given = [](const std::vector<std::pair<std::string, std::string>>& settings, const std::string& key) {
        for (const auto& [k, v] : settings) {
            if (k == key)
                return &v;
        }
        return static_cast<const std::string*>(nullptr);
    };
    long long width = kDefaultWidth;
    if (const std::string* text = given(forPicture, "width")) {
        // The fallback serves only the hop calculation below; the text as typed stays in
        // forPicture and reaches the element.
        if (!ParseInteger(*text, &width) || width < 1)
            width = kDefaultWidth;  // the picture's own check says what is wrong
    } else {
        forPicture.push_back({"width", std::to_string(kDefaultWidth)});
    }
    if (given(forPicture, "height") == nullptr)
        forPicture.push_back({"height", std::to_string(kDefaultHeight)});
    // Presence is tested, not content, so an explicit empty title suppresses the file name.
    if (given(forPicture, "title") == nullptr)
        forPicture.push_back({"title", BaseName(input)});

    // A hop that makes about one spectrum a column, from the file's length;
    // the transform at least the rate's own and no shorter than the hop, so
    // that no sample falls between frames.
    if (given(forSpectrum, "hop") == nullptr) {
        // libsndfile wants the format field zero when it opens a file for reading.
        SF_INFO info = {};
        SNDFILE* sound = sf_open(input.c_str(), SFM_READ, &info);
        // Only the header's figures are needed, so the handle is closed at once. If the open
        // fails, no hop is added and the pipeline still runs.
        if (sound != nullptr) {
            sf_close(sound);
            if (info.frames > 0 && info.samplerate > 0) {
                // Rounds up, so that the hops don't outnumber the columns: 1323000 frames over 800
                // columns give 1654. Up to 12000 frames at that width, the lower bound of 16 takes
                // over and fewer columns are filled.
                const long long hop = std::clamp<long long>((info.frames + width - 1) / width, 16, 1 << 24);
                forSpectrum.push_back({"hop", std::to_string(hop)});
                const bool linear = given(forSpectrum, "layout") != nullptr && *given(forSpectrum, "layout") == "linear";
                // An fft from the user is kept, and the linear layout gets none.
                if (!linear && given(forSpectrum, "fft") == nullptr &&
                    hop > AnalyserSettings::DefaultHop(info.samplerate)) {
                    long long fft = 1;
                    // Takes the smallest power of two that reaches the hop, 2048 for 1654, and
                    // stops at 65536 however long the hop is.
                    while (fft < hop && fft < 65536)
                        fft *= 2;
                    forSpectrum.push_back({"fft", std::to_string(fft)});
                }
            }
        }
    }

    std::vector<std::string> words;
    std::string word;
    if (!Word("location", input, &word))
        return Fail(2, "the input's name holds both kinds of quotes");
    // The bare "!" is a word of its own and separates elements, unlike one inside a quoted value.
    words = {file->name, word, "!", spectrum->name};
    for (const auto& [key, value] : forSpectrum) {
        if (!Word(key, value, &word))
            return Fail(2, "the value of '" + key + "' holds both kinds of quotes");
        words.push_back(word);
    }
    words.push_back("!");
    words.push_back(picture->name);
    if (!Word("location", output, &word))
        return Fail(2, "the output's name holds both kinds of quotes");
    words.push_back(word);
    for (const auto& [key, value] : forPicture) {
        if (!Word(key, value, &word))
            return Fail(2, "the value of '" + key + "' holds both kinds of quotes");
        words.push_back(word);
    }
    // Copying keeps everything else from the command line; only the verb and operands change
    // before the run command takes over and supplies the result.
    CommandLine run = commandLine;
    run.verb = "run";
    run.operands = words;
    return RunCommand(run);
}

}  // namespace zmedia::host
