// Typed attributes on user extended attributes, with a sidecar file where
// the file system will not keep them.

#include "Node.h"

#include "ErrnoStatus.h"
#include "Message.h"
#include "Path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using zplatform::StatusForErrno;

// Stores named, typed byte strings for a file, addressed by its resolved path. BNode checks the
// arguments and calls Load and Store, which try the extended attribute first and turn to the
// sidecar when the file system refuses or the environment forces it. An extended attribute is the
// type in kTypeBytes bytes followed by the data; a sidecar holds all its file's records and is
// read and rewritten whole. Writers take a WriteLock around their read and write; readers take
// none.
constexpr size_t kTypeBytes = 4;
// Sidecar: "ZAT1", then records of name length, name, type, data length,
// data; every number 4 bytes little-endian.
constexpr char kSidecarMagic[4] = {'Z', 'A', 'T', '1'};
// Bounds offset plus length in WriteAttr, which also keeps a sidecar's data length well within its
// 32 bits.
constexpr size_t kMaxAttribute = 16 * 1024 * 1024;

struct Value {
    type_code type = 0;
    std::vector<uint8> data;
};

// Read again on each call. While it is "1", Load, Store and RemoveAttr pass over extended
// attributes altogether, existing ones included.
bool ForcedSidecar()
{
    const char* value = getenv("ZMEDIA_ATTR_SIDECAR");
    return value && strcmp(value, "1") == 0;
}

// Errors after which the attribute goes to the sidecar instead.
bool Refused(int error)
{
    return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSPC || error == E2BIG ||
           error == ERANGE;
}

// Unprivileged programs may set attributes in the "user." namespace; ValidName leaves room for
// this prefix.
std::string XattrName(const char* name)
{
    return std::string("user.") + name;
}

// The sidecar is a hidden neighbour of its file: "/a/b.wav" has "/a/.b.wav.zattr", and "/b.wav"
// has "/.b.wav.zattr". The test for "/" avoids a double slash.
std::string SidecarPath(const std::string& path)
{
    BPath whole(path.c_str());
    BPath parent;
    if (whole.GetParent(&parent) != B_OK)
        return "/.zattr";
    return std::string(parent.Path()) + (strcmp(parent.Path(), "/") ? "/." : ".") + whole.Leaf() +
           ".zattr";
}

void PutWord(std::vector<uint8>& out, uint32 value)
{
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; i++)
        out.push_back(uint8(value >> (8 * i)));
}

bool GetWord(const std::vector<uint8>& in, size_t* at, uint32* value)
{
    // The first test keeps the subtraction from wrapping below zero. On failure neither at nor
    // value changes.
    if (*at > in.size() || in.size() - *at < 4)
        return false;
    *value = 0;
    for (int i = 0; i < 4; i++)
        *value |= uint32(in[*at + i]) << (8 * i);
    *at += 4;
    return true;
}

// B_OK with the records (none when there is no sidecar), or an error for
// one that cannot be read or is damaged: then nobody overwrites it.
status_t ReadSidecar(const std::string& path, std::map<std::string, Value>* records)
{
    records->clear();
    FILE* file = fopen(path.c_str(), "rb");
    // fopen's errno tells "no sidecar yet" from one that exists but cannot be opened; only the
    // first counts as empty.
    if (file == nullptr)
        return errno == ENOENT ? B_OK : StatusForErrno(errno);
    std::vector<uint8> bytes;
    uint8 chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool failed = ferror(file);
    fclose(file);
    if (failed)
        return B_IO_ERROR;
    if (bytes.size() < 4 || memcmp(bytes.data(), kSidecarMagic, 4) != 0)
        return B_IO_ERROR;
    size_t at = 4;
    while (at < bytes.size()) {
        uint32 nameLength, type, dataLength;
        // Lengths come from the file, so each is compared with the bytes left before it is used.
        // GetWord has already moved at past the number when the comparison runs.
        if (!GetWord(bytes, &at, &nameLength) || nameLength > bytes.size() - at)
            return B_IO_ERROR;
        std::string name(bytes.begin() + at, bytes.begin() + at + nameLength);
        at += nameLength;
        if (!GetWord(bytes, &at, &type) || !GetWord(bytes, &at, &dataLength) ||
            dataLength > bytes.size() - at)
            return B_IO_ERROR;
        // A name that occurs twice keeps its last record.
        Value& value = (*records)[name];
        value.type = type;
        value.data.assign(bytes.begin() + at, bytes.begin() + at + dataLength);
        at += dataLength;
    }
    return B_OK;
}

