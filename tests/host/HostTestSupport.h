// What the end-to-end suites of the host share: running the zmedia binary
// as a child process in a scratch directory, and generated audio files
// with a way to read them back.
#pragma once

#include "TempDir.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the zmedia binary as a child process in a scratch directory made for each test, and
// generates, writes and reads back the audio that goes through it. SetUp makes the directory
// before a test and TearDown deletes it, so a Result carries the child's output as strings. Run
// puts the common options before the caller's and hands over to Zmedia, which spawns the child
// with its XDG folders redirected, waits for it and collects its status and text. ZmediaPiped does
// the same over live pipes. AudioData is the form in which MakeInput, WriteAudio and ReadAudio
// exchange samples.
extern char** environ;

namespace zmedia_test {

// The three paths come from macros the build must define as strings.
inline const std::string kBinary = std::string(ZMEDIA_TEST_BIN_DIR) + "/zmedia";
inline const std::string kAddOns = ZMEDIA_TEST_ADDON_DIR;
inline const std::string kFaultyAddOns = ZMEDIA_TEST_FAULTY_ADDON_DIR;

// A child that never started leaves status at -1, so a check for 0 fails then too.
struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The sanitizer runtime this build runs under (its name), or nullptr for
// a plain build. Under one, timing is the runtime's, not the product's:
// tests that measure real-time behaviour skip there.
inline const char* SanitizerRuntime()
{
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
    return "AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return "ThreadSanitizer";
#elif __has_feature(address_sanitizer)
    return "AddressSanitizer";
#else
    return nullptr;
#endif
#else
    return nullptr;
#endif
}

// A file that cannot be opened reads as an empty string, just like an empty file. Callers that
// need the difference must check for the file themselves.
inline std::string ReadWhole(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

// A thread of a process as /proc and the scheduler see it.
struct ThreadSeen {
    std::string name;
    int policy = -1;
    int priority = 0;  // the real-time policy's, 0 for best-effort
};

inline std::vector<ThreadSeen> ThreadsOf(pid_t pid)
{
    std::vector<ThreadSeen> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const pid_t tid = pid_t(atoi(entry->d_name));
        ThreadSeen seen;
        seen.name = ReadWhole(tasks + "/" + entry->d_name + "/comm");
        if (!seen.name.empty() && seen.name.back() == '\n')
            seen.name.pop_back();
        seen.policy = sched_getscheduler(tid);
        if (seen.policy > 0)
            seen.policy &= ~SCHED_RESET_ON_FORK;  // a flag beside the policy
        struct sched_param param = {};
        if (sched_getparam(tid, &param) == 0)
            seen.priority = param.sched_priority;
        threads.push_back(seen);
    }
    if (dir != nullptr)
        closedir(dir);
    return threads;
}

// Whether this process could raise a thread to a real-time policy.
inline bool MayHaveRealTime()
{
    struct rlimit limit = {};
    return geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0);
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
inline int CountLines(const std::string& text)
{
    return int(std::count(text.begin(), text.end(), '\n'));
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fScratch.Path().empty());
        fDir = fScratch.Path();
        fWork = fDir + "/work";
        fData = fDir + "/data";  // an empty user data directory: no stray add-ons
        fState = fDir + "/state";  // where the default log of the nodes' lines goes
        ASSERT_EQ(mkdir(fWork.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(fData.c_str(), 0755), 0);
    }

    // Only builds the path. Nothing is created, so a name may also point to a folder that does not
    // exist.
    std::string Work(const std::string& name) const { return fWork + "/" + name; }

