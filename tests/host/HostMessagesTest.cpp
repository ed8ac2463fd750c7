// What the host says where a pipeline cannot run as written, in the user's
// words: which element to add, which sample format a container stores;
// and what it does not say on a run that goes well.
#include "HostTestSupport.h"

#include <sys/stat.h>

namespace {

using namespace zmedia_test;

TEST_F(HostTest, AMonitorAfterRawAudioIsToldToPutTheAnalyserBeforeIt)
{
    struct Row {
        const char* pipeline;
        const char* says;
    };
    for (const Row& row : std::vector<Row>{
             {"testsrc seconds=0.1 ! ZSonogram ! null",
              "'ZSonogram' (element 2) takes frequency spectra and 'testsrc' (element 1) gives raw audio: put the "
              "host's analyser between them ('testsrc ! spectrum ! ZSonogram')"},
             {"testsrc seconds=0.1 ! ZAmplifier ! ZSpectrogram ! null",
              "'ZSpectrogram' (element 3) takes frequency spectra and 'ZAmplifier' (element 2) gives raw audio: put "
              "the host's analyser between them ('ZAmplifier ! spectrum ! ZSpectrogram')"},
             {"testsrc seconds=0.1 ! picture location=PNG",
              "(it paints frequency spectra: put the host's analyser 'spectrum' before it)"},
         }) {
        SCOPED_TRACE(row.pipeline);
        std::string pipeline = row.pipeline;
        if (const size_t at = pipeline.find("PNG"); at != std::string::npos)
            pipeline.replace(at, 3, Work("out.png"));
        Result result = Zmedia({"run", pipeline});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
    }
}

// A sample format the container never stores is the setting's fault, said
// before the run, with what it does store; where the container stores it,
// the run goes.
TEST_F(HostTest, ASampleFormatTheContainerDoesNotStoreIsABadValue)
{
    struct Row {
        const char* file;
        const char* format;
        const char* says;  // empty: it is stored
    };
    for (const Row& row : std::vector<Row>{
             {"out.wav", "s8", "bad value 's8' for file format: WAV does not store s8 samples; it stores u8, s16, "
                               "s24, s32, float or double"},
             {"out.flac", "u8", "bad value 'u8' for file format: FLAC does not store u8 samples; it stores s8, s16 or "
                                "s24"},
             {"out.flac", "float", "FLAC does not store float samples"},
             {"out.aiff", "s8", ""},
             {"out.wav", "u8", ""},
         }) {
        SCOPED_TRACE(std::string(row.file) + " " + row.format);
        Result result = Zmedia({"run", "-q", std::string("testsrc seconds=0.1 rate=44100 ! file location=") +
                                              Work(row.file) + " format=" + row.format});
        if (*row.says == '\0') {
            EXPECT_EQ(0, result.status) << result.err;
            continue;
        }
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(1, CountLines(result.err)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.says)) << result.err;
        // No rate it was never given, no negotiation.
        EXPECT_EQ(std::string::npos, result.err.find("48000")) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("Bad media format")) << result.err;
    }
}

// An X display that cannot be reached leaves the windows off-screen, which
// the platform says in its own line; nothing else speaks of an error.
TEST_F(HostTest, AnUnreachableDisplayGivesNoErrorLineOnARunThatSucceeds)
{
    int display = 90;
    struct stat status;
    while (display < 200 && (stat(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), &status) == 0 ||
                             stat(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), &status) == 0))
        display++;
    // libdbus, which SDL starts on its way to an X display it cannot reach,
    // keeps an allocation to the process's end: not this program's leak.
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    if (const char* options = getenv("ASAN_OPTIONS"))
        sanitizer += std::string(":") + options + ":detect_leaks=0";
    Result result = Zmedia({"run", "testsrc seconds=0.1 ! spectrum ! ZSonogram ! null"}, nullptr,
                           {"DISPLAY=:" + std::to_string(display), "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", sanitizer});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("windows stay off-screen")) << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("error")) << result.err;
}

}  // namespace
