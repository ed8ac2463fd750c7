// zmedia batch --slurm on a real Slurm: each test starts a private cluster
// of one node (tests/slurm/private-slurm: its own munged, slurmctld and
// slurmd, its own configuration and ports) and stops it at the end, also
// when the test fails.
#include "ZmediaChild.h"
#include "batch/Batch.h"
#include "services/SlurmJob.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using zmedia::host::ReadJobStatus;
using zmedia::host::RunCommandWithoutShell;
using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

const std::string kStarter = std::string(ZMEDIA_TEST_SOURCE_DIR) + "/tests/slurm/private-slurm";
const std::string kInner = "ZAmplifier Factor=0.7 ! ZOffset Automatic=true";

int RunStarter(const std::vector<std::string>& args, std::string* log)
{
    std::vector<std::string> argv = {kStarter};
    argv.insert(argv.end(), args.begin(), args.end());
    const zmedia::host::CommandOutcome outcome = RunCommandWithoutShell(argv);
    *log = outcome.out + outcome.err;
    return outcome.started ? outcome.status : -1;
}

// A short file: a tone with a DC shift, its rate, channels and samples set
// by `index` so that the set has a few of each.
void WriteInput(const std::string& path, int index)
{
    SF_INFO info = {};
    info.samplerate = index % 3 == 0 ? 48000 : 44100;
    info.channels = 1 + index % 2;
    const int formats[] = {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT};
    info.format = SF_FORMAT_WAV | formats[index % 3];
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    const int frames = 2000 + 97 * (index % 23);
    std::vector<float> samples(size_t(frames) * info.channels);
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < info.channels; c++)
            samples[size_t(i) * info.channels + c] =
                float(0.4 * std::sin(2.0 * M_PI * (110.0 + 7.0 * index + 50.0 * c) * i / info.samplerate) +
                      0.01 * (1 + index % 5));
    }
    ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    sf_close(file);
}

class SlurmCluster : public zmedia_test::ZmediaFixture {
protected:
    void SetUp() override
    {
        ZmediaFixture::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the private Slurm runs as root (as CI does)";
        // Short: the munge socket's path must fit a socket address.
        char pattern[] = "/tmp/zslurm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        fCluster = pattern;
        fConf.emplace("SLURM_CONF", (fCluster + "/slurm.conf").c_str());
        fState.emplace("XDG_STATE_HOME", (fDir + "/state").c_str());
        std::string log;
        const int status = RunStarter({"start", fCluster, std::to_string(getpid())}, &log);
        fStarted = true;
        ASSERT_EQ(status, 0) << "the private Slurm did not start (scripts/setup installs slurm-wlm and munge):\n"
                             << log;
    }

    void TearDown() override
    {
        if (fStarted) {
            std::string log;
            EXPECT_EQ(RunStarter({"stop", fCluster}, &log), 0) << log;
            EXPECT_FALSE(IsDirectory(fCluster)) << log;
        }
    }

    // `count` inputs below work/in (some in subfolders); their paths
    // relative to it.
    std::vector<std::string> MakeInputs(int count)
    {
        std::vector<std::string> names;
        mkdir(Work("in").c_str(), 0755);
        for (const char* sub : {"a", "b", "b/c"})
            mkdir(Work(std::string("in/") + sub).c_str(), 0755);
        const char* subs[] = {"", "a/", "b/", "b/c/"};
        for (int i = 0; i < count; i++) {
            const std::string name = std::string(subs[i % 4]) + "take " + std::to_string(i) + ".wav";
            WriteInput(Work("in/" + name), i);
            names.push_back(name);
        }
        return names;
    }