    // Runs zmedia with `args` (no shell), standard output and error caught
    // in files. With interruptWhen, SIGINT is sent once it returns true
    // (asked every 10 ms, for at most 30 s); a run that ends before it
    // does, or a moment that never comes, fails the test.
    Result Zmedia(const std::vector<std::string>& args, std::function<bool()> interruptWhen = nullptr,
                  const std::vector<std::string>& extraEnvironment = {})
    {
        std::vector<std::string> argv = fLauncher;
        argv.push_back(kBinary);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);

        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; e++) {
            if (strncmp(*e, "XDG_DATA_HOME=", 14) != 0 && strncmp(*e, "XDG_STATE_HOME=", 15) != 0 &&
                strncmp(*e, "XDG_CACHE_HOME=", 15) != 0 && strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
                environment.push_back(*e);
        }
        environment.push_back("XDG_DATA_HOME=" + fData);
        // Each test its own add-on registry cache, never the user's.
        environment.push_back("XDG_CACHE_HOME=" + fDir + "/cache");
        environment.push_back("XDG_STATE_HOME=" + fState);
        // The control sockets of the runs stay in the test's own folder.
        environment.push_back("XDG_RUNTIME_DIR=" + fDir);
        for (const std::string& entry : extraEnvironment) {
            const std::string key = entry.substr(0, entry.find('=') + 1);
            environment.erase(std::remove_if(environment.begin(), environment.end(),
                                             [&](const std::string& e) { return e.rfind(key, 0) == 0; }),
                              environment.end());
            environment.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = fDir + "/stdout";
        const std::string errPath = fDir + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        Result result;
        int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << kBinary << ": " << strerror(spawned);
            return result;
        }
        fRunning = pid;
        int status = 0;
        bool ended = false;
        if (interruptWhen) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            bool reached = false;
            while (!(reached = interruptWhen())) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    ended = true;
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline)
                    break;
                usleep(10000);
            }
            if (!reached) {
                ADD_FAILURE() << (ended ? "the run ended before the moment to interrupt it came"
                                        : "the moment to interrupt the run never came (30 s)");
            }
            if (!ended)
                kill(pid, SIGINT);
        }
        if (!ended)
            waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadWhole(outPath);
        result.err = ReadWhole(errPath);
        return result;
    }

    // Runs zmedia with real pipes on both ends, as a shell pipeline gives
    // them: `input` is written to its standard input, and its standard
    // output is read until it closes.
    Result ZmediaPiped(const std::vector<std::string>& args, const std::string& input)
    {
        std::vector<std::string> argv = {kBinary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; e++) {
            if (strncmp(*e, "XDG_DATA_HOME=", 14) != 0 && strncmp(*e, "XDG_STATE_HOME=", 15) != 0 &&
                strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
                environment.push_back(*e);
        }
        environment.push_back("XDG_DATA_HOME=" + fData);
        environment.push_back("XDG_STATE_HOME=" + fState);
        environment.push_back("XDG_RUNTIME_DIR=" + fDir);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // A child that stops reading early must not take the suite with it.
        signal(SIGPIPE, SIG_IGN);
        Result result;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return result;
        }
        const std::string errPath = fDir + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            ADD_FAILURE() << "cannot start " << kBinary << ": " << strerror(spawned);
            return result;
        }
        // One loop feeds and drains, so neither side waits on the other.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
        size_t written = 0;
        int writeEnd = in[1];
        if (input.empty()) {
            close(writeEnd);
            writeEnd = -1;
        }
        while (true) {
            struct pollfd fds[2] = {{out[0], POLLIN, 0}, {writeEnd, POLLOUT, 0}};
            if (poll(fds, writeEnd >= 0 ? 2 : 1, 30000) <= 0)
                break;
            if (writeEnd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t done = write(writeEnd, input.data() + written, input.size() - written);
                if (done > 0)
                    written += size_t(done);
                if (done < 0 && errno != EAGAIN) {
                    close(writeEnd);
                    writeEnd = -1;
                }
                if (writeEnd >= 0 && written == input.size()) {
                    close(writeEnd);
                    writeEnd = -1;
                }
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[65536];
                ssize_t got = read(out[0], chunk, sizeof chunk);
                if (got <= 0)
                    break;
                result.out.append(chunk, size_t(got));
            }
        }
        if (writeEnd >= 0)
            close(writeEnd);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.err = ReadWhole(errPath);
        return result;
    }

    // The pipeline is passed as one argument, spaces and '!' included, since no shell splits it.
    Result Run(const std::string& pipeline, std::vector<std::string> options = {},
               const std::vector<std::string>& extraEnvironment = {})
    {
        std::vector<std::string> args = {"run", "--addon-path", kAddOns, "--no-progress"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(pipeline);
        return Zmedia(args, nullptr, extraEnvironment);
    }

    // Everything in the work directory, hidden files included.
    std::set<std::string> WorkFiles() const
    {
        std::set<std::string> names;
        DIR* dir = opendir(fWork.c_str());
        // A directory that cannot be opened yields no entries, and so an empty set.
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        }
        if (dir != nullptr)
            closedir(dir);
        return names;
    }

    // Whether the zmedia started last has ended (it is left to be reaped).
    bool RunEnded() const
    {
        siginfo_t info = {};
        return waitid(P_PID, id_t(fRunning), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == fRunning;
    }

    // True while the running zmedia holds a file open in the work directory
    // (its output, which has no name until the run succeeds).
    bool RunHoldsWorkFile() const
    {
        // Each entry here is a link to what the process has open, and a file without a name still
        // shows a target under its directory. The answer is useful only while the child runs, for
        // example from interruptWhen.
        const std::string fds = "/proc/" + std::to_string(fRunning) + "/fd";
        DIR* dir = opendir(fds.c_str());
        bool found = false;
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            char target[4096];
            // readlink adds no terminator, so the string is built from the length. It fails on "."
            // and "..", which are not links, and they drop out.
            ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, size_t(length)).rfind(fWork + "/", 0) == 0)
                found = true;
        }
        if (dir != nullptr)
            closedir(dir);
        return found;
    }

    // The size of the file in the work directory that the running zmedia
    // holds open (its output on the way); -1 while it holds none.
    long long RunWorkFileSize() const
    {
        const std::string fds = "/proc/" + std::to_string(fRunning) + "/fd";
        DIR* dir = opendir(fds.c_str());
        long long size = -1;
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            const std::string link = fds + "/" + entry->d_name;
            char target[4096];
            ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            struct stat status;
            if (length > 0 && std::string(target, size_t(length)).rfind(fWork + "/", 0) == 0 &&
                stat(link.c_str(), &status) == 0)
                size = std::max(size, (long long)status.st_size);
        }
        if (dir != nullptr)
            closedir(dir);
        return size;
    }

    std::string DefaultLog() const { return fState + "/zmedia/last-run.log"; }

    // Bytes in the files of the work folder the run has open (its output
    // may have no name until it is done).
    off_t RunWorkBytes() const
    {
        const std::string fds = "/proc/" + std::to_string(fRunning) + "/fd";
        DIR* dir = opendir(fds.c_str());
        off_t total = 0;
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            const std::string link = fds + "/" + entry->d_name;
            char target[4096];
            ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            struct stat status;
            if (length > 0 && std::string(target, size_t(length)).rfind(fWork + "/", 0) == 0 &&
                stat(link.c_str(), &status) == 0)
                total += status.st_size;
        }
        if (dir != nullptr)
            closedir(dir);
        return total;
    }

    TempDir fScratch;  // removed with the fixture
    std::string fDir;
    std::string fWork;
    std::string fData;
    std::string fState;
    pid_t fRunning = -1;  // the zmedia started last
    // Programs Zmedia() starts zmedia through, each of which runs the rest
    // of its command line in its own place (taskset, prlimit, setpriv).
    std::vector<std::string> fLauncher;
};

