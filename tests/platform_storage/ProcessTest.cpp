// Programs on paths, without a command interpreter.

#include "TempDir.h"

#include <Process.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>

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

}  // namespace
