// The monitor files run as programs: the question, the answers, and the
// copy into media/ZMedia below the user's add-on folder, end to end with a
// home of the test's own.

#include "TempDir.h"

#include <Process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Spawns the add-on files as programs, answers their install question and checks the exit status,
// the output and what is on the disk afterwards. A case starts with a temporary home whose
// environment variables lead the program there. A run object then spawns the program on pipes or
// on a pseudo-terminal; the test may wait for a prompt, types an answer, and finishes the run,
// which collects the remaining output and the wait status. The files are examined after that,
// often against a listing taken before the run. The whole suite is repeated for each add-on named
// at the end.
const std::string kAddOns = ZMEDIA_TEST_ADDON_DIR;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry below root with its kind, mode, size and contents' start: what
// "untouched" is checked against.
std::map<std::string, std::string> Listing(const std::string& root)
{
    // The key is the full path; the value joins mode, size and modification time to the
    // nanosecond. Folders are entries too, so a file added to a subfolder also shows in that
    // folder's time. lstat describes a symbolic link itself, not what it points to.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        entries[entry.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return entries;
}

// A run of the program with the environment a new user would have: a home,
// no display, and the sanitizer settings of the test run.
class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::map<std::string, std::string>& env,
        const std::string& cwd, bool terminal = false)
    {
        std::vector<std::string> vars;
        // The environment is built from nothing, not inherited. A variable that the case sets
        // itself is left out here, so that PATH, for one, does not appear twice with two values.
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = getenv(keep); value && !env.count(keep))
                vars.push_back(std::string(keep) + "=" + value);
        }
        vars.push_back("ZMEDIA_HEADLESS=1");
        for (const auto& [name, value] : env)
            vars.push_back(name + "=" + value);
        // These pointers lead into the strings of `vars`, which must not grow or change from here
        // until the spawn. The list ends with a null pointer, as exec requires.
        std::vector<char*> envp;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2], out[2], err[2];
        // On a terminal the child gets the slave side as all three standard descriptors, so
        // prompts and messages arrive mixed on the master side. The child closes its copy of the
        // master, which belongs to the test alone.
        if (terminal) {
            int slave;
            openpty(&fTerminal, &slave, nullptr, nullptr, nullptr);
            for (int fd : {0, 1, 2})
                posix_spawn_file_actions_adddup2(&actions, slave, fd);
            posix_spawn_file_actions_addclose(&actions, fTerminal);
            fSlave = slave;
        } else {
            // Close-on-exec keeps the child from inheriting the original pipe ends; the copies
            // made by dup2 lose the flag and stay open. If the child kept the writing end of its
            // own input, it would never see that input end.
            pipe2(in, O_CLOEXEC);
            pipe2(out, O_CLOEXEC);
            pipe2(err, O_CLOEXEC);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        }
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // The signals that stop a program do so, whatever the test runner
        // ignores.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t stops;
        sigemptyset(&stops);
        for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
            sigaddset(&stops, s);
        posix_spawnattr_setsigdefault(&attributes, &stops);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        // posix_spawn returns the error number instead of setting errno, so 0 is the one value
        // that means started.
        fSpawn = posix_spawn(&fPid, program.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (!terminal) {
            // The test drops the child's ends. With out[1] or err[1] still open here, reading
            // would never reach the end of the stream after the program exits.
            close(in[0]);
            close(out[1]);
            close(err[1]);
            fIn = in[1];
            fOut = out[0];
            fErr = err[0];
        } else {
            // With the slave still open here, the master would not report the end of the terminal
            // once the program is gone, and the final read would hang.
            close(fSlave);
        }
    }
    ~ProgramRun()
    {
        for (int fd : {fIn, fOut, fErr, fTerminal})
            if (fd >= 0)
                close(fd);
        // A run that a failed assertion cut short is killed and reaped here. After Finish the pid
        // has been reaped and may name another process, so it must not be signalled.
        if (fPid > 0 && !fDone) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
        }
    }
    bool Started() const { return fSpawn == 0; }

    void Type(const std::string& text)
    {
        int fd = fTerminal >= 0 ? fTerminal : fIn;
        // ASSERT_EQ needs a void method and returns from this one only; the test that called it
        // goes on. An empty text writes nothing and passes.
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    }
    void EndInput()
    {
        close(fIn);
        // Forgetting the descriptor keeps Finish and the destructor from closing it again, by when
        // the number could belong to another file.
        fIn = -1;
    }
    // Reads what the program shows (standard error, or the terminal) until
    // `text` appears; false after five seconds.
    bool WaitFor(const std::string& text)
    {
        int fd = fTerminal >= 0 ? fTerminal : fErr;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The search covers everything shown since the start, so text that came along with an
        // earlier prompt is found at once, without another read. The deadline is for the whole
        // wait, not for each read.
        while (fShown.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                return false;
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            fShown.append(buffer, (size_t)n);
        }
        return true;
    }
    // Waits for the end; the exit status and everything written.
    int Finish()
    {
        // Closing the input first lets a program that still waits for an answer see the end of it,
        // instead of both sides waiting for each other.
        if (fIn >= 0)
            EndInput();
        auto drain = [](int fd, std::string* into) {
            if (fd < 0)
                return;
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                into->append(buffer, (size_t)n);
        };
        // Output is read to its end before waitpid, because a program blocked on a full pipe would
        // never exit.
        drain(fOut, &fStdout);
        drain(fErr, &fShown);
        if (fTerminal >= 0)
            drain(fTerminal, &fShown);  // EIO once the program is gone
        // This is the raw wait status, not the exit code: callers take it apart with WIFEXITED,
        // WEXITSTATUS or WIFSIGNALED. An exit code of 255 arrives as 0xff00.
        int status = -1;
        waitpid(fPid, &status, 0);
        fDone = true;
        return status;
    }
    const std::string& Stdout() const { return fStdout; }
    const std::string& Shown() const { return fShown; }

