// Paths kept absolute and tidy, so that two spellings of one path compare
// equal and Leaf / GetParent are plain string work.

#include "Path.h"

#include "Entry.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Splits on '/', drops empty and "." parts; with normalize, ".." takes the
// part before it away (never above the root).
std::string Tidy(const std::string& absolute, bool normalize)
{
    // For example, "/a/./b//c/../d" becomes "/a/b/d" with normalize and "/a/b/c/../d" without it.
    // Nothing here touches the file system, so a symbolic link before ".." is not followed.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos)
            end = absolute.size();
        std::string part = absolute.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (normalize && part == "..") {
            // With no part left, ".." is dropped, so "/../a" gives "/a".
            if (!parts.empty())
                parts.pop_back();
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    // No parts at all means the root, the one result that ends in a slash.
    return result.empty() ? "/" : result;
}

}  // namespace

BPath::BPath() : fInit(B_NO_INIT) {}

BPath::BPath(const char* dir, const char* leaf, bool normalize) : fInit(B_NO_INIT)
{
    SetTo(dir, leaf, normalize);
}

BPath::BPath(const entry_ref* ref) : fInit(B_NO_INIT)
{
    SetTo(ref);
}

BPath::BPath(const BPath& other) = default;
BPath& BPath::operator=(const BPath& other) = default;
BPath::~BPath() {}

status_t BPath::SetTo(const char* dir, const char* leaf, bool normalize)
{
    // Clearing first means each early return below leaves an empty path beside its error code.
    Unset();
    if (dir == nullptr || *dir == '\0')
        return fInit = B_BAD_VALUE;
    if (leaf != nullptr && leaf[0] == '/')
        return fInit = B_BAD_VALUE;
    std::string path = dir;
    // A relative dir is fixed to the working directory of this moment; a later chdir does not move
    // it.
    if (path[0] != '/') {
        char cwd[B_PATH_NAME_LENGTH];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return fInit = B_ENTRY_NOT_FOUND;
        path = std::string(cwd) + "/" + path;
    }
    if (leaf != nullptr && *leaf != '\0')
        path += "/" + std::string(leaf);
    path = Tidy(path, normalize);
    // The length is checked after tidying, and ">=" leaves room for the closing null in a buffer
    // of B_PATH_NAME_LENGTH bytes.
    if (path.size() >= B_PATH_NAME_LENGTH)
        return fInit = B_NAME_TOO_LONG;
    fPath = path;
    return fInit = B_OK;
}

status_t BPath::SetTo(const entry_ref* ref)
{
    Unset();
    BEntry entry(ref);
    if (entry.InitCheck() != B_OK)
        return fInit = entry.InitCheck();
    // GetPath is given this object to fill, and its result becomes the stored status.
    return fInit = entry.GetPath(this);
}

status_t BPath::Append(const char* path, bool normalize)
{
    if (fInit != B_OK)
        return fInit;
    if (path == nullptr || *path == '\0' || path[0] == '/')
        return B_BAD_VALUE;
    // The result is built aside, so a refused Append leaves the old path and its B_OK status as
    // they were.
    std::string whole = Tidy(fPath + "/" + path, normalize);
    if (whole.size() >= B_PATH_NAME_LENGTH)
        return B_NAME_TOO_LONG;
    fPath = whole;
    return B_OK;
}

void BPath::Unset()
{
    fPath.clear();
    fInit = B_NO_INIT;
}

status_t BPath::InitCheck() const
{
    return fInit;
}

const char* BPath::Path() const
{
    return fInit == B_OK ? fPath.c_str() : nullptr;
}

const char* BPath::Leaf() const
{
    if (fInit != B_OK)
        return nullptr;
    // For the root, rfind gives 0 and the leaf is the empty string, not null.
    return fPath.c_str() + fPath.rfind('/') + 1;
}

status_t BPath::GetParent(BPath* parent) const
{
    if (parent == nullptr)
        return B_BAD_VALUE;
    if (fInit != B_OK)
        return fInit;
    if (fPath == "/")
        return B_ENTRY_NOT_FOUND;
    size_t slash = fPath.rfind('/');
    // The substring is a temporary copy that lives until SetTo returns, so parent may be this same
    // object. "/a" has its slash at 0 and yields "/".
    return parent->SetTo(slash == 0 ? "/" : fPath.substr(0, slash).c_str());
}

bool BPath::operator==(const BPath& other) const
{
    return fInit == other.fInit && fPath == other.fPath;
}

bool BPath::operator==(const char* path) const
{
    // The argument is compared as it stands, without tidying: "/a/" does not equal a stored "/a".
    return fInit == B_OK && path != nullptr && fPath == path;
}