// Replaces the sidecar as a whole (or removes it when empty).
status_t WriteSidecar(const std::string& path, const std::map<std::string, Value>& records)
{
    if (records.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return StatusForErrno(errno);
        return B_OK;
    }
    std::vector<uint8> bytes(kSidecarMagic, kSidecarMagic + 4);
    for (const auto& [name, value] : records) {
        // A name "a" with 2 bytes of data takes 4 + 1 + 4 + 4 + 2 = 15 bytes, in the order
        // ReadSidecar expects.
        PutWord(bytes, (uint32)name.size());
        bytes.insert(bytes.end(), name.begin(), name.end());
        PutWord(bytes, value.type);
        PutWord(bytes, (uint32)value.data.size());
        bytes.insert(bytes.end(), value.data.begin(), value.data.end());
    }
    // The temporary file lies in the same folder, because rename cannot cross file systems and
    // replaces the old sidecar in one step: a reader sees the old or the new, never a part.
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return StatusForErrno(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no errno; counting it as a full disk ends a loop that would
            // otherwise spin.
            int error = n < 0 ? errno : ENOSPC;
            close(fd);
            unlink(name.data());
            return StatusForErrno(error);
        }
        done += (size_t)n;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an empty
    // or partial file.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int error = errno;
        unlink(name.data());
        return StatusForErrno(error);
    }
    if (rename(name.data(), path.c_str()) != 0) {
        int error = errno;
        unlink(name.data());
        return StatusForErrno(error);
    }
    return B_OK;
}

// The attribute from wherever it lives: B_OK, B_ENTRY_NOT_FOUND or an error.
status_t Load(const std::string& path, const char* name, Value* value)
{
    if (!ForcedSidecar()) {
        std::string key = XattrName(name);
        for (;;) {
            // Asks for the size only. A missing attribute is looked up in the sidecar, since an
            // earlier write may have gone there.
            ssize_t size = getxattr(path.c_str(), key.c_str(), nullptr, 0);
            if (size < 0) {
                if (errno == ENODATA || Refused(errno))
                    break;
                return StatusForErrno(errno);
            }
            // The spare byte keeps the buffer from being empty, as a size of 0 would make the next
            // call another size query.
            std::vector<uint8> bytes((size_t)size + 1);
            ssize_t got = getxattr(path.c_str(), key.c_str(), bytes.data(), bytes.size());
            if (got < 0 && errno == ERANGE)
                continue;  // grew meanwhile
            if (got < 0)
                return StatusForErrno(errno);
            if ((size_t)got < kTypeBytes)
                return B_IO_ERROR;  // not one of ours
            // Highest byte first, the reverse of the sidecar's numbers: type 0x01020304 is stored
            // as 01 02 03 04. Store writes the same order.
            value->type = type_code(bytes[0]) << 24 | type_code(bytes[1]) << 16 |
                          type_code(bytes[2]) << 8 | type_code(bytes[3]);
            value->data.assign(bytes.begin() + kTypeBytes, bytes.begin() + got);
            return B_OK;
        }
    }
    std::map<std::string, Value> records;
    status_t result = ReadSidecar(SidecarPath(path), &records);
    if (result != B_OK)
        return result;
    auto it = records.find(name);
    if (it == records.end())
        return B_ENTRY_NOT_FOUND;
    *value = it->second;
    return B_OK;
}