// ---- generated input and the reference ----

enum class Sample { kShort, kFloat };

// Samples are interleaved by channel. Fill only one of the two vectors: Frames and WriteAudio use
// floats only when shorts is empty.
struct AudioData {
    int channels = 0;
    int rate = 0;
    int subtype = 0;
    std::vector<int16_t> shorts;
    std::vector<float> floats;
    sf_count_t Frames() const
    {
        // Six samples in 2 channels are 3 frames. The check avoids dividing by zero on a default
        // object.
        return channels == 0 ? 0 : sf_count_t((shorts.empty() ? floats.size() : shorts.size()) / channels);
    }
};

// Full-range noise that starts with the values every filter treats
// specially (both extremes, -32767, 0, ±1).
inline AudioData MakeInput(Sample sample, int channels, int frames, uint32_t seed)
{
    AudioData data;
    data.channels = channels;
    data.rate = 44100;
    // A xorshift generator: the same seed gives the same samples on every run. The seed must not
    // be 0, because shifts and XORs of 0 stay 0.
    uint32_t state = seed;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const size_t count = size_t(frames) * size_t(channels);
    if (sample == Sample::kShort) {
        // The values are laid out interleaved, so with 2 channels -32768 goes to the first and
        // 32767 to the second.
        const int16_t special[] = {-32768, 32767, -32767, 0, 1, -1, 16384, -16384, 100, -100};
        data.subtype = SF_FORMAT_PCM_16;
        data.shorts.resize(count);
        for (size_t i = 0; i < count; i++)
            data.shorts[i] = i < std::size(special) ? special[i] : int16_t(next() & 0xffff);
    } else {
        data.subtype = SF_FORMAT_FLOAT;
        data.floats.resize(count);
        // The divisor is half of 4294967295, so the 32-bit range maps onto -1.0 to 1.0. The first
        // two samples are exactly full scale.
        for (size_t i = 0; i < count; i++)
            data.floats[i] = i == 0 ? 1.0f : i == 1 ? -1.0f : float(double(next()) / 2147483647.5 - 1.0);
    }
    return data;
}

