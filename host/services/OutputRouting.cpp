#include "services/OutputRouting.h"

#include "core/HelperThread.h"

#include "MediaEventLooper.h"
#include "services/Progress.h"

#include <Process.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ios>
#include <dirent.h>
#include <pthread.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

// The standard streams are made here, before main, on the real standard
// output. Left to the first library that uses them (libjack, opened only
// when a run needs it, while the routing stream stands in for `stdout`),
// std::cout would be bound to that stream for the rest of the process.
const std::ios_base::Init gStandardStreams;

// Frames a line's origin inside the pipe; neither byte occurs in a node's
// printed text.
constexpr char kTagStart = '\x01';
constexpr char kTagEnd = '\x02';
constexpr char kFence = '\x03';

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

// Standard output taken over for as long as any run routes its nodes'
// lines: one pipe, one reader thread, one stream for the process, whatever
// the number of runs at once.
class Takeover {
public:
    // Never destroyed: a library may still print through the stream while
    // the process exits.
    static Takeover& Get()
    {
        static Takeover* takeover = new Takeover;
        return *takeover;
    }

    // Host thread of a run. False with one line in *error.
    bool Join(OutputRouter* router, int* dataFd, std::string* error);
    // Host thread of a run: returns once every line its threads wrote is
    // read and handed to it.
    void Leave(OutputRouter* router);
    // The stream's write function; any thread, with the stream's lock held.
    ssize_t Write(const char* data, size_t size);

private:
    struct Member {
        OutputRouter* router;
        uint64 id;
    };

    void mRead();
    void mLine(const std::string& line);
    void mTakeDown();

    std::mutex fUseLock;  // Join and Leave, one at a time
    int fUsers = 0;
    int fDataFd = -1;
    int fPipeRead = -1;
    int fPipeWrite = -1;
    FILE* fOriginalStdout = nullptr;
    // The stream that stands in for `stdout` while any run routes. It is
    // made once and never closed: whatever took `stdout` while it stood
    // there (a library's standard streams, a thread of a library) may still
    // write to it or flush it at any time up to the process's exit. Between
    // runs it drops what it gets: the real standard output carries data,
    // and the host's last line on standard error is its own.
    FILE* fStream = nullptr;
    // The stream's lock already keeps writes apart; this one says so where
    // the thread sanitizer sees it (it does not see the C library's own).
    std::mutex fWriteLock;
    bool fAtLineStart = true;  // guarded by fWriteLock
    std::thread fReader;
    std::string fPartial;  // reader thread only

    std::mutex fLock;  // the members and the fences; held while a line is handed over
    std::condition_variable fFenced;
    std::vector<Member> fMembers;  // in the order they joined
    std::set<uint64> fFences;      // fences read, not yet waited for
    uint64 fNextId = 1;
};

ssize_t StreamWrite(void*, const char* data, size_t size)
{
    return Takeover::Get().Write(data, size);
}

// What the programs the nodes run print (the monitors make their settings
// folder with mkdir), on the thread that ran them: the node's own lines.
void CommandOutput(const char* data, size_t size, void*)
{
    fwrite(data, 1, size, stdout);
    fflush(stdout);
}

int StreamClose(void*)
{
    return 0;
}

bool Takeover::Join(OutputRouter* router, int* dataFd, std::string* error)
{
    std::lock_guard<std::mutex> use(fUseLock);
    if (fUsers == 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            *error = std::string("cannot route the nodes' output: ") + strerror(errno);
            return false;
        }
        fflush(stdout);
        const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (dup2(fds[1], STDOUT_FILENO) < 0) {
            *error = std::string("cannot route the nodes' output: ") + strerror(errno);
            close(fds[0]);
            close(fds[1]);
            if (data >= 0)
                close(data);
            return false;
        }
        // Printing goes through a stream of the host's, so each line can be
        // told by the thread that wrote it; anything that writes to the
        // descriptor directly still arrives, only without a name.
        if (fStream == nullptr) {
            cookie_io_functions_t functions = {};
            functions.write = StreamWrite;
            functions.close = StreamClose;
            fStream = fopencookie(nullptr, "w", functions);
            if (fStream != nullptr)
                setvbuf(fStream, nullptr, _IOLBF, 0);
        }
        if (fStream != nullptr) {
            // What a writer left in the stream from before belongs to no
            // run: it is dropped before the pipe takes over.
            flockfile(fStream);
            fflush_unlocked(fStream);
            std::lock_guard<std::mutex> writing(fWriteLock);
            fAtLineStart = true;
        }
        {
            std::lock_guard<std::mutex> lock(fLock);
            fPipeRead = fds[0];
            fPipeWrite = fds[1];
            fDataFd = data;
        }
        fOriginalStdout = stdout;
        if (fStream != nullptr) {
            funlockfile(fStream);
            stdout = fStream;
        } else {
            setvbuf(stdout, nullptr, _IOLBF, 0);
        }
        fReader = StartHelperThread([this] { mRead(); });
        zplatform::SetCommandOutputHook(&CommandOutput, nullptr);
    }
    fUsers++;
    std::lock_guard<std::mutex> lock(fLock);
    fMembers.push_back({router, fNextId++});
    *dataFd = fDataFd;
    return true;
}

