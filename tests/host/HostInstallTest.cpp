// cmake --install into a scratch prefix, the prefix moved elsewhere, and
// the installed host run from there with nothing of the build tree in its
// way: it must load its own library and add-ons, found relative to itself.
#include "HostTestSupport.h"

#include <fstream>
#include <sstream>

namespace {

using namespace zmedia_test;

const std::string kBuildDir = ZMEDIA_TEST_BUILD_DIR;

class InstallTest : public HostTest {
protected:
    // Runs `program` with exactly `environment`; standard output and error
    // caught in files. `during` is called with the child's pid once, while
    // it runs, until it returns true (at most 30 s).
    Result Spawn(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment, std::function<bool(pid_t)> during = nullptr,
                 const std::string& input = "/dev/null")
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string outPath = fDir + "/spawn.out";
        const std::string errPath = fDir + "/spawn.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        Result result;
        int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << strerror(spawned);
            return result;
        }
        if (during) {
            for (int i = 0; i < 3000 && !during(pid); i++)
                usleep(10000);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadWhole(outPath);
        result.err = ReadWhole(errPath);
        return result;
    }

    // The test's own environment without anything that points into the
    // build tree or adds folders to search.
    std::vector<std::string> CleanEnvironment(const std::string& bin) const
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; e++) {
            const std::string entry = *e;
            bool drop = false;
            for (const char* key : {"PATH=", "LD_LIBRARY_PATH=", "LD_PRELOAD=", "ZMEDIA_ADDON_PATH=", "XDG_DATA_HOME=",
                                    "XDG_STATE_HOME=", "HOME="})
                drop = drop || entry.rfind(key, 0) == 0;
            if (!drop)
                environment.push_back(entry);
        }
        environment.push_back("PATH=" + bin + ":/usr/bin:/bin");
        environment.push_back("XDG_DATA_HOME=" + fData);
        environment.push_back("XDG_STATE_HOME=" + fState);
        environment.push_back("HOME=" + fDir);
        return environment;
    }
};

// Every file mapped into a process, by path.
std::set<std::string> MappedFiles(pid_t pid)
{
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::string::size_type slash = line.find('/');
        if (slash != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files;
}

TEST_F(InstallTest, InstalledIntoAPrefixRunsFromThereWithoutTheBuildTree)
{
    const std::string prefix = fDir + "/prefix";
    Result install = Spawn(ZMEDIA_TEST_CMAKE, {"--install", kBuildDir, "--prefix", prefix}, CleanEnvironment("/usr/bin"));
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    // Host, library, add-ons, man page, completion.
    const std::vector<std::string> files = {"bin/zmedia",
                                            "lib/libzplatform.so",
                                            "lib/zmedia/add-ons/media/ZAmplifier",
                                            "lib/zmedia/add-ons/media/ZOffset",
                                            "lib/zmedia/add-ons/media/ZRDC",
                                            "lib/zmedia/add-ons/media/ZSonogram",
                                            "lib/zmedia/add-ons/media/ZSpectrogram",
                                            "share/man/man1/zmedia.1",
                                            "share/bash-completion/completions/zmedia"};
    for (const std::string& file : files) {
        struct stat status;
        ASSERT_EQ(stat((prefix + "/" + file).c_str(), &status), 0) << file << " not installed:\n" << install.out;
        if (file.find("add-ons") != std::string::npos || file.rfind("bin/", 0) == 0) {
            EXPECT_NE(status.st_mode & S_IXUSR, 0u) << file << " is not executable";
        }
    }

    // An installed monitor, run as a program, copies itself into the user's
    // add-on folder; the copy finds the library as the installed file does:
    // it starts (a copy that cannot load its library exits 127), asks, and
    // ends as told.
    {
        const std::string yes = Work("yes");
        std::ofstream(yes) << "Yes\n";
        std::vector<std::string> environment = CleanEnvironment(prefix + "/bin");
        environment.push_back("ZMEDIA_HEADLESS=1");
        const std::string copies = fData + "/zmedia/add-ons/media/ZMedia";
        for (const char* monitor : {"ZSonogram", "ZSpectrogram"}) {
            SCOPED_TRACE(monitor);
            Result installer =
                Spawn(prefix + "/lib/zmedia/add-ons/media/" + monitor, {}, environment, nullptr, yes);
            ASSERT_EQ(installer.status, 0) << installer.out << installer.err;
            EXPECT_EQ(installer.out, "");
            const std::string copy = copies + "/" + monitor;
            ASSERT_EQ(ReadWhole(copy), ReadWhole(prefix + "/lib/zmedia/add-ons/media/" + monitor));
            Result again = Spawn(copy, {}, environment);
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_NE(again.err.find(std::string("Do you want to install ") + monitor + " now?"), std::string::npos)
                << again.err;
            // The rest is about the prefix alone.
            unlink(copy.c_str());
        }
    }

    // Relative run paths: the prefix can move.
    const std::string moved = fDir + "/moved";
    ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
    const std::string zmedia = moved + "/bin/zmedia";
    const std::vector<std::string> environment = CleanEnvironment(moved + "/bin");

    Result list = Spawn(zmedia, {"list"}, environment);
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(moved + "/lib/zmedia/add-ons/media/ZAmplifier"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(kBuildDir), std::string::npos) << "the installed host looks into the build tree:\n"
                                                           << list.out;

    // A run, with a look at what the running process has mapped.
    std::set<std::string> mapped;
    Result run = Spawn(zmedia,
                       {"run", "--realtime", "testsrc seconds=1.5 ! ZAmplifier Factor=2 ! ZOffset ! file location=" +
                                                 Work("out.wav")},
                       environment, [&](pid_t pid) {
                           mapped = MappedFiles(pid);
                           for (const std::string& file : mapped) {
                               if (file.find("/ZOffset") != std::string::npos)
                                   return true;
                           }
                           return false;
                       });
    ASSERT_EQ(run.status, 0) << run.err;
    AudioData output;
    std::string why;
    ASSERT_TRUE(ReadAudio(Work("out.wav"), &output, &why)) << why;
    EXPECT_EQ(output.Frames(), 66150);
    bool platform = false;
    bool amplifier = false;
    for (const std::string& file : mapped) {
        EXPECT_NE(file.rfind(kBuildDir, 0), 0u) << "mapped from the build tree: " << file;
        platform = platform || file == moved + "/lib/libzplatform.so";
        amplifier = amplifier || file == moved + "/lib/zmedia/add-ons/media/ZAmplifier";
    }
    EXPECT_TRUE(platform && amplifier) << "not the installed library and add-ons";
}

// The options a help text names: words of '-' and a letter, or '--' and a
// name, standing after a blank, a '/' or a '('.
std::set<std::string> OptionsNamedIn(const std::string& text)
{
    std::set<std::string> options;
    for (size_t at = 0; (at = text.find('-', at)) != std::string::npos; at++) {
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '/' && text[at - 1] != '(')
            continue;
        size_t end = at + 1;
        while (end < text.size() && (isalnum((unsigned char)text[end]) || text[end] == '-'))
            end++;
        const std::string word = text.substr(at, end - at);
        if (word.rfind("--", 0) == 0 ? word.size() > 2 && isalpha((unsigned char)word[2])
                                     : word.size() == 2 && isalpha((unsigned char)word[1]))
            options.insert(word);
    }
    return options;
}