status_t StoreInSidecar(const std::string& path, const char* name, const Value* value)
{
    // Reads all records, changes one and writes all back, so two writers at once could lose a
    // change. WriteAttr holds the WriteLock across this call.
    std::string sidecar = SidecarPath(path);
    std::map<std::string, Value> records;
    status_t result = ReadSidecar(sidecar, &records);
    if (result != B_OK)
        return result;
    if (value)
        records[name] = *value;
    else if (records.erase(name) == 0)
        return B_OK;
    return WriteSidecar(sidecar, records);
}

status_t Store(const std::string& path, const char* name, const Value& value)
{
    if (!ForcedSidecar()) {
        // Type and data go in one attribute and one setxattr call, so a reader cannot meet a new
        // type with old data.
        std::vector<uint8> bytes(kTypeBytes + value.data.size());
        bytes[0] = uint8(value.type >> 24);
        bytes[1] = uint8(value.type >> 16);
        bytes[2] = uint8(value.type >> 8);
        bytes[3] = uint8(value.type);
        if (!value.data.empty())
            memcpy(bytes.data() + kTypeBytes, value.data.data(), value.data.size());
        std::string key = XattrName(name);
        if (setxattr(path.c_str(), key.c_str(), bytes.data(), bytes.size(), 0) == 0) {
            // An older copy in the sidecar would come back after a removal.
            std::map<std::string, Value> records;
            std::string sidecar = SidecarPath(path);
            // Load prefers the extended attribute, so the write already counts, and the outcome of
            // this clean-up does not change the result.
            if (ReadSidecar(sidecar, &records) == B_OK && records.erase(name) > 0)
                WriteSidecar(sidecar, records);
            return B_OK;
        }
        if (!Refused(errno))
            return StatusForErrno(errno);
        status_t result = StoreInSidecar(path, name, &value);
        if (result == B_OK)
            removexattr(path.c_str(), key.c_str());  // the sidecar's copy holds from now on
        return result;
    }
    return StoreInSidecar(path, name, &value);
}

bool ValidName(const char* name)
{
    // The 5 is the length of "user.", which XattrName puts in front.
    return name != nullptr && *name != '\0' && strlen(name) < B_ATTR_NAME_LENGTH - 5;
}

