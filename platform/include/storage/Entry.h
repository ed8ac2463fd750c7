// Entries: names in directories, whatever they name (file, folder, link),
// and references to them.
#pragma once

#include "Errors.h"
#include "StorageDefs.h"

#include <string>
#include <sys/types.h>

class BPath;

// Names an entry by its directory (device and inode) and its name. On this
// system the ref also remembers where that directory was when the ref was
// made; whoever resolves it checks that the directory found there is still
// the same one (device and inode), else the ref is stale.
struct B_EXPORT entry_ref {
    entry_ref();
    entry_ref(dev_t device, ino_t directory, const char* name);
    entry_ref(const entry_ref& other);
    entry_ref& operator=(const entry_ref& other);
    ~entry_ref();

    status_t set_name(const char* name);
    bool operator==(const entry_ref& other) const;
    bool operator!=(const entry_ref& other) const { return !(*this == other); }

    dev_t device;
    ino_t directory;
    char* name;  // owned; null in an empty ref
    std::string directory_path;
};

// The ref of the entry at path (the entry itself, a link is not followed).
// B_ENTRY_NOT_FOUND when its folder does not exist. Any thread.
B_EXPORT status_t get_ref_for_path(const char* path, entry_ref* ref);

// One thread at a time per object.
class B_EXPORT BEntry {
public:
    BEntry();
    // With traverse false (the default) a link is the entry itself, not
    // what it points to. The entry need not exist; its folder must.
    BEntry(const char* path, bool traverse = false);
    BEntry(const entry_ref* ref, bool traverse = false);
    BEntry(const BEntry& other);
    BEntry& operator=(const BEntry& other);
    ~BEntry();

    status_t SetTo(const char* path, bool traverse = false);
    status_t SetTo(const entry_ref* ref, bool traverse = false);
    void Unset();
    // B_OK, B_ENTRY_NOT_FOUND (no such folder), B_BAD_VALUE, B_NO_INIT.
    status_t InitCheck() const;

    // Whether something of that name is there now (a dangling link counts).
    bool Exists() const;
    status_t GetPath(BPath* path) const;
    status_t GetRef(entry_ref* ref) const;
    status_t GetName(char* buffer) const;  // buffer of B_FILE_NAME_LENGTH
    bool IsFile() const;
    bool IsDirectory() const;
    bool IsSymLink() const;

private:
    status_t fInit;
    std::string fPath;  // absolute
};