// What is installed beside the host tells the same as its help: the man page
// names every command and option, and the bash completion offers them all
// and nothing the command line would refuse.
TEST_F(InstallTest, ManPageAndCompletionKnowEveryCommandAndOption)
{
    const std::string prefix = fDir + "/prefix";
    Result install = Spawn(ZMEDIA_TEST_CMAKE, {"--install", kBuildDir, "--prefix", prefix}, CleanEnvironment("/usr/bin"));
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string zmedia = prefix + "/bin/zmedia";
    const std::vector<std::string> environment = CleanEnvironment(prefix + "/bin");

    std::string help;
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"help", "run"}, {"help", "ctl"},
                                          {"help", "info"}, {"help", "list"}}) {
        Result result = Spawn(zmedia, args, environment);
        ASSERT_EQ(result.status, 0) << result.err;
        help += result.out;
    }
    const std::set<std::string> options = OptionsNamedIn(help);
    ASSERT_GE(options.size(), 20u) << help;
    // The installed host's help names the folders it uses, not the tree it
    // was built in, and fits a terminal of 80 columns.
    EXPECT_EQ(help.find(kBuildDir), std::string::npos) << help;
    EXPECT_NE(help.find("the host's own: " + prefix + "/lib/zmedia/add-ons/media\n"), std::string::npos) << help;
    for (std::string::size_type start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    const std::vector<std::string> commands = {"list", "info", "run", "picture", "batch", "devices", "ctl", "help"};
    // The batch's own options, offered after its verb.
    Result batchHelp = Spawn(zmedia, {"help", "batch"}, environment);
    ASSERT_EQ(batchHelp.status, 0) << batchHelp.err;
    const std::set<std::string> batchOptions = OptionsNamedIn(batchHelp.out);
    ASSERT_GE(batchOptions.size(), 20u) << batchHelp.out;

    // roff writes a minus as "\-".
    std::string manual = ReadWhole(prefix + "/share/man/man1/zmedia.1");
    for (std::string::size_type at; (at = manual.find("\\-")) != std::string::npos;)
        manual.erase(at, 1);
    for (const std::string& option : options)
        EXPECT_TRUE(OptionsNamedIn(manual).count(option)) << option << " is not in the man page";
    for (const std::string& option : batchOptions)
        EXPECT_TRUE(OptionsNamedIn(manual).count(option)) << option << " (batch) is not in the man page";
    for (const std::string& command : commands)
        EXPECT_NE(manual.find(".B " + command), std::string::npos) << command << " is not in the man page";

    // The completion as bash runs it: the words offered after "zmedia -" and
    // after "zmedia ".
    const std::string completion = prefix + "/share/bash-completion/completions/zmedia";
    auto offered = [&](const std::string& words) {
        const std::string script = "source '" + completion + "'; COMP_WORDS=(" + words +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); COMPREPLY=(); _zmedia;"
                                   " printf '%s\\n' \"${COMPREPLY[@]}\"";
        Result result = Spawn("/bin/bash", {"-c", script}, environment);
        EXPECT_EQ(result.status, 0) << result.err;
        std::set<std::string> words_;
        std::string::size_type start = 0;
        for (std::string::size_type end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start)
                words_.insert(result.out.substr(start, end - start));
        return words_;
    };
    EXPECT_EQ(offered("zmedia -"), options);
    EXPECT_EQ(offered("zmedia batch -"), batchOptions);
    EXPECT_EQ(offered("zmedia ''"), std::set<std::string>(commands.begin(), commands.end()));
    const std::set<std::string> elements = offered("zmedia run Z");
    EXPECT_TRUE(elements.count("ZAmplifier")) << "run Z offers no ZAmplifier";
    // After the picture's input and PNG: the settings of its two elements.
    EXPECT_EQ(offered("zmedia picture in.wav out.png co"), std::set<std::string>({"colormap="}));
    EXPECT_EQ(offered("zmedia picture in.wav out.png la"), std::set<std::string>({"layout="}));
    EXPECT_EQ(offered("zmedia devices ''"), std::set<std::string>({"jack", "alsa", "pipewire"}));
    // Inside a quoted pipeline, what is offered replaces the quoted text:
    // element names, an add-on's parameters and a host element's settings.
    EXPECT_EQ(offered("zmedia run \"'file location=a.wav ! ZAm\""),
              std::set<std::string>({"file location=a.wav ! ZAmplifier "}));
    EXPECT_EQ(offered("zmedia run \"'testsrc ! ZAmplifier Fa\""), std::set<std::string>({"testsrc ! ZAmplifier Factor="}));
    EXPECT_EQ(offered("zmedia run \"'testsrc ! resample \""),
              std::set<std::string>({"testsrc ! resample rate=", "testsrc ! resample quality=", "testsrc ! resample ! "}));
    EXPECT_EQ(offered("zmedia run ZOffset Au"), std::set<std::string>({"Automatic="}));
    EXPECT_TRUE(offered("zmedia ctl ''").count("nodes")) << "ctl offers no command for the only graph";
}

