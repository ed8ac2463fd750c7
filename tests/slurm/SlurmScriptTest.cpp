// zmedia batch --slurm without a Slurm: the array script run by sh with a
// stand-in zmedia that records its argv, the options sbatch gets, the
// options' own checks, and the program against stand-in sbatch and scontrol
// commands on PATH that record what they were given and answer as told.
#include "ZmediaChild.h"
#include "batch/BatchOptions.h"
#include "batch/BatchSlurm.h"
#include "services/SlurmJob.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace zmedia::host;
using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

void WriteExecutable(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
    // named stream still open for writing, running the file could fail with "text file busy".
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
    // without an executable file.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The NUL-ended words of a file.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::string::size_type begin = 0;
    // Only a NUL ends a word. "a\0\0b\0" gives "a", "" and "b", so empty words survive, while text
    // after the last NUL is dropped and an empty file gives no words.
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', begin)) {
        words.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return words;
}

// Records its arguments, NUL-ended, and its working folder to the file its
// environment names.
const char* const kRecorder = "#!/bin/sh\n"
                              "pwd > \"$RECORD.cwd\"\n"
                              ": > \"$RECORD\"\n"
                              "for word in \"$@\"; do printf '%s\\0' \"$word\" >> \"$RECORD\"; done\n";

// RunScript needs neither the program nor a Slurm: the test gives the task's environment and
// starting folder, which are all that the script learns about its array.
class SlurmScript : public zmedia_test::ZmediaFixture {
protected:
    // Runs the script by sh as a task of the array would be run.
    ChildResult RunScript(const std::string& script, const std::vector<std::string>& environment,
                          const std::string& cwd)
    {
        const std::string path = Work("job.sh");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
        std::vector<std::string> argv = {"/bin/sh", path};
        ChildResult result;
        // The folder and the environment are changed in the child alone, so variables given to one
        // run do not reach the next. The run without SLURM_ARRAY_TASK_ID relies on this.
        pid_t pid = fork();
        if (pid == 0) {
            // 125 marks a starting folder that could not be entered and 127 a shell that could not
            // be started, so that neither passes for a script that ran and ended with 0.
            if (chdir(cwd.c_str()) != 0)
                _exit(125);
            // putenv keeps the pointer it is given instead of copying the text. The strings belong
            // to the caller's vector, which the child has its own image of until execl replaces
            // it.
            for (const std::string& entry : environment)
                putenv(const_cast<char*>(entry.c_str()));
            int err = open(Work("script.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            // Both streams share one open file and so one offset: neither overwrites the other,
            // and the text stays in the order it was written. The caller finds all of it in err.
            dup2(err, 1);
            execl("/bin/sh", "sh", path.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A script ended by a signal is reported as a shell would report it: SIGTERM, 15, becomes
        // 143.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.err = ReadWholeFile(Work("script.err"));
        return result;
    }
};

TEST_F(SlurmScript, EachTaskRunsTheLineWithItsShardWordForWord)
{
    // Every word a shell could misread: blanks, both quotes, command
    // substitutions, a separator, a newline, bytes that are not UTF-8, an
    // empty word, a word that looks like an option, and "--".
    const std::string folder = Work(std::string(kOddName) + " \n\xff\xfe");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The executable's own path has a blank and quotes in it, and its folder a newline, so the
    // script has to quote the command word and the folder of its cd as carefully as the arguments.
    const std::string fake = folder + "/zmedia 'bin'";
    WriteExecutable(fake, kRecorder);

    SlurmTaskLine line;
    line.executable = fake;
    line.workingDirectory = folder;
    line.wordsBeforeVerb = {"--addon-path", std::string("add ons ") + kOddName, "--"};
    line.batchWords = {"ZAmplifier Factor=0.7 ! ZOffset Automatic=true",
                       kOddName,
                       "line\nbreak",
                       "\xc3\x28 bad utf-8",
                       "",
                       "--out",
                       "it's \"out\" $HOME `id` %A \\",
                       "--",
                       "-x"};
    line.shards = 4;
    line.addJobs = true;
    const std::string script = SlurmScriptText(line);
    // rfind with position 0 can match only at the very start, so this says that the text begins
    // with the interpreter line.
    EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u) << script;

    const std::string record = Work("argv");
    // The script starts in "/", so the folder recorded below can only come from its own cd to
    // workingDirectory.
    const ChildResult result = RunScript(
        script, {"RECORD=" + record, "SLURM_ARRAY_TASK_ID=2", "SLURM_ARRAY_JOB_ID=77", "SLURM_CPUS_ON_NODE=3"}, "/");
    ASSERT_EQ(result.status, 0) << result.err << script;
    // The order is fixed: the words before the verb, the verb, the shard, the jobs, then the
    // batch's words. Task 2 of 4 shards becomes "2/4", and the 3 comes from SLURM_CPUS_ON_NODE.
    // The "--" that closed the words before the verb is not passed on, while the one among the
    // batch's words is.
    std::vector<std::string> expected = {"--addon-path", std::string("add ons ") + kOddName, "batch", "--shard",
                                         "2/4", "-j", "3"};
    expected.insert(expected.end(), line.batchWords.begin(), line.batchWords.end());
    EXPECT_EQ(Words(ReadWholeFile(record)), expected) << script;
    EXPECT_EQ(ReadWholeFile(record + ".cwd"), folder + "\n");
    for (const std::string& name : FilesIn(fWork))
        EXPECT_NE(name.rfind("PWNED", 0), 0u) << name;
    for (const std::string& name : FilesIn(folder))
        EXPECT_NE(name.rfind("PWNED", 0), 0u) << name;

    // With -j given, the line has no -j of its own; without Slurm's task
    // id the script runs nothing and says why.
    line.addJobs = false;
    ASSERT_EQ(RunScript(SlurmScriptText(line), {"RECORD=" + record, "SLURM_ARRAY_TASK_ID=0"}, "/").status, 0);
    // Words 0 to 3 are the add-on option, its value, "batch" and "--shard", so word 4 is the
    // shard. Word 5 was "-j" above and is now the first of the batch's own words.
    EXPECT_EQ(Words(ReadWholeFile(record))[4], "0/4");
    EXPECT_EQ(Words(ReadWholeFile(record))[5], line.batchWords[0]);
    // The record of the run before must go, or the last check would take it for a sign that the
    // command ran again.
    unlink(record.c_str());
    const ChildResult bare = RunScript(SlurmScriptText(line), {"RECORD=" + record}, "/");
    EXPECT_NE(bare.status, 0);
    EXPECT_NE(bare.err.find("SLURM_ARRAY_TASK_ID"), std::string::npos) << bare.err;
    EXPECT_FALSE(IsFile(record));
}

TEST_F(SlurmScript, AScriptThatKeepsItsOwnLogWritesItBesideItself)
{
    // With no words before the verb, the arguments begin "batch --shard 1/2", so $3 is the shard.
    // One line goes to each stream, to show that the log takes both.
    WriteExecutable(Work("fake"), "#!/bin/sh\necho \"shard $3 ran\"\necho 'and told' >&2\n");
    SlurmTaskLine line;
    line.executable = Work("fake");
    line.workingDirectory = fWork;
    line.shards = 2;
    line.ownLog = true;
    // A backslash and a "%a" in the folder's name make the case in which SbatchOptions sends
    // Slurm's output to /dev/null and the script has to keep the log.
    const std::string logs = Work("logs \\ %a");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    // The script is started in the log's folder, as --chdir would do it, and then works in fWork.
    // The starting folder is all that tells it where the log belongs.
    const ChildResult result =
        RunScript(SlurmScriptText(line), {"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_JOB_ID=90"}, logs);
    ASSERT_EQ(result.status, 0) << result.err;
    // Nothing may reach the streams the script was started with: both of the command's lines
    // belong in the log, named after array job 90 and task 1.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadWholeFile(logs + "/slurm-90_1.out"), "shard 1/2 ran\nand told\n");
}

TEST_F(SlurmScript, SbatchGetsEachOptionAsOneArgument)
{
    struct Row {
        const char* name;
        SlurmOptions slurm;
        int jobs;
        std::string state;
        std::vector<std::string> tail;  // after --array, --chdir and --output
        std::string output;
    };
    SlurmOptions plain;
    plain.shards = 4;
    SlurmOptions full = plain;
    full.partition = "short q";
    full.timeLimit = "1:30:00";
    full.cpusPerTask = 8;
    full.sbatchArguments = {"--account=lab 'x'", "--mail-type=END", "-x"};
    // With "-j" 6 alone six CPUs are asked for, but a cpusPerTask of 8 wins over it. A "%" in the
    // folder is doubled so that Slurm does not read it as a pattern, while the %A and %a of the
    // file name stay single for Slurm to fill in.
    const std::vector<Row> rows = {
        {"defaults", plain, 0, "/o/.zmedia-batch", {}, "--output=/o/.zmedia-batch/slurm-%A_%a.out"},
        {"-j asks as many CPUs", plain, 6, "/o/.zmedia-batch", {"--cpus-per-task=6"},
         "--output=/o/.zmedia-batch/slurm-%A_%a.out"},
        {"every option, --cpus-per-task over -j",
         full,
         6,
         "/o/.zmedia-batch",
         {"--partition=short q", "--time=1:30:00", "--cpus-per-task=8", "--account=lab 'x'", "--mail-type=END", "-x"},
         "--output=/o/.zmedia-batch/slurm-%A_%a.out"},
        {"a '%' in the folder is escaped", plain, 0, "/o 100%/.zmedia-batch", {},
         "--output=/o 100%%/.zmedia-batch/slurm-%A_%a.out"},
        {"a backslash turns Slurm's patterns off", plain, 0, "/o\\p %a/.zmedia-batch", {}, "--output=/dev/null"},
    };
    for (const Row& row : rows) {
        // Task ids count from 0, so 4 shards are the array 0-3. These four options come first in
        // this order, and the check of a resubmitted array relies on --array being at index 1.
        std::vector<std::string> expected = {"--job-name=zmedia-batch", "--array=0-3", "--chdir=" + row.state,
                                             row.output};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(SbatchOptions(row.slurm, row.jobs, row.state), expected) << row.name;
    }
    // Resubmitted, only the shards with work left.
    EXPECT_EQ(SbatchOptions(plain, 0, "/o", {1, 3})[1], "--array=1,3");
    // Neighbours are joined and gaps start a new piece: in 0, 2, 3, 4, 7, 9, 10 the 0 and the 7
    // stand alone, 2 to 4 become "2-4", and even a run of two becomes "9-10".
    const std::vector<std::pair<std::vector<int>, std::string>> ranges = {
        {{0}, "0"}, {{0, 1, 2, 3}, "0-3"}, {{1, 3}, "1,3"}, {{0, 2, 3, 4, 7, 9, 10}, "0,2-4,7,9-10"}};
    for (const auto& [tasks, text] : ranges)
        EXPECT_EQ(ArrayRanges(tasks), text);
}

TEST_F(SlurmScript, TheOptionsAreTakenBesideTheBatchsOwn)
{
    // Both spellings are mixed, "--name value" and "--name=value", with the batch's own words
    // between them. The value after --sbatch-arg begins with dashes itself and must still be taken
    // as a value, not as an option.
    std::vector<std::string> words = {"--slurm",      "ZOffset",     "--shards", "8",    "in",
                                      "--out",        "o",           "--wait",   "--partition=gpu",
                                      "--time",       "10",          "--cpus-per-task=3",
                                      "--sbatch-arg", "--qos=low",   "--sbatch-arg=--exclusive"};
    BatchOptions options;
    std::string error;
    ASSERT_TRUE(ParseBatchArguments(words, &options, &error)) << error;
    EXPECT_TRUE(options.slurm.submit);
    EXPECT_TRUE(options.slurm.wait);
    EXPECT_EQ(options.slurm.shards, 8);
    EXPECT_EQ(options.slurm.partition, "gpu");
    EXPECT_EQ(options.slurm.timeLimit, "10");
    EXPECT_EQ(options.slurm.cpusPerTask, 3);
    EXPECT_EQ(options.slurm.sbatchArguments, (std::vector<std::string>{"--qos=low", "--exclusive"}));
    EXPECT_EQ(options.inner, "ZOffset");
    EXPECT_EQ(options.operands, std::vector<std::string>{"in"});
    EXPECT_EQ(options.outDirectory, "o");
    // What is left for the tasks' line is the batch's own words.
    std::vector<std::string> left;
    // takenWords holds positions in the words, not the words themselves, and a separate value
    // counts too: "--shards" at 2 and its "8" at 3 are both taken. Positions 1, 4, 5 and 6 are
    // what remains.
    for (size_t i = 0; i < words.size(); i++) {
        if (std::find(options.slurm.takenWords.begin(), options.slurm.takenWords.end(), i) ==
            options.slurm.takenWords.end())
            left.push_back(words[i]);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"ZOffset", "in", "--out", "o"}));

    struct Bad {
        std::vector<std::string> words;
        std::string error;
    };
    // "-2" is taken as the option's value and refused for its range, and an empty value after "="
    // gets a message other than that of a value left out altogether.
    const std::vector<Bad> bad = {
        {{"--shards", "0"}, "--shards needs a whole number from 1 to 1000000, not '0'"},
        {{"--shards=many"}, "--shards needs a whole number from 1 to 1000000, not 'many'"},
        {{"--cpus-per-task", "-2"}, "--cpus-per-task needs a whole number from 1 to 1048576, not '-2'"},
        {{"--partition="}, "--partition needs a partition's name"},
        {{"--time="}, "--time needs a time limit (minutes, H:MM:SS, D-HH:MM)"},
        {{"--sbatch-arg="}, "--sbatch-arg needs one of sbatch's arguments, e.g. --sbatch-arg=--account=lab"},
        {{"--sbatch-arg"}, "--sbatch-arg needs a value"},
    };
    for (const Bad& row : bad) {
        std::vector<std::string> line = {"--slurm", "ZOffset", "in", "--out", "o"};
        // The bad words go after a line that is otherwise complete, so the error can only be about
        // them. It also leaves the lone --sbatch-arg as the last word, with nothing after it to
        // take as its value.
        line.insert(line.end(), row.words.begin(), row.words.end());
        BatchOptions refused;
        std::string why;
        EXPECT_FALSE(ParseBatchArguments(line, &refused, &why)) << row.error;
        EXPECT_EQ(why, row.error);
    }
}

TEST_F(SlurmScript, ScontrolRecordsAreRead)
{
    // A record is one line, and ExitCode is the exit status and the signal: "1:0" ended with
    // status 1, "0:15" was ended by signal 15. Tasks still waiting share a record, so three lines
    // here stand for the six tasks 2 to 7.
    const std::string text =
        "JobId=12 ArrayJobId=10 ArrayTaskId=2 JobName=zmedia-batch JobState=FAILED Reason=NonZeroExitCode "
        "Dependency=(null) ExitCode=1:0 RunTime=00:00:01\n"
        "JobId=13 ArrayJobId=10 ArrayTaskId=3 JobState=CANCELLED Reason=None ExitCode=0:15\n"
        "JobId=10 ArrayJobId=10 ArrayTaskId=4-7 JobState=PENDING Reason=Resources ExitCode=0:0\n";
    const std::vector<ArrayTask> tasks = ParseJobRecords(text);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].range, "2");
    EXPECT_EQ(tasks[0].state, "FAILED");
    EXPECT_EQ(tasks[0].reason, "NonZeroExitCode");
    EXPECT_EQ(tasks[0].exitCode, 1);
    EXPECT_EQ(tasks[0].signal, 0);
    EXPECT_EQ(tasks[1].state, "CANCELLED");
    EXPECT_EQ(tasks[1].signal, 15);
    EXPECT_EQ(tasks[2].range, "4-7");
    JobStatus status;
    status.ok = true;
    status.tasks = tasks;
    // The pending record 4-7 alone keeps the job from having ended. Once it is taken off, FAILED
    // and CANCELLED remain, and both are final.
    EXPECT_FALSE(status.Ended());
    status.tasks.pop_back();
    EXPECT_TRUE(status.Ended());
    // A task that is completing, suspended or requeued still counts as going on, so waiting must
    // not stop there.
    for (const char* state : {"RUNNING", "COMPLETING", "REQUEUED", "SUSPENDED", "CONFIGURING"})
        EXPECT_FALSE(TaskEnded(state)) << state;
    for (const char* state : {"COMPLETED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED"})
        EXPECT_TRUE(TaskEnded(state)) << state;
}

