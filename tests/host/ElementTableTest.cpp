// The host's element table: its entries hold together, its checks give one
// line per bad setting, and what users read about the elements (help run,
// info, the man page, the bash completion) names exactly its elements and
// settings. The texts are read back from the program and the build.
#include "ZmediaChild.h"

#include "core/Pipeline.h"
#include "elements/ElementTable.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace zmedia::host;
using zmedia_test::ChildResult;

// Collects the setting keys into a set, so order is lost and a key the entry declares once for
// each of two places counts once. The tests of the help, info, manual and completion texts compare
// against this, which is why they say nothing about the order of settings.
std::set<std::string> KeysOf(const ElementDeclaration& declaration)
{
    std::set<std::string> keys;
    for (const SettingDeclaration& s : declaration.settings)
        keys.insert(s.key);
    return keys;
}

// Like KeysOf, gives a sorted set that can be compared whole with the names found in a text. Two
// entries of one name would melt into one here; EntriesHoldTogether is the test that notices them.
std::set<std::string> TableNames()
{
    std::set<std::string> names;
    for (const ElementDeclaration& declaration : HostElements())
        names.insert(declaration.name);
    return names;
}

// The "key=" words of a usage text.
std::set<std::string> KeysIn(const std::string& text)
{
    std::set<std::string> keys;
    // Takes the run of lower-case letters that touches the equals sign: "location=PATH rate=R"
    // gives location and rate. Digits, hyphens and capitals end the run, so a key spelled with one
    // of them would not be read back whole.
    const std::regex key(R"(([a-z]+)=)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
        keys.insert((*it)[1]);
    return keys;
}

// Joins the place bits of the roles into one mask, which the caller compares with the places of
// the element itself. Overlapping roles are reported here, since the joined mask no longer shows
// them.
unsigned PlacesOfRoles(const ElementDeclaration& declaration)
{
    unsigned places = 0;
    for (const RoleDeclaration& role : declaration.roles) {
        // Must come before the OR below: once the role's bits are merged in, the intersection
        // would be nonzero for every role that has a place.
        EXPECT_EQ(places & role.places, 0u) << declaration.name << ": two roles cover one place";
        places |= role.places;
    }
    return places;
}

TEST(ElementTable, EntriesHoldTogether)
{
    // With an empty table every loop below would pass without checking anything.
    ASSERT_FALSE(HostElements().empty());
    std::set<std::string> names;
    for (const ElementDeclaration& declaration : HostElements()) {
        SCOPED_TRACE(declaration.name);
        EXPECT_TRUE(names.insert(declaration.name).second) << "declared twice";
        // Compares addresses, not contents: the lookup has to hand out the table's own entry.
        // Callers may thus hold the pointer and compare it.
        EXPECT_EQ(FindHostElement(declaration.name), &declaration);
        EXPECT_NE(declaration.make, nullptr);
        EXPECT_NE(declaration.places, 0u);
        EXPECT_EQ(PlacesOfRoles(declaration), declaration.places) << "every place it may stand in has its role, no other";
        // A key must be unique among the settings that apply at one place, so the set starts
        // afresh for each. The same key may be declared again for another place, with its own text
        // or range.
        for (unsigned place : {unsigned(kFirst), unsigned(kBetween), unsigned(kLast)}) {
            std::set<std::string> keys;
            for (const SettingDeclaration* s : SettingsAt(declaration, place))
                EXPECT_TRUE(keys.insert(s->key).second) << s->key << " twice where it stands " << place;
        }
        for (const SettingDeclaration& s : declaration.settings) {
            SCOPED_TRACE(s.key);
            // The mask keeps the bits of the setting that the element lacks. For an element that
            // can only stand first, a setting marked for the last place leaves a bit over and
            // fails.
            EXPECT_EQ(s.places & ~declaration.places, 0u) << "a setting for a place the element never stands in";
            EXPECT_GT(strlen(s.text), 0u);
            // The line for a missing setting shows a word after each key, as in "needs
            // location=PATH elements=N rate=R", so a required setting has to bring that word.
            if (s.required) {
                EXPECT_NE(s.metavar, nullptr);
            }
            if (s.kind == SettingKind::kChoice) {
                EXPECT_FALSE(s.choices.empty());
            }
        }
    }
}

// Each default, written out, passes the check and reads back as the
// value the element gets when the setting is left out.
TEST(ElementTable, DefaultsAreValuesOfTheirOwnSettings)
{
    for (const ElementDeclaration& declaration : HostElements()) {
        for (const RoleDeclaration& role : declaration.roles) {
            // One place stands for the whole role: the first that its mask holds, in the order
            // first, between, last. A role for both between and last is therefore tried between
            // only.
            const unsigned place = role.places & kFirst ? kFirst : role.places & kBetween ? kBetween : kLast;
            Element given{declaration.name, {}, place == kFirst ? 1 : 2};
            Element left{declaration.name, {}, given.position};
            // Builds two versions of the element: "given" writes out each default and each
            // required setting, "left" holds the required ones alone. Both should pass the check
            // and then read the same.
            for (const SettingDeclaration* s : SettingsAt(declaration, place)) {
                if (s->defaultValue != nullptr)
                    given.settings.push_back({s->key, s->defaultValue});
                else if (s->required)
                    given.settings.push_back({s->key, s->kind == SettingKind::kText ? "x" : "1"});
                // Here back() is this very setting, because a required one was pushed by one of
                // the two branches above. Moving this before them would copy the previous setting,
                // or read an empty vector.
                if (s->required)
                    left.settings.push_back(given.settings.back());
            }
            CheckedSettings withDefaults, without;
            std::string error;
            const bool first = place == kFirst, last = place == kLast;
            // Fatal on failure, because the comparisons below read the settings that a successful
            // check fills in.
            ASSERT_TRUE(CheckElement(declaration, given, first, last, &withDefaults, &error)) << declaration.name << ": " << error;
            ASSERT_TRUE(CheckElement(declaration, left, first, last, &without, &error)) << declaration.name << ": " << error;
            for (const SettingDeclaration* s : SettingsAt(declaration, place)) {
                if (s->defaultValue == nullptr)
                    continue;
                SCOPED_TRACE(std::string(declaration.name) + " " + s->key);
                EXPECT_TRUE(withDefaults.Has(s->key));
                // Has() tells whether the user wrote the setting, not whether it has a value. It
                // also means that a setting with a default can't be required: "left" would then
                // contain it and this would fail.
                EXPECT_FALSE(without.Has(s->key));
                EXPECT_EQ(*without.Text(s->key), s->defaultValue);
                // All the getters are tried on each setting, whatever its kind. One that doesn't
                // suit the kind gives back its fallback on both sides and compares equal, while a
                // default that is read on one side only shows up as a difference, since -12345 and
                // "?" are unlikely defaults.
                EXPECT_EQ(without.Number(s->key, -12345.0), withDefaults.Number(s->key, -12345.0));
                EXPECT_STREQ(without.Chosen(s->key, "?"), withDefaults.Chosen(s->key, "?"));
                EXPECT_EQ(without.Flag(s->key, true), withDefaults.Flag(s->key, true));
            }
        }
    }
}

// One refused element and the exact message for it. The name becomes part of the test's name, so
// it has to be unique and made of letters and digits, as GoogleTest demands.
struct BadCase {
    const char* name;
    std::string element;
    std::vector<Setting> settings;
    int position;  // 1: first; 2 of 3: between; 3 of 3: last
    std::string line;
};

// Holds no state; it only gives TEST_P its GetParam().
class BadSetting : public ::testing::TestWithParam<BadCase> {};

// Looks the element up in the real table and checks it as if the pipeline had three elements:
// position 1 sets the first flag, 3 the last flag and 2 neither. The message is compared whole, so
// a change of wording, of a range or of the settings' order in the table has to be repeated in the
// cases.
TEST_P(BadSetting, GivesItsOneLine)
{
    const BadCase& c = GetParam();
    const ElementDeclaration* declaration = FindHostElement(c.element);
    ASSERT_NE(declaration, nullptr);
    Element element{c.element, c.settings, c.position};
    CheckedSettings settings;
    std::string error;
    EXPECT_FALSE(CheckElement(*declaration, element, c.position == 1, c.position == 3, &settings, &error));
    EXPECT_EQ(error, c.line);
}

// The cases sit close to the limits: 65 channels where 64 is the most, 86401 seconds where 86400
// is, and a frequency of 0 where the minimum itself is excluded. "frames" knows "elements" at the
// start but not at the end. When one required setting is missing, the line names all of them: the
// case gives location and elements, yet reads "needs location=PATH elements=N rate=R". An empty
// value counts as missing. The lambda at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSetting,
    ::testing::Values(
        BadCase{"UnknownKeyWithItsSuggestion", "testsrc", {{"frq", "1"}}, 1,
                "unknown setting 'frq' of 'testsrc' (element 1) (did you mean 'freq'?) (it takes wave, freq, to, "
                "amplitude, dc, seconds, rate, channels, format, seed, live, latency, jitter)"},
        BadCase{"KeyOfTheOtherPlace", "frames", {{"location", "x"}, {"elements", "4"}}, 3,
                "unknown setting 'elements' of 'frames' (element 3) (it takes location)"},
        BadCase{"KeyOfAnElementWithoutSettings", "null", {{"x", "1"}}, 3,
                "unknown setting 'x' of 'null' (element 3) (it takes none)"},
        BadCase{"IntegerOutOfRange", "testsrc", {{"channels", "65"}}, 1,
                "bad value '65' for testsrc channels: a whole number from 1 to 64"},
        BadCase{"NumberOutOfRange", "testsrc", {{"seconds", "86401"}}, 1,
                "bad value '86401' for testsrc seconds: a number of seconds from 0 to 86400"},
        BadCase{"NumberAtAnExcludedMinimum", "testsrc", {{"freq", "0"}}, 1,
                "bad value '0' for testsrc freq: a number of Hz above 0"},
        BadCase{"WholeNumberWithAFraction", "testsrc", {{"rate", "44100.5"}}, 1,
                "bad value '44100.5' for testsrc rate: a whole number of Hz from 1 to 768000"},
        BadCase{"WrongKindForANumber", "testsrc", {{"amplitude", "loud"}}, 1,
                "bad value 'loud' for testsrc amplitude: a number"},
        BadCase{"WrongKindForABoolean", "testsrc", {{"live", "maybe"}}, 1,
                "bad value 'maybe' for testsrc live: true or false"},
        BadCase{"NotOneOfTheChoices", "spectrum", {{"window", "triangle"}}, 2,
                "bad value 'triangle' for spectrum window: hann, hamming, blackman or rect"},
        BadCase{"NeitherAChoiceNorANumberInRange", "spectrum", {{"channel", "0"}}, 2,
                "bad value '0' for spectrum channel: mix, or a whole number from 1 to 1024"},
        BadCase{"ChoiceWithItsOwnExplanation", "file", {{"location", "in.wav"}, {"type", "wav"}}, 1,
                "bad value 'wav' for file type: the input's type is read from the file; type=raw reads headerless "
                "samples"},
        BadCase{"SourceOnlyAtTheEnd", "testsrc", {}, 3, "'testsrc' (element 3) can only start a pipeline"},
        BadCase{"SinkOnlyAtTheStart", "null", {}, 1, "'null' (element 1) can only end a pipeline"},
        BadCase{"EndOnlyInTheMiddle", "file", {{"location", "x.wav"}}, 2,
                "'file' (element 2) can only start or end a pipeline"},
        BadCase{"MiddleOnlyAtAnEnd", "spectrum", {}, 3,
                "'spectrum' (element 3) turns audio into spectra: put a source before it and a monitor or a sink "
                "after it"},
        BadCase{"RequiredMissing", "frames", {{"location", "f"}, {"elements", "4"}}, 1,
                "'frames' (element 1) needs location=PATH elements=N rate=R"},
        BadCase{"RequiredEmpty", "file", {{"location", ""}}, 3, "'file' (element 3) needs location=PATH|-"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Reads one checked element through the getters: words come back in the table's spelling, numbers
// as numbers, and what was left out as the table's default or, where there is none, as the
// caller's fallback.
TEST(ElementTable, ValuesAreParsedOnceAsTheirKind)
{
    const ElementDeclaration* spectrum = FindHostElement("spectrum");
    ASSERT_NE(spectrum, nullptr);
    Element element{"spectrum", {{"window", "RECTANGULAR"}, {"channel", "3"}, {"gain", "2.5"}, {"scale", "dB"}}, 2};
    CheckedSettings settings;
    std::string error;
    ASSERT_TRUE(CheckElement(*spectrum, element, false, false, &settings, &error)) << error;
    // The value was given as "RECTANGULAR" and comes back as "rect": case is ignored and another
    // word for a choice is turned into the listed one. Code that uses the setting has to compare
    // with the listed spelling only.
    EXPECT_STREQ(settings.Chosen("window", "?"), "rect");
    EXPECT_STREQ(settings.Chosen("scale", "?"), "db");
    // This setting takes either the word mix or a number. With 3 given, Integer() has the value
    // and Chosen() falls back, so a caller can tell which of the two was written.
    EXPECT_EQ(settings.Integer("channel", -1), 3);
    EXPECT_STREQ(settings.Chosen("channel", "none"), "none") << "a number given where a word could be";
    EXPECT_EQ(settings.Number("gain", 0), 2.5);
    EXPECT_EQ(settings.Number("floor", 0), -90) << "the table's default";
    // The fallback of -1 comes back unchanged, which is how an element learns that it must work
    // out the value itself.
    EXPECT_EQ(settings.Integer("size", -1), -1) << "no default: fitted to what follows";
    EXPECT_EQ(settings.Integer("fft", -1), -1) << "no default: the element's own";
    EXPECT_FALSE(settings.Has("size"));
}

// The unit may follow the number in any case, directly or after a blank, and the range still
// applies to the number: 1dB is above 0 and -61dB is below -60, so both are refused. Anything else
// after the number, or a unit with no number, is refused too.
TEST(ElementTable, LevelsInDecibelsMaySaySo)
{
    const ElementDeclaration* file = FindHostElement("file");
    ASSERT_NE(file, nullptr);
    struct Case {
        const char* value;
        double expected;  // NAN: refused
    };
    for (const Case& c : std::vector<Case>{{"-1", -1.0},
                                           {"-1dB", -1.0},
                                           {"-1 dB", -1.0},
                                           {"-0.5db", -0.5},
                                           {"-60 DB", -60.0},
                                           {"0dB", 0.0},
                                           {"-inf dB", NAN},
                                           {"1dB", NAN},
                                           {"-61dB", NAN},
                                           {"-1 dBFS", NAN},
                                           {"-1dx", NAN},
                                           {"dB", NAN},
                                           {"-1 d B", NAN}}) {
        SCOPED_TRACE(c.value);
        Element element{"file", {{"location", "out.wav"}, {"limit", c.value}}, 2};
        CheckedSettings settings;
        std::string error;
        const bool ok = CheckElement(*file, element, false, true, &settings, &error);
        // NAN marks a refusal and equals nothing, itself included, so it has to be asked for with
        // isnan. The range ends at 0, so the fallback of 99 used below can't pass for a value that
        // was read.
        EXPECT_EQ(ok, !std::isnan(c.expected)) << error;
        if (ok)
            EXPECT_EQ(settings.Number("limit", 99), c.expected);
        else
            EXPECT_EQ(error, std::string("bad value '") + c.value + "' for file limit: a number of dB from -60 to 0");
    }
}

// The texts users read, made from the table.
class ElementTexts : public zmedia_test::ZmediaFixture {};

// Reads the usage lines back into a map from element to keys and compares it with the table in
// both directions: a name or key too many fails just as one too few does.
TEST_F(ElementTexts, HelpRunListsExactlyTheTablesElementsAndSettings)
{
    ChildResult help = Zmedia({"help", "run"});
    ASSERT_EQ(help.status, 0) << help.err;
    // Usage lines: two blanks, a lower-case name; continuation lines stand
    // under the first setting.
    std::map<std::string, std::set<std::string>> seen;
    // Only the stretch between these two texts is read, so "key=" words elsewhere in the help
    // count for nothing. Rewording either text in the program needs the same change here.
    const std::string::size_type start = help.out.find("The first element is the source");
    const std::string::size_type end = help.out.find("\nOptions:");
    ASSERT_NE(start, std::string::npos) << help.out;
    ASSERT_NE(end, std::string::npos) << help.out;
    std::istringstream in(help.out.substr(start, end - start));
    std::string line, current;
    size_t continuation = 0;
    const std::regex usage(R"(^  ([a-z][a-z0-9]*)( .*)?$)");
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, usage)) {
            current = match[1];
            // The column of the first setting: two blanks, the name and one more blank. For
            // testsrc that is 3 + 7 = 10, so a continuation line has ten blanks and its first
            // other character at index 10.
            continuation = 3 + current.size();
            std::set<std::string> keys = KeysIn(match[2]);
            // Indexing the map creates the entry even when there are no keys, so an element
            // without settings is still seen. An element with several usage lines, say one for
            // each place, gets the keys of all of them.
            seen[current].insert(keys.begin(), keys.end());
            continue;
        }
        // The length is tested first because line[continuation] is read at the end. A line
        // indented further than the settings column is not a continuation.
        if (!current.empty() && line.size() > continuation && line.compare(0, continuation, std::string(continuation, ' ')) == 0 &&
            line[continuation] != ' ') {
            std::set<std::string> keys = KeysIn(line);
            seen[current].insert(keys.begin(), keys.end());
            continue;
        }
        // Any other line, a blank one included, ends the element, so that later indented text is
        // not credited to it.
        current.clear();
    }
    // The names are gathered before the loop below, whose seen[...] adds an empty entry for each
    // element it doesn't find. Taken afterwards, they would hide a missing element.
    std::set<std::string> names;
    for (const auto& [name, keys] : seen)
        names.insert(name);
    EXPECT_EQ(names, TableNames()) << help.out;
    for (const ElementDeclaration& declaration : HostElements())
        EXPECT_EQ(seen[declaration.name], KeysOf(declaration)) << declaration.name;
}

