#include "core/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zmedia::host {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

std::string DirectoryOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links at the last component only; the directories on the
// way are resolved by the kernel when the file is made. A dangling link
// resolves to the file it names, which then gets created.
bool FollowLinks(const std::string& path, std::string* target, std::string* error)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; hop++) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            *target = current;
            return true;
        }
        char buffer[PATH_MAX];
        ssize_t length = readlink(current.c_str(), buffer, sizeof buffer - 1);
        if (length < 0) {
            *error = "cannot read the link '" + current + "': " + strerror(errno);
            return false;
        }
        buffer[length] = '\0';
        if (buffer[0] == '/')
            current = buffer;
        else
            current = DirectoryOf(current) + "/" + buffer;
    }
    *error = "output '" + path + "': " + strerror(ELOOP);
    return false;
}

std::string RandomSuffix()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device device;
    std::uniform_int_distribution<int> pick(0, int(sizeof kLetters) - 2);
    std::string suffix;
    for (int i = 0; i < 10; i++)
        suffix += kLetters[pick(device)];
    return suffix;
}

// A short hidden name in `directory` that did not exist: short, so that any
// target name that is legal leaves room for it.
std::string TemporaryName(const std::string& directory)
{
    return directory + "/.zmedia-" + RandomSuffix();
}

// Names the open file `fd` at `name` (which must not exist).
int LinkDescriptor(int fd, const std::string& name)
{
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    // Without the capability that AT_EMPTY_PATH needs, the descriptor's
    // entry in /proc links the same inode.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

}  // namespace

OutputFile::~OutputFile()
{
    Abandon();
}

bool OutputFile::Open(const std::string& path, std::string* error)
{
    Abandon();
    fPath = path;
    if (!FollowLinks(path, &fTarget, error))
        return false;
    fDirectory = DirectoryOf(fTarget);
    fFD = open(fDirectory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fFD >= 0)
        return true;
    const int unnamedError = errno;
    // File systems without unnamed files (some network and FUSE ones) get
    // a hidden name for the time of the run instead.
    if (unnamedError != EOPNOTSUPP && unnamedError != EISDIR && unnamedError != EINVAL) {
        *error = "cannot create output file in '" + fDirectory + "': " + strerror(unnamedError);
        return false;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = TemporaryName(fDirectory);
        fFD = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        if (fFD >= 0) {
            fNamedTemporary = name;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    *error = "cannot create output file in '" + fDirectory + "': " + strerror(errno);
    return false;
}

bool OutputFile::mLinkNew(std::string* error)
{
    if (!fNamedTemporary.empty()) {
        // link, not rename: a file that appeared meanwhile is not replaced
        // without the replacement's care for its mode and owner.
        if (link(fNamedTemporary.c_str(), fTarget.c_str()) != 0) {
            if (errno == EEXIST)
                return mReplace(error);
            *error = "cannot name the output '" + fPath + "': " + strerror(errno);
            return false;
        }
        unlink(fNamedTemporary.c_str());
        fNamedTemporary.clear();
        return true;
    }
    int status = LinkDescriptor(fFD, fTarget);
    if (status == 0)
        return true;
    if (status == EEXIST)
        return mReplace(error);
    *error = "cannot name the output '" + fPath + "': " + strerror(status);
    return false;
}

bool OutputFile::mReplace(std::string* error)
{
    struct stat old;
    if (stat(fTarget.c_str(), &old) != 0)
        return mLinkNew(error);
    // The replacement takes the place of the old file in every respect a
    // user set: its permission bits and, where allowed, its owner and group.
    // Giving a file away needs privilege; the group alone may still work.
    if (fchown(fFD, old.st_uid, old.st_gid) != 0)
        (void)fchown(fFD, uid_t(-1), old.st_gid);
    fchmod(fFD, old.st_mode & 07777);

    std::string name = fNamedTemporary;
    if (name.empty()) {
        int status = EEXIST;
        for (int attempt = 0; attempt < 100 && status == EEXIST; attempt++) {
            name = TemporaryName(fDirectory);
            status = LinkDescriptor(fFD, name);
        }
        if (status != 0) {
            *error = "cannot replace '" + fPath + "': " + strerror(status);
            return false;
        }
    }
    if (rename(name.c_str(), fTarget.c_str()) != 0) {
        const int renameError = errno;
        unlink(name.c_str());
        fNamedTemporary.clear();
        *error = "cannot replace '" + fPath + "': " + strerror(renameError);
        return false;
    }
    fNamedTemporary.clear();
    return true;
}

bool OutputFile::Commit(std::string* error)
{
    if (fFD < 0) {
        *error = "output '" + fPath + "' is not open";
        return false;
    }
    struct stat existing;
    const bool exists = stat(fTarget.c_str(), &existing) == 0;
    bool ok = exists ? mReplace(error) : mLinkNew(error);
    if (!ok) {
        Abandon();
        return false;
    }
    close(fFD);
    fFD = -1;
    return true;
}

void OutputFile::Abandon()
{
    if (fFD >= 0) {
        close(fFD);
        fFD = -1;
    }
    if (!fNamedTemporary.empty()) {
        unlink(fNamedTemporary.c_str());
        fNamedTemporary.clear();
    }
}

namespace {

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// A FIFO or a device takes the bytes as they come; there is nothing to
// replace and no half-written state to hide.
bool WriteInto(const std::string& path, const FileProducer& produce, std::string* error)
{
    // Not blocking in the open: a FIFO without a reader would hold the
    // command for ever once its work is done.
    int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno == ENXIO ? "no process reads the FIFO" : strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        // Replaced by something else since it was looked at: write nothing.
        *error = std::string("it changed while it was opened (now ") + KindOf(status.st_mode) + ")";
        close(fd);
        return false;
    }
    // A reader slower than the writer is waited for.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const bool written = produce(fd, error);
    const int closeError = close(fd) == 0 ? 0 : errno;
    if (written && closeError != 0 && closeError != EINTR) {
        *error = strerror(closeError);
        return false;
    }
    return written;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const FileProducer& produce, std::string* error,
                    SpecialTarget special)
{
    // stat follows every link, also the kernel's own (/dev/stdout names a
    // descriptor's file, which readlink cannot always give as a path).
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        const bool streamable = S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode);
        if (special == SpecialTarget::kWriteInto && streamable)
            return WriteInto(path, produce, error);
        *error = std::string("it is ") + KindOf(status.st_mode) +
                 (special == SpecialTarget::kWriteInto ? " (a regular file, a FIFO or a character device is written)"
                                                       : ", not a regular file");
        return false;
    }
    OutputFile file;
    if (!file.Open(path, error))
        return false;
    if (!produce(file.Descriptor(), error)) {
        file.Abandon();
        return false;
    }
    return file.Commit(error);
}

bool WriteWholeFile(const std::string& path, const std::string& contents, std::string* error,
                    SpecialTarget special)
{
    return WriteWholeFile(
        path, [&](int fd, std::string* why) { return WriteAllTo(fd, contents.data(), contents.size(), why); }, error,
        special);
}

bool WriteAllTo(int fd, const char* data, size_t size, std::string* error)
{
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            *error = strerror(wrote < 0 ? errno : ENOSPC);
            return false;
        }
        done += size_t(wrote);
    }
    return true;
}

}  // namespace zmedia::host
