// Slurm reached through its commands, as its users reach it: sbatch submits
// a script, scontrol tells what became of the job. Every command is started
// without a shell, each argument one entry of its argv, so nothing a user
// wrote is read as shell syntax on the way.
#pragma once

#include <string>
#include <vector>

namespace zmedia::host {

// One command run to its end, its output caught.
struct CommandOutcome {
    bool started = false;
    int startError = 0;  // errno when it could not be started (ENOENT: not installed)
    int status = -1;     // its exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs argv[0], found on PATH, with argv; standard input is /dev/null.
CommandOutcome RunCommandWithoutShell(const std::vector<std::string>& argv);

// The last line sbatch or scontrol wrote about what went wrong, without
// their "sbatch: error: " prefix; `fallback` when they wrote none.
std::string LastErrorLine(const std::string& text, const std::string& fallback);

struct Submission {
    bool ok = false;
    std::string jobId;  // the array job's id
    std::string error;  // one line
};

// sbatch --parsable OPTIONS... SCRIPT.
Submission SubmitBatchScript(const std::vector<std::string>& options, const std::string& scriptPath);

// One task of an array job as scontrol shows it.
struct ArrayTask {
    std::string range;  // ArrayTaskId: "3", or "4-7" for tasks still pending together
    std::string state;  // JobState: PENDING, RUNNING, COMPLETED, FAILED, CANCELLED, TIMEOUT, ...
    int exitCode = 0;   // ExitCode=E:S
    int signal = 0;
    std::string reason;  // Reason
};

// The records of `scontrol show job --oneliner`, one a line.
std::vector<ArrayTask> ParseJobRecords(const std::string& text);

// Whether a task has ended (any way) and will not run again by itself.
bool TaskEnded(const std::string& state);

struct JobStatus {
    bool ok = false;      // scontrol answered
    bool gone = false;    // the controller no longer knows the job (it ended a while ago)
    std::vector<ArrayTask> tasks;
    std::string error;    // one line, when !ok
    bool Ended() const;   // every task ended, or the job gone
};

JobStatus ReadJobStatus(const std::string& jobId);

}  // namespace zmedia::host
