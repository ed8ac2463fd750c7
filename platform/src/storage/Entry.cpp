// Entries and refs on plain paths. A ref keeps the folder's path beside its
// device and inode, and is only good while that path still leads there.

#include "Entry.h"

#include "ErrnoStatus.h"
#include "Path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Turns paths into refs and entries and back, checking the parent folder rather than the leaf, so
// both can name something that does not exist yet. get_ref_for_path splits a path into folder
// identity and leaf name; PathOfRef reverses that after checking the folder's identity. BEntry
// holds just a path and a status: its SetTo calls decide both, and the queries answer from them,
// asking the file system afresh each time. A ref owns its name as a malloc'd string, so copies
// duplicate it and the destructor frees it.
entry_ref::entry_ref() : device(-1), directory(-1), name(nullptr) {}

// Leaves directory_path empty, and PathOfRef answers B_BAD_VALUE for such a ref until that path is
// filled in, as get_ref_for_path does.
entry_ref::entry_ref(dev_t device, ino_t directory, const char* name)
    : device(device), directory(directory), name(name ? strdup(name) : nullptr)
{
}

entry_ref::entry_ref(const entry_ref& other)
    : device(other.device),
      directory(other.directory),
      name(other.name ? strdup(other.name) : nullptr),
      directory_path(other.directory_path)
{
}

entry_ref& entry_ref::operator=(const entry_ref& other)
{
    if (this != &other) {
        char* copy = other.name ? strdup(other.name) : nullptr;
        free(name);
        name = copy;
        device = other.device;
        directory = other.directory;
        directory_path = other.directory_path;
    }
    return *this;
}

entry_ref::~entry_ref()
{
    free(name);
}

status_t entry_ref::set_name(const char* newName)
{
    // Copied before the old name is freed, so newName may point into the current name, and running
    // out of memory leaves the ref as it was.
    char* copy = newName ? strdup(newName) : nullptr;
    if (newName && !copy)
        return B_NO_MEMORY;
    free(name);
    name = copy;
    return B_OK;
}

bool entry_ref::operator==(const entry_ref& other) const
{
    // directory_path is left out of the comparison: refs that reached the same folder by different
    // paths are equal.
    if (device != other.device || directory != other.directory)
        return false;
    // strcmp cannot take a null; two refs without names match, one with and one without do not.
    if (name == nullptr || other.name == nullptr)
        return name == other.name;
    return strcmp(name, other.name) == 0;
}

status_t get_ref_for_path(const char* path, entry_ref* ref)
{
    if (path == nullptr || ref == nullptr || *path == '\0')
        return B_BAD_VALUE;
    BPath whole(path);
    if (whole.InitCheck() != B_OK)
        return whole.InitCheck();
    BPath parent;
    if (whole.GetParent(&parent) != B_OK)
        return B_ENTRY_NOT_FOUND;  // "/" has no folder of its own
    // The folder must exist, the leaf need not. For "/music/new.wav" the ref gets the device and
    // inode of "/music", the name "new.wav" and the directory_path "/music".
    struct stat st;
    if (stat(parent.Path(), &st) != 0)
        return zplatform::StatusForErrno(errno);
    if (!S_ISDIR(st.st_mode))
        return B_NOT_A_DIRECTORY;
    entry_ref made(st.st_dev, st.st_ino, whole.Leaf());
    made.directory_path = parent.Path();
    *ref = made;
    return B_OK;
}

namespace {

// The path a ref stands for, if its folder is still where it was.
status_t PathOfRef(const entry_ref* ref, std::string* out)
{
    if (ref == nullptr || ref->name == nullptr || ref->directory_path.empty())
        return B_BAD_VALUE;
    struct stat st;
    if (stat(ref->directory_path.c_str(), &st) != 0)
        return B_ENTRY_NOT_FOUND;
    // Another folder may have taken over the path since the ref was made; device and inode tell
    // the two apart.
    if (st.st_dev != ref->device || st.st_ino != ref->directory)
        return B_ENTRY_NOT_FOUND;
    BPath path(ref->directory_path.c_str(), ref->name);
    if (path.InitCheck() != B_OK)
        return path.InitCheck();
    *out = path.Path();
    return B_OK;
}

}  // namespace

