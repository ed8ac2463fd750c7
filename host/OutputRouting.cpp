#include "OutputRouting.h"

#include <Process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

// Frames a line's origin inside the pipe; neither byte occurs in a node's
// printed text.
constexpr char kTagStart = '\x01';
constexpr char kTagEnd = '\x02';

// A pipe may take only part of a write, so this goes on from where the last one ended; a signal's
// interruption counts as nothing written.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        size -= size_t(done);
    }
    return true;
}

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and then
// "/a/b". Starting at 1 keeps the empty prefix before a leading slash from being tried. A
// directory that exists already is no failure.
bool MakeDirectories(const std::string& path)
{
    for (std::string::size_type at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// The stream that stands in for `stdout` during a run. It is made once and
// never closed: whatever took `stdout` while it stood there (a library's
// standard streams, a thread of a library) may still write to it or flush
// it at any time up to the process's exit. Between runs it belongs to no
// router and drops what it gets: the real standard output carries data,
// and the host's last line on standard error is its own.
FILE* gRoutingStream = nullptr;
// The router it feeds. Changed only with the stream's lock held, which
// every write through the stream holds too: once Stop has cleared it, no
// write is still inside the router.
std::atomic<OutputRouter*> gRoutingTo{nullptr};

ssize_t StreamWrite(void*, const char* data, size_t size)
{
    OutputRouter* router = gRoutingTo.load(std::memory_order_acquire);
    if (router == nullptr)
        return ssize_t(size);
    return router->WriteFromStream(data, size);
}

// The stream owns no descriptor; Stop closes the pipe itself.
int StreamClose(void*)
{
    return 0;
}

FILE* RoutingStream()
{
    if (gRoutingStream == nullptr) {
        cookie_io_functions_t functions = {};
        functions.write = StreamWrite;
        functions.close = StreamClose;
        gRoutingStream = fopencookie(nullptr, "w", functions);
        if (gRoutingStream != nullptr)
            setvbuf(gRoutingStream, nullptr, _IOLBF, 0);
    }
    return gRoutingStream;
}

// What the programs the nodes run print (the monitors make their settings
// folder with mkdir), on the thread that ran them: the node's own lines.
void CommandOutput(const char* data, size_t size, void*)
{
    fwrite(data, 1, size, stdout);
    fflush(stdout);
}

}  // namespace

OutputRouter::~OutputRouter()
{
    Stop();
}

// A variable that does not hold an absolute path is treated as if it were unset.
std::string OutputRouter::DefaultLogPath()
{
    const char* state = getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/zmedia/last-run.log";
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return {};
    return std::string(home) + "/.local/state/zmedia/last-run.log";
}

bool OutputRouter::Start(const Options& options, std::string* error)
{
    if (fStarted)
        return true;
    fOptions = options;

    // The log first: a log the user named and that cannot be written is
    // the user's error, and nothing has been taken over yet.
    const bool named = !options.logPath.empty();
    fLogPath = named ? options.logPath : DefaultLogPath();
    if (!fLogPath.empty()) {
        if (!named) {
            const std::string directory = fLogPath.substr(0, fLogPath.rfind('/'));
            MakeDirectories(directory);
        }
        int fd = open(fLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (named) {
                *error = "cannot open log '" + fLogPath + "': " + strerror(errno);
                return false;
            }
            fLogProblem = "cannot open '" + fLogPath + "': " + strerror(errno);
            fLogPath.clear();
        } else {
            fLog = fdopen(fd, "w");
        }
    } else {
        fLogProblem = "no state directory (neither XDG_STATE_HOME nor HOME is set)";
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot route the nodes' output: ") + strerror(errno);
        if (fLog != nullptr)
            fclose(fLog);
        fLog = nullptr;
        return false;
    }
    fPipeRead = fds[0];
    fPipeWrite = fds[1];
    fflush(stdout);
    fDataFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (dup2(fPipeWrite, STDOUT_FILENO) < 0) {
        *error = std::string("cannot route the nodes' output: ") + strerror(errno);
        close(fPipeRead);
        close(fPipeWrite);
        if (fDataFd >= 0)
            close(fDataFd);
        fPipeRead = fPipeWrite = fDataFd = -1;
        return false;
    }
    // Printing goes through a stream of the host's, so each line can be
    // told by the thread that wrote it; anything that writes to the
    // descriptor directly still arrives, only without a name.
    fStream = RoutingStream();
    fOriginalStdout = stdout;
    if (fStream != nullptr) {
        flockfile(fStream);
        // What a writer left from before belongs to no run.
        gRoutingTo.store(nullptr, std::memory_order_release);
        fflush_unlocked(fStream);
        fAtLineStart = true;
        gRoutingTo.store(this, std::memory_order_release);
        funlockfile(fStream);
        stdout = fStream;
    } else {
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    fReader = std::thread([this] { mRead(); });
    zplatform::SetCommandOutputHook(&CommandOutput, nullptr);
    fStarted = true;
    return true;
}

void OutputRouter::NameThread(thread_id thread, const std::string& label)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (label.empty())
        fThreadLabels.erase(thread);
    else
        fThreadLabels[thread] = label;
}

void OutputRouter::NameThreadsCalled(const std::string& threadName, const std::string& label)
{
    std::lock_guard<std::mutex> lock(fLock);
    // Cut to 15 characters because that is all pthread_getname_np can return later. The first
    // label given for a name stays; emplace does not replace it.
    fNameLabels.emplace(threadName.substr(0, 15), label);
}

// Runs on the printing thread. A label set for the thread's id wins over one set for its name; an
// empty result means the origin is unknown.
std::string OutputRouter::mOriginOfCaller()
{
    const thread_id self = find_thread(nullptr);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(fLock);
    auto byId = fThreadLabels.find(self);
    if (byId != fThreadLabels.end())
        return byId->second;
    auto byName = fNameLabels.find(name);
    if (byName != fNameLabels.end())
        return byName->second;
    return {};
}

ssize_t OutputRouter::WriteFromStream(const char* data, size_t size)
{
    const std::string origin = mOriginOfCaller();
    std::string framed;
    framed.reserve(size + 32);
    for (size_t i = 0; i < size; i++) {
        // fAtLineStart outlives the call, so a line that arrives in two writes is tagged once.
        // With origin "mix", "a\nb" is sent as two tagged pieces, and the next write continues the
        // "b" line without a tag.
        if (fAtLineStart && !origin.empty()) {
            framed += kTagStart;
            framed += origin;
            framed += kTagEnd;
        }
        framed += data[i];
        fAtLineStart = data[i] == '\n';
    }
    if (!WriteAll(fPipeWrite, framed.data(), framed.size()))
        return -1;
    // The stream counts its own bytes, so the size it passed in is returned, not the longer framed
    // one.
    return ssize_t(size);
}

void OutputRouter::mRead()
{
    char chunk[4096];
    while (true) {
        ssize_t got = read(fPipeRead, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero comes once every write end of the pipe is closed, which Stop brings about.
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] == '\n') {
                mLine(fPartial);
                fPartial.clear();
            } else {
                fPartial += chunk[i];
            }
        }
    }
    // A last line without its newline is still a line.
    if (!fPartial.empty()) {
        mLine(fPartial);
        fPartial.clear();
    }
}