private:
    pid_t fPid = -1;
    int fSpawn = -1;
    bool fDone = false;
    int fIn = -1, fOut = -1, fErr = -1, fTerminal = -1, fSlave = -1;
    std::string fStdout, fShown;
};

// Members are initialised in the order they are declared, so `dir` must come before `data`, and
// `data` before `target`. Only the temporary folder is made here; the paths below it are plain
// strings until a test or the installer creates them.
struct Home {
    TempDir dir;
    std::string data = dir / "data";
    std::string target = data + "/zmedia/add-ons/media/ZMedia";
    std::map<std::string, std::string> Env() const
    {
        return {{"HOME", dir / "home"}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", dir / "config"}};
    }
};

// Runs the program once on pipes and returns its wait status. The answer is typed without waiting
// for the question; it stays in the pipe until the program reads it. Standard output goes to `out`
// if that is given, while standard error is dropped.
int Answer(const std::string& program, const Home& home, const std::string& answer, std::string* out = nullptr)
{
    ProgramRun run(program, home.Env(), home.dir.Path());
    EXPECT_TRUE(run.Started());
    run.Type(answer);
    int status = run.Finish();
    if (out)
        *out = run.Stdout();
    return status;
}

struct AnswerCase {
    const char* input;
    bool installs;
};

// The parameter is the add-on's file name, which serves both to find the program and to name the
// installed copy expected.
class Installer : public ::testing::TestWithParam<const char*> {
protected:
    std::string Program() const { return kAddOns + "/" + GetParam(); }
};

TEST_P(Installer, AsksAndCopiesItselfOnlyOnYes)
{
    const AnswerCase cases[] = {
        {"No\n", false}, {"2\n", false}, {"", false}, {"whatever\n", false},
        {"Yes\n", true}, {"y\n", true}, {"1\n", true},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::string("answer \"") + c.input + "\"");
        Home home;
        mkdir((home.dir / "home").c_str(), 0700);
        // Taken after "home" is made and before the program starts, so that any difference later
        // is the program's doing.
        const auto before = Listing(home.dir.Path());
        ProgramRun run(Program(), home.Env(), home.dir.Path());
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitFor(std::string(GetParam()) + " is a MediaKit AddOn.\nDo you want to install " +
                                GetParam() + " now?"));
        // For the empty input nothing is written, and Finish then closes the pipe: the program
        // sees the end of its input, which must count as a no.
        run.Type(c.input);
        int status = run.Finish();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(run.Stdout(), "");
        if (!c.installs) {
            EXPECT_EQ(Listing(home.dir.Path()), before);
            continue;
        }
        const std::string installed = home.target + "/" + GetParam();
        ASSERT_TRUE(IsFile(installed));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binaries.
        EXPECT_TRUE(ReadFile(installed) == ReadFile(Program()));
        struct stat source, copy;
        ASSERT_EQ(stat(Program().c_str(), &source), 0);
        ASSERT_EQ(stat(installed.c_str(), &copy), 0);
        // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(copy.st_mode & 07777, source.st_mode & 07777);
        EXPECT_NE(copy.st_mode & 0111, 0u);  // still a program
        EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
        // Nothing else: the folder holds the one file.
        EXPECT_EQ(std::distance(fs::directory_iterator(home.target), fs::directory_iterator()), 1);
    }
}

