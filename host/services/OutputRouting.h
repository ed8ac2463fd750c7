// The nodes' diagnostic lines. They print to the process's standard
// output; during a run the host owns that stream the way a media server
// would: file descriptor 1 becomes a pipe that a thread of the host reads
// line by line, so the lines can go to a log, be counted per node and be
// shown on demand, while the real standard output stays free for data.
//
// Each run has its router; runs at once in one process share the one
// takeover of standard output, and each line goes to the run whose thread
// wrote it (lines whose writer no run knows go to the run that started
// first). The default log is written under a name of the run's own and
// renamed to its place when the run ends, so runs at once never write
// into one file: the one that ends last holds the name.
#pragma once

#include "OS.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zmedia::host {

struct RoutedLines {
    int64 total = 0;
    // Per origin, in the order first seen; "" for lines whose writer could
    // not be told.
    std::vector<std::pair<std::string, int64>> perOrigin;
    std::string logPath;     // where they were kept; empty: nowhere
    std::string logProblem;  // why they could not be kept, if so
};

class ProgressBar;

class OutputRouter {
public:
    struct Options {
        bool echo = false;    // show each line on standard error as it comes
        std::string logPath;  // empty: DefaultLogPath()
    };

    OutputRouter() = default;
    ~OutputRouter();  // Stop()
    OutputRouter(const OutputRouter&) = delete;
    OutputRouter& operator=(const OutputRouter&) = delete;

    // Host thread, before anything that may print. False with one line in
    // *error when standard output cannot be taken over (a log file that
    // cannot be opened is not an error: the summary says so).
    bool Start(const Options& options, std::string* error);
    // Host thread: lines written by `thread` are `label`'s; an empty label
    // forgets the thread.
    void NameThread(thread_id thread, const std::string& label);
    // Host thread: lines written while `looper`'s hooks run are `label`'s,
    // whichever thread runs them (one thread turns every node of an
    // offline run).
    void NameLooper(const void* looper, const std::string& label);
    // Host thread: lines from a thread whose name (as the platform gave it,
    // cut to the system's 15 characters) is `threadName` are `label`'s,
    // for threads the host cannot know by id.
    void NameThreadsCalled(const std::string& threadName, const std::string& label);
    // The process's own standard output, for data. -1 before Start or
    // after Stop. Any thread.
    int DataFd() const { return fDataFd; }
    // The takeover's: whose is a line, and the line itself. Any thread.
    bool LabelOf(thread_id thread, const char* threadName, const void* looper, std::string* label) const;
    void TakeLine(const std::string& origin, const std::string& text);
    // Host thread, after the nodes are gone: waits until every line of the
    // run's is read and kept, and when no other run routes, hands standard
    // output back. The stream that stood in for `stdout` stays valid to the
    // process's exit (what writes to it from then on is dropped), so a
    // library that kept hold of it cannot write through a freed stream. The stream that stood in for
    // `stdout` stays valid to the process's exit (what writes to it from
    // then on is dropped), so a library that kept hold of it cannot write
    // through a freed stream. One router runs at a time.
    void Stop();
    // Host thread, after Stop.
    RoutedLines Lines() const;
    // Any thread: while `bar` is set, lines shown as they come (echo) go
    // above it, so the bar stays whole; null: straight to standard error.
    // The caller clears it before the bar goes.
    void EchoAbove(ProgressBar* bar);

    // $XDG_STATE_HOME/zmedia/last-run.log, else ~/.local/state/...; empty
    // when neither is known.
    static std::string DefaultLogPath();

private:
    Options fOptions;
    bool fStarted = false;
    int fDataFd = -1;      // the original standard output, while started
    FILE* fLog = nullptr;
    std::string fLogWritten;  // the default log's name of this run's own, renamed at Stop

    mutable std::mutex fLock;  // the names and the counts
    std::unordered_map<const void*, std::string> fLooperLabels;
    std::mutex fEchoLock;
    ProgressBar* fEchoBar = nullptr;  // under fEchoLock
    std::map<thread_id, std::string> fThreadLabels;
    std::map<std::string, std::string> fNameLabels;
    std::vector<std::pair<std::string, int64>> fCounts;     // in order of first line
    std::unordered_map<std::string, size_t> fCountIndex;  // origin -> place in fCounts
    int64 fTotal = 0;
    std::string fLogPath;
    std::string fLogProblem;
};

}  // namespace zmedia::host