void OutputRouter::mLine(const std::string& raw)
{
    std::string origin;
    std::string text = raw;
    if (!text.empty() && text[0] == kTagStart) {
        std::string::size_type end = text.find(kTagEnd);
        if (end != std::string::npos) {
            // With start tag, "mix", end tag and "hello", the end tag is at 4: the three
            // characters from 1 are the origin, and the text begins at 5. A line without both tags
            // is kept whole and counted under "".
            origin = text.substr(1, end - 1);
            text = text.substr(end + 1);
        }
    }
    const std::string shown = origin.empty() ? text + "\n" : "[" + origin + "] " + text + "\n";
    {
        std::lock_guard<std::mutex> lock(fLock);
        fTotal++;
        // Thousands of nodes may print: no walk over every origin per line.
        auto [place, added] = fCountIndex.try_emplace(origin, fCounts.size());
        // The index stored for a new origin is the old size of fCounts, which is exactly the place
        // this append fills.
        if (added)
            fCounts.emplace_back(origin, 1);
        else
            fCounts[place->second].second++;
    }
    if (fLog != nullptr) {
        // Line by line: a run that dies keeps every line read so far.
        fputs(shown.c_str(), fLog);
        fflush(fLog);
    }
    if (fOptions.echo)
        WriteAll(STDERR_FILENO, shown.data(), shown.size());
}

void OutputRouter::Stop()
{
    if (!fStarted)
        return;
    fStarted = false;
    zplatform::SetCommandOutputHook(nullptr, nullptr);
    if (fStream != nullptr)
        fflush(fStream);
    fflush(fOriginalStdout);
    stdout = fOriginalStdout;
    if (fStream != nullptr) {
        // Not closed: see RoutingStream. Only let go of.
        flockfile(fStream);
        gRoutingTo.store(nullptr, std::memory_order_release);
        funlockfile(fStream);
        fStream = nullptr;
    }
    if (fDataFd >= 0)
        dup2(fDataFd, STDOUT_FILENO);
    else
        close(STDOUT_FILENO);
    close(fPipeWrite);
    fPipeWrite = -1;
    if (fReader.joinable())
        fReader.join();
    close(fPipeRead);
    fPipeRead = -1;
    if (fDataFd >= 0)
        close(fDataFd);
    fDataFd = -1;
    if (fLog != nullptr) {
        if (fclose(fLog) != 0 && fLogProblem.empty()) {
            fLogProblem = "cannot finish '" + fLogPath + "': " + strerror(errno);
            fLogPath.clear();
        }
        fLog = nullptr;
    }
}

RoutedLines OutputRouter::Lines() const
{
    std::lock_guard<std::mutex> lock(fLock);
    RoutedLines lines;
    lines.total = fTotal;
    lines.perOrigin = fCounts;
    lines.logPath = fLogPath;
    lines.logProblem = fLogProblem;
    return lines;
}

}  // namespace zmedia::host