TEST_P(Installer, OnATerminalItAsksTheUserThere)
{
    Home home;
    ProgramRun run(Program(), home.Env(), home.dir.Path(), true);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("1) Yes  2) No"));
    ASSERT_TRUE(run.WaitFor("Answer (number or name): "));
    run.Type("maybe\n");
    // On a terminal an unknown answer brings the question again, whereas on a pipe "whatever" ends
    // the program without installing.
    ASSERT_TRUE(run.WaitFor("Please answer with one of"));
    run.Type("yes\n");
    int status = run.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << run.Shown();
    EXPECT_TRUE(ReadFile(home.target + "/" + GetParam()) == ReadFile(Program()));
}

TEST_P(Installer, ASecondInstallReplacesTheFirstWhole)
{
    Home home;
    const std::string installed = home.target + "/" + GetParam();
    ASSERT_EQ(WEXITSTATUS(Answer(Program(), home, "Yes\n")), 0);
    ASSERT_TRUE(IsFile(installed));
    // Spoil the copy; a host that had it loaded keeps its own file (inode).
    struct stat first;
    ASSERT_EQ(stat(installed.c_str(), &first), 0);
    // Truncating writes into the same file, so its inode is still the one in `first`. The changed
    // mode lets the check below show that the permissions are set anew as well as the contents.
    std::ofstream(installed, std::ios::trunc) << "spoilt";
    chmod(installed.c_str(), 0600);
    std::string out;
    ASSERT_EQ(WEXITSTATUS(Answer(Program(), home, "Yes\n", &out)), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(ReadFile(installed) == ReadFile(Program()));
    struct stat second, source;
    ASSERT_EQ(stat(installed.c_str(), &second), 0);
    ASSERT_EQ(stat(Program().c_str(), &source), 0);
    EXPECT_EQ(second.st_mode & 07777, source.st_mode & 07777);
    // A new inode shows that the second install put another file in place of the old one rather
    // than writing into it.
    EXPECT_NE(second.st_ino, first.st_ino);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.target), fs::directory_iterator()), 1);

    // The installed copy, run from there, installs itself onto itself.
    ASSERT_EQ(WEXITSTATUS(Answer(installed, home, "Yes\n", &out)), 0);
    EXPECT_EQ(out, "");
    // Source and target were the same file in that run; a copy that emptied its target before
    // reading would have lost the program.
    EXPECT_TRUE(ReadFile(installed) == ReadFile(Program()));
}

TEST_P(Installer, PathsWithBlanksAndShellCharactersAreCopiedAsTheyAre)
{
    Home home;
    // The program itself lives at an odd path, and so does the user's data.
    const std::string folder = home.dir / kOddName;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The leaf holds blanks, both kinds of quotes, a semicolon and a command substitution. Pasted
    // into a shell command it would break apart or run `touch PWNED4`.
    const std::string leaf = std::string("Z 'o' \"d\" $(touch PWNED4); ") + GetParam();
    const std::string program = folder + "/" + leaf;
    // RunCommand gets the arguments as a list, `--` ends cp's options, and -p keeps the mode, so
    // the copy can still be run.
    ASSERT_EQ(zplatform::RunCommand({"cp", "-p", "--", Program(), program}), 0);
    const std::string data = folder + "/data";
    std::map<std::string, std::string> env = {{"HOME", home.dir / "home"}, {"XDG_DATA_HOME", data}};
    ProgramRun run(program, env, home.dir.Path());
    ASSERT_TRUE(run.Started());
    run.Type("Yes\n");
    int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run.Stdout(), "");
    // The installed name follows the program's own file name, here the odd leaf, and not the
    // add-on's usual name.
    const std::string installed = data + "/zmedia/add-ons/media/ZMedia/" + leaf;
    ASSERT_TRUE(IsFile(installed)) << run.Shown();
    EXPECT_TRUE(ReadFile(installed) == ReadFile(Program()));
    // The program was started with the home's folder as its working directory, so a relative
    // `touch` run by a shell would leave its file here.
    for (const char* pwned : {"PWNED", "PWNED2", "PWNED3", "PWNED4"})
        EXPECT_FALSE(IsFile(home.dir / pwned)) << pwned;
}

