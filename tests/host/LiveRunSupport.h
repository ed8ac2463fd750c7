// What the live-audio tests read of a run: the summary's timing lines and
// the figures on them, and the output a running zmedia writes.
#pragma once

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

}  // namespace zmedia_test
