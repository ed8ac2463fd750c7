// A fresh folder per test, removed with everything in it afterwards, and an
// environment variable set for the length of a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zmedia-test-XXXXXX";
        char* made = mkdtemp(pattern.data());
        fPath = made ? made : "";
    }
    ~TempDir()
    {
        if (!fPath.empty())
            nftw(
                fPath.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
                16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return fPath; }
    std::string operator/(const std::string& leaf) const { return fPath + "/" + leaf; }

private:
    std::string fPath;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : fName(name)
    {
        if (const char* old = getenv(name))
            fOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (fOld)
            setenv(fName.c_str(), fOld->c_str(), 1);
        else
            unsetenv(fName.c_str());
    }

private:
    std::string fName;
    std::optional<std::string> fOld;
};

inline bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Blanks, quotes, a command substitution and a separator: a command line
// built from it would do something else.
constexpr const char* kOddName = "a b 'q' \"d\" $(touch PWNED) `touch PWNED2`; touch PWNED3 & -x";