// `arrange` prepares the home before the listing is taken, and `line` builds the exact standard
// output expected, since it depends on the home's path and, for a failed copy, on the program's.
struct FailureCase {
    const char* name;
    std::function<void(const Home&)> arrange;
    bool noPrograms;  // PATH without mkdir and cp
    std::string (*line)(const Home&, const std::string& program);
};

TEST_P(Installer, FailuresAreOneLineAndExitZero)
{
    const FailureCase cases[] = {
        {"a file where a folder must be made",
         [](const Home& h) {
             // The folders are made only down to add-ons, which leaves the name `media` free for a
             // plain file that blocks the next level.
             zplatform::RunCommand({"mkdir", "-p", "--", h.data + "/zmedia/add-ons"});
             std::ofstream(h.data + "/zmedia/add-ons/media") << "mine";
         },
         false,
         [](const Home& h, const std::string&) {
             return "AddOnInstallApp: Cannot create add-on directory " + h.target + ".\n";
         }},
        {"a file where the target folder is",
         [](const Home& h) {
             zplatform::RunCommand({"mkdir", "-p", "--", h.data + "/zmedia/add-ons/media"});
             std::ofstream(h.target) << "mine";
         },
         false,
         [](const Home& h, const std::string&) {
             return "AddOnInstallApp: Cannot create add-on directory " + h.target + ".\n";
         }},
        {"no mkdir to run", [](const Home&) {}, true,
         [](const Home& h, const std::string&) {
             return "AddOnInstallApp: Cannot create add-on directory " + h.target + ".\n";
         }},
        {"no cp to run",
         [](const Home& h) { zplatform::RunCommand({"mkdir", "-p", "--", h.target}); }, true,
         [](const Home& h, const std::string& program) {
             // The target folder was made beforehand, so the missing mkdir does not decide this
             // case and the line expected is the one for the copy.
             return "AddOnInstallApp: Could not install " + program + " to " + h.target + ".\n";
         }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        c.arrange(home);
        const auto before = Listing(home.dir.Path());
        auto env = home.Env();
        // Replacing PATH in the case's environment also keeps the test's own PATH out, because the
        // run does not carry over a variable that is already set.
        if (c.noPrograms)
            env["PATH"] = "/nonexistent";
        ProgramRun run(Program(), env, home.dir.Path());
        ASSERT_TRUE(run.Started());
        run.Type("Yes\n");
        int status = run.Finish();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The message names the program by its resolved path, so symbolic links in the build
        // folder's path must be resolved here too. realpath allocates the string, which is why it
        // is freed below.
        char* real = realpath(Program().c_str(), nullptr);
        EXPECT_EQ(run.Stdout(), c.line(home, real));
        free(real);
        // Whatever was there stays; no half copy is left.
        auto after = Listing(home.dir.Path());
        // Only entries that existed before are compared. One that has vanished reads as an empty
        // string from the map and so fails. New entries are not noticed by this loop; the two
        // checks after it look for the copy and for a temporary one.
        for (const auto& [path, what] : before)
            EXPECT_EQ(after[path], what) << path;
        EXPECT_FALSE(IsFile(home.target + "/" + GetParam()));
        EXPECT_FALSE(IsFile(home.target + "/." + GetParam() + ".installing"));
    }
}

// A pid that named a process once and names none now.
pid_t GonePid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Until it is reaped, an ended child remains as a zombie and its pid still counts as existing,
    // so the wait is what makes the pid name nothing.
    waitpid(child, nullptr, 0);
    return child;
}

// `leaf` gets the add-on's name and is called in the middle of the test, so a pid is chosen only
// just before the leftover file is made.
struct LeftoverCase {
    const char* name;
    std::string (*leaf)(const std::string& program);  // in the target folder
    bool removed;
};