// The program itself, with stand-ins for Slurm's commands on PATH.
class SlurmStandIns : public SlurmScript {
protected:
    // A fatal failure in SetUp keeps the test's body from running, so no test starts without its
    // bin and in folders.
    void SetUp() override
    {
        SlurmScript::SetUp();
        fBin = Work("bin");
        ASSERT_EQ(mkdir(fBin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Work("in").c_str(), 0755), 0);
        std::ofstream(Work("in/a.wav")) << "not read: the tasks never run\n";
    }

    // sbatch records its arguments and answers `answer` with `status`.
    void StandInSbatch(const std::string& answer, int status)
    {
        WriteExecutable(fBin + "/sbatch", std::string(kRecorder) + answer + "\nexit " + std::to_string(status) + "\n");
    }

    ChildResult Submit(const std::vector<std::string>& more, const std::string& path = "")
    {
        std::vector<std::string> args = {"batch", "--slurm", "--shards", "3"};
        args.insert(args.end(), more.begin(), more.end());
        ChildOptions options;
        options.environment = {"PATH=" + (path.empty() ? fBin : path), "RECORD=" + Work("sbatch-argv")};
        options.workingDirectory = fWork;
        return Zmedia(args, options);
    }

    std::string fBin;
};

TEST_F(SlurmStandIns, TheScriptIsSubmittedAndTheJobIdPrinted)
{
    // With --parsable sbatch may answer "id;cluster". Only the part before the semicolon is the
    // job's id.
    StandInSbatch("echo '4242;cluster'", 0);
    // --stall-timeout is the program's own option: after the verb too, the
    // tasks get it.
    const ChildResult result = Submit({"-j", "2", "--partition", "p q", "--sbatch-arg", "--comment=a 'b'",
                                       "--stall-timeout", "7", "ZOffset Automatic=true", "in", "--out", "o u t"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Standard output holds the bare id and nothing else, so that a calling script can capture it.
    // The sentence for people goes to standard error.
    EXPECT_EQ(result.out, "4242\n");
    EXPECT_NE(result.err.find("job 4242 submitted to Slurm, 3 shards"), std::string::npos) << result.err;
    const std::string state = Work("o u t/.zmedia-batch");
    // --parsable goes before the list that SbatchOptions makes and the script's path after it.
    // Three shards give the array 0-2, and "-j 2" turns into two CPUs per task.
    EXPECT_EQ(Words(ReadWholeFile(Work("sbatch-argv"))),
              (std::vector<std::string>{"--parsable", "--job-name=zmedia-batch", "--array=0-2", "--chdir=" + state,
                                        "--output=" + state + "/slurm-%A_%a.out", "--partition=p q",
                                        "--cpus-per-task=2", "--comment=a 'b'", state + "/slurm-job.sh"}));
    const std::string script = ReadWholeFile(state + "/slurm-job.sh");
    // The shard is the one word in double quotes, because the shell must fill in the task id when
    // the task runs, while single quotes keep the others as they are. --stall-timeout has moved
    // before the verb, and --slurm, --shards, --partition and --sbatch-arg are gone, so a task
    // does not submit again.
    EXPECT_NE(script.find("exec '" + zmedia_test::ZmediaBinary() + "' '--stall-timeout' '7' batch --shard \"$SLURM_ARRAY_TASK_ID/3\" "
                          "'-j' '2' 'ZOffset Automatic=true' 'in' '--out' 'o u t'\n"),
              std::string::npos)
        << script;
    // "in" and "o u t" are relative, so they hold only in the folder the batch was submitted from.
    // Without that folder the task ends with 2 before it runs anything.
    EXPECT_NE(script.find("cd '" + fWork + "' || exit 2\n"), std::string::npos) << script;
    // The executable is the running one, absolute.
    EXPECT_EQ(zmedia_test::ZmediaBinary()[0], '/');
}

TEST_F(SlurmStandIns, EachWayOfNotSubmittingEndsInOneLine)
{
    struct Row {
        const char* name;
        std::string sbatch;  // empty: no sbatch on PATH
        int sbatchStatus;
        std::vector<std::string> words;
        int status;
        std::string error;
    };
    const std::vector<std::string> batch = {"ZOffset", "in", "--out", "o"};
    const auto with = [&](const std::vector<std::string>& more) {
        std::vector<std::string> words = batch;
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    // Status 1 is for a submission that failed and 2 for a command line that was refused. sbatch's
    // own "sbatch: error: " is cut from its message, and when it says nothing its exit status is
    // told instead.
    const std::vector<Row> rows = {
        {"no sbatch", "", 0, batch, 1,
         "cannot submit to Slurm: there is no 'sbatch' on PATH (is this a Slurm login node?)"},
        {"sbatch refuses", "echo 'sbatch: error: Batch job submission failed: Invalid account' >&2", 1, batch, 1,
         "sbatch refused the job: Batch job submission failed: Invalid account"},
        {"sbatch refuses, saying nothing", "true", 3, batch, 1, "sbatch refused the job: it ended with status 3"},
        {"sbatch answers no id", "echo 'Submitted batch job'", 0, batch, 1,
         "sbatch answered 'Submitted batch job' where a job id was expected"},
        {"a shard of its own", "echo 1", 0, with({"--shard", "1/3"}), 2,
         "--slurm gives each task its --shard: leave it out"},
        {"the manifest on standard input", "echo 1", 0, with({"-"}), 2,
         "--slurm cannot pass standard input to the tasks: give the manifest as a file (--manifest FILE)"},
    };
    for (const Row& row : rows) {
        unlink((fBin + "/sbatch").c_str());
        if (!row.sbatch.empty())
            StandInSbatch(row.sbatch, row.sbatchStatus);
        const ChildResult result = Submit(row.words);
        EXPECT_EQ(result.status, row.status) << row.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        // The whole of standard error is compared, so a second line, or a note that the job was
        // submitted, would fail the row.
        EXPECT_EQ(result.err, "zmedia: error: " + row.error + "\n") << row.name;
    }

    // The options of --slurm without it, and --slurm without --shards.
    ChildOptions options;
    options.workingDirectory = fWork;
    options.environment = {"PATH=" + fBin};
    ChildResult result = Zmedia({"batch", "--partition", "p", "ZOffset", "in", "--out", "o"}, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "zmedia: error: --partition is an option of --slurm (see 'zmedia help batch')\n");
    result = Zmedia({"batch", "--slurm", "ZOffset", "in", "--out", "o"}, options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "zmedia: error: --slurm needs --shards N, the number of array tasks to split the inputs over\n");
}

TEST_F(SlurmStandIns, WaitingEndsOnWhatScontrolTells)
{
    StandInSbatch("echo 7", 0);
    struct Row {
        const char* name;
        std::string scontrol;
        int status;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a task killed, with its log's last line",
         "echo 'JobId=8 ArrayJobId=7 ArrayTaskId=0 JobState=COMPLETED Reason=None ExitCode=0:0'\n"
         "echo 'JobId=9 ArrayJobId=7 ArrayTaskId=1 JobState=FAILED Reason=NonZeroExitCode ExitCode=1:0'\n"
         "echo 'JobId=7 ArrayJobId=7 ArrayTaskId=2 JobState=TIMEOUT Reason=TimeLimit ExitCode=0:15'\n"
         "printf 'zmedia: batch: started\\nslurmstepd: error: *** JOB 7 CANCELLED DUE TO TIME LIMIT ***\\n\\n' "
         "> o/.zmedia-batch/slurm-7_2.out",
         1,
         "job 7: 1 of 3 tasks failed: shard 2 TIMEOUT (TimeLimit, signal 15); shard 2's log ends: slurmstepd: "
         "error: *** JOB 7 CANCELLED DUE TO TIME LIMIT ***; the same line with --resume runs what is not done"},
        {"the job already forgotten, with no journal",
         "echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1", 1,
         "job 7 ended, but no journal in 'o/.zmedia-batch' (is it a batch's --out folder?)"},
        {"the controller not answering",
         "echo 'slurm_load_jobs error: Unable to contact slurm controller (connect failure)' >&2; exit 1", 1,
         "cannot follow job 7: scontrol cannot show job 7: slurm_load_jobs error: Unable to contact slurm "
         "controller (connect failure)"},
    };
    for (const Row& row : rows) {
        WriteExecutable(fBin + "/scontrol", "#!/bin/sh\n" + row.scontrol + "\n");
        // -q keeps the note about the submitted job off standard error, so the final error can be
        // compared as the whole of it.
        const ChildResult result = Submit({"--wait", "-q", "ZOffset", "in", "--out", "o"});
        EXPECT_EQ(result.status, row.status) << row.name << ": " << result.err;
        // The id is printed before the waiting begins, so it is there however the job ends. What
        // may follow it is not compared.
        EXPECT_EQ(result.out.substr(0, 2), "7\n") << row.name;
        EXPECT_EQ(result.err, "zmedia: error: " + row.error + "\n") << row.name;
    }
}

TEST_F(SlurmStandIns, CtrlCWhileWaitingLeavesTheJobRunning)
{
    StandInSbatch("echo 7", 0);
    // The one task is RUNNING however often scontrol is asked, so the waiting cannot end by
    // itself: either the signal ends it or the deadline does.
    WriteExecutable(fBin + "/scontrol",
                    "#!/bin/sh\necho 'JobId=8 ArrayJobId=7 ArrayTaskId=0 JobState=RUNNING Reason=None ExitCode=0:0'\n");
    ChildOptions options;
    options.environment = {"PATH=" + fBin, "RECORD=" + Work("sbatch-argv")};
    options.workingDirectory = fWork;
    // Once the job id is out, the job is being followed.
    options.signalWhen = [&](pid_t) { return ReadWholeFile(fDir + "/stdout") == "7\n"; };
    options.signal = SIGINT;
    options.deadlineSeconds = 20;
    const ChildResult result =
        Zmedia({"batch", "--slurm", "--shards", "1", "--wait", "-q", "ZOffset", "in", "--out", "o"}, options);
    EXPECT_FALSE(result.timedOut);
    // 130 is 128 plus SIGINT's number, 2, the status a shell gives for a command stopped by
    // Ctrl-C.
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "7\n");
    EXPECT_EQ(result.err, "zmedia: error: stopped waiting; job 7 goes on ('scancel 7' ends it, 'zmedia batch "
                          "--summary o' tells how far it is)\n");
}

}  // namespace