// Runs the info verb once for each element and checks the heading, the keys and each setting's
// explanation.
TEST_F(ElementTexts, InfoDescribesEachElementWithExactlyItsSettings)
{
    for (const ElementDeclaration& declaration : HostElements()) {
        SCOPED_TRACE(declaration.name);
        ChildResult info = Zmedia({"info", declaration.name});
        ASSERT_EQ(info.status, 0) << info.err;
        // Searching backwards from index 0 can match at index 0 only, so this asks whether the
        // output starts with the name and a colon.
        EXPECT_EQ(info.out.rfind(std::string(declaration.name) + ": ", 0), 0u) << info.out;
        std::set<std::string> keys;
        const std::string::size_type settings = info.out.find("\nSettings:");
        // The heading is expected for every element, even one that has no settings to list.
        ASSERT_NE(settings, std::string::npos) << info.out;
        std::istringstream in(info.out.substr(settings + 1));
        std::string line;
        // Exactly two blanks and then the key: lines indented further, such as wrapped text, don't
        // count as entries.
        const std::regex entry(R"(^  ([a-z]+)=)");
        while (std::getline(in, line)) {
            std::smatch match;
            if (std::regex_search(line, match, entry))
                keys.insert(match[1]);
        }
        EXPECT_EQ(keys, KeysOf(declaration)) << info.out;
        // The explanation has to appear word for word, so the output may not break it across
        // lines.
        for (const SettingDeclaration& s : declaration.settings)
            EXPECT_NE(info.out.find(s.text), std::string::npos) << s.key << "'s line";
    }
}

