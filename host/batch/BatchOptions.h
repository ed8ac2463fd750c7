// What 'zmedia batch' is asked to do, and the one parser of its command
// line: every batch option is read in ParseBatchArguments, so an option
// that drives the batch from elsewhere (a scheduler's) stands beside the
// others there.
#pragma once

#include "addons/AddOnRegistry.h"
#include "batch/BatchSlurm.h"
#include "core/RunOptions.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zmedia::host {

struct BatchOptions {
    // The nodes between the source and the sink, as one text; it may end
    // in a sink element without location= (frames, picture, null), which
    // then takes the place of the file sink.
    std::string inner;
    bool innerGiven = false;
    // Files, folders (searched with their subfolders) and globs, in the
    // order given; "-" reads a manifest from standard input.
    std::vector<std::string> operands;
    std::vector<std::string> manifests;  // --manifest FILE and @FILE, one path a line
    bool nullSeparated = false;          // -0: manifests hold NUL-ended paths
    std::string outDirectory;            // --out
    std::string type;                    // --type: the output container (the file sink's type=)
    std::string format;                  // --format: the stored samples (the file sink's format=)
    std::string nameTemplate;            // --name; empty: the input's relative path
    bool overwrite = false;
    bool resume = false;
    int jobs = 0;                        // -j; 0: the machine's cores
    int shardIndex = 0;                  // --shard K/N
    int shardCount = 1;
    std::string summaryDirectory;        // --summary DIR: merge the journals, run nothing
    bool help = false;
    SlurmOptions slurm;                  // --slurm and its options: the batch as an array job

    // The options a batch shares with 'zmedia run', given to every file's run.
    RunOptions run;
    std::vector<std::string> addOnPaths;
    AddOnRegistry::Options registry;
};

// The words of the batch's own: its options (with their values) and its
// operands, as the program's command line hands them over; the options it
// shares with 'run' (-q, --stall-timeout, --addon-path, ...) are read by
// the program's parser wherever they stand and are already in *out. False
// with one line in *error.
bool ParseBatchArguments(const std::vector<std::string>& words, BatchOptions* out, std::string* error);

// Whether `word` is one of the batch's own options, and whether its value
// is the next word (--out DIR; not --out=DIR, -j4 or a flag).
bool IsBatchOption(const std::string& word, bool* valueFollows);

// 'zmedia help batch'.
void PrintBatchHelp(FILE* to);

}  // namespace zmedia::host