    std::vector<std::string> BatchArgs(const std::vector<std::string>& more)
    {
        // --addon-path before the verb: the tasks repeat it too.
        std::vector<std::string> args = {"--addon-path", ZMEDIA_TEST_ADDON_DIR, "batch", "--slurm", "--shards", "4"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    ChildOptions InCluster(double deadline = 40.0)
    {
        ChildOptions options;
        options.environment = {"SLURM_CONF=" + fCluster + "/slurm.conf"};
        options.deadlineSeconds = deadline;
        return options;
    }

    // Each input run alone through 'zmedia run' into work/single, four at a
    // time; then every output below `out` must be the same file, byte for
    // byte.
    void ExpectSameAsSingleRuns(const std::vector<std::string>& names, const std::string& out)
    {
        std::atomic<size_t> next{0};
        std::vector<std::string> failures(names.size());
        const auto worker = [&]() {
            for (size_t i = next++; i < names.size(); i = next++) {
                const std::string single = Work("single/" + std::to_string(i) + ".wav");
                const zmedia::host::CommandOutcome run = RunCommandWithoutShell(
                    {zmedia_test::ZmediaBinary(), "run", "-q", "--addon-path", ZMEDIA_TEST_ADDON_DIR,
                     "file location='" + Work("in/" + names[i]) + "' ! " + kInner + " ! file location='" + single +
                         "'"});
                if (run.status != 0)
                    failures[i] = run.err;
            }
        };
        mkdir(Work("single").c_str(), 0755);
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; w++)
            workers.emplace_back(worker);
        for (std::thread& t : workers)
            t.join();
        int different = 0;
        for (size_t i = 0; i < names.size(); i++) {
            ASSERT_EQ(failures[i], "") << names[i];
            const std::string expected = ReadWholeFile(Work("single/" + std::to_string(i) + ".wav"));
            const std::string got = ReadWholeFile(out + "/" + names[i]);
            ASSERT_GT(expected.size(), 44u) << names[i];
            if (got != expected && different++ < 5)
                ADD_FAILURE() << names[i] << ": the batch's output differs from the single run's (" << got.size()
                              << " bytes, " << expected.size() << " expected)";
        }
        EXPECT_EQ(different, 0);
    }

    std::string JobId(const ChildResult& result)
    {
        const std::string id = result.out.substr(0, result.out.find('\n'));
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << result.out;
        return id;
    }

    // Until the controller shows every task ended.
    bool WaitForJobEnd(const std::string& id, double seconds = 30.0)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (ReadJobStatus(id).Ended())
                return true;
            usleep(50 * 1000);
        }
        return false;
    }

    std::string ShowJob(const std::string& id)
    {
        return RunCommandWithoutShell({"scontrol", "--oneliner", "show", "job", id}).out;
    }

    static int Lines(const std::string& text)
    {
        return int(std::count(text.begin(), text.end(), '\n'));
    }

    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    std::string fCluster;
    bool fStarted = false;
    std::optional<ScopedEnv> fConf, fState;
};

