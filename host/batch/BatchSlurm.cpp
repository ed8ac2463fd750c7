/*
 * Runs a batch as a Slurm array job whose task K runs shard K of N. TakeSlurmOption collects the
 * options and remembers which words they were; SubmitBatchToSlurm takes those words out, writes a
 * shell script that repeats the rest of the line with a --shard of its own, and submits it. The
 * script, logs and journals share one state folder, through which the tasks' results come back.
 * With --wait the job is then polled until it ends, the merged summary is printed, and the tasks'
 * ends are weighed together with it for the exit status.
 */
#include "batch/BatchSlurm.h"

#include "batch/Batch.h"
#include "core/Pipeline.h"
#include "core/Printable.h"
#include "core/StopRequest.h"
#include "services/SlurmJob.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <time.h>
#include <unordered_map>
#include <unistd.h>

namespace zmedia::host {

namespace {

// "--name value" or "--name=value".
bool TakeValue(const std::vector<std::string>& words, size_t* at, const char* name, std::string* value,
               bool* matched, std::string* error)
{
    // The caller has already stepped past the option, so *at is at least 1 and the word in hand
    // lies just before it.
    const std::string& word = words[*at - 1];
    const std::string option = name;
    // Only this form moves *at, over the value as well; after "--time=30" it stays where it was.
    // *matched is only ever set to true here, so the caller clears it first.
    if (word == option) {
        *matched = true;
        if (*at >= words.size()) {
            *error = option + " needs a value";
            return false;
        }
        *value = words[(*at)++];
        return true;
    }
    if (word.compare(0, option.size() + 1, option + "=") == 0) {
        *matched = true;
        *value = word.substr(option.size() + 1);
        return true;
    }
    // Not this option: true with *matched untouched, so that the caller tries the next name.
    return true;
}

// Accepts 1 to `most`, which has to fit an int as the result is narrowed to one. *out is left
// alone on failure.
bool TakeCount(const std::string& value, const char* name, long long most, int* out, std::string* error)
{
    long long count;
    if (!ParseInteger(value, &count) || count < 1 || count > most) {
        *error = std::string(name) + " needs a whole number from 1 to " + std::to_string(most) + ", not '" + value +
                 "'";
        return false;
    }
    *out = int(count);
    return true;
}

std::string RunningExecutable()
{
    char buffer[PATH_MAX];
    // readlink adds no closing NUL, so the string is built from the returned length. A failure
    // gives an empty string, which SubmitBatchToSlurm reports.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : std::string();
}

std::string WorkingDirectory()
{
    // The error_code form is used so that a current folder that is gone gives an empty string and
    // not an exception.
    std::error_code failed;
    const std::filesystem::path here = std::filesystem::current_path(failed);
    return failed ? std::string() : here.string();
}

// Written whole under a name of its own, then renamed into place.
bool WriteScript(const std::string& path, const std::string& text, std::string* error)
{
    // The temporary file lies in the same folder, so the rename replaces the script in one step,
    // and the process id keeps two submissions on one machine from writing the same temporary
    // file.
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test, because a full disk may only show when the buffered text is
        // flushed.
        out.close();
        if (!out) {
            *error = "cannot write the job's script '" + temporary + "': " + strerror(errno);
            // The message is built before this call, which could change errno.
            unlink(temporary.c_str());
            return false;
        }
    }
    // Made executable before the rename, so that the script does not appear under its final name
    // without its mode.
    chmod(temporary.c_str(), 0755);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write the job's script '" + path + "': " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The last line of a task's log: where a task that ended badly says why.
std::string LastLogLine(const std::string& path)
{
    // A log that is missing or cannot be opened gives no lines and so an empty string, which the
    // caller leaves out of its message.
    std::ifstream in(path, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty())
            last = line;
    }
    return last;
}

// A task that ended as a batch ends (all done, or some files failed: the
// summary tells them) is sound; any other end is the job's failure.
bool TaskSound(const ArrayTask& task)
{
    // Exit status 1 without a signal is how a batch reports failed files, and the summary names
    // those. Status 2, a signal or a state such as TIMEOUT means the shard itself did not run to
    // its end.
    return task.state == "COMPLETED" || (task.state == "FAILED" && task.exitCode == 1 && task.signal == 0);
}

// Gives the state with what is known in brackets: FAILED with exit status 2 and no reason reads
// "FAILED (exit status 2)", and a reason "TimeLimit" before signal 9 reads "(TimeLimit, signal
// 9)". A signal hides the exit status.
std::string HowTaskEnded(const ArrayTask& task)
{
    std::string why;
    if (!task.reason.empty() && task.reason != "None")
        why = task.reason;
    if (task.signal != 0)
        why += (why.empty() ? "" : ", ") + std::string("signal ") + std::to_string(task.signal);
    else if (task.exitCode != 0)
        why += (why.empty() ? "" : ", ") + std::string("exit status ") + std::to_string(task.exitCode);
    return why.empty() ? task.state : task.state + " (" + why + ")";
}

// Waits in short steps, so that Ctrl-C is seen at once; false when it came.
bool Pause(double seconds, StopRequest* stop)
{
    // Counts steps of 50 ms rather than reading a clock, so the real wait can differ a little; 0.2
    // seconds is about four steps.
    for (double slept = 0.0; slept < seconds; slept += 0.05) {
        if (stop != nullptr && stop->Requested())
            return false;
        const timespec step = {0, 50 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    // Asked once more, so that a request made during the last step is not missed.
    return stop == nullptr || !stop->Requested();
}

}  // namespace

// Tries one word against the Slurm options. On a match *at ends behind the option and its value;
// with no match it returns true and leaves *at alone, so the caller can report an unknown option.
bool TakeSlurmOption(const std::vector<std::string>& words, size_t* at, SlurmOptions* out, bool* matched,
                     std::string* error)
{
    const size_t first = *at - 1;
    const std::string& word = words[first];
    *matched = false;
    const auto taken = [&]() {
        *matched = true;
        // Covers one index for "--time=30" and two for "--time 30". SubmitBatchToSlurm drops the
        // words at these indices, so its batchWords have to be the very list that was parsed here.
        for (size_t i = first; i < *at; i++)
            out->takenWords.push_back(i);
        // Kept without its value, "--time" for "--time=30", to name the option when --slurm itself
        // is not on the line.
        if (out->firstTaken.empty())
            out->firstTaken = word.substr(0, word.find('='));
        return true;
    };
    if (word == "--slurm") {
        out->submit = true;
        return taken();
    }
    if (word == "--wait") {
        out->wait = true;
        return taken();
    }
    std::string value;
    if (!TakeValue(words, at, "--shards", &value, matched, error))
        return false;
    // The words are noted as taken only when the number is good; a bad one returns false with
    // *error set.
    if (*matched)
        return TakeCount(value, "--shards", 1000000, &out->shards, error) && taken();
    if (!TakeValue(words, at, "--cpus-per-task", &value, matched, error))
        return false;
    if (*matched)
        return TakeCount(value, "--cpus-per-task", 1 << 20, &out->cpusPerTask, error) && taken();
    if (!TakeValue(words, at, "--partition", &value, matched, error))
        return false;
    if (*matched) {
        if (value.empty()) {
            *error = "--partition needs a partition's name";
            return false;
        }
        out->partition = value;
        return taken();
    }
    if (!TakeValue(words, at, "--time", &value, matched, error))
        return false;
    if (*matched) {
        if (value.empty()) {
            *error = "--time needs a time limit (minutes, H:MM:SS, D-HH:MM)";
            return false;
        }
        out->timeLimit = value;
        return taken();
    }
    if (!TakeValue(words, at, "--sbatch-arg", &value, matched, error))
        return false;
    if (*matched) {
        if (value.empty()) {
            *error = "--sbatch-arg needs one of sbatch's arguments, e.g. --sbatch-arg=--account=lab";
            return false;
        }
        out->sbatchArguments.push_back(value);
        return taken();
    }
    return true;
}

void PrintSlurmHelp(FILE* to)
{
    // This text is the format string too, so a percent sign in it has to be doubled.
    fprintf(to,
            "\n"
            "On a Slurm cluster (the output folder on storage every node sees):\n"
            "  --slurm              submit the batch as an array job, one task a shard, each running\n"
            "                       this line with --shard $SLURM_ARRAY_TASK_ID/N; prints the job id\n"
            "  --shards N           the array's size: the number of shards (needed with --slurm)\n"
            "  --partition P, --time T, --cpus-per-task N\n"
            "                       sbatch's options of the same names (the CPUs default to -j's;\n"
            "                       without -j a task runs as many files at once as it has CPUs)\n"
            "  --sbatch-arg ARG     one more argument of sbatch, as it is (again for more)\n"
            "  --wait               wait for the job, then print the merged summary; exit status as\n"
            "                       the batch's, 1 when a task ended otherwise (killed, time limit)\n"
            "The script and each task's log (slurm-JOB_TASK.out) are in DIR/.zmedia-batch/; the same\n"
            "line with --resume runs again only what is not done.\n");
}

// Makes one shell word of any text: it's becomes 'it'\''s', and an empty word becomes '', which
// keeps an empty inner pipeline in its place on the task's line.
std::string ShellQuoted(const std::string& word)
{
    // Inside single quotes nothing is special but the closing quote, which
    // is closed, given escaped, and opened again.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Builds the script as text without touching a file. The order of its lines matters: the log is
// opened while still in the state folder, then comes the change to the folder the user submitted
// from, then exec.
std::string SlurmScriptText(const SlurmTaskLine& line)
{
    const std::string count = std::to_string(line.shards);
    std::string text;
    text += "#!/bin/sh\n";
    text += "# zmedia batch as a Slurm array job: task K of --array=0-" + std::to_string(line.shards - 1) +
            " runs shard K of " + count + ".\n";
    text += "# Written by 'zmedia batch --slurm', which submitted it; the journals meet in this folder.\n";
    // The shell stops here with the message when the variable is unset or empty, as when the
    // script is started by hand.
    text += ": \"${SLURM_ARRAY_TASK_ID:?is not set: submit this with sbatch --array=0-" +
            std::to_string(line.shards - 1) + "}\"\n";
    // The log's name is relative and relies on --chdir having put the task in the state folder, so
    // this has to come before the cd.
    if (line.ownLog) {
        // Slurm's log names cannot hold this folder's name (see SlurmLogOption).
        text += "exec >>\"slurm-${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}.out\" 2>&1 || exit 2\n";
    }
    // Relative inputs, manifests and --out then mean the same as they did on the submitting line.
    text += "cd " + ShellQuoted(line.workingDirectory) + " || exit 2\n";
    // With exec the program takes the shell's place, so its exit status and signals are the task's
    // own, as TaskSound expects.
    text += "exec " + ShellQuoted(line.executable);
    for (const std::string& word : line.wordsBeforeVerb) {
        // Before the verb "--" only ends options that are not there; the
        // batch's own words keep theirs.
        if (word != "--")
            text += " " + ShellQuoted(word);
    }
    // Put ahead of the user's words, because these may hold a "--", after which --shard and -j
    // would be read as operands.
    text += " batch --shard \"$SLURM_ARRAY_TASK_ID/" + count + "\"";
    // Added only when the user gave no -j; falls back to one worker when Slurm does not set the
    // variable.
    if (line.addJobs)
        text += " -j \"${SLURM_CPUS_ON_NODE:-1}\"";
    for (const std::string& word : line.batchWords)
        text += " " + ShellQuoted(word);
    text += "\n";
    return text;
}

// The "/dev/null" answer is also a signal: SubmitBatchToSlurm compares against that exact text to
// decide whether the script opens its own log, so the two have to change together.
std::string SlurmLogOption(const std::string& stateDirectory)
{
    // sbatch reads the log's whole path as a pattern: "%" is escaped as
    // "%%", but a backslash anywhere turns every "%" off and is dropped,
    // so such a folder gets no log from Slurm and the script writes its own.
    if (stateDirectory.find('\\') != std::string::npos)
        return "--output=/dev/null";
    std::string escaped;
    for (char c : stateDirectory)
        escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return "--output=" + escaped + "/slurm-%A_%a.out";
}

// Joins runs of neighbours: 0, 1, 2, 5, 7, 8 becomes "0-2,5,7-8". The numbers have to be
// ascending, as ShardsWithWork gives them; an empty list gives an empty text.
std::string ArrayRanges(const std::vector<int>& tasks)
{
    std::string text;
    for (size_t i = 0; i < tasks.size();) {
        size_t end = i;
        while (end + 1 < tasks.size() && tasks[end + 1] == tasks[end] + 1)
            end++;
        text += (text.empty() ? "" : ",") + std::to_string(tasks[i]);
        if (end > i)
            text += "-" + std::to_string(tasks[end]);
        i = end + 1;
    }
    return text;
}

// Gives every shard unless --resume is set and the plan can be made; then only those with a file
// not yet done. An empty result therefore means there is nothing to run.
std::vector<int> ShardsWithWork(const BatchOptions& options, int shards)
{
    std::vector<int> all;
    for (int k = 0; k < shards; k++)
        all.push_back(k);
    std::vector<BatchItem> plan;
    std::string error;
    // A plan that cannot be made is the tasks' to tell.
    if (!options.resume || !PlanBatch(options, &plan, &error))
        return all;
    // As a resumed shard reads the journals: a file's last record counts.
    std::unordered_map<std::string, bool> done;
    // Journals of other shard counts are read too, so a batch resumed with a different --shards
    // still knows its finished files.
    for (const std::string& path : BatchJournals(options.outDirectory)) {
        // A record counts as done only while its output exists; an empty output, as from a null
        // sink, has nothing to look for.
        for (const JournalRecord& record : ReadJournal(path))
            done[record.input] = (record.status == "ok" || record.status == "skipped") &&
                                 (record.output.empty() || access(record.output.c_str(), F_OK) == 0);
    }
    std::vector<int> left;
    for (int k = 0; k < shards; k++) {
        // The same split as ShardItems: with 10 inputs and 4 shards, shard 1 holds items 1, 5 and
        // 9. A shard number beyond the last item has no files and is left out.
        for (size_t i = size_t(k); i < plan.size(); i += size_t(shards)) {
            const auto it = done.find(plan[i].input);
            // One unfinished file is enough to send the shard, so the search stops there; the task
            // itself passes over the others.
            if (it == done.end() || !it->second) {
                left.push_back(k);
                break;
            }
        }
    }
    return left;
}

// An empty `tasks` stands for the whole array here, the opposite of what it means from
// ShardsWithWork, so the caller has to deal with an empty result before calling this.
std::vector<std::string> SbatchOptions(const SlurmOptions& slurm, int jobs, const std::string& stateDirectory,
                                       const std::vector<int>& tasks)
{
    std::vector<std::string> options = {"--job-name=zmedia-batch",
                                        "--array=" + (tasks.empty() ? "0-" + std::to_string(slurm.shards - 1)
                                                                    : ArrayRanges(tasks)),
                                        "--chdir=" + stateDirectory, SlurmLogOption(stateDirectory)};
    if (!slurm.partition.empty())
        options.push_back("--partition=" + slurm.partition);
    if (!slurm.timeLimit.empty())
        options.push_back("--time=" + slurm.timeLimit);
    // An explicit --cpus-per-task wins over -j, so "-j 4" alone asks for 4 CPUs. With neither, the
    // option is left out and the cluster's default holds.
    const int cpus = slurm.cpusPerTask > 0 ? slurm.cpusPerTask : jobs;
    if (cpus > 0)
        options.push_back("--cpus-per-task=" + std::to_string(cpus));
    options.insert(options.end(), slurm.sbatchArguments.begin(), slurm.sbatchArguments.end());
    return options;
}

// True for any Slurm option even without --slurm, so that a lone --shards reaches
// SubmitBatchToSlurm and gets its error instead of being ignored.
bool WantsSlurm(const SlurmOptions& slurm)
{
    return slurm.submit || !slurm.firstTaken.empty();
}

// Returns an exit status and a message: 2 for a bad command line, 1 when submitting or the job
// went wrong, 130 when the wait was stopped, 0 otherwise. All checks of the line come before
// anything is written.
SlurmOutcome SubmitBatchToSlurm(const BatchOptions& options, const std::vector<std::string>& wordsBeforeVerb,
                                const std::vector<std::string>& batchWords, StopRequest* stop)
{
    const SlurmOptions& slurm = options.slurm;
    if (!slurm.submit)
        return {2, slurm.firstTaken + " is an option of --slurm (see 'zmedia help batch')"};
    if (!options.summaryDirectory.empty())
        return {2, "--slurm submits a batch; --summary DIR reads one's journals: give one of them"};
    if (slurm.shards < 1)
        return {2, "--slurm needs --shards N, the number of array tasks to split the inputs over"};
    // Tests the whole word or the "=" form, so --shards, which is needed here, is not caught.
    for (const std::string& word : batchWords) {
        if (word == "--shard" || word.rfind("--shard=", 0) == 0)
            return {2, "--slurm gives each task its --shard: leave it out"};
    }
    if (std::find(options.manifests.begin(), options.manifests.end(), "-") != options.manifests.end())
        return {2, "--slurm cannot pass standard input to the tasks: give the manifest as a file (--manifest FILE)"};

    SlurmTaskLine line;
    line.executable = RunningExecutable();
    line.workingDirectory = WorkingDirectory();
    if (line.executable.empty() || line.workingDirectory.empty())
        return {1, "cannot tell the tasks where zmedia and the current folder are: " + std::string(strerror(errno))};
    line.wordsBeforeVerb = wordsBeforeVerb;
    // --slurm has to go from the task's line, or each task would submit another job.
    for (size_t i = 0; i < batchWords.size(); i++) {
        if (std::find(slurm.takenWords.begin(), slurm.takenWords.end(), i) == slurm.takenWords.end())
            line.batchWords.push_back(batchWords[i]);
    }
    // Stays the full count even when fewer tasks are submitted below, since task K has to get the
    // same files as shard K of N did before.
    line.shards = slurm.shards;
    line.addJobs = options.jobs == 0;

    // The folder the tasks share: the journals, the script and the logs.
    std::error_code failed;
    // Made absolute because sbatch gets it as --chdir and as part of the log's path.
    const std::filesystem::path state =
        std::filesystem::absolute(BatchStateDirectory(options.outDirectory), failed).lexically_normal();
    if (!failed)
        std::filesystem::create_directories(state, failed);
    // Tested by the error code and not by the call's result, as create_directories also returns
    // false for a folder that already exists.
    if (failed)
        return {1, "cannot make the folder '" + state.string() + "': " + failed.message()};
    std::string stateDirectory = state.string();
    // Normalising keeps a closing slash, which would double in the paths built below; the size
    // test spares the root folder.
    while (stateDirectory.size() > 1 && stateDirectory.back() == '/')
        stateDirectory.pop_back();
    const std::string scriptPath = stateDirectory + "/slurm-job.sh";
    line.ownLog = SlurmLogOption(stateDirectory) == "--output=/dev/null";
    std::string error;
    if (!WriteScript(scriptPath, SlurmScriptText(line), &error))
        return {1, error};

    const std::vector<int> tasks = ShardsWithWork(options, slurm.shards);
    if (tasks.empty()) {
        if (!options.run.quiet)
            fprintf(stderr, "zmedia: batch: every shard's files are done; nothing to submit\n");
        if (!slurm.wait)
            return {0, ""};
        std::string summaryError;
        const int summary = PrintBatchSummary(options.outDirectory, stdout, &summaryError);
        // Status 2 is kept for a bad command line, so a folder without journals becomes 1 here and
        // below.
        return {summary == 2 ? 1 : summary, summary == 2 ? summaryError : ""};
    }
    const Submission submission =
        SubmitBatchScript(SbatchOptions(slurm, options.jobs, stateDirectory, tasks), scriptPath);
    if (!submission.ok)
        return {1, submission.error};
    // Standard output gets the bare job id, for scripts to read, and the remarks go to standard
    // error. The flush matters with --wait, where a reader on a pipe would otherwise see the id
    // only much later.
    printf("%s\n", submission.jobId.c_str());
    fflush(stdout);
    const std::string logs = stateDirectory + "/slurm-" + submission.jobId + "_K.out";
    if (!options.run.quiet) {
        const std::string which = int(tasks.size()) == slurm.shards
                                      ? std::to_string(slurm.shards) + " shards"
                                      : "shards " + ArrayRanges(tasks) + " of " + std::to_string(slurm.shards);
        fprintf(stderr, "zmedia: batch: job %s submitted to Slurm, %s; task K's log is %s\n",
                submission.jobId.c_str(), which.c_str(), Printable(logs).c_str());
    }
    if (!slurm.wait)
        return {0, ""};

    // Followed as sbatch --wait does, by asking the controller, more
    // rarely as the job goes on, so that a long job costs it little.
    JobStatus status;
    int unanswered = 0;
    // The pauses grow by half each time, 0.2, 0.3, 0.45 seconds and so on, and stay at 10 seconds
    // from the eleventh.
    for (double interval = 0.2;; interval = std::min(interval * 1.5, 10.0)) {
        status = ReadJobStatus(submission.jobId);
        if (status.Ended())
            break;
        // A busy controller may not answer once; three times in a row is
        // no longer a moment's load.
        if (!status.ok && ++unanswered >= 3)
            return {1, "cannot follow job " + submission.jobId + ": " + status.error};
        // An answer clears the count, so only three failures in a row give up; two failures, an
        // answer and two more go on.
        if (status.ok)
            unanswered = 0;
        // Stopping ends only the wait. The job is not cancelled, and the message says how to do
        // that.
        if (!Pause(interval, stop)) {
            return {130, "stopped waiting; job " + submission.jobId + " goes on ('scancel " + submission.jobId +
                             "' ends it, 'zmedia batch --summary " + options.outDirectory + "' tells how far it is)"};
        }
    }

    // Printed before the tasks are judged, because the journals list finished files even when a
    // task was killed.
    std::string summaryError;
    const int summary = PrintBatchSummary(options.outDirectory, stdout, &summaryError);
    fflush(stdout);
    std::vector<const ArrayTask*> unsound;
    for (const ArrayTask& task : status.tasks) {
        if (!TaskSound(task))
            unsound.push_back(&task);
    }
    // Sorted by the leading number of the range, since as text "10" would come before "2". The
    // pointers stay good because status is not changed after the loop.
    std::sort(unsound.begin(), unsound.end(),
              [](const ArrayTask* a, const ArrayTask* b) { return atoi(a->range.c_str()) < atoi(b->range.c_str()); });
    if (!unsound.empty()) {
        std::string text = "job " + submission.jobId + ": " + std::to_string(unsound.size()) + " of " +
                           std::to_string(tasks.size()) + " tasks failed: ";
        for (size_t i = 0; i < unsound.size(); i++)
            text += (i ? ", " : "") + std::string("shard ") + unsound[i]->range + " " + HowTaskEnded(*unsound[i]);
        // Only the first bad shard's log is quoted, to keep the message to one line.
        const std::string why =
            LastLogLine(stateDirectory + "/slurm-" + submission.jobId + "_" + unsound.front()->range + ".out");
        if (!why.empty())
            text += "; shard " + unsound.front()->range + "'s log ends: " + why;
        text += "; the same line with --resume runs what is not done";
        return {1, text};
    }
    // Reached only when every listed task ended soundly, so what is left to report comes from the
    // journals alone.
    if (summary == 2)
        return {1, "job " + submission.jobId + " ended, but " + summaryError};
    if (summary != 0)
        return {1, "job " + submission.jobId + " ended with files failed or not done (the summary lists them); the "
                                               "same line with --resume runs them again"};
    return {0, ""};
}

}  // namespace zmedia::host
