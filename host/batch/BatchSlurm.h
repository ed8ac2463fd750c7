// zmedia batch --slurm: the batch handed to Slurm as an array job, one task
// a shard. Every task runs the same 'zmedia batch' line, with the shard its
// task id gives, on the shared output folder, where the journals of all the
// shards meet; --wait follows the job and prints their merged summary.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zmedia::host {

struct BatchOptions;
class StopRequest;

struct SlurmOptions {
    bool submit = false;                  // --slurm
    int shards = 0;                       // --shards N: the array's size
    std::string partition;                // --partition P
    std::string timeLimit;                // --time T, in sbatch's forms
    int cpusPerTask = 0;                  // --cpus-per-task N; 0: -j's, or Slurm's default
    std::vector<std::string> sbatchArguments;  // --sbatch-arg ARG, each one argument of sbatch
    bool wait = false;                    // --wait
    // The batch's words these options took, by index, left out of the
    // tasks' line; and the first of them, for the error when --slurm is
    // missing.
    std::vector<size_t> takenWords;
    std::string firstTaken;
};

// Takes the Slurm option at words[*at - 1] (and its value, moving *at past
// it); *matched says whether it was one. False with one line in *error.
bool TakeSlurmOption(const std::vector<std::string>& words, size_t* at, SlurmOptions* out, bool* matched,
                     std::string* error);

// The options of 'zmedia help batch' that these are.
void PrintSlurmHelp(FILE* to);

// The word, quoted for a POSIX shell: it stays one word, read as written.
std::string ShellQuoted(const std::string& word);

// What the tasks run, apart from the system it runs on.
struct SlurmTaskLine {
    std::string executable;               // the running zmedia, absolute
    std::string workingDirectory;         // where it was started: relative paths hold there
    std::vector<std::string> wordsBeforeVerb;  // the program's own options, given before or after "batch"
    std::vector<std::string> batchWords;  // the words after "batch", the Slurm options left out
    int shards = 1;
    bool addJobs = false;                 // no -j given: as many workers as the task has CPUs
    bool ownLog = false;                  // the script sends its output to its log itself
};

// The array script: each task cds to the working directory and runs the
// line with --shard $SLURM_ARRAY_TASK_ID/N.
std::string SlurmScriptText(const SlurmTaskLine& line);

// sbatch's --output for the tasks' logs, slurm-JOB_TASK.out in the folder.
std::string SlurmLogOption(const std::string& stateDirectory);

// sbatch's options for the job (without --parsable and the script): an
// array of `tasks` (all the shards when empty).
std::vector<std::string> SbatchOptions(const SlurmOptions& slurm, int jobs, const std::string& stateDirectory,
                                       const std::vector<int>& tasks = {});

// The shards with work left: all of them, or with --resume those of the
// current plan that have a file the journals do not show done (with its
// output still there), so that only they are submitted again.
std::vector<int> ShardsWithWork(const BatchOptions& options, int shards);

// "0-3", "1,4-6": sbatch's --array for the tasks, in order.
std::string ArrayRanges(const std::vector<int>& tasks);

// True when the options call for the Slurm path: --slurm, or one of its
// options given without it (which the call then refuses).
bool WantsSlurm(const SlurmOptions& slurm);

struct SlurmOutcome {
    int status = 0;
    std::string error;  // the one line to end with; empty: none
};

// Writes the script below the output folder, submits it and prints the job
// id on standard output; with --wait follows the job to its end and prints
// the merged summary there. The status is as 'zmedia batch's (0 all done,
// 1 some failed, 2 a bad command line, 130 stopped waiting), and 1 when the
// job could not be submitted or one of its tasks failed.
SlurmOutcome SubmitBatchToSlurm(const BatchOptions& options, const std::vector<std::string>& wordsBeforeVerb,
                                const std::vector<std::string>& batchWords, StopRequest* stop);

}  // namespace zmedia::host