// Temporary copies that an installer killed half-way left behind go at the
// next install; one of an installer that is still at work, and names that
// only look alike, stay.
TEST_P(Installer, TheNextInstallRemovesStaleTemporaryCopies)
{
    // The test process itself plays the installer still at work, since it lives through the whole
    // run. If its pid is 4321, the third name for ZSonogram is ".ZSonogram.installing-4321", and
    // that file must stay.
    const LeftoverCase cases[] = {
        {"an older build's name", [](const std::string& p) { return "." + p + ".installing"; }, true},
        {"a process that is gone",
         [](const std::string& p) { return "." + p + ".installing-" + std::to_string(GonePid()); }, true},
        {"an installer still at work",
         [](const std::string& p) { return "." + p + ".installing-" + std::to_string(getpid()); }, false},
        {"not a process number", [](const std::string& p) { return "." + p + ".installing-12x"; }, false},
        {"another add-on's", [](const std::string&) { return std::string(".ZOther.installing"); }, false},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        ASSERT_EQ(zplatform::RunCommand({"mkdir", "-p", "--", home.target}), 0);
        const std::string leftover = home.target + "/" + c.leaf(GetParam());
        std::ofstream(leftover) << "half a copy";
        std::string out;
        const int status = Answer(Program(), home, "Yes\n", &out);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(ReadFile(home.target + "/" + GetParam()) == ReadFile(Program()));
        // A leftover that stays makes two files in the folder together with the new copy; one that
        // is removed leaves the copy alone, which is the count checked next.
        EXPECT_EQ(IsFile(leftover), !c.removed);
        // Nothing but the copy and what stays.
        EXPECT_EQ(std::distance(fs::directory_iterator(home.target), fs::directory_iterator()), c.removed ? 1 : 2);
    }
}

// An installer killed while its copy is made leaves its temporary copy;
// the next one cleans up and installs.
TEST_P(Installer, AKillDuringTheCopyIsCleanedUpByTheNextInstall)
{
    Home home;
    const std::string bin = home.dir / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    {
        std::ofstream cp(bin + "/cp");
        cp << "#!/bin/sh\n/bin/cp \"$@\" && kill -KILL $PPID\nexit 1\n";
    }
    ASSERT_EQ(chmod((bin + "/cp").c_str(), 0700), 0);
    auto env = home.Env();
    // The test's folder comes first so that its cp is found before the system's, while mkdir is
    // still found in the usual places.
    env["PATH"] = bin + ":/usr/bin:/bin";
    ProgramRun killed(Program(), env, home.dir.Path());
    ASSERT_TRUE(killed.Started());
    killed.Type("Yes\n");
    const int status = killed.Finish();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    int temporaries = 0;
    // rfind from position 0 is a prefix test, and each match adds one. The prefix fits a temporary
    // name with or without a process number after it.
    for (const auto& entry : fs::directory_iterator(home.target))
        temporaries += entry.path().filename().string().rfind("." + std::string(GetParam()) + ".installing", 0) == 0;
    ASSERT_EQ(temporaries, 1) << "the killed install left no temporary copy: the case shows nothing";
    EXPECT_FALSE(IsFile(home.target + "/" + GetParam()));

    // This run uses the ordinary environment and so the real cp. The pid of the killed installer
    // was reaped by Finish, so its temporary copy counts as stale.
    ASSERT_EQ(WEXITSTATUS(Answer(Program(), home, "Yes\n")), 0);
    EXPECT_TRUE(ReadFile(home.target + "/" + GetParam()) == ReadFile(Program()));
    EXPECT_EQ(std::distance(fs::directory_iterator(home.target), fs::directory_iterator()), 1);
}

// Stopped while it copies (Ctrl-C, kill, a closed terminal), the installer
// takes its temporary copy with it and ends by that signal.
TEST_P(Installer, AStopDuringTheCopyLeavesNoTemporaryCopy)
{
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(stop));
        Home home;
        const std::string bin = home.dir / "bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        {
            // The copy is made, then its maker stopped before it could
            // take its name.
            std::ofstream cp(bin + "/cp");
            // The signal goes into the script as a number: for SIGTERM the line reads `kill -15
            // $PPID`.
            cp << "#!/bin/sh\n/bin/cp \"$@\" && kill -" << stop << " $PPID\nexit 1\n";
        }
        ASSERT_EQ(chmod((bin + "/cp").c_str(), 0700), 0);
        auto env = home.Env();
        env["PATH"] = bin + ":/usr/bin:/bin";
        ProgramRun run(Program(), env, home.dir.Path());
        ASSERT_TRUE(run.Started());
        run.Type("Yes\n");
        const int status = run.Finish();
        // The program has to end by the signal itself; cleaning up and then leaving with an
        // ordinary exit code would not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
        // An empty folder means something only if the install got as far as making it, and
        // iterating over a missing one would throw.
        ASSERT_TRUE(fs::is_directory(home.target));
        // The message is evaluated only when the check fails, which is when there is an entry to
        // name; in an empty folder the iterator must not be dereferenced.
        EXPECT_EQ(std::distance(fs::directory_iterator(home.target), fs::directory_iterator()), 0)
            << fs::directory_iterator(home.target)->path();
    }
}

