#include "addons/AddOnRegistry.h"

#include "AddOnImage.h"
#include "core/OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zmedia::host {

namespace {

constexpr int kMaxDepth = 6;
constexpr int kMaxJobs = 8;
// Version 1 had no sums; its caches are not read (the files are examined
// again and the cache written anew).
const char kCacheMagic[] = "zmedia add-on registry 2";

int64 Nanoseconds(const struct timespec& time)
{
    return int64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::string FileIdentity(const char* path)
{
    struct stat status;
    if (path == nullptr || stat(path, &status) != 0)
        return "?";
    return std::to_string(status.st_size) + ":" + std::to_string(Nanoseconds(status.st_mtim)) + ":" +
           std::to_string(status.st_ino);
}

// What the findings depend on besides the add-on: the examining program and
// the platform library the add-on links. A rebuild of either throws the
// cache away.
std::string ExaminerIdentity()
{
    std::string identity = FileIdentity("/proc/self/exe");
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&check_add_on_file), &info) != 0)
        identity += "," + FileIdentity(info.dli_fname);
    return identity;
}

std::string SignalName(int signal)
{
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string SumText(const std::string& text, std::string::size_type from, std::string::size_type to)
{
    char hex[24];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)CacheRecordSum(text.data() + from, to - from));
    return hex;
}

// Reads the cache when it is a regular file of a sane size. Anything else
// in its place (a FIFO, a device, a directory, a file that would fill the
// memory) is passed over: the files are examined as if there were none.
bool ReadCacheFile(const std::string& path, std::string* text)
{
    // Not blocking: a FIFO's open would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxCacheBytes) {
        close(fd);
        return false;
    }
    char chunk[65536];
    ssize_t got;
    // Bounded also while it is read: another command may be writing it.
    while ((got = read(fd, chunk, sizeof chunk)) > 0 && int64(text->size()) <= kMaxCacheBytes)
        text->append(chunk, size_t(got));
    close(fd);
    return got == 0 && int64(text->size()) <= kMaxCacheBytes;
}

std::string SecondsText(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

bool SameFile(const AddOnEntry& entry, const struct stat& status)
{
    return entry.device == uint64(status.st_dev) && entry.inode == uint64(status.st_ino) &&
           entry.size == int64(status.st_size) && entry.modified == Nanoseconds(status.st_mtim) &&
           entry.changed == Nanoseconds(status.st_ctim);
}

void SetIdentity(AddOnEntry* entry, const struct stat& status)
{
    entry->device = uint64(status.st_dev);
    entry->inode = uint64(status.st_ino);
    entry->size = int64(status.st_size);
    entry->modified = Nanoseconds(status.st_mtim);
    entry->changed = Nanoseconds(status.st_ctim);
}

// The helper's environment: the parent's, with sanitizer runtimes told to
// let signals end the helper, so that the reason names the signal.
std::vector<std::string> HelperEnvironment()
{
    static const char* const kLetSignalsThrough =
        "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0";
    std::vector<std::string> environment;
    std::string asan = "ASAN_OPTIONS=";
    std::string tsan = "TSAN_OPTIONS=";
    for (char** e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan = std::string(*e) + ":";
        else if (strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
            tsan = std::string(*e) + ":";
        else
            environment.push_back(*e);
    }
    environment.push_back(asan + kLetSignalsThrough + ":detect_leaks=0");
    environment.push_back(tsan + kLetSignalsThrough);
    return environment;
}

}  // namespace

struct AddOnRegistry::Pending {
    AddOnEntry* entry = nullptr;
    pid_t pid = -1;
    int fd = -1;
    std::string output;
    std::chrono::steady_clock::time_point deadline;
    bool closed = false;   // the helper's record pipe reached its end
    bool finished = false;
    bool timedOut = false;
    int status = 0;
};

AddOnRegistry::AddOnRegistry() : AddOnRegistry(Options()) {}

AddOnRegistry::AddOnRegistry(const Options& options) : fOptions(options)
{
    fCachePath = options.cachePath.empty() ? DefaultCachePath() : options.cachePath;
    if (fOptions.jobs <= 0)
        fOptions.jobs = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxJobs);
}

AddOnRegistry::~AddOnRegistry() = default;

std::string AddOnRegistry::DefaultCachePath()
{
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/zmedia/add-ons";
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return {};
    return std::string(home) + "/.cache/zmedia/add-ons";
}