void Takeover::Leave(OutputRouter* router)
{
    std::lock_guard<std::mutex> use(fUseLock);
    uint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(fLock);
        for (const Member& member : fMembers) {
            if (member.router == router)
                id = member.id;
        }
    }
    if (id == 0)
        return;
    // What the stream holds goes down the pipe first; the fence behind it
    // says when the reader has handed over everything written before.
    fflush(stdout);
    bool sent;
    {
        // A line another run's thread left unfinished is ended first: the
        // fence must stand on a line of its own.
        std::lock_guard<std::mutex> writing(fWriteLock);
        const std::string fence =
            std::string(fAtLineStart ? "" : "\n") + std::string(1, kFence) + std::to_string(id) + "\n";
        fAtLineStart = true;
        sent = WriteAll(fPipeWrite, fence.data(), fence.size());
    }
    {
        std::unique_lock<std::mutex> lock(fLock);
        if (sent)
            fFenced.wait(lock, [&] { return fFences.count(id) != 0; });
        fFences.erase(id);
        fMembers.erase(std::remove_if(fMembers.begin(), fMembers.end(),
                                      [&](const Member& member) { return member.id == id; }),
                       fMembers.end());
    }
    if (--fUsers == 0)
        mTakeDown();
}

void Takeover::mTakeDown()
{
    zplatform::SetCommandOutputHook(nullptr, nullptr);
    fflush(stdout);
    stdout = fOriginalStdout;
    fflush(stdout);
    // Let go of under the stream's lock, which every write through the
    // stream holds: once it is released no write is still on the pipe.
    int pipeWrite;
    if (fStream != nullptr)
        flockfile(fStream);
    {
        std::lock_guard<std::mutex> lock(fLock);
        pipeWrite = fPipeWrite;
        fPipeWrite = -1;
    }
    if (fStream != nullptr)
        funlockfile(fStream);
    if (fDataFd >= 0)
        dup2(fDataFd, STDOUT_FILENO);
    else
        close(STDOUT_FILENO);
    close(pipeWrite);
    if (fReader.joinable())
        fReader.join();
    close(fPipeRead);
    fPipeRead = -1;
    if (fDataFd >= 0)
        close(fDataFd);
    fDataFd = -1;
}

ssize_t Takeover::Write(const char* data, size_t size)
{
    const thread_id self = find_thread(nullptr);
    const void* looper = zmedia::CurrentLooper();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::string tag;
    int pipeWrite = -1;
    {
        std::lock_guard<std::mutex> lock(fLock);
        pipeWrite = fPipeWrite;
        uint64 owner = fMembers.empty() ? 0 : fMembers.front().id;
        std::string label;
        for (const Member& member : fMembers) {
            if (member.router->LabelOf(self, name, looper, &label)) {
                owner = member.id;
                break;
            }
        }
        tag = std::string(1, kTagStart) + std::to_string(owner) + ":" + label + kTagEnd;
    }
    // No run routes now: what comes is nobody's.
    if (pipeWrite < 0)
        return ssize_t(size);
    std::string framed;
    framed.reserve(size + 32);
    std::lock_guard<std::mutex> writing(fWriteLock);
    for (size_t i = 0; i < size; i++) {
        if (fAtLineStart)
            framed += tag;
        framed += data[i];
        fAtLineStart = data[i] == '\n';
    }
    if (!WriteAll(pipeWrite, framed.data(), framed.size()))
        return -1;
    return ssize_t(size);
}

void Takeover::mRead()
{
    char chunk[4096];
    while (true) {
        ssize_t got = read(fPipeRead, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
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

void Takeover::mLine(const std::string& raw)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (!raw.empty() && raw[0] == kFence) {
        fFences.insert(std::strtoull(raw.c_str() + 1, nullptr, 10));
        fFenced.notify_all();
        return;
    }
    uint64 owner = fMembers.empty() ? 0 : fMembers.front().id;
    std::string origin;
    std::string text = raw;
    if (!text.empty() && text[0] == kTagStart) {
        const std::string::size_type colon = text.find(':');
        const std::string::size_type end = text.find(kTagEnd);
        if (colon != std::string::npos && end != std::string::npos && colon < end) {
            owner = std::strtoull(text.c_str() + 1, nullptr, 10);
            origin = text.substr(colon + 1, end - colon - 1);
            text = text.substr(end + 1);
        }
    }
    for (const Member& member : fMembers) {
        if (member.id == owner) {
            member.router->TakeLine(origin, text);
            return;
        }
    }
    // Its run has gone: the first one still here takes it, unnamed.
    if (!fMembers.empty())
        fMembers.front().router->TakeLine("", text);
}

std::string Directory(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// Default logs of runs that were killed before they could rename theirs.
void RemoveStaleLogs(const std::string& finalPath)
{
    const std::string directory = Directory(finalPath);
    const std::string prefix = finalPath.substr(directory.size() + 1) + ".";
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || end == nullptr || *end != '.')
            continue;
        if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            unlink((directory + "/" + name).c_str());
    }
    closedir(dir);
}

}  // namespace