TEST_P(Installer, AProgramWhoseFileIsGoneEndsWithoutCopying)
{
    Home home;
    const std::string program = home.dir / GetParam();
    // The test deletes the program's file below, so it works on a copy of its own and leaves the
    // built one alone.
    ASSERT_EQ(zplatform::RunCommand({"cp", "-p", "--", Program(), program}), 0);
    ProgramRun run(program, home.Env(), home.dir.Path());
    ASSERT_TRUE(run.Started());
    // The question proves that the program is loaded and running. Without this wait the file could
    // be gone before it had started.
    ASSERT_TRUE(run.WaitFor("Do you want to install"));
    ASSERT_EQ(unlink(program.c_str()), 0);
    run.Type("Yes\n");
    int status = run.Finish();
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(WEXITSTATUS(status), 255);  // exit(-1)
    EXPECT_EQ(run.Stdout(), "");
    EXPECT_FALSE(IsFile(home.target + "/" + GetParam()));
}


// The host finds the installed copy, and shows the program's resources.
TEST_P(Installer, TheHostListsTheCopyAndShowsTheProgramsResources)
{
    Home home;
    ASSERT_EQ(WEXITSTATUS(Answer(Program(), home, "Yes\n")), 0);
    const std::string zmedia = std::string(ZMEDIA_TEST_BIN_DIR) + "/zmedia";
    // Runs the host with the given arguments and returns its standard output; standard error is
    // not captured. The lambda returns a value, so it can use the EXPECT checks but not the ASSERT
    // ones.
    auto output = [&](std::vector<std::string> args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        std::vector<std::string> vars = {"XDG_DATA_HOME=" + home.data, "HOME=" + (home.dir / "home"),
                                         "ZMEDIA_HEADLESS=1"};
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = getenv(keep))
                vars.push_back(std::string(keep) + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        // `args` is the lambda's own copy. The program name must go in before the pointers are
        // collected, because inserting moves the strings.
        args.insert(args.begin(), zmedia);
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid;
        EXPECT_EQ(posix_spawn(&pid, zmedia.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The reading loop ends only when no writing end is left open, so the test's own must be
        // closed first.
        close(fds[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, (size_t)n);
        close(fds[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        return text;
    };
    const std::string listed = output({"list"});
    // The newline in the search text makes the path end its line, so a longer name that merely
    // starts the same does not count.
    EXPECT_NE(listed.find(home.target + "/" + GetParam() + "\n"), std::string::npos) << listed;

    const bool sonogram = std::string(GetParam()) == "ZSonogram";
    const std::string info = output({"info", "--verbose", Program()});
    // The sizes are one more than the text's length, as for a string stored with its closing zero:
    // the signature ending in Sonogram has 40 characters and gives 41, the one ending in
    // Spectrogram has 43 and gives 44.
    const std::string expected[] = {
        std::string("\"ZMEDIA:APP_SIG\"") + " (" + (sonogram ? "41" : "44") + " bytes): application/x-vnd.orvane.ZMedia." +
            (sonogram ? "Sonogram" : "Spectrogram"),
        std::string("\"ZMEDIA:APP_VERSION\" (340 bytes): 1.0.1 beta, internal ") + (sonogram ? "18" : "17") +
            ", \"" + GetParam() + "\", \"" + GetParam() + " 1.0 Beta 1 Build " + (sonogram ? "18" : "17") + "\"",
        "\"ZMEDIA:APP_FLAGS\" (4 bytes): 0x0 (single launch)",
        "\"ZMEDIA:TYPE\" (35 bytes): application/x-vnd.Be-elfexecutable",
    };
    // Each line is looked for by itself, so neither the order of the resources nor other output
    // between them matters.
    for (const std::string& line : expected)
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
}

// The generator puts the add-on's name in the test's name, where the default would be an index.
// GoogleTest requires such names to be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Monitors, Installer, ::testing::Values("ZSonogram", "ZSpectrogram"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