TEST_F(ElementTexts, ManPageListsExactlyTheTablesElementsAndSettings)
{
    std::string manual = zmedia_test::ReadWholeFile(ZMEDIA_TEST_TEXTS_DIR "/zmedia.1");
    ASSERT_FALSE(manual.empty());
    // In the manual's source a hyphen may be written as a backslash and a hyphen. Erasing one
    // character at the match drops the backslash and keeps the hyphen; each pass shortens the
    // text, so the loop ends.
    for (std::string::size_type at; (at = manual.find("\\-")) != std::string::npos;)
        manual.erase(at, 1);
    const std::string::size_type start = manual.find(".SH ELEMENTS\n");
    ASSERT_NE(start, std::string::npos);
    // If ELEMENTS is the last section this is npos, and the huge length that results is cut by
    // substr to what is left of the text.
    const std::string::size_type end = manual.find("\n.SH ", start + 1);
    std::istringstream in(manual.substr(start, end - start));
    std::map<std::string, std::set<std::string>> seen;
    std::string line;
    // An element's entry is a bold line that starts with its name, and the keys are read from that
    // same line only. Any other bold line in this section that starts with a lower-case word would
    // be taken for an element.
    const std::regex entry(R"(^\.B ([a-z][a-z0-9]*)(.*)$)");
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) {
            std::set<std::string> keys = KeysIn(match[2]);
            seen[match[1]].insert(keys.begin(), keys.end());
        }
    }
    std::set<std::string> names;
    for (const auto& [name, keys] : seen)
        names.insert(name);
    EXPECT_EQ(names, TableNames());
    for (const ElementDeclaration& declaration : HostElements())
        EXPECT_EQ(seen[declaration.name], KeysOf(declaration)) << declaration.name;
}

