/*
 * Runs Slurm's command line tools as child processes and turns what they print into small result
 * structs. SubmitBatchScript and ReadJobStatus build an argv, hand it to RunCommandWithoutShell
 * and wait there until the command has ended. They then tell three cases apart: the command did
 * not start, it ended with a nonzero status, or it answered and its output can be parsed. Job
 * records go through ParseJobRecords into tasks, from which JobStatus::Ended decides whether there
 * is anything left to follow. No state is kept between calls.
 */
#include "services/SlurmJob.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zmedia::host {

namespace {

// Closed entries become -1, so a second call on the same pair does nothing and cannot close a
// descriptor number that has been reused since.
void CloseBoth(int fds[2])
{
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

// The value of KEY=VALUE in a one-line scontrol record (values hold no
// blanks, except the last fields, which are not read here).
std::string Field(const std::string& record, const std::string& key)
{
    const std::string pattern = key + "=";
    for (std::string::size_type at = record.find(pattern); at != std::string::npos;
         at = record.find(pattern, at + 1)) {
        // The key must start a field: looking for JobId in "ArrayJobId=7 JobId=9", the first match
        // follows a 'y' and is passed over, and the result is "9".
        if (at != 0 && record[at - 1] != ' ')
            continue;
        const std::string::size_type begin = at + pattern.size();
        const std::string::size_type end = record.find(' ', begin);
        return record.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return {};
}

// Empty lines in the middle are kept, but a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

// Blocks the calling thread until the command has closed both outputs and ended; there is no time
// limit. A command that ran and failed still has started set, so callers must look at started
// first and at status after it.
CommandOutcome RunCommandWithoutShell(const std::vector<std::string>& argv)
{
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.startError = EINVAL;
        return outcome;
    }
    // The -1 entries let the failure path close both pairs even when the first pipe2 failed and
    // the second was not tried.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        outcome.startError = errno;
        CloseBoth(outPipe);
        CloseBoth(errPipe);
        return outcome;
    }
    // These pointers borrow the strings in argv, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> pointers;
    for (const std::string& word : argv)
        pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the command keeps
    // just its standard output and error.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The program ignores SIGPIPE for its own writes; the command gets the
    // usual disposition.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so each one to be reset has to be named in this
    // set.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A blocked signal mask is inherited too; the empty mask keeps the calling thread's blocked
    // signals from reaching the command.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The host must drop its own write ends: while one is open, read never reports end of file and
    // the loop below would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    outPipe[1] = errPipe[1] = -1;
    if (spawned != 0) {
        // posix_spawnp returns the error number itself, so errno is not read here.
        outcome.startError = spawned;
        CloseBoth(outPipe);
        CloseBoth(errPipe);
        return outcome;
    }
    outcome.started = true;

    // Both pipes are read as they fill. Reading one to its end first could hang: the command would
    // block on the other, full pipe and never close the first.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* into[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips a negative descriptor and clears its revents, so a finished stream is
                // not read again; the descriptor itself is closed after the loop through its pipe
                // pair.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    CloseBoth(outPipe);
    CloseBoth(errPipe);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

std::string LastErrorLine(const std::string& text, const std::string& fallback)
{
    std::string last;
    // Each line is taken by value because it is trimmed in place; a later line that is not blank
    // replaces the earlier one.
    for (std::string line : SplitLines(text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        // "sbatch: error: Batch job submission failed: ...": the program's
        // name and the word "error" say nothing the caller's line does not.
        for (const char* prefix : {"sbatch: error: ", "scontrol: error: ", "sbatch: ", "scontrol: "}) {
            // The longer prefixes come first in the list: were "sbatch: " tried before "sbatch:
            // error: ", the word "error: " would stay in the message.
            if (line.rfind(prefix, 0) == 0) {
                line.erase(0, strlen(prefix));
                break;
            }
        }
        last = line;
    }
    return last.empty() ? fallback : last;
}

Submission SubmitBatchScript(const std::vector<std::string>& options, const std::string& scriptPath)
{
    Submission submission;
    // The options must stand before the script, since sbatch passes whatever follows the script
    // name on to the script.
    std::vector<std::string> argv = {"sbatch", "--parsable"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(scriptPath);
    const CommandOutcome outcome = RunCommandWithoutShell(argv);
    if (!outcome.started) {
        submission.error = outcome.startError == ENOENT
                               ? "cannot submit to Slurm: there is no 'sbatch' on PATH (is this a Slurm login node?)"
                               : std::string("cannot start sbatch: ") + strerror(outcome.startError);
        return submission;
    }
    if (outcome.status != 0) {
        submission.error = "sbatch refused the job: " +
                           LastErrorLine(outcome.err, "it ended with status " + std::to_string(outcome.status));
        return submission;
    }
    // --parsable: "ID" or "ID;CLUSTER".
    std::string id = outcome.out.substr(0, outcome.out.find_first_of(";\n"));
    // "123;alpha\n" was cut to "123" and passes; empty output gives an empty id, which AllDigits
    // refuses.
    if (!AllDigits(id)) {
        submission.error = "sbatch answered '" + LastErrorLine(outcome.out, "") + "' where a job id was expected";
        return submission;
    }
    submission.ok = true;
    submission.jobId = id;
    return submission;
}

// Needs one record per line, which is why ReadJobStatus asks scontrol for --oneliner. Lines
// without a JobId are skipped, and a field that is absent becomes an empty string.
std::vector<ArrayTask> ParseJobRecords(const std::string& text)
{
    std::vector<ArrayTask> tasks;
    for (const std::string& record : SplitLines(text)) {
        if (Field(record, "JobId").empty())
            continue;
        ArrayTask task;
        task.range = Field(record, "ArrayTaskId");
        task.state = Field(record, "JobState");
        task.reason = Field(record, "Reason");
        const std::string code = Field(record, "ExitCode");
        const std::string::size_type colon = code.find(':');
        // "0:9" gives exit code 0 and signal 9. Without a colon the whole text is the exit code,
        // and an empty text counts as 0.
        task.exitCode = atoi(code.substr(0, colon).c_str());
        task.signal = colon == std::string::npos ? 0 : atoi(code.substr(colon + 1).c_str());
        tasks.push_back(task);
    }
    return tasks;
}

// The comparison is exact, so an empty or unknown state counts as not ended and the job goes on
// being followed.
bool TaskEnded(const std::string& state)
{
    // Every other state (PENDING, RUNNING, COMPLETING, REQUEUED, SUSPENDED,
    // ...) may still run or is running.
    for (const char* ended : {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL",
                              "DEADLINE", "PREEMPTED", "SPECIAL_EXIT", "REVOKED"}) {
        if (state == ended)
            return true;
    }
    return false;
}

bool JobStatus::Ended() const
{
    if (gone)
        return true;
    // A failed query or an empty task list proves nothing about the job; without this test the
    // loop over no tasks would report it as ended.
    if (!ok || tasks.empty())
        return false;
    for (const ArrayTask& task : tasks) {
        if (!TaskEnded(task.state))
            return false;
    }
    return true;
}

JobStatus ReadJobStatus(const std::string& jobId)
{
    JobStatus status;
    const CommandOutcome outcome = RunCommandWithoutShell({"scontrol", "--oneliner", "show", "job", jobId});
    if (!outcome.started) {
        status.error = outcome.startError == ENOENT ? "there is no 'scontrol' on PATH to follow the job"
                                                    : std::string("cannot start scontrol: ") +
                                                          strerror(outcome.startError);
        return status;
    }
    if (outcome.status != 0) {
        // A finished job is forgotten after the controller's MinJobAge.
        if (outcome.err.find("Invalid job id") != std::string::npos) {
            // That the job is unknown is an answer and not a failure: ok is set too, and Ended
            // returns true although there are no tasks.
            status.ok = true;
            status.gone = true;
            return status;
        }
        status.error = "scontrol cannot show job " + jobId + ": " +
                       LastErrorLine(outcome.err, "it ended with status " + std::to_string(outcome.status));
        return status;
    }
    status.ok = true;
    status.tasks = ParseJobRecords(outcome.out);
    return status;
}

}  // namespace zmedia::host
