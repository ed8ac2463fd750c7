// An absolute path, built from parts. One thread at a time per object.
#pragma once

#include "Errors.h"
#include "StorageDefs.h"

#include <string>

struct entry_ref;

class B_EXPORT BPath {
public:
    BPath();
    BPath(const char* dir, const char* leaf = nullptr, bool normalize = false);
    BPath(const entry_ref* ref);
    BPath(const BPath& other);
    BPath& operator=(const BPath& other);
    ~BPath();

    // A relative dir is taken from the current folder. Repeated and
    // trailing slashes and "." parts go; with normalize, ".." parts are
    // resolved by name (links are not followed). leaf must be relative.
    // B_BAD_VALUE for a null or empty dir or an absolute leaf.
    status_t SetTo(const char* dir, const char* leaf = nullptr, bool normalize = false);
    status_t SetTo(const entry_ref* ref);
    // Appends a relative path (one or more parts). B_BAD_VALUE when the
    // path is unset, the part absolute or empty.
    status_t Append(const char* path, bool normalize = false);
    void Unset();
    status_t InitCheck() const;

    // Null while unset.
    const char* Path() const;
    // The last part; "" for "/".
    const char* Leaf() const;
    status_t GetParent(BPath* parent) const;

    bool operator==(const BPath& other) const;
    bool operator==(const char* path) const;

private:
    status_t fInit;
    std::string fPath;
};
