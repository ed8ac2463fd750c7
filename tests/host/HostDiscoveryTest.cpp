// Finding things out: list with the built-in elements and the nodes' real
// types, info with the parameters first in the user's terms, "did you
// mean" for every kind of name, names matched without regard to case,
// --version, and the folders add-ons are searched in.
#include "HostTestSupport.h"

#include <regex>

namespace {

using namespace zmedia_test;

TEST_F(HostTest, ListShowsBuiltInElementsAndTheNodesRealTypes)
{
    Result result = Zmedia({"list", "--addon-path", kAddOns});
    ASSERT_EQ(result.status, 0) << result.err;
    // One line per element: name, what it takes -> what it gives.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"file", "raw audio -> raw audio"},
        {"testsrc", "nothing -> raw audio"},
        {"null", "raw audio, frequency spectra -> nothing"},
        {"ZAmplifier", "raw audio -> raw audio"},
        {"ZOffset", "raw audio -> raw audio"},
        {"ZRDC", "any media -> any media"},
        // The monitors' flavor declares raw audio; their nodes take spectra.
        {"ZSonogram", "frequency spectra -> frequency spectra"},
        {"ZSpectrogram", "frequency spectra -> frequency spectra"},
    };
    for (const auto& [name, types] : expected) {
        EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  " + name + " +" + types + " ")))
            << name << ": " << types << " not in:\n"
            << result.out;
    }
}

TEST_F(HostTest, InfoPutsParametersFirstInTheUsersTerms)
{
    Result amplifier = Zmedia({"info", "--verbose", "--addon-path", kAddOns, "ZAmplifier"});
    ASSERT_EQ(amplifier.status, 0) << amplifier.err;
    const std::string& out = amplifier.out;
    // The first lines: the name, then the parameters with what the value does.
    EXPECT_EQ(out.rfind("ZAmplifier: Audio Amplifier", 0), 0u) << out;
    const std::string::size_type parameters = out.find("Parameters:\n");
    const std::string::size_type details = out.find("Details (");
    ASSERT_NE(parameters, std::string::npos) << out;
    ASSERT_NE(details, std::string::npos) << out;
    EXPECT_LT(parameters, details);
    EXPECT_NE(out.find("  Factor=NUMBER  0 to 32, step 0.01, default 1\n"), std::string::npos) << out;
    // Factor is squared into the gain: 32 gives 1024, +60.2 dB.
    EXPECT_NE(out.find("      gain = Factor^2: 0 to 1024 (-inf dB to +60.2 dB); default +0.0 dB\n"),
              std::string::npos)
        << out;
    // The resources come after, under their heading.
    EXPECT_GT(out.find("application/x-vnd.Be-elfexecutable"), details) << out;

    Result offset = Zmedia({"info", "--addon-path", kAddOns, "ZOffset"});
    ASSERT_EQ(offset.status, 0) << offset.err;
    EXPECT_NE(offset.out.find("  Offset=NUMBER  -0.01 to 0.01, step 0.0001, one number per channel"), std::string::npos)
        << offset.out;
    EXPECT_NE(offset.out.find("  Automatic=true|false  default false"), std::string::npos) << offset.out;

    // Without --verbose the details stay out: the parameters, the endpoints
    // and the file, and how to see the rest.
    EXPECT_EQ(offset.out.find("Details ("), std::string::npos) << offset.out;
    EXPECT_EQ(offset.out.find("ZMEDIA:"), std::string::npos) << offset.out;
    EXPECT_NE(offset.out.find("input \"AudioIn\""), std::string::npos) << offset.out;
    EXPECT_NE(offset.out.find("file: " + kAddOns + "/ZOffset\n"), std::string::npos) << offset.out;
    EXPECT_NE(offset.out.find("--verbose"), std::string::npos) << offset.out;
}

// Every element 'list' names is one 'info' describes, in any case.
TEST_F(HostTest, InfoDescribesEveryElementListShows)
{
    Result list = Zmedia({"list", "--addon-path", kAddOns});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string::size_type end = list.out.find("\n\n");
    ASSERT_NE(end, std::string::npos) << list.out;
    std::vector<std::string> names;
    const std::regex line("\n  ([A-Za-z0-9_]+) ");
    const std::string table = list.out.substr(0, end);
    for (std::sregex_iterator it(table.begin(), table.end(), line), last; it != last; ++it)
        names.push_back((*it)[1]);
    ASSERT_GE(names.size(), 11u) << list.out;
    for (const std::string& name : names) {
        std::string upper = name;
        for (char& c : upper)
            c = char(toupper((unsigned char)c));
        for (const std::string& asked : {name, upper}) {
            Result info = Zmedia({"info", "--addon-path", kAddOns, asked});
            EXPECT_EQ(info.status, 0) << asked << ": " << info.err;
            EXPECT_EQ(info.out.rfind(name + ":", 0), 0u) << asked << ": " << info.out;
        }
    }
}

struct SuggestionCase {
    const char* name;
    std::vector<std::string> args;  // PIPE: run --addon-path ... with the pipeline that follows
    int status;
    std::string expected;           // in the one error line
};

void PrintTo(const SuggestionCase& c, std::ostream* os)
{
    *os << c.name;
}

class SuggestionTest : public HostTest, public ::testing::WithParamInterface<SuggestionCase> {};