// The ending is compared case-sensitively, and whatever is not .flac or .aiff becomes WAV. The
// size check keeps size() - 5 from wrapping on short paths.
inline int MajorFor(const std::string& path)
{
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".flac") == 0)
        return SF_FORMAT_FLAC;
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".aiff") == 0)
        return SF_FORMAT_AIFF;
    return SF_FORMAT_WAV;
}

// Returns void because ASSERT_NE needs it. A failed assertion leaves only this function, and the
// caller carries on.
inline void WriteAudio(const std::string& path, const AudioData& data)
{
    SF_INFO info = {};
    info.samplerate = data.rate;
    info.channels = data.channels;
    // Container and sample type occupy separate bits of the format. libsndfile must support the
    // pair: FLAC, for one, takes no float samples.
    info.format = MajorFor(path) | data.subtype;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_count_t written = data.shorts.empty() ? sf_writef_float(file, data.floats.data(), data.Frames())
                                             : sf_writef_short(file, data.shorts.data(), data.Frames());
    EXPECT_EQ(written, data.Frames());
    sf_close(file);
}

// Reports failure through the return value and why, leaving data untouched, so the caller decides
// whether that fails the test.
inline bool ReadAudio(const std::string& path, AudioData* data, std::string* why)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *why = path + ": " + sf_strerror(nullptr);
        return false;
    }
    data->channels = info.channels;
    data->rate = info.samplerate;
    data->subtype = info.format & SF_FORMAT_SUBMASK;
    const size_t count = size_t(info.frames) * size_t(info.channels);
    // Files of any other subtype are read as 16-bit samples, converted by libsndfile where needed.
    // The vector not used is not cleared, so pass a fresh AudioData: leftover shorts would mislead
    // Frames.
    if (data->subtype == SF_FORMAT_FLOAT) {
        data->floats.resize(count);
        sf_readf_float(file, data->floats.data(), info.frames);
    } else {
        data->shorts.resize(count);
        sf_readf_short(file, data->shorts.data(), info.frames);
    }
    sf_close(file);
    return true;
}

}  // namespace zmedia_test
