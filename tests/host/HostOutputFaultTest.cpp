// zmedia's output file under signals and file-system conditions: a closed
// standard output, a file size limit, a run killed half-way, an existing
// file with its own mode and owner, a symbolic link, the longest legal
// names, repeated float runs, and a named pipe that nobody writes.
#include "ZmediaChild.h"

#include <sndfile.h>

#include <cstdio>
#include <sys/ioctl.h>
#include <sys/mount.h>

namespace {

using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::HoldsFileIn;
using zmedia_test::ReadWholeFile;

class OutputFaultTest : public zmedia_test::ZmediaFixture {
protected:
    void WriteText(const std::string& path, const std::string& text)
    {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }

    sf_count_t FramesIn(const std::string& path)
    {
        SF_INFO info = {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr)
            return -1;
        sf_close(file);
        return info.frames;
    }
};

// ---- a closed standard output and a file size limit ----

struct ClosedOutputCase {
    const char* name;
    const char* pipeline;  // OUT stands for the output path
    std::vector<std::string> options;
    bool succeeds;
    const char* errorPart;  // in the one error line
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClosedOutputTest : public OutputFaultTest, public ::testing::WithParamInterface<ClosedOutputCase> {};

// The nodes print their format diagnostics on standard output while they
// connect: with nobody reading it, that write must fail like any other.
TEST_P(ClosedOutputTest, EndsInTheNormalPathWhenNobodyReadsStandardOutput)
{
    const ClosedOutputCase& c = GetParam();
    std::string pipeline = c.pipeline;
    pipeline.replace(pipeline.find("OUT"), 3, Work("out.wav"));
    ChildOptions options;
    options.stdoutClosedPipe = true;
    if (!c.succeeds) {
        // A stalled graph ends with a buffer still held downstream; its group
        // is kept on purpose, which LeakSanitizer would count as a leak.
        const char* asan = getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                      (asan != nullptr && asan[0] != '\0' ? ":" : "") + "detect_leaks=0");
    }
    std::vector<std::string> runOptions = {"--addon-path", ZMEDIA_TEST_FAULTY_ADDON_DIR};
    runOptions.insert(runOptions.end(), c.options.begin(), c.options.end());
    ChildResult result = Run(pipeline, runOptions, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "died of signal " << result.signal;
    if (c.succeeds) {
        EXPECT_EQ(result.status, 0) << result.err;
        // The summary is on standard error, and nothing went wrong.
        EXPECT_EQ(result.err.rfind("zmedia: ", 0), 0u) << result.err;
        EXPECT_EQ(result.err.find("error"), std::string::npos) << result.err;
        EXPECT_EQ(WorkFiles(), std::set<std::string>{"out.wav"});
        EXPECT_EQ(FramesIn(Work("out.wav")), 4410);
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.errorPart), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(WorkFiles(), std::set<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ClosedOutputTest,
    ::testing::Values(
        ClosedOutputCase{"success", "testsrc seconds=0.1 ! ZAmplifier Factor=1 ! file location=OUT", {}, true,
                         ""},
        ClosedOutputCase{"lost_frames", "testsrc seconds=0.1 ! ZDropper ! file location=OUT",
                         {"--buffer-frames", "1000"}, false,
                         "lost frames"},
        ClosedOutputCase{"stall", "testsrc seconds=1 ! ZHoarder ! file location=OUT", {"--stall-timeout", "0.3"},
                         false, "stalled"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputFaultTest, FileSizeLimitFailsWithOneLineAndLeavesNothing)
{
    WriteText(Work("old.wav"), "the previous take");
    ChildOptions options;
    options.fileSizeLimit = 64 * 1024;
    ChildResult result = Run("testsrc seconds=2 ! ZAmplifier Factor=1 ! file location=" + Work("old.wav"), {}, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "died of signal " << result.signal;
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"old.wav"});
    EXPECT_EQ(ReadWholeFile(Work("old.wav")), "the previous take");
}

// ---- write errors in every container ----

// Where an output's writes fail part-way: a full file system, a file size
// limit, standard output on a device that takes nothing or on a pipe whose
// reader is gone.
enum class FailurePlace { kFullDisk, kSizeLimit, kDevFull, kClosedPipe };

struct WriteFailureCase {
    const char* name;
    const char* type;  // the container, by type= and extension
    FailurePlace place;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteFailureTest : public OutputFaultTest, public ::testing::WithParamInterface<WriteFailureCase> {
protected:
    void TearDown() override
    {
        if (!fMount.empty())
            umount2(fMount.c_str(), MNT_DETACH);
        OutputFaultTest::TearDown();
    }

    std::string fMount;
};

// Every container's writer hears of a write that did not land, also those
// whose encoder does not look at what its writes return: the run fails
// with one line and the file it would replace is as it was.
TEST_P(WriteFailureTest, FailsTheRunAndLeavesTheTargetAsItWas)
{
    const WriteFailureCase& c = GetParam();
    // Noise does not compress: 30 s take some 300 KiB even as MP3 or Ogg.
    const std::string source = "testsrc wave=noise seconds=30 rate=48000 ! file type=" + std::string(c.type) +
                               (std::string(c.type) == "raw" ? " format=s16" : "") + " location=";
    ChildOptions options;
    if (strcmp(c.type, "ogg") == 0) {
        // libsndfile's Vorbis encoder, closed after a failed write, does not
        // free its stream state: LeakSanitizer would count the library's
        // leak as the run's.
        const char* asan = getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                      (asan != nullptr && asan[0] != '\0' ? ":" : "") + "detect_leaks=0");
    }
    std::string directory = Work("out");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    if (c.place == FailurePlace::kFullDisk) {
        if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=200k") != 0)
            GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
        fMount = directory;
    }
    if (c.place == FailurePlace::kSizeLimit)
        options.fileSizeLimit = 100 * 1024;
    const std::string target = directory + "/keep." + c.type;
    WriteText(target, "the previous take");
    ChildResult result;
    if (c.place == FailurePlace::kDevFull || c.place == FailurePlace::kClosedPipe) {
        if (c.place == FailurePlace::kDevFull)
            options.stdoutPath = "/dev/full";
        else
            options.stdoutClosedPipe = true;
        result = Run(source + "-", {}, options);
    } else {
        result = Run(source + target, {}, options);
    }
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "died of signal " << result.signal;
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    const char* cause = c.place == FailurePlace::kSizeLimit    ? "File too large"
                        : c.place == FailurePlace::kClosedPipe ? "Broken pipe"
                                                               : "No space left on device";
    EXPECT_NE(result.err.find(cause), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("committed"), std::string::npos) << result.err;
    EXPECT_EQ(FilesIn(directory), std::set<std::string>{"keep." + std::string(c.type)});
    EXPECT_EQ(ReadWholeFile(target), "the previous take");
}

std::vector<WriteFailureCase> WriteFailureCases()
{
    struct Place {
        FailurePlace place;
        const char* name;
    };
    static const Place kPlaces[] = {{FailurePlace::kFullDisk, "full_disk"},
                                    {FailurePlace::kSizeLimit, "size_limit"},
                                    {FailurePlace::kDevFull, "dev_full"},
                                    {FailurePlace::kClosedPipe, "closed_pipe"}};
    static std::vector<std::string> names;
    std::vector<std::pair<const char*, FailurePlace>> cells;
    for (const char* type : {"wav", "flac", "ogg", "opus", "mp3", "aiff", "caf", "raw"}) {
        for (const Place& place : kPlaces) {
            // AIFF and CAF finish their header at the start: no pipe takes them.
            const bool streams = strcmp(type, "aiff") != 0 && strcmp(type, "caf") != 0;
            if (place.place == FailurePlace::kClosedPipe && !streams)
                continue;
            names.push_back(std::string(type) + "_" + place.name);
            cells.emplace_back(type, place.place);
        }
    }
    std::vector<WriteFailureCase> cases;
    for (size_t i = 0; i < cells.size(); i++)
        cases.push_back({names[i].c_str(), cells[i].first, cells[i].second});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ContainersAndPlaces, WriteFailureTest, ::testing::ValuesIn(WriteFailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Ctrl-C while a pipe stalls ----

struct StalledPipeCase {
    const char* name;
    bool standardInput;     // the pipe is standard input; else a named pipe given as location=
    const char* prefix;     // what the writer sends before it stalls: "", "wav-head", "wav", "flac"
    const char* options;    // more of the source element
    bool toFile;            // the run writes a file (which must not be left behind)
};

void PrintTo(const StalledPipeCase& c, std::ostream* os)
{
    *os << c.name;
}

class StalledPipeTest : public OutputFaultTest, public ::testing::WithParamInterface<StalledPipeCase> {
protected:
    // Whether the process has its own handler for SIGINT (its SigCgt mask).
    static bool CatchesInterrupts(pid_t pid)
    {
        const std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
        const std::string::size_type at = status.find("SigCgt:");
        if (at == std::string::npos)
            return false;
        const unsigned long long caught = strtoull(status.c_str() + at + 7, nullptr, 16);
        return (caught & (1ULL << (SIGINT - 1))) != 0;
    }

    // Whether the process has `path` open.
    static bool HoldsPipe(pid_t pid, const std::string& path)
    {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = opendir(fds.c_str());
        bool found = false;
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            char target[4096];
            const ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            found = found || (length > 0 && std::string(target, size_t(length)) == path);
        }
        if (dir != nullptr)
            closedir(dir);
        return found;
    }
};

// The writer stays there and sends nothing more: only the interrupt can
// end the run, at once, with 130 and no file.
TEST_P(StalledPipeTest, InterruptEndsTheRunAtOnce)
{
    const StalledPipeCase& c = GetParam();
    const std::string fifo = Work("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Read and write: opening does not wait for a reader, and the pipe
    // never reads as ended while the test holds it.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string prefix;
    if (strcmp(c.prefix, "") != 0) {
        const std::string extension = strcmp(c.prefix, "flac") == 0 ? "flac" : "wav";
        ASSERT_EQ(Run("testsrc seconds=2 ! file location=" + Work("whole." + extension)).status, 0);
        prefix = ReadWholeFile(Work("whole." + extension));
        remove(Work("whole." + extension).c_str());
        // A header and less than a buffer of frames, or half the file.
        prefix.resize(strcmp(c.prefix, "wav-head") == 0 ? 1000 : prefix.size() / 2);
    }
    // The writer's bytes all go in at once.
    fcntl(writer, F_SETPIPE_SZ, 1 << 20);
    ASSERT_LE(prefix.size(), size_t(fcntl(writer, F_GETPIPE_SZ)));
    ASSERT_EQ(write(writer, prefix.data(), prefix.size()), ssize_t(prefix.size()));
    ChildOptions options;
    options.deadlineSeconds = 20;
    // Once zmedia catches interrupts, has the pipe open and has taken all
    // there was, it waits on the writer.
    options.signalWhen = [&](pid_t pid) {
        int waiting = -1;
        return CatchesInterrupts(pid) && HoldsPipe(pid, fifo) && ioctl(writer, FIONREAD, &waiting) == 0 &&
               waiting == 0;
    };
    if (c.standardInput)
        options.stdinPath = fifo;
    const std::string source = std::string("file location=") + (c.standardInput ? "-" : fifo) + c.options;
    const std::string sink = c.toFile ? "file location=" + Work("out.wav") : "null";
    ChildResult result = Run(source + " ! " + sink, {"--stall-timeout", "30"}, options);
    close(writer);
    ASSERT_FALSE(result.timedOut) << "the interrupt did not end the run";
    EXPECT_TRUE(result.exited) << "died of signal " << result.signal;
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_EQ(result.err, "zmedia: error: interrupted\n");
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"in.fifo"});
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, StalledPipeTest,
    ::testing::Values(StalledPipeCase{"stdin_nothing_sent", true, "", "", false},
                      StalledPipeCase{"stdin_wav_header", true, "wav-head", "", false},
                      StalledPipeCase{"stdin_wav_half_to_a_file", true, "wav", "", true},
                      StalledPipeCase{"stdin_flac_half_to_a_file", true, "flac", "", true},
                      StalledPipeCase{"stdin_raw_nothing_sent", true, "", " type=raw rate=8000 channels=1 format=s16",
                                      false},
                      StalledPipeCase{"fifo_nothing_sent", false, "", "", false},
                      StalledPipeCase{"fifo_wav_half_to_a_file", false, "wav", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- killed runs ----

struct KillCase {
    const char* name;
    int signal;
    bool existing;  // a file stands at the output path before the run
};

void PrintTo(const KillCase& c, std::ostream* os)
{
    *os << c.name;
}

class KilledRunTest : public OutputFaultTest, public ::testing::WithParamInterface<KillCase> {};

// Signals the run cannot catch, or that end it without its clean-up, hit
// while the output is open and being written.
TEST_P(KilledRunTest, LeavesNothingNamedAndTheOldFileAsItWas)
{
    const KillCase& c = GetParam();
    const std::string out = Work("take.wav");
    if (c.existing)
        WriteText(out, "the previous take");
    ChildOptions options;
    options.signal = c.signal;
    const std::string work = fWork;
    options.signalWhen = [work](pid_t pid) { return HoldsFileIn(pid, work); };
    ChildResult result = Run("testsrc seconds=30 ! ZAmplifier Factor=1 ! file location=" + out,
                             {"--realtime"}, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, c.signal) << result.err;
    if (c.existing) {
        EXPECT_EQ(WorkFiles(), std::set<std::string>{"take.wav"});
        EXPECT_EQ(ReadWholeFile(out), "the previous take");
    } else {
        EXPECT_EQ(WorkFiles(), std::set<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRunTest,
                         ::testing::Values(KillCase{"kill_new", SIGKILL, false},
                                           KillCase{"kill_existing", SIGKILL, true},
                                           KillCase{"quit_new", SIGQUIT, false},
                                           KillCase{"usr1_existing", SIGUSR1, true},
                                           KillCase{"alrm_new", SIGALRM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the replaced file keeps ----

TEST_F(OutputFaultTest, ReplacingAFileKeepsItsModeAndOwner)
{
    const std::string out = Work("private.wav");
    WriteText(out, "old");
    ASSERT_EQ(chmod(out.c_str(), 0600), 0);
    // Giving a file away takes privilege: as root the owner is another
    // user's, otherwise the user's own (and the group one of theirs).
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(out.c_str(), 4321, 4322), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);

    ChildResult result = Run("testsrc seconds=0.1 ! file location=" + out);
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(FramesIn(out), 4410);
}

TEST_F(OutputFaultTest, NewFileTakesTheUmask)
{
    const mode_t old = umask(027);
    ChildResult result = Run("testsrc seconds=0.1 ! file location=" + Work("new.wav"));
    umask(old);
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat status;
    ASSERT_EQ(stat(Work("new.wav").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> what it points to
    const char* output;                                       // the path given to zmedia
    const char* written;                                      // the regular file that must get the audio
    bool targetExists;
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class LinkTest : public OutputFaultTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, WritesThroughTheLinkAndKeepsIt)
{
    const LinkCase& c = GetParam();
    ASSERT_EQ(mkdir(Work("sub").c_str(), 0755), 0);
    if (c.targetExists)
        WriteText(Work(c.written), "old");
    for (const auto& [name, target] : c.links) {
        // "/TMP/" stands for the work folder, for links that hold an absolute path.
        const std::string points = target.rfind("/TMP/", 0) == 0 ? fWork + target.substr(4) : target;
        ASSERT_EQ(symlink(points.c_str(), Work(name).c_str()), 0) << name;
    }
    ChildResult result = Run("testsrc seconds=0.1 ! file location=" + Work(c.output));
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& [name, target] : c.links) {
        struct stat status;
        ASSERT_EQ(lstat(Work(name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << name << " is still a link";
    }
    EXPECT_EQ(FramesIn(Work(c.written)), 4410);
    for (const std::string& folder : {fWork, Work("sub")}) {
        for (const std::string& name : FilesIn(folder))
            EXPECT_NE(name[0], '.') << "left behind: " << folder << "/" << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(LinkCase{"relative", {{"link.wav", "sub/real.wav"}}, "link.wav", "sub/real.wav", true},
                      LinkCase{"absolute_chain",
                               {{"a.wav", "b.wav"}, {"b.wav", "/TMP/sub/real.wav"}},
                               "a.wav",
                               "sub/real.wav",
                               true},
                      LinkCase{"dangling", {{"link.wav", "sub/new.wav"}}, "link.wav", "sub/new.wav", false},
                      LinkCase{"relative_to_its_folder", {{"sub/link.wav", "../top.wav"}}, "sub/link.wav",
                               "top.wav", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputFaultTest, EveryLegalNameLengthWorks)
{
    for (size_t length : {size_t(240), size_t(241), size_t(250), size_t(255)}) {
        const std::string name = std::string(length - 4, 'n') + ".wav";
        ChildResult result = Run("testsrc seconds=0.05 ! file location=" + Work(name));
        EXPECT_EQ(result.status, 0) << length << ": " << result.err;
        EXPECT_EQ(WorkFiles(), std::set<std::string>{name}) << length;
        remove(Work(name).c_str());
    }
    // One past the limit is the file system's refusal, said as such.
    ChildResult result = Run("testsrc seconds=0.05 ! file location=" + Work(std::string(252, 'n') + ".wav"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("File name too long"), std::string::npos) << result.err;
    EXPECT_EQ(WorkFiles(), std::set<std::string>{});
}

// ---- float files: no peak chunk that lies or stamps the time ----

TEST_F(OutputFaultTest, IdenticalFloatRunsGiveIdenticalFilesWithoutAFalsePeakChunk)
{
    for (const char* extension : {"wav", "aiff"}) {
        const std::string first = Work(std::string("first.") + extension);
        const std::string second = Work(std::string("second.") + extension);
        const std::string pipeline = "testsrc seconds=0.2 format=float amplitude=0.5 ! ZAmplifier Factor=1 ! file location=";
        ASSERT_EQ(Run(pipeline + first).status, 0);
        // The chunk's time stamp counts seconds: the second run is made in
        // a later one.
        const time_t made = time(nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (time(nullptr) == made && std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        ASSERT_NE(time(nullptr), made) << "the clock stands still";
        ASSERT_EQ(Run(pipeline + second).status, 0);
        const std::string a = ReadWholeFile(first);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, ReadWholeFile(second)) << extension;
        EXPECT_EQ(a.find("PEAK"), std::string::npos) << extension << " carries a peak chunk";
        SF_INFO info = {};
        SNDFILE* file = sf_open(first.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        // A stored peak, if a later change writes one again, must be the real one.
        double peak = -1.0;
        if (sf_command(file, SFC_GET_SIGNAL_MAX, &peak, sizeof peak) == SF_TRUE) {
            EXPECT_NEAR(peak, 0.5, 1e-3) << extension;
        }
        sf_close(file);
    }
}

// ---- a named pipe that nobody writes ----

TEST_F(OutputFaultTest, NamedPipeWithoutWriterFailsAfterTheStallTimeout)
{
    const std::string fifo = Work("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ChildOptions options;
    options.deadlineSeconds = 20;
    ChildResult result = Run("file location=" + fifo + " ! null", {"--stall-timeout", "0.5"}, options);
    ASSERT_FALSE(result.timedOut) << "blocked on the named pipe";
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("no writer"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("in.fifo"), std::string::npos) << result.err;
}

TEST_F(OutputFaultTest, NamedPipeInputIsReadOnceAWriterComes)
{
    const std::string fifo = Work("in.fifo");
    const std::string wav = Work("in.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(Run("testsrc seconds=0.1 ! file location=" + wav).status, 0);
    const std::string bytes = ReadWholeFile(wav);
    pid_t writer = fork();
    if (writer == 0) {
        // The writer comes once zmedia waits for one: until then a
        // writer's open without waiting fails (no reader).
        int fd = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline)
            usleep(5000);
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        _exit(0);
    }
    ChildResult result = Run("file location=" + fifo + " ! file location=" + Work("out.wav"),
                             {"--stall-timeout", "5"});
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(FramesIn(Work("out.wav")), 4410);
}

}  // namespace
