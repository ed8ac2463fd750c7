// What the live-audio tests read of a run: the summary's timing lines and
// the figures on them, and the output a running zmedia writes; and the
// fixture of the tests whose server goes away under a recording.
#pragma once

#include "FedSignal.h"
#include "HostTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

namespace zmedia_test {

// One node's timing line of the summary ("    NAME: ..."), or "".
inline std::string TimingLine(const std::string& summary, const std::string& label)
{
    size_t at = summary.find("  timing (");
    if (at == std::string::npos)
        return {};
    std::istringstream lines(summary.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("    " + label + ":", 0) == 0)
            return line;
    }
    return {};
}

// The figure after `before` in `text` ("server xruns 3", "in 188
// buffers"); -1 if none.
inline long long FigureAfter(const std::string& text, const std::string& before)
{
    const size_t at = text.find(before);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + before.size());
}

// The bytes of the output that the zmedia of `pid` writes in the folder
// `work` (it has no name until the run ends); -1 while it has none open.
inline long long RunOutputBytes(pid_t pid, const std::string& work)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    long long bytes = -1;
    DIR* dir = opendir(fds.c_str());
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        const std::string fd = fds + "/" + entry->d_name;
        char target[4096];
        ssize_t length = readlink(fd.c_str(), target, sizeof target - 1);
        struct stat info;
        if (length > 0 && std::string(target, size_t(length)).rfind(work + "/", 0) == 0 &&
            stat(fd.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            bytes = std::max<long long>(bytes, info.st_size);
    }
    if (dir != nullptr)
        closedir(dir);
    return bytes;
}

// A test with a live server of its own (JACK's, PipeWire's), which it may
// make go away under a run.
class LiveServerTest : public HostTest {
protected:
    long long RunOutputBytes() const { return zmedia_test::RunOutputBytes(fRunning, fWork); }

    // Runs `args` until its output holds `bytes`, then `goAway()` (the
    // server dies), and then until the run ends by itself. *killed: whether
    // it came to that; *bytesThen: the output's size then.
    Result RunUntilOutputThenGoAway(const std::vector<std::string>& args, long long bytes,
                                    const std::function<void()>& goAway, bool* killed, long long* bytesThen,
                                    const std::vector<std::string>& environment = {})
    {
        *killed = false;
        *bytesThen = 0;
        return Zmedia(args, [&] {
            if (!*killed && (*bytesThen = RunOutputBytes()) < bytes)
                return RunEnded();
            if (!*killed) {
                goAway();
                *killed = true;
            }
            return WaitUntil([&] { return RunEnded(); }, 20.0);
        }, environment);
    }

    // The recording `kept` of a run whose server went away once `bytesThen`
    // were in it: a finished file (the header's sizes are the file's), at
    // least as long, mono at `rate`, that the run's one line tells of, and
    // what the test fed, in order, from its first sample that is not 0.
    void ExpectKeptFedSignal(const std::string& kept, int rate, long long bytesThen, const Result& result)
    {
        AudioData data;
        std::string why;
        ASSERT_TRUE(ReadAudio(kept, &data, &why)) << why << "\n" << result.err;
        EXPECT_EQ(1, data.channels);
        EXPECT_EQ(rate, data.rate);
        ASSERT_GT(data.Frames(), 0) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("; kept the " + std::to_string(data.Frames()) + " frames ("))
            << result.err;
        const std::string bytes = ReadWhole(kept);
        EXPECT_GE((long long)bytes.size(), bytesThen);
        ASSERT_GT(bytes.size(), 8u);
        uint32_t riff = 0;
        memcpy(&riff, bytes.data() + 4, 4);
        EXPECT_EQ(bytes.size() - 8, riff);
        size_t first = 0;
        uint64_t n0 = 0;
        ASSERT_TRUE(LineUp(data.floats, &first, &n0)) << "nothing kept, or a sample never fed";
        size_t wrong = 0;
        for (size_t k = first; k < data.floats.size(); k++)
            wrong += data.floats[k] != Signal(n0 + (k - first));
        EXPECT_EQ(0u, wrong) << "of " << data.floats.size() - first << " samples";
    }
};

}  // namespace zmedia_test