// Runs the completion script in a real bash, as a user's shell would, and compares the words it
// offers with the table.
TEST_F(ElementTexts, CompletionOffersTheTablesElementsAndEachOnesSettings)
{
    const std::string completion = ZMEDIA_TEST_TEXTS_DIR "/zmedia.bash-completion";
    ASSERT_TRUE(std::filesystem::exists(completion));
    // Sources the completion, runs the script after it and returns what it printed, split at white
    // space, as a set. Repeated words and their order are therefore not seen.
    auto bash = [&](const std::string& script) {
        std::vector<std::string> argv = {"/bin/bash", "-c", "source '" + completion + "'; " + script};
        // execv wants an array of char pointers closed by a null one. The pointers lead into the
        // strings of argv, which must not change or go away before the call.
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        // The child only redirects its output and becomes bash. If that fails it leaves by _exit,
        // which skips the exit handlers and buffers copied from the test program; the status 127
        // then fails the check in the parent.
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        // The parent's copy of the write end has to go, or read() would never report the end of
        // the output and the loop below would hang.
        close(out[1]);
        std::string text;
        char chunk[4096];
        // The pipe is emptied before waitpid: a child with more output than the pipe holds would
        // block in its write, and waiting for it first would never end.
        for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, size_t(got));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
        std::set<std::string> words;
        std::istringstream in(text);
        for (std::string word; in >> word;)
            words.insert(word);
        return words;
    };
    EXPECT_EQ(bash("echo $_zmedia_host_elements"), TableNames());
    for (const ElementDeclaration& declaration : HostElements()) {
        std::set<std::string> expected;
        for (const std::string& key : KeysOf(declaration))
            expected.insert(key + "=");
        // The completion is expected to offer "!" beside the settings after every element, even
        // one that can only end a pipeline.
        expected.insert("!");
        // Sets the variables that bash would set on a Tab key and calls the completion function
        // directly. The index counts from zero, so 3 is the word after the element's name. The
        // replies are printed one to a line for the split above.
        EXPECT_EQ(bash(std::string("COMP_WORDS=(zmedia run ") + declaration.name +
                       " ''); COMP_CWORD=3; COMPREPLY=(); _zmedia; printf '%s\\n' \"${COMPREPLY[@]}\""),
                  expected)
            << declaration.name;
    }
}

