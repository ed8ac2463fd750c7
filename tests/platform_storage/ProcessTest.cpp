// Programs on paths, without a command interpreter.

#include "TempDir.h"

#include <Process.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct StatusCase {
    std::vector<std::string> argv;
    bool exited;
    int code;  // exit code, or the signal
};

TEST(RunCommand, GivesWhatSystemWouldForTheSameCommand)
{
    const StatusCase cases[] = {
        {{"true"}, true, 0},
        {{"false"}, true, 1},
        {{"sh", "-c", "exit 7"}, true, 7},
        {{"/no/such/program"}, true, 127},
        {{"no-such-program-anywhere"}, true, 127},
        {{"sh", "-c", "kill -TERM $$"}, false, SIGTERM},
        {{""}, true, 127},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        int status = zplatform::RunCommand(c.argv);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.code);
        }
    }
    EXPECT_EQ(zplatform::RunCommand({}), 127 << 8);
}

TEST(RunCommand, EveryPathReachesTheProgramAsOneArgument)
{
    TempDir dir;
    // Run from the folder, so that anything a shell would have run from the
    // names would leave its files here.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const std::string folder = dir / (std::string(kOddName) + "/sub");
    EXPECT_EQ(zplatform::RunCommand({"mkdir", "-p", "--", folder}), 0);
    EXPECT_TRUE(IsDirectory(folder));
    EXPECT_EQ(zplatform::RunCommand({"touch", "--", folder + "/-rf"}), 0);
    EXPECT_TRUE(IsFile(folder + "/-rf"));
    // "--" keeps a leading '-' from being an option.
    EXPECT_EQ(zplatform::RunCommand({"touch", "--", "-n"}), 0);
    EXPECT_TRUE(IsFile(dir / "-n"));
    EXPECT_EQ(chdir(cwd), 0);
    for (const char* pwned : {"PWNED", "PWNED2", "PWNED3"})
        EXPECT_FALSE(IsFile(dir / pwned)) << pwned;
    // The failure of the program is its status, not ours.
    EXPECT_NE(zplatform::RunCommand({"mkdir", "--", folder}), 0);
}

struct Captured {
    std::string text;
    bool otherThread = false;
    pthread_t caller = pthread_self();
};

void Capture(const char* data, size_t size, void* cookie)
{
    auto* captured = static_cast<Captured*>(cookie);
    captured->text.append(data, size);
    captured->otherThread = captured->otherThread || !pthread_equal(pthread_self(), captured->caller);
}

// Standard output and standard error of the process go to files while it
// lives, so that what a program printed past the hook shows.
class StreamsToFiles {
public:
    explicit StreamsToFiles(const std::string& directory)
        : fOutPath(directory + "/out"), fErrPath(directory + "/err")
    {
        fflush(stdout);
        fflush(stderr);
        fSavedOut = dup(1);
        fSavedErr = dup(2);
        const int out = open(fOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(fErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    ~StreamsToFiles() { Restore(); }
    void Restore()
    {
        if (fSavedOut < 0)
            return;
        dup2(fSavedOut, 1);
        dup2(fSavedErr, 2);
        close(fSavedOut);
        close(fSavedErr);
        fSavedOut = fSavedErr = -1;
    }
    std::string Out() const { return Read(fOutPath); }
    std::string Err() const { return Read(fErrPath); }

private:
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string fOutPath, fErrPath;
    int fSavedOut = -1, fSavedErr = -1;
};

struct HookCase {
    const char* name;
    std::vector<std::string> argv;
    int code;              // exit code
    const char* captured;  // what the hook got, in this order; nullptr: see `contains`
    const char* contains;
};

// With a hook, both of a program's streams reach it, in the order printed,
// on the caller's thread, and nothing reaches the process's own streams;
// the status is the program's as before.
TEST(RunCommand, AHookTakesBothStreamsOfTheProgram)
{
    TempDir dir;
    const HookCase cases[] = {
        {"both streams in order", {"sh", "-c", "echo out; echo err >&2; printf last"}, 0, "out\nerr\nlast", nullptr},
        {"a failing mkdir says why", {"mkdir", "--", dir / "no/such/parent"}, 1, nullptr, "No such file or directory"},
        {"a program that cannot start", {"/no/such/program"}, 127, "", nullptr},
        {"nothing printed", {"true"}, 0, "", nullptr},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        Captured captured;
        StreamsToFiles streams(dir.Path());
        zplatform::SetCommandOutputHook(&Capture, &captured);
        const int status = zplatform::RunCommand(c.argv);
        zplatform::SetCommandOutputHook(nullptr, nullptr);
        streams.Restore();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        if (c.captured != nullptr)
            EXPECT_EQ(captured.text, c.captured);
        else
            EXPECT_NE(captured.text.find(c.contains), std::string::npos) << captured.text;
        EXPECT_FALSE(captured.otherThread);
        EXPECT_EQ(streams.Out(), "");
        EXPECT_EQ(streams.Err(), "");
    }
}

// Without one (or once it is removed) the program shares the process's
// streams, as system() would have it.
TEST(RunCommand, WithoutAHookTheProgramPrintsToTheProcesssStreams)
{
    TempDir dir;
    Captured captured;
    zplatform::SetCommandOutputHook(&Capture, &captured);
    zplatform::SetCommandOutputHook(nullptr, nullptr);
    StreamsToFiles streams(dir.Path());
    const int status = zplatform::RunCommand({"sh", "-c", "echo out; echo err >&2"});
    streams.Restore();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(captured.text, "");
    EXPECT_EQ(streams.Out(), "out\n");
    EXPECT_EQ(streams.Err(), "err\n");
}

}  // namespace