TEST_F(SlurmCluster, AnArrayOfFourShardsGivesWhatSingleRunsGive)
{
    const std::vector<std::string> names = MakeInputs(240);
    const ChildResult result =
        Zmedia(BatchArgs({"--wait", "--time", "5", "--cpus-per-task", "2", "--sbatch-arg=--comment=zmedia 'test' run",
                          kInner, Work("in"), "--out", Work("out")}),
               InCluster());
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string id = JobId(result);
    EXPECT_NE(result.out.find("4 of 4 shards started"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("files: 240, done 240, failed 0, not done 0"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("zmedia: error:"), std::string::npos) << result.err;

    // One task a shard, each with its own journal and log; the options
    // reached sbatch as they were given.
    const std::set<std::string> state = FilesIn(Work("out/.zmedia-batch"));
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(state.count("journal-" + std::to_string(k) + "-of-4.jsonl"), 1u) << k;
        EXPECT_EQ(state.count("slurm-" + id + "_" + std::to_string(k) + ".out"), 1u) << k;
    }
    const std::string job = ShowJob(id);
    EXPECT_EQ(Lines(job), 4) << job;
    EXPECT_EQ(Count(job, "JobState=COMPLETED"), 4) << job;
    EXPECT_EQ(Count(job, "TimeLimit=00:05:00"), 4) << job;
    EXPECT_EQ(Count(job, "CPUs/Task=2"), 4) << job;
    EXPECT_EQ(Count(job, "Comment=zmedia 'test' run "), 4) << job;

    ExpectSameAsSingleRuns(names, Work("out"));
}

TEST_F(SlurmCluster, AShardKilledMidwayIsResumedToCompletion)
{
    const std::vector<std::string> names = MakeInputs(120);
    // One file at a time, so that shard 2 is caught halfway.
    const std::vector<std::string> line = {"-j", "1", kInner, Work("in"), "--out", Work("out")};
    const std::string journal = Work("out/.zmedia-batch/journal-2-of-4.jsonl");
    pid_t killed = 0;
    ChildOptions options = InCluster();
    // Asked every few milliseconds while the job runs: once shard 2 has
    // finished a few files, its zmedia (the task's process, which the
    // script became) is killed as a failing node would kill it.
    options.signalWhen = [&](pid_t) {
        if (killed != 0 || Lines(ReadWholeFile(journal)) < 5)
            return false;
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc ? readdir(proc) : nullptr) {
            const pid_t pid = atoi(entry->d_name);
            std::string command = ReadWholeFile("/proc/" + std::string(entry->d_name) + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            if (pid > 0 && command.find(" batch --shard 2/4 ") != std::string::npos &&
                command.find(Work("out")) != std::string::npos && kill(pid, SIGKILL) == 0)
                killed = pid;
        }
        if (proc)
            closedir(proc);
        return false;
    };
    std::vector<std::string> first = {"--wait"};
    first.insert(first.end(), line.begin(), line.end());
    const ChildResult result = Zmedia(BatchArgs(first), options);
    ASSERT_FALSE(result.timedOut);
    ASSERT_NE(killed, 0) << "shard 2 was not caught running: " << result.out << result.err;
    const std::string id = JobId(result);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // One line, the last, that names the shard and how it ended.
    EXPECT_EQ(Count(result.err, "zmedia: error:"), 1) << result.err;
    // Slurm gives a reason of its own with the signal.
    EXPECT_NE(result.err.rfind("zmedia: error: job " + id + ": 1 of 4 tasks failed: shard 2 FAILED ("),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("signal 9)"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--resume"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find('\n', result.err.rfind("zmedia: error:")), result.err.size() - 1) << result.err;
    EXPECT_NE(result.out.find("failed 0, not done "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("done 120"), std::string::npos) << result.out;

    // What shard 2 finished before it was killed, as it stands.
    std::map<std::string, std::pair<ino_t, long>> before;
    for (const zmedia::host::JournalRecord& record : zmedia::host::ReadJournal(journal)) {
        struct stat info;
        if (record.status == "ok" && stat(record.output.c_str(), &info) == 0)
            before[record.output] = {info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1000000000L};
    }
    ASSERT_GE(before.size(), 5u);
    ASSERT_LT(before.size(), 30u);

    // Resubmitted with --resume, without --wait: only shard 2 has work
    // left and is the only task; the job id alone on standard output; the
    // summary once it has ended.
    std::vector<std::string> again = {"--resume", "-q"};
    again.insert(again.end(), line.begin(), line.end());
    const ChildResult resumed = Zmedia(BatchArgs(again), InCluster());
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    const std::string second = JobId(resumed);
    EXPECT_EQ(resumed.out, second + "\n");
    EXPECT_NE(second, id);
    ASSERT_TRUE(WaitForJobEnd(second)) << ShowJob(second);
    const std::string job = ShowJob(second);
    EXPECT_EQ(Lines(job), 1) << job;
    EXPECT_NE(job.find(" ArrayTaskId=2 "), std::string::npos) << job;
    EXPECT_NE(job.find(" JobState=COMPLETED "), std::string::npos) << job;
    const ChildResult summary = Zmedia({"batch", "--summary", Work("out")});
    EXPECT_EQ(summary.status, 0) << summary.out << summary.err;
    EXPECT_NE(summary.out.find("files: 120, done 120, failed 0, not done 0"), std::string::npos) << summary.out;

    // Only what was not done ran again.
    for (const auto& [output, identity] : before) {
        struct stat info;
        ASSERT_EQ(stat(output.c_str(), &info), 0) << output;
        EXPECT_EQ(info.st_ino, identity.first) << output << " was written again";
        EXPECT_EQ(info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1000000000L, identity.second)
            << output << " was written again";
    }
    // What the second job ran: shard 2's files, every 4th in the plan's
    // order (the paths' bytes).
    std::vector<std::string> ordered = names;
    std::sort(ordered.begin(), ordered.end(),
              [&](const std::string& a, const std::string& b) { return Work("in/" + a) < Work("in/" + b); });
    std::vector<std::string> shard2;
    for (size_t i = 2; i < ordered.size(); i += 4)
        shard2.push_back(ordered[i]);
    std::set<std::string> outputs;
    for (const std::string& name : shard2)
        outputs.insert(Work("out/" + name));
    for (const auto& [output, identity] : before)
        EXPECT_EQ(outputs.count(output), 1u) << output << " is not one of shard 2's";
    ExpectSameAsSingleRuns(shard2, Work("out"));

    // Once every shard is done there is nothing to submit.
    std::vector<std::string> done = {"--resume", "--wait"};
    done.insert(done.end(), line.begin(), line.end());
    const ChildResult nothing = Zmedia(BatchArgs(done), InCluster());
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_NE(nothing.err.find("every shard's files are done; nothing to submit"), std::string::npos) << nothing.err;
    EXPECT_EQ(nothing.out.rfind("batch " + Work("out") + ": 4 of 4 shards started", 0), 0u) << nothing.out;
    EXPECT_EQ(RunCommandWithoutShell({"squeue", "--noheader"}).out, "");
}

TEST_F(SlurmCluster, ACorruptInputIsReportedOnceInTheSummary)
{
    const std::vector<std::string> names = MakeInputs(40);
    {
        std::ofstream bad(Work("in/b/broken take.wav"));
        bad << "RIFF, but no audio follows\n";
    }
    const ChildResult result =
        Zmedia(BatchArgs({"--wait", kInner, Work("in"), "--out", Work("out")}), InCluster());
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("files: 41, done 40, failed 1, not done 0"), std::string::npos) << result.out;
    // On one line, which begins with it.
    int lines = 0;
    std::istringstream all(result.out + result.err);
    for (std::string line; std::getline(all, line);)
        lines += line.find("broken take.wav") != std::string::npos;
    EXPECT_EQ(lines, 1) << result.out << result.err;
    EXPECT_EQ(Count(result.out, "\nfailed: " + Work("in/b/broken take.wav") + ": "), 1) << result.out;
    // The tasks all ran as batches do: this is a failed file, not a failed
    // job.
    EXPECT_EQ(result.err.find("tasks failed"), std::string::npos) << result.err;
    EXPECT_EQ(Count(result.err, "zmedia: error:"), 1) << result.err;
    EXPECT_FALSE(IsFile(Work("out/b/broken take.wav")));
    for (const std::string& name : names)
        EXPECT_TRUE(IsFile(Work("out/" + name))) << name;
}

TEST_F(SlurmCluster, OddFolderNamesReachTheTasksAsTheyAre)
{
    // The batch is started in an odd folder with relative paths, so that
    // the tasks' cd and every quoted word matter; one output folder holds
    // a '%' (a pattern in Slurm's log names), the other also a backslash
    // (which turns Slurm's patterns off).
    const std::string odd = Work(std::string(kOddName) + " %A\n");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((odd + "/in 'q'").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 8; i++) {
        names.push_back(std::string(i % 2 ? "$(touch PWNED4) " : "\"d\" `x` ") + std::to_string(i) + ".wav");
        WriteInput(odd + "/in 'q'/" + names.back(), i);
    }
    for (const std::string out : {"out %a 'x'", "out %a \\b 'x'"}) {
        ChildOptions options = InCluster();
        options.workingDirectory = odd;
        const ChildResult result = Zmedia(BatchArgs({"--wait", "-q", kInner, "in 'q'", "--out", out}), options);
        ASSERT_EQ(result.status, 0) << out << "\n" << result.out << result.err;
        const std::string id = JobId(result);
        for (const std::string& name : names)
            EXPECT_TRUE(IsFile(odd + "/" + out + "/" + name)) << out << ": " << name;
        const std::set<std::string> state = FilesIn(odd + "/" + out + "/.zmedia-batch");
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(state.count("slurm-" + id + "_" + std::to_string(k) + ".out"), 1u) << out << ": " << k;
    }
    // Nothing of the names was run.
    std::function<void(const std::string&)> noneIn = [&](const std::string& folder) {
        for (const std::string& name : FilesIn(folder)) {
            EXPECT_NE(name.rfind("PWNED", 0), 0u) << folder << "/" << name;
            if (IsDirectory(folder + "/" + name))
                noneIn(folder + "/" + name);
        }
    };
    noneIn(fDir);
}

TEST_F(SlurmCluster, APartitionSlurmDoesNotHaveIsRefusedInOneLine)
{
    MakeInputs(4);
    const ChildResult result =
        Zmedia(BatchArgs({"--wait", "--partition", "no-such-partition", kInner, Work("in"), "--out", Work("out")}),
               InCluster());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "zmedia: error: sbatch refused the job: Batch job submission failed: Invalid partition name specified\n");
    EXPECT_EQ(RunCommandWithoutShell({"squeue", "--noheader"}).out, "");
}

// The cluster of a test that dies without stopping it (a crash, ctest's
// kill at the deadline) stops when its owner is gone.
TEST(PrivateSlurm, AClusterWhoseOwnerDiesStopsByItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the private Slurm runs as root (as CI does)";
    char pattern[] = "/tmp/zslurm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string cluster = pattern;
    const pid_t owner = fork();
    if (owner == 0) {
        pause();
        _exit(0);
    }
    std::string log;
    ASSERT_EQ(RunStarter({"start", cluster, std::to_string(owner)}, &log), 0) << log;
    std::vector<pid_t> daemons;
    for (const char* name : {"munged", "slurmctld", "slurmd"})
        daemons.push_back(atoi(ReadWholeFile(cluster + "/" + name + ".pid").c_str()));
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    const auto alive = [](pid_t pid) {
        const std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = status.rfind(')');
        return close != std::string::npos && status.size() > close + 2 && status[close + 2] != 'Z';
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() < until) {
        stopped = !IsDirectory(cluster);
        for (pid_t pid : daemons)
            stopped = stopped && !alive(pid);
        if (!stopped)
            usleep(50 * 1000);
    }
    if (!stopped)
        RunStarter({"stop", cluster}, &log);
    EXPECT_TRUE(stopped) << "the cluster outlived its owner";
    for (pid_t pid : daemons)
        EXPECT_GT(pid, 0);
}

}  // namespace