void AddOnRegistry::mLoadCache()
{
    if (fCacheLoaded)
        return;
    fCacheLoaded = true;
    fExaminer = ExaminerIdentity();
    if (fCachePath.empty())
        return;
    std::string text;
    if (!ReadCacheFile(fCachePath, &text))
        return;

    // A cache from another build, or one damaged, is simply not used: the
    // files are examined again.
    const std::string header = std::string(kCacheMagic) + "\nexaminer\t" + EscapeField(fExaminer) + "\n";
    if (text.compare(0, header.size(), header) != 0)
        return;
    std::string::size_type at = header.size();
    std::unordered_map<std::string, AddOnEntry> entries;
    while (at < text.size()) {
        const std::string::size_type fileStart = at;
        std::string::size_type newline = text.find('\n', at);
        if (newline == std::string::npos)
            return;
        std::vector<std::string> fields = SplitFields(text.substr(at, newline - at));
        if (fields.size() != 7 || fields[0] != "file")
            return;
        AddOnEntry entry;
        if (!UnescapeField(fields[1], &entry.path))
            return;
        char* end = nullptr;
        entry.device = strtoull(fields[2].c_str(), &end, 10);
        entry.inode = strtoull(fields[3].c_str(), &end, 10);
        entry.size = strtoll(fields[4].c_str(), &end, 10);
        entry.modified = strtoll(fields[5].c_str(), &end, 10);
        entry.changed = strtoll(fields[6].c_str(), &end, 10);
        // The record runs to its "good" or "bad" line.
        std::string::size_type recordStart = newline + 1;
        std::string::size_type recordEnd = recordStart;
        while (true) {
            std::string::size_type lineEnd = text.find('\n', recordEnd);
            if (lineEnd == std::string::npos)
                return;
            const bool last = text.compare(recordEnd, 5, "good\n") == 0 || text.compare(recordEnd, 4, "bad\t") == 0;
            recordEnd = lineEnd + 1;
            if (last)
                break;
        }
        // Then its sum. A record whose lines do not give it was damaged:
        // it is dropped, and its file examined again.
        const std::string::size_type sumEnd = text.find('\n', recordEnd);
        if (sumEnd == std::string::npos || text.compare(recordEnd, 4, "sum\t") != 0)
            return;
        at = sumEnd + 1;
        if (text.compare(recordEnd + 4, sumEnd - recordEnd - 4, SumText(text, fileStart, recordEnd)) != 0)
            continue;
        if (!DecodeRecord(text.substr(recordStart, recordEnd - recordStart), &entry.record))
            return;
        std::string path = entry.path;
        entries[path] = std::move(entry);
    }
    fEntries = std::move(entries);
}

void AddOnRegistry::mSaveCache()
{
    if (!fDirty || fCachePath.empty())
        return;
    fDirty = false;
    std::string text = std::string(kCacheMagic) + "\nexaminer\t" + EscapeField(fExaminer) + "\n";
    // In path order, so that the same findings make the same file.
    std::vector<const AddOnEntry*> sorted;
    for (const auto& [path, entry] : fEntries)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const AddOnEntry* a, const AddOnEntry* b) { return a->path < b->path; });
    for (const AddOnEntry* saved : sorted) {
        const std::string& path = saved->path;
        const AddOnEntry& entry = *saved;
        // Files this process did not meet are kept while they are as they
        // were (other folders of other commands); gone or changed, they go.
        // A transient finding (no helper, no time, a kill) is not the file's.
        if (entry.transient)
            continue;
        if (!entry.seen) {
            struct stat status;
            if (stat(path.c_str(), &status) != 0 || !SameFile(entry, status))
                continue;
        }
        const std::string::size_type recordStart = text.size();
        text += "file\t" + EscapeField(path) + "\t" + std::to_string(entry.device) + "\t" +
                std::to_string(entry.inode) + "\t" + std::to_string(entry.size) + "\t" +
                std::to_string(entry.modified) + "\t" + std::to_string(entry.changed) + "\n";
        text += EncodeRecord(entry.record);
        text += "sum\t" + SumText(text, recordStart, text.size()) + "\n";
    }
    // Two commands may save at once: each writes a whole cache and the last
    // one stands; neither leaves a half-written file.
    std::string::size_type slash = fCachePath.rfind('/');
    for (std::string::size_type at = 1; slash != std::string::npos && at <= slash; at++) {
        if (at == slash || fCachePath[at] == '/')
            mkdir(fCachePath.substr(0, at).c_str(), 0755);
    }
    // Something other than a regular file in the cache's place is the
    // user's: it is left as it is, and the next command examines again.
    std::string error;
    WriteWholeFile(fCachePath, text, &error, SpecialTarget::kRefuse);
}