TEST_P(SuggestionTest, AMistypedNameGetsTheNearestNames)
{
    const SuggestionCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        if (arg == "PIPE") {
            args.insert(args.end(), {"run", "--addon-path", kAddOns});
        } else {
            args.push_back(arg);
        }
    }
    Result result = Zmedia(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Names, SuggestionTest,
    ::testing::Values(
        SuggestionCase{"element", {"PIPE", "testsrc ! ZAmplifer ! null"}, 1, "(did you mean 'ZAmplifier'?)"},
        SuggestionCase{"element_two_letters_swapped", {"PIPE", "testsrc ! ZOfsfet ! null"}, 1,
                       "(did you mean 'ZOffset'?)"},
        SuggestionCase{"builtin_element", {"PIPE", "testsrc ! nul"}, 1, "(did you mean 'null'?)"},
        SuggestionCase{"parameter", {"PIPE", "testsrc ! ZAmplifier Facter=2 ! null"}, 1, "(did you mean 'Factor'?)"},
        SuggestionCase{"setting", {"PIPE", "testsrc secnds=1 ! null"}, 1, "(did you mean 'seconds'?)"},
        SuggestionCase{"option", {"run", "--verbos", "testsrc ! null"}, 2, "(did you mean '--verbose'?)"},
        SuggestionCase{"option_with_value", {"run", "--buffer=4", "testsrc ! null"}, 2,
                       "unknown option '--buffer=4' (did you mean '--buffer-frames' or '--buffers'?)"},
        SuggestionCase{"command", {"lsit"}, 2, "(did you mean 'list'?)"},
        SuggestionCase{"info_name", {"info", "--addon-path", kAddOns, "ZSpectogram"}, 1,
                       "(did you mean 'ZSpectrogram'?)"},
        SuggestionCase{"nothing_near", {"PIPE", "testsrc ! Frobnicate ! null"}, 1,
                       "unknown element or node 'Frobnicate' (element 2) (see 'zmedia list')"}),
    [](const ::testing::TestParamInfo<SuggestionCase>& info) { return std::string(info.param.name); });

// Element and parameter names in any case, as long as only one name fits.
TEST_F(HostTest, NamesMatchWithoutRegardToCase)
{
    WriteAudio(Work("in.wav"), MakeInput(Sample::kShort, 1, 1000, 5));
    Result result = Run("FILE location=" + Work("in.wav") + " ! zamplifier factor=0.5 ! zoffset AUTOMATIC=on ! File location=" +
                        Work("out.wav"));
    ASSERT_EQ(result.status, 0) << result.err;
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    EXPECT_EQ(output.Frames(), 1000);
    // The gain was applied: the amplifier took "factor" as its Factor (0.25
    // of the input's full scale is -12 dBFS); AUTOMATIC was taken too, or
    // the run would have failed on an unknown parameter.
    EXPECT_NE(result.err.find("  peak: ch1 -12.0 dBFS\n"), std::string::npos) << result.err;

    Result info = Zmedia({"info", "--addon-path", kAddOns, "zamplifier"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind("ZAmplifier: ", 0), 0u) << info.out;
    // The same key in two cases is set twice.
    Result twice = Run("testsrc ! ZAmplifier factor=1 Factor=2 ! null");
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("'Factor' is set twice"), std::string::npos) << twice.err;
}

// A mistyped parameter or a value out of range fails before the nodes
// negotiate: none of their format lines are printed.
TEST_F(HostTest, ParametersAreCheckedBeforeAnyNodeIsConnected)
{
    for (const char* pipeline : {"testsrc ! ZAmplifier Factr=2 ! ZOffset ! null",
                                 "testsrc ! ZAmplifier ! ZOffset Offset=0.5 ! null"}) {
        Result result = Run(pipeline);
        EXPECT_EQ(result.status, 1) << pipeline;
        EXPECT_EQ(CountLines(result.err), 1) << result.err;
        const std::string log = ReadWhole(DefaultLog());
        EXPECT_EQ(log.find("Format OK"), std::string::npos) << pipeline << ": the nodes negotiated:\n" << log;
    }
}

TEST_F(HostTest, VersionListsLibrariesAndEachAddOnsVersion)
{
    Result result = Zmedia({"--version", "--addon-path", kAddOns});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("zmedia ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\n  " + std::string(sf_version_string()) + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n  fftw-3."), std::string::npos) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  SDL[ :]"))) << result.out;
    // ZOffset carries a version resource; the amplifier carries none and says so.
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  ZOffset +1\\.0\\.1 development, build 45  /")))
        << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\n  ZAmplifier +no version resource  /"))) << result.out;
}

// ZMEDIA_ADDON_PATH folders come after --addon-path and before the host's
// own; empty entries name nothing.
TEST_F(HostTest, AddOnPathVariableIsSearched)
{
    const std::string extra = fDir + "/extra";
    ASSERT_EQ(system(("mkdir -p '" + extra + "/deep' && cp '" + kAddOns + "/ZAmplifier' '" + extra + "/deep/'").c_str()),
              0);
    Result result = Zmedia({"info", "ZAmplifier"}, nullptr, {"ZMEDIA_ADDON_PATH=:" + extra + "::/no/such/folder:"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("file: " + extra + "/deep/ZAmplifier\n"), std::string::npos) << result.out;

    Result list = Zmedia({"list"}, nullptr, {"ZMEDIA_ADDON_PATH=" + extra + ":/no/such/folder"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string::size_type folders = list.out.find("Add-on directories:\n");
    ASSERT_NE(folders, std::string::npos) << list.out;
    const std::string rest = list.out.substr(folders);
    EXPECT_EQ(rest.find("  " + extra + "\n"), std::string("Add-on directories:\n").size()) << rest;
    EXPECT_NE(rest.find("  /no/such/folder (missing)\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("  " + kAddOns + "\n"), std::string::npos) << "the build tree's host uses its add-ons:\n"
                                                                 << rest;
}

}  // namespace