OutputRouter::~OutputRouter()
{
    Stop();
}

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
        std::string opened = fLogPath;
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        if (!named) {
            MakeDirectories(Directory(fLogPath));
            RemoveStaleLogs(fLogPath);
            static std::atomic<uint64> runs{0};
            opened = fLogPath + "." + std::to_string(getpid()) + "." + std::to_string(runs.fetch_add(1) + 1);
            flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        }
        int fd = open(opened.c_str(), flags, 0644);
        if (fd < 0) {
            if (named) {
                *error = "cannot open log '" + fLogPath + "': " + strerror(errno);
                return false;
            }
            fLogProblem = "cannot open '" + fLogPath + "': " + strerror(errno);
            fLogPath.clear();
        } else {
            fLog = fdopen(fd, "w");
            if (!named) {
                fLogWritten = opened;
                // The default name shows this run's lines as they come; a
                // run that starts later takes the name over, and this one
                // keeps writing into its own file.
                const std::string named = opened + "+";
                if (link(opened.c_str(), named.c_str()) != 0 || rename(named.c_str(), fLogPath.c_str()) != 0)
                    unlink(named.c_str());
            }
        }
    } else {
        fLogProblem = "no state directory (neither XDG_STATE_HOME nor HOME is set)";
    }

    if (!Takeover::Get().Join(this, &fDataFd, error)) {
        if (fLog != nullptr)
            fclose(fLog);
        fLog = nullptr;
        if (!fLogWritten.empty())
            unlink(fLogWritten.c_str());
        fLogWritten.clear();
        return false;
    }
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
    fNameLabels.emplace(threadName.substr(0, 15), label);
}

void OutputRouter::NameLooper(const void* looper, const std::string& label)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (label.empty())
        fLooperLabels.erase(looper);
    else
        fLooperLabels[looper] = label;
}

bool OutputRouter::LabelOf(thread_id thread, const char* threadName, const void* looper, std::string* label) const
{
    std::lock_guard<std::mutex> lock(fLock);
    if (looper != nullptr) {
        auto byLooper = fLooperLabels.find(looper);
        if (byLooper != fLooperLabels.end()) {
            *label = byLooper->second;
            return true;
        }
    }
    auto byId = fThreadLabels.find(thread);
    if (byId != fThreadLabels.end()) {
        *label = byId->second;
        return true;
    }
    auto byName = fNameLabels.find(threadName);
    if (byName != fNameLabels.end()) {
        *label = byName->second;
        return true;
    }
    return false;
}

void OutputRouter::TakeLine(const std::string& origin, const std::string& text)
{
    const std::string shown = origin.empty() ? text + "\n" : "[" + origin + "] " + text + "\n";
    {
        std::lock_guard<std::mutex> lock(fLock);
        fTotal++;
        // Thousands of nodes may print: no walk over every origin per line.
        auto [place, added] = fCountIndex.try_emplace(origin, fCounts.size());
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
    if (fOptions.echo) {
        std::lock_guard<std::mutex> lock(fEchoLock);
        if (fEchoBar != nullptr)
            fEchoBar->Print(shown.substr(0, shown.size() - 1));
        else
            WriteAll(STDERR_FILENO, shown.data(), shown.size());
    }
}

void OutputRouter::EchoAbove(ProgressBar* bar)
{
    std::lock_guard<std::mutex> lock(fEchoLock);
    fEchoBar = bar;
}

void OutputRouter::Stop()
{
    if (!fStarted)
        return;
    fStarted = false;
    Takeover::Get().Leave(this);
    fDataFd = -1;
    if (fLog != nullptr) {
        if (fclose(fLog) != 0 && fLogProblem.empty()) {
            fLogProblem = "cannot finish '" + fLogPath + "': " + strerror(errno);
            fLogPath.clear();
        }
        fLog = nullptr;
    }
    if (!fLogWritten.empty()) {
        // Whole now, it takes the default name back (from a run that started
        // later and is still going): the run that ends last holds it. When
        // the name is still its own, the second name is only let go of.
        struct stat mine, named;
        const bool stillMine = !fLogPath.empty() && stat(fLogWritten.c_str(), &mine) == 0 &&
                               stat(fLogPath.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
                               mine.st_dev == named.st_dev;
        if (!fLogPath.empty() && !stillMine && rename(fLogWritten.c_str(), fLogPath.c_str()) != 0) {
            if (fLogProblem.empty())
                fLogProblem = "cannot name the log '" + fLogPath + "': " + strerror(errno);
            fLogPath = fLogWritten;
        } else {
            // Renaming onto a name of the same file leaves both names.
            unlink(fLogWritten.c_str());
        }
        fLogWritten.clear();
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