AddOnEntry* AddOnRegistry::mTake(const std::string& path, const struct stat& status,
                                 std::vector<AddOnEntry*>* toExamine)
{
    AddOnEntry& entry = fEntries[path];
    const bool known = !entry.path.empty() && SameFile(entry, status);
    entry.seen = true;
    if (known)
        return &entry;
    entry = AddOnEntry();
    entry.path = path;
    entry.seen = true;
    SetIdentity(&entry, status);
    fDirty = true;
    // The layout checks read the file without running it: a file that
    // fails them needs no helper.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        entry.record.reason = std::string("cannot read the file (") + strerror(errno) + ")";
        return &entry;
    }
    char reason[256];
    status_t layout = check_add_on_file(fd, reason, sizeof reason);
    close(fd);
    if (layout != B_OK) {
        entry.record.reason = layout == B_NOT_AN_EXECUTABLE ? std::string("not an add-on (") + reason + ")" : reason;
        return &entry;
    }
    toExamine->push_back(&entry);
    return &entry;
}

void AddOnRegistry::mExamineAll(const std::vector<AddOnEntry*>& entries)
{
    if (entries.empty())
        return;
    const std::vector<std::string> environmentText = HelperEnvironment();
    std::vector<char*> environment;
    for (const std::string& e : environmentText)
        environment.push_back(const_cast<char*>(e.c_str()));
    environment.push_back(nullptr);
    const std::string self = "/proc/self/exe";
    char program[PATH_MAX];
    ssize_t length = readlink(self.c_str(), program, sizeof program - 1);
    const std::string programPath = length > 0 ? std::string(program, size_t(length)) : self;

    std::vector<Pending> running;
    size_t next = 0;
    auto start = [&](AddOnEntry* entry) {
        Pending pending;
        pending.entry = entry;
        int pipeFDs[2];
        if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
            entry->record.reason = std::string("cannot examine the file (") + strerror(errno) + ")";
            entry->transient = true;
            return;
        }
        fcntl(pipeFDs[0], F_SETFL, fcntl(pipeFDs[0], F_GETFL) | O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // An add-on's own lines (the nodes print diagnostics) would only
        // be noise in a listing.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], kExamineRecordFD);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group, so that whatever the add-on starts goes
        // with the helper; default signal handling and an empty mask.
        sigset_t defaults;
        sigfillset(&defaults);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &empty);
        posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::string path = entry->path;
        std::vector<char*> argv = {const_cast<char*>(programPath.c_str()), const_cast<char*>(kExamineVerb),
                                   path.data(), nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, programPath.c_str(), &actions, &attributes, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(pipeFDs[1]);
        if (spawned != 0) {
            close(pipeFDs[0]);
            entry->record.reason = std::string("cannot examine the file (") + strerror(spawned) + ")";
            entry->transient = true;
            return;
        }
        fExamined++;
        pending.pid = pid;
        pending.fd = pipeFDs[0];
        pending.deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(fOptions.examineSeconds));
        running.push_back(std::move(pending));
    };
    auto conclude = [&](Pending& pending) {
        // Whatever the add-on left running in its group goes with it.
        kill(-pending.pid, SIGKILL);
        if (pending.fd >= 0)
            close(pending.fd);
        ExamRecord record;
        AddOnEntry& entry = *pending.entry;
        const bool complete = DecodeRecord(pending.output, &record);
        const std::string where = record.stage.empty() ? "before loading" : record.stage;
        if (pending.timedOut) {
            // Also a file that always hangs: one slow moment on a busy
            // machine, or a limit given for one command, must not stand for
            // the file in every later one.
            entry.record = ExamRecord();
            entry.record.reason = "did not finish within " + SecondsText(fOptions.examineSeconds) + " s " + where;
            entry.transient = true;
        } else if (complete && WIFEXITED(pending.status) && WEXITSTATUS(pending.status) == 0) {
            entry.record = std::move(record);
        } else {
            entry.record = ExamRecord();
            if (WIFSIGNALED(pending.status)) {
                const int signal = WTERMSIG(pending.status);
                // The signals that end a process from outside (the OOM
                // killer, kill, a shutdown) tell nothing of the file.
                const bool killed = signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
                const char* what = signal == SIGABRT ? "aborted" : killed ? "was killed" : "crashed";
                entry.record.reason = std::string(what) + " (" + SignalName(signal) + ") " + where;
                entry.transient = killed;
            } else {
                entry.record.reason = "exited with status " + std::to_string(WEXITSTATUS(pending.status)) + " " +
                                      where + (complete ? "" : ", before the examination ended");
            }
        }
        entry.record.stage.clear();
    };

    while (next < entries.size() || !running.empty()) {
        while (next < entries.size() && int(running.size()) < fOptions.jobs)
            start(entries[next++]);
        if (running.empty())
            continue;
        std::vector<pollfd> waits;
        for (Pending& pending : running) {
            if (!pending.closed)
                waits.push_back({pending.fd, POLLIN, 0});
        }
        const auto now = std::chrono::steady_clock::now();
        auto soonest = running.front().deadline;
        bool anyClosed = false;
        for (const Pending& pending : running) {
            soonest = std::min(soonest, pending.deadline);
            anyClosed = anyClosed || pending.closed;
        }
        long long timeout = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1);
        // A helper that closed its pipe is about to exit: look again soon.
        if (anyClosed)
            timeout = std::min<long long>(timeout, 2);
        if (!waits.empty())
            poll(waits.data(), nfds_t(waits.size()), int(std::min<long long>(timeout, INT_MAX)));
        else
            usleep(useconds_t(std::min<long long>(timeout, 1000) * 1000));
        for (Pending& pending : running) {
            if (!pending.closed) {
                char chunk[8192];
                while (true) {
                    ssize_t got = read(pending.fd, chunk, sizeof chunk);
                    if (got > 0) {
                        pending.output.append(chunk, size_t(got));
                        // A helper that writes without end is as bad as one that hangs.
                        if (pending.output.size() > (size_t(16) << 20))
                            pending.deadline = std::chrono::steady_clock::now();
                        if (size_t(got) < sizeof chunk)
                            break;
                        continue;
                    }
                    if (got == 0) {
                        pending.closed = true;
                        close(pending.fd);
                        pending.fd = -1;
                    }
                    break;
                }
            }
            if (!pending.finished) {
                int status = 0;
                pid_t done = pending.closed ? waitpid(pending.pid, &status, WNOHANG) : 0;
                if (done == pending.pid) {
                    pending.finished = true;
                    pending.status = status;
                } else if (std::chrono::steady_clock::now() >= pending.deadline) {
                    kill(-pending.pid, SIGKILL);
                    kill(pending.pid, SIGKILL);
                    waitpid(pending.pid, &status, 0);
                    pending.finished = true;
                    pending.timedOut = true;
                    pending.status = status;
                }
            }
        }
        for (auto it = running.begin(); it != running.end();) {
            if (it->finished) {
                conclude(*it);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void AddOnRegistry::mScanDirectory(const std::string& directory, int depth)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        // Hidden entries are temporaries and editor files, never add-ons.
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        struct stat status;
        if (stat(path.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            if (depth < kMaxDepth)
                mScanDirectory(path, depth + 1);
            continue;
        }
        if (!S_ISREG(status.st_mode))
            continue;
        // The same file reached twice (a link, an overlapping folder) is
        // one add-on, listed where it was met first.
        const std::string key = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        if (!fSeenFiles.emplace(key, true).second)
            continue;
        fOrder.push_back(mTake(path, status, &fToExamine));
    }
}

void AddOnRegistry::Scan(const std::vector<std::string>& directories)
{
    mLoadCache();
    for (const std::string& directory : directories) {
        struct stat status;
        if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            continue;
        const std::string key = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        if (std::find(fSeenDirectories.begin(), fSeenDirectories.end(), key) != fSeenDirectories.end())
            continue;
        fSeenDirectories.push_back(key);
        mScanDirectory(directory, 0);
    }
    std::vector<AddOnEntry*> toExamine;
    toExamine.swap(fToExamine);
    mExamineAll(toExamine);
    mSaveCache();
    mIndexFlavors();
}

const AddOnEntry* AddOnRegistry::Examine(const std::string& path, std::string* error)
{
    mLoadCache();
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        *error = "cannot load add-on " + path + ": " + (errno == ENOENT ? "no such file" : strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = "cannot load add-on " + path + ": not a regular file";
        return nullptr;
    }
    std::vector<AddOnEntry*> toExamine;
    const AddOnEntry* entry = mTake(path, status, &toExamine);
    mExamineAll(toExamine);
    mSaveCache();
    return entry;
}

void AddOnRegistry::mIndexFlavors()
{
    fFlavors.clear();
    for (const AddOnEntry* entry : fOrder) {
        if (!entry->record.good)
            continue;
        for (size_t i = 0; i < entry->record.flavors.size(); i++) {
            FlavorPlace& place = fFlavors[entry->record.flavors[i].name];
            if (place.last == entry)
                continue;  // one file offering a name twice is one file
            if (place.entry == nullptr) {
                place.entry = entry;
                place.index = int32(i);
            }
            place.last = entry;
            place.files++;
        }
    }
}

const AddOnEntry* AddOnRegistry::FindFlavor(const std::string& name, int32* flavorIndex) const
{
    auto it = fFlavors.find(name);
    if (it == fFlavors.end())
        return nullptr;
    *flavorIndex = it->second.index;
    return it->second.entry;
}

int AddOnRegistry::FlavorFileCount(const std::string& name) const
{
    auto it = fFlavors.find(name);
    return it == fFlavors.end() ? 0 : it->second.files;
}

}  // namespace zmedia::host