// Runs `argv` in `folder` with `environment`, its standard streams on
// /dev/null. Its exit status; -1 when it was still running after
// `limitMs` (it is killed then: a program waiting for an answer).
int RunIn(const std::string& folder, const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          int limitMs)
{
    pid_t pid = fork();
    if (pid < 0)
        return -2;
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The folder a user runs the host in is theirs, not a library folder: a file
// there named like one of the host's libraries must never be loaded, by the
// loader's search or by a library opened later.
TEST_F(InstallTest, LibrariesInTheFolderTheHostRunsInAreNeverLoaded)
{
    const std::string folder = fDir + "/planted";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string planted = ReadWhole(ZMEDIA_TEST_PLANTED_LIBRARY);
    ASSERT_FALSE(planted.empty());
    for (const char* name : {"libzplatform.so", "libpng16.so.16", "libsndfile.so.1", "libjack.so.0", "libfftw3f.so.3",
                             "libstdc++.so.6", "libdb-5.3.so", "libSDL2-2.0.so.0", "libFLAC.so.12"}) {
        std::ofstream(folder + "/" + name, std::ios::binary) << planted;
    }
    const std::string mark = fDir + "/mark";
    std::vector<std::string> environment = CleanEnvironment("/usr/bin");
    environment.push_back("ZMEDIA_PLANTED_MARK=" + mark);
    environment.push_back("XDG_CACHE_HOME=" + fDir + "/cache");
    environment.push_back("ZMEDIA_HEADLESS=1");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"help"}, {"list"}, {"run", "testsrc seconds=0.1 ! ZAmplifier ! null"}}) {
        std::vector<std::string> argv = {kBinary};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(RunIn(folder, argv, environment, 60000), 0) << "zmedia " << args[0];
        EXPECT_EQ(ReadWhole(mark), "") << "zmedia " << args[0] << " loaded a library from the folder it runs in";
    }
    // The monitors are programs too (they offer to install themselves). The
    // loader's work is done before their first line: a planted library
    // would have left its mark by the time they wait for an answer.
    for (const char* monitor : {"ZSonogram", "ZSpectrogram"}) {
        const int status = RunIn(folder, {std::string(ZMEDIA_TEST_ADDON_DIR) + "/" + monitor}, environment, 2000);
        EXPECT_NE(status, 127) << monitor << " did not start";
        EXPECT_EQ(ReadWhole(mark), "") << monitor << " loaded a library from the folder it runs in";
    }
}

}  // namespace