BEntry::BEntry() : fInit(B_NO_INIT) {}

BEntry::BEntry(const char* path, bool traverse) : fInit(B_NO_INIT)
{
    SetTo(path, traverse);
}

BEntry::BEntry(const entry_ref* ref, bool traverse) : fInit(B_NO_INIT)
{
    SetTo(ref, traverse);
}

BEntry::BEntry(const BEntry& other) = default;
BEntry& BEntry::operator=(const BEntry& other) = default;
BEntry::~BEntry() {}

// Succeeds for a missing leaf as long as its parent is a folder, so callers that need the file
// itself ask Exists().
status_t BEntry::SetTo(const char* path, bool traverse)
{
    Unset();
    if (path == nullptr || *path == '\0')
        return fInit = B_BAD_VALUE;
    BPath whole(path);
    if (whole.InitCheck() != B_OK)
        return fInit = whole.InitCheck();
    std::string resolved = whole.Path();
    if (traverse) {
        // realpath fails when the leaf is missing or a link dangles; the path then stays as given,
        // and the parent check below still decides.
        char* real = realpath(resolved.c_str(), nullptr);
        if (real != nullptr) {
            resolved = real;
            free(real);
        }
    }
    BPath check(resolved.c_str());
    BPath parent;
    // "/" has no parent and skips the check.
    if (check.GetParent(&parent) == B_OK) {
        struct stat st;
        if (stat(parent.Path(), &st) != 0)
            return fInit = zplatform::StatusForErrno(errno);
        if (!S_ISDIR(st.st_mode))
            return fInit = B_NOT_A_DIRECTORY;
    }
    fPath = resolved;
    return fInit = B_OK;
}

status_t BEntry::SetTo(const entry_ref* ref, bool traverse)
{
    Unset();
    // The path is built in a local string, because the path version of SetTo clears fPath before
    // it reads its argument.
    std::string path;
    status_t result = PathOfRef(ref, &path);
    if (result != B_OK)
        return fInit = result;
    return SetTo(path.c_str(), traverse);
}

void BEntry::Unset()
{
    fPath.clear();
    fInit = B_NO_INIT;
}

status_t BEntry::InitCheck() const
{
    return fInit;
}

bool BEntry::Exists() const
{
    struct stat st;
    // lstat looks at the link itself, so a dangling link exists.
    return fInit == B_OK && lstat(fPath.c_str(), &st) == 0;
}

status_t BEntry::GetPath(BPath* path) const
{
    if (path == nullptr)
        return B_BAD_VALUE;
    if (fInit != B_OK)
        return fInit;
    return path->SetTo(fPath.c_str());
}

status_t BEntry::GetRef(entry_ref* ref) const
{
    if (fInit != B_OK)
        return fInit;
    return get_ref_for_path(fPath.c_str(), ref);
}

// The buffer must have room for B_FILE_NAME_LENGTH bytes; a longer name is cut to fit, terminator
// included.
status_t BEntry::GetName(char* buffer) const
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    if (fInit != B_OK)
        return fInit;
    BPath path(fPath.c_str());
    snprintf(buffer, B_FILE_NAME_LENGTH, "%s", path.Leaf());
    return B_OK;
}

bool BEntry::IsFile() const
{
    struct stat st;
    // A link to a file is not a file here, as lstat does not follow it; an entry set with traverse
    // already holds the target's path.
    return fInit == B_OK && lstat(fPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool BEntry::IsDirectory() const
{
    struct stat st;
    return fInit == B_OK && lstat(fPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool BEntry::IsSymLink() const
{
    struct stat st;
    return fInit == B_OK && lstat(fPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
