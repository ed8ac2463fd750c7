// Many files through one inner pipeline, in one process: the inputs are
// found and put in a stable order, this shard's part is run by -j workers,
// each a RunPipeline call after another, and every file's outcome goes to
// the journal as it ends.
//
// The journal, DIR/.zmedia-batch/journal-K-of-N.jsonl, is JSON lines, one
// record a file, appended and handed to the kernel one whole line at a
// time: a batch killed at any point leaves every finished file's record
// and at most one unfinished last line, which readers skip. Paths are
// bytes: one that is not UTF-8 is given as text with the bad bytes
// replaced, and exactly, in hex, under "input_hex" / "output_hex".
#pragma once

#include "batch/BatchOptions.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zmedia::host {

class StopRequest;

// One file to run, or one that cannot be (`problem` says why).
struct BatchItem {
    std::string input;     // as named (an operand, a manifest line, below a folder)
    std::string relative;  // the part of it kept below --out
    std::string output;    // empty for a null sink
    std::string problem;
};

// The inputs of the whole batch, every shard's, in the stable order the
// shards split: sorted by the input's bytes, each file once, nothing from
// inside the output folder. False with one line in *error when the batch
// cannot start (a manifest that cannot be read, a bad name template).
bool PlanBatch(const BatchOptions& options, std::vector<BatchItem>* items, std::string* error);

// This shard's part of the plan: items i with i % N == K.
std::vector<BatchItem> ShardItems(std::vector<BatchItem> plan, int shardIndex, int shardCount);

std::string BatchStateDirectory(const std::string& outDirectory);
// The journals below DIR/.zmedia-batch, of every shard count.
std::vector<std::string> BatchJournals(const std::string& outDirectory);
std::string JournalPath(const std::string& outDirectory, int shardIndex, int shardCount);

struct BatchCounts {
    int64_t total = 0;        // this shard's files
    int64_t done = 0;         // run now, successfully
    int64_t skipped = 0;      // done before (journal or an up-to-date output)
    int64_t failed = 0;
    int64_t interrupted = 0;  // stopped and dropped, or never started
    double audioSeconds = 0.0;
};

struct BatchResult {
    int status = 0;  // 0 all done; 1 some failed; 2 could not start; 130 stopped
    std::string error;
    std::string journalPath;
    BatchCounts counts;
    double wallSeconds = 0.0;
};

struct BatchOutput {
    FILE* progress = nullptr;  // the one progress line, redrawn; null: none
    FILE* messages = nullptr;  // one line per failed file; null: none
};

// Runs this shard's part. `stop`, once requested, starts no new file and
// stops the running ones, whose outputs are dropped whole.
BatchResult RunBatch(const BatchOptions& options, StopRequest* stop, const BatchOutput& output);

// One journal record, as read back.
struct JournalRecord {
    std::string input;
    std::string output;
    std::string status;  // "ok", "skipped", "failed", "interrupted"
    std::string reason;
    double audioSeconds = 0.0;
    double seconds = 0.0;
};

// The records of one journal, in order; an unfinished last line is skipped.
std::vector<JournalRecord> ReadJournal(const std::string& path);

// zmedia batch --summary DIR: the journals of every shard merged (a file's
// last record counts) and printed to `to`. Returns the exit status: 0 when
// every file of every shard is done, 1 when some failed or are not done
// yet, 2 when DIR holds no journal (*error says so).
int PrintBatchSummary(const std::string& outDirectory, FILE* to, std::string* error);

}  // namespace zmedia::host
