// zmedia batch: the command line read by the batch's parser, the batch run
// (or the journals summed up), and what the user is told.
#include "batch/Batch.h"
#include "cli/Commands.h"
#include "core/Printable.h"

#include <unistd.h>

namespace zmedia::host {

// Returns the exit status of the program. The order of the steps matters: misplaced run options
// are refused first, then the batch's words are parsed, and help, Slurm and the summary each
// return before RunBatch could start any work here.
int BatchCommand(const CommandLine& commandLine)
{
    // Run options that mean nothing for many files at once.
    const RunOptions plain;
    // A flag counts as given when it is set, a value when it is not empty or differs from a
    // default RunOptions. The first row that holds is named, and the command ends there.
    const std::pair<bool, const char*> runOnly[] = {
        {commandLine.run.realtime, "--realtime"},
        {commandLine.run.speed != plain.speed, "--speed"},
        {!commandLine.run.reportPath.empty(), "--report (the journal is the batch's report)"},
        {!commandLine.normalize.empty(), "--normalize"},
        {commandLine.run.keepPartial, "--keep-partial (a batch keeps no partial output)"},
        {!commandLine.run.pngDirectory.empty() || commandLine.run.pngEvery != plain.pngEvery, "--png-dir, --png-every"},
        {commandLine.run.verbose, "--verbose (--log FILE keeps the nodes' lines)"},
        {commandLine.json, "--json"},
    };
    for (const auto& [given, name] : runOnly) {
        if (given)
            return Fail(2, std::string("'batch' does not take ") + name + " (see 'zmedia help batch')");
    }
    BatchOptions options;
    // The shared options may also stand before the verb.
    options.run = commandLine.run;
    // Filled before ParseBatchArguments, which works on the same object.
    options.addOnPaths = commandLine.addOnPaths;
    options.registry = commandLine.registry;
    std::string error;
    if (!ParseBatchArguments(commandLine.batchWords, &options, &error))
        return Fail(2, error);
    if (options.help) {
        PrintBatchHelp(stdout);
        return 0;
    }
    // Also true for a Slurm option without --slurm, so that SubmitBatchToSlurm can refuse it
    // instead of the batch quietly running on this machine.
    if (WantsSlurm(options.slurm)) {
        const SlurmOutcome outcome =
            SubmitBatchToSlurm(options, commandLine.programWords, commandLine.batchWords, &gStop);
        return outcome.error.empty() ? outcome.status : Fail(outcome.status, outcome.error);
    }
    if (!options.summaryDirectory.empty()) {
        const int status = PrintBatchSummary(options.summaryDirectory, stdout, &error);
        if (status == 2)
            return Fail(2, error);
        return status;
    }

    BatchOutput output;
    output.messages = stderr;
    // A bar in a redirected stderr would fill a log with redraws, hence the terminal test.
    if (!options.run.quiet && options.run.progress && isatty(STDERR_FILENO))
        output.progress = stderr;
    const BatchResult result = RunBatch(options, &gStop, output);
    if (result.status == 2)
        return Fail(2, result.error);
    const BatchCounts& c = result.counts;
    // For example 7200 s of audio in 60 s prints as 2.000 h and 120x; a wall time of 0 prints 0x
    // instead of dividing by it.
    if (!options.run.quiet) {
        fprintf(stderr, "zmedia: batch: %lld files: %lld done, %lld done before, %lld failed, %lld not done; "
                        "%.3f h of audio in %.1f s (%.0fx); journal %s\n",
                (long long)c.total, (long long)c.done, (long long)c.skipped, (long long)c.failed,
                (long long)c.interrupted, c.audioSeconds / 3600.0, result.wallSeconds,
                result.wallSeconds > 0 ? c.audioSeconds / result.wallSeconds : 0.0,
                Printable(result.journalPath).c_str());
    }
    // Tested before the failures: an interrupted batch ends with 130 even when some files failed.
    if (result.status == 130)
        return Fail(130, "interrupted: " + std::to_string(c.interrupted) + " of " + std::to_string(c.total) +
                             " files not done (--resume goes on)");
    // No return here, so the count of failed files can still follow this line.
    if (!result.error.empty())
        Fail(1, result.error);
    if (c.failed > 0)
        return Fail(1, std::to_string(c.failed) + " of " + std::to_string(c.total) + " files failed; the list is " +
                           result.journalPath + " (records with \"status\": \"failed\")");
    return result.status;
}

}  // namespace zmedia::host
