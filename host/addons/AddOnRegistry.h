// The add-on registry: every file below the add-on directories, examined
// once in a helper process with a time limit, and what the examination
// found (its flavors, formats and resources, or why it is bad) kept per
// file in a cache under $XDG_CACHE_HOME. A file is examined again only when
// its size, times or inode change, so a scan of unchanged folders reads the
// cache and stats the files. Nothing of an add-on's code runs in the
// process that scans. Host thread only.
#pragma once

#include "addons/AddOnScan.h"

#include <cstdint>
#include <sys/stat.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace zmedia::host {

struct AddOnEntry {
    std::string path;
    uint64 device = 0;
    uint64 inode = 0;
    int64 size = 0;
    int64 modified = 0;  // nanoseconds
    int64 changed = 0;   // status change, nanoseconds
    ExamRecord record;
    bool seen = false;   // found by this process's scans
    // What this examination found says nothing lasting of the file (no
    // helper could be started, it ran out of time, something outside
    // killed it): not kept in the cache, so the next command looks again.
    bool transient = false;
};

// The cache keeps each file's lines followed by "sum\t" and this value of
// them in 16 hex digits, so that a record damaged into other lines that
// still parse is not believed. FNV-1a: any one changed byte changes it.
inline uint64 CacheRecordSum(const char* data, size_t length)
{
    uint64 hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; i++) {
        hash ^= uint8(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Caches larger than this are not read (a file of a few thousand add-ons
// stays far below it).
constexpr int64 kMaxCacheBytes = int64(64) << 20;

class AddOnRegistry {
public:
    struct Options {
        double examineSeconds = 5.0;  // per file; then the helper is killed
        int jobs = 0;                 // helpers at a time; 0: by the processor count
        std::string cachePath;        // empty: the user's cache directory
    };

    AddOnRegistry();
    explicit AddOnRegistry(const Options& options);
    ~AddOnRegistry();
    AddOnRegistry(const AddOnRegistry&) = delete;
    AddOnRegistry& operator=(const AddOnRegistry&) = delete;

    // "$XDG_CACHE_HOME/zmedia/add-ons" (~/.cache when the variable is not
    // set or not absolute); empty when there is no home either.
    static std::string DefaultCachePath();

    // Finds the regular files below `directories` (hidden entries skipped,
    // a few levels deep, each file once however many ways it is reached)
    // and examines those the cache does not know as they are now.
    void Scan(const std::vector<std::string>& directories);
    // The entry of one file, examined if need be (an element or an info
    // given by path). Null when the file cannot be found, with *error.
    const AddOnEntry* Examine(const std::string& path, std::string* error);

    // The files of the scans, in search order.
    const std::vector<const AddOnEntry*>& Entries() const { return fOrder; }
    // The first good file, in search order, with a flavor named `name`.
    const AddOnEntry* FindFlavor(const std::string& name, int32* flavorIndex) const;
    // How many good files of the scans offer a flavor named `name`.
    int FlavorFileCount(const std::string& name) const;
    // How many files this process examined in helpers (for the tests and
    // the benchmark: an unchanged folder costs none).
    int ExaminedCount() const { return fExamined; }

private:
    struct Pending;

    void mLoadCache();
    void mSaveCache();
    AddOnEntry* mTake(const std::string& path, const struct stat& status, std::vector<AddOnEntry*>* toExamine);
    void mExamineAll(const std::vector<AddOnEntry*>& entries);
    void mScanDirectory(const std::string& directory, int depth);

    Options fOptions;
    std::string fCachePath;
    std::string fExaminer;  // identifies the zmedia and platform builds the cache was made with
    bool fCacheLoaded = false;
    bool fDirty = false;
    std::unordered_map<std::string, AddOnEntry> fEntries;  // by path
    std::vector<const AddOnEntry*> fOrder;
    std::vector<std::string> fSeenDirectories;
    std::unordered_map<std::string, bool> fSeenFiles;  // device:inode
    std::vector<AddOnEntry*> fToExamine;
    struct FlavorPlace {
        const AddOnEntry* entry = nullptr;  // the first in search order
        const AddOnEntry* last = nullptr;   // the last one counted
        int32 index = 0;
        int files = 0;
    };
    std::unordered_map<std::string, FlavorPlace> fFlavors;
    void mIndexFlavors();
    int fExamined = 0;
};

}  // namespace zmedia::host