// Elsewhere in the host a name of an element is never written out: code
// asks the table. The literals left are other words that happen to be
// spelled the same (a JSON key, a plural, a record's tag).
TEST(ElementTable, EachNameIsWrittenInItsEntryOnly)
{
    namespace fs = std::filesystem;
    const fs::path host = fs::path(ZMEDIA_TEST_SOURCE_DIR) / "host";
    // Each pair is a file name and a piece of code that must stand on the line. A line that
    // contains it is excused for every name on it, and rewriting that line in the host needs the
    // pair changed as well.
    const std::vector<std::pair<std::string, std::string>> otherWords = {
        {"RunPictures.cpp", "? \"file\" : \"files\""},
        {"GraphControl.cpp", "event[\"frames\"]"},
        {"ControlClient.cpp", "Int(reply, \"frames\")"},
        {"AddOnRegistry.cpp", "fields[0] != \"file\""},
        {"RunReport.cpp", "json[\"frames\"]"},
        // The verb of the one-line picture form, named after its sink.
        {"CommandLine.cpp", "\"run\", \"picture\""},
        {"CommandLine.cpp", "verb == \"picture\""},
        {"main.cpp", "verb == \"picture\""},
        // The sound backends a device listing names, each after the
        // element that plays through it; and ALSA's own PCM of that name.
        {"Devices.cpp", "{\"jack\", \"JACK ports\""},
        {"Devices.cpp", "{\"alsa\", \"ALSA devices\""},
        {"Devices.cpp", "{\"pipewire\", \"PipeWire nodes\""},
        {"JackAudio.cpp", "DeviceEntry{\"jack\","},
        {"AlsaAudio.cpp", "DeviceEntry entry{\"alsa\","},
        {"AlsaAudio.cpp", "strcmp(name, \"null\")"},
        {"PipeWireAudio.cpp", "entry.backend = \"pipewire\""},
    };
    std::map<std::string, int> inTable;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(host)) {
        const std::string file = entry.path().filename().string();
        if (!entry.is_regular_file() || (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            number++;
            // Drops a trailing comment, so names may be quoted there freely. Without one, find
            // gives npos and the whole line stays.
            const std::string code = line.substr(0, line.find("//"));
            for (const std::string& name : TableNames()) {
                // The quotes belong to the search: "files" is not taken for "file", nor is a name
                // inside a longer text.
                if (code.find("\"" + name + "\"") == std::string::npos)
                    continue;
                if (file == "ElementTable.cpp") {
                    // Counts lines, not occurrences, and covers all of the table's source, so a
                    // choice or key spelled like an element on another line would raise the count
                    // to 2.
                    inTable[name]++;
                    continue;
                }
                bool other = false;
                for (const auto& [where, words] : otherWords)
                    other = other || (file == where && code.find(words) != std::string::npos);
                EXPECT_TRUE(other) << file << ":" << number << " names '" << name << "': " << line;
            }
        }
    }
    // A name that was never met reads as 0 here and fails, as it would if the table put it
    // together from parts instead of writing it out.
    for (const std::string& name : TableNames())
        EXPECT_EQ(inTable[name], 1) << name;
}

}  // namespace