// Serialises the writers of one file (a lock on the file itself).
class WriteLock {
public:
    // flock works on a read-only descriptor, so the file need not be opened for writing. The
    // sidecar itself would not do as the lock: each write replaces it with a new file.
    explicit WriteLock(const std::string& path) : fFD(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fFD >= 0)
            while (flock(fFD, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~WriteLock()
    {
        if (fFD >= 0)
            close(fFD);
    }

private:
    int fFD;
};

}  // namespace

BNode::BNode() : fInit(B_NO_INIT) {}

BNode::BNode(const char* path) : fInit(B_NO_INIT)
{
    SetTo(path);
}

BNode::BNode(const entry_ref* ref) : fInit(B_NO_INIT)
{
    SetTo(ref);
}

BNode::BNode(const BEntry* entry) : fInit(B_NO_INIT)
{
    SetTo(entry);
}

BNode::~BNode() {}

status_t BNode::SetTo(const char* path)
{
    Unset();
    if (path == nullptr || *path == '\0')
        return fInit = B_BAD_VALUE;
    // The file must exist, unlike for BEntry, and links are followed: a node set to a link works
    // on its target, and every path to one target leads to the same sidecar.
    char* real = realpath(path, nullptr);
    if (real == nullptr)
        return fInit = StatusForErrno(errno);
    fPath = real;
    free(real);
    return fInit = B_OK;
}

status_t BNode::SetTo(const entry_ref* ref)
{
    Unset();
    BEntry entry(ref);
    // A ref that no longer resolves leaves the entry with an error, which GetPath hands on as this
    // node's status.
    return SetTo(&entry);
}

status_t BNode::SetTo(const BEntry* entry)
{
    Unset();
    if (entry == nullptr)
        return fInit = B_BAD_VALUE;
    BPath path;
    status_t result = entry->GetPath(&path);
    if (result != B_OK)
        return fInit = result;
    return SetTo(path.Path());
}

void BNode::Unset()
{
    fPath.clear();
    fInit = B_NO_INIT;
}

status_t BNode::InitCheck() const
{
    return fInit;
}

// Loads the whole value, then copies the part asked for. Of 10 bytes, a read of 8 at offset 6
// returns 4.
ssize_t BNode::ReadAttr(const char* name, type_code type, off_t offset, void* buffer,
                        size_t length) const
{
    if (fInit != B_OK)
        return fInit;
    if (!ValidName(name) || offset < 0 || (buffer == nullptr && length > 0))
        return B_BAD_VALUE;
    Value value;
    status_t result = Load(fPath, name, &value);
    if (result != B_OK)
        return result;
    if (type != B_ANY_TYPE && value.type != type)
        return B_BAD_TYPE;
    // Reading at or past the end is not an error; it also keeps the subtraction below from
    // wrapping.
    if ((uint64)offset >= value.data.size())
        return 0;
    size_t count = std::min(length, value.data.size() - (size_t)offset);
    if (count > 0)
        memcpy(buffer, value.data.data() + offset, count);
    return (ssize_t)count;
}

ssize_t BNode::WriteAttr(const char* name, type_code type, off_t offset, const void* buffer,
                         size_t length)
{
    if (fInit != B_OK)
        return fInit;
    // length is checked first, so that kMaxAttribute - length cannot wrap and the sum of both
    // never needs computing.
    if (!ValidName(name) || offset < 0 || (buffer == nullptr && length > 0) ||
        length > kMaxAttribute || (uint64)offset > kMaxAttribute - length)
        return B_BAD_VALUE;
    WriteLock lock(fPath);
    Value value;
    // A write at offset 0 starts from nothing and so replaces the value, however long it was; a
    // later offset keeps what is there. Writing 4 bytes to a value of 10 leaves 4 at offset 0, but
    // 12 at offset 8.
    if (offset > 0) {
        status_t result = Load(fPath, name, &value);
        if (result != B_OK && result != B_ENTRY_NOT_FOUND)
            return result;
    }
    value.type = type;
    // A gap is filled with zeros: 2 bytes written at offset 6 of a 3-byte value give 8 bytes, with
    // 3 to 5 zero.
    if (value.data.size() < (size_t)offset + length)
        value.data.resize((size_t)offset + length, 0);
    if (length > 0)
        memcpy(value.data.data() + offset, buffer, length);
    status_t result = Store(fPath, name, value);
    return result == B_OK ? (ssize_t)length : result;
}

status_t BNode::RemoveAttr(const char* name)
{
    if (fInit != B_OK)
        return fInit;
    if (!ValidName(name))
        return B_BAD_VALUE;
    WriteLock lock(fPath);
    bool found = false;
    // Both places are cleared, since Load would otherwise find a copy left in the sidecar. An
    // attribute that is absent here, or refused, may still have its record there.
    if (!ForcedSidecar()) {
        if (removexattr(fPath.c_str(), XattrName(name).c_str()) == 0)
            found = true;
        else if (errno != ENODATA && !Refused(errno))
            return StatusForErrno(errno);
    }
    std::map<std::string, Value> records;
    std::string sidecar = SidecarPath(fPath);
    status_t result = ReadSidecar(sidecar, &records);
    // Once the extended attribute is gone, an unreadable sidecar does not turn the removal into a
    // failure.
    if (result != B_OK)
        return found ? B_OK : result;
    if (records.erase(name) > 0) {
        found = true;
        result = WriteSidecar(sidecar, records);
        if (result != B_OK)
            return result;
    }
    return found ? B_OK : B_ENTRY_NOT_FOUND;
}

status_t BNode::GetAttrInfo(const char* name, attr_info* info) const
{
    if (fInit != B_OK)
        return fInit;
    if (!ValidName(name) || info == nullptr)
        return B_BAD_VALUE;
    Value value;
    status_t result = Load(fPath, name, &value);
    if (result != B_OK)
        return result;
    info->type = value.type;
    // Counts the data alone, without the type bytes stored in front of it.
    info->size = (off_t)value.data.size();
    return B_OK;
}
