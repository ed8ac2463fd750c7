// JACK, ALSA, PipeWire, FFTW, libpng, libsoxr, libebur128 and lilv are
// opened only by the runs that need them. A run
// that needs one that cannot be opened fails with one line naming it, and
// runs that do not need it never notice.
#include "HostTestSupport.h"

namespace {

using zmedia_test::CountLines;
using zmedia_test::HostTest;
using zmedia_test::Result;

class MissingLibraryTest : public HostTest {
protected:
    // A folder searched before the system's, holding an unloadable file
    // under the library's name: the loader stops at it.
    std::string BrokenLibrary(const std::string& file)
    {
        const std::string folder = fDir + "/broken-" + file;
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        FILE* stub = fopen((folder + "/" + file).c_str(), "wb");
        EXPECT_NE(stub, nullptr);
        if (stub != nullptr) {
            fputs("not a library\n", stub);
            fclose(stub);
        }
        return "LD_LIBRARY_PATH=" + folder;
    }
};

struct NeedCase {
    const char* file;
    std::vector<std::string> args;  // a run that needs the library
    const char* said;               // in its error line
};

TEST_F(MissingLibraryTest, ARunThatNeedsAnUnloadableLibraryFailsWithOneLineNamingIt)
{
    const std::vector<NeedCase> cases = {
        {"libjack.so.0", {"run", "--realtime", "jack ! null"}, "'jack' (element 1): cannot load the JACK client library"},
        {"libjack.so.0", {"run", "--realtime", "testsrc seconds=1 ! jack"}, "'jack' (element 2): cannot load the JACK client library"},
        {"libasound.so.2", {"run", "--realtime", "alsa ! null"}, "'alsa' (element 1): cannot load the ALSA library"},
        {"libasound.so.2", {"run", "--realtime", "testsrc seconds=1 ! alsa"}, "'alsa' (element 2): cannot load the ALSA library"},
        {"libasound.so.2", {"devices", "alsa"}, "cannot load the ALSA library"},
        {"libpipewire-0.3.so.0", {"run", "--realtime", "pipewire ! null"},
         "'pipewire' (element 1): cannot load the PipeWire client library"},
        {"libpipewire-0.3.so.0", {"run", "--realtime", "testsrc seconds=1 ! pipewire"},
         "'pipewire' (element 2): cannot load the PipeWire client library"},
        {"libfftw3f.so.3", {"run", "testsrc seconds=1 ! spectrum ! null"}, "'spectrum' (element 2): cannot load FFTW"},
        {"libpng16.so.16", {"run", "--png-dir", "", "testsrc seconds=1 ! null"}, "cannot save pictures in"},
        {"libsoxr.so.0", {"run", "testsrc seconds=1 ! file rate=48000 location="}, "cannot resample: cannot load libsoxr"},
        {"libebur128.so.1", {"run", "--levels", "testsrc seconds=1 ! null"}, "cannot measure levels: cannot load libebur128"},
        {"liblilv-0.so.0", {"run", "testsrc seconds=1 ! lv2 plugin=http://example.org/zmedia-test/none ! null"},
         "LV2 plugin 'http://example.org/zmedia-test/none' (element 2): cannot load lilv"},
    };
    for (NeedCase c : cases) {
        for (std::string& arg : c.args) {
            if (arg.empty())
                arg = Work("pictures");
            if (arg.back() == '=')
                arg += Work("resampled.wav");
        }
        Result result = Zmedia(c.args, nullptr, {BrokenLibrary(c.file)});
        EXPECT_EQ(result.status, 1) << c.file << ": " << result.err;
        EXPECT_EQ(CountLines(result.err), 1) << result.err;
        EXPECT_EQ(result.err.rfind("zmedia: error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(std::string(c.file) + ": "), std::string::npos) << "the file is not named: "
                                                                                   << result.err;
        nftw(
            (fDir + "/broken-" + c.file).c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 4,
            FTW_DEPTH | FTW_PHYS);
    }
}

TEST_F(MissingLibraryTest, RunsThatDoNotNeedTheLibrariesDoNotOpenThem)
{
    std::string path = "LD_LIBRARY_PATH=";
    for (const char* file : {"libjack.so.0", "libasound.so.2", "libpipewire-0.3.so.0", "libfftw3f.so.3",
                             "libpng16.so.16", "libsoxr.so.0", "libebur128.so.1", "liblilv-0.so.0"})
        path += BrokenLibrary(file).substr(strlen("LD_LIBRARY_PATH=")) + ":";
    const std::string output = Work("out.wav");
    Result result = Zmedia({"run", "-q", "testsrc seconds=1 ! ZAmplifier Factor=0.5 ! file location=" + output},
                           nullptr, {path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    struct stat written = {};
    EXPECT_EQ(stat(output.c_str(), &written), 0);
    EXPECT_GT(written.st_size, 44100 * 4);

    // --version asks each library and says which one it could not open.
    Result version = Zmedia({"--version"}, nullptr, {path});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("\n  cannot load FFTW (single precision): "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("\n  cannot load libpng: "), std::string::npos) << version.out;
}

// The same runs with the system's libraries: what failed above was the
// library, not the run.
TEST_F(MissingLibraryTest, TheSameRunsWorkWithTheLibraries)
{
    Result spectrum = Zmedia({"run", "-q", "testsrc seconds=1 ! spectrum ! null"});
    EXPECT_EQ(spectrum.status, 0) << spectrum.err;
    Result pictures = Zmedia({"run", "-q", "--png-dir", Work("pictures"), "testsrc seconds=1 ! null"});
    EXPECT_EQ(pictures.status, 0) << pictures.err;
    // No JACK server runs here: the library opens and the server is not found.
    Result jack = Zmedia({"run", "--realtime", "jack server=zmedia-test-nobody ! null"});
    EXPECT_EQ(jack.status, 1);
    EXPECT_NE(jack.err.find("cannot reach the JACK server 'zmedia-test-nobody'"), std::string::npos) << jack.err;
    Result version = Zmedia({"--version"});
    EXPECT_NE(version.out.find("\n  fftw-3."), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("\n  libpng 1."), std::string::npos) << version.out;
}

}  // namespace
