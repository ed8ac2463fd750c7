// An output file that no one sees half-written: the data goes into an
// unnamed file in the target's directory, which gets the target's name only
// when Commit is called. A run killed by any signal, SIGKILL included,
// leaves nothing named behind, and an existing file is replaced in one step
// (keeping its mode and, where the user may, its owner). A symbolic link at
// the path is written through: its target is what gets replaced.
//
// Host thread only; one object per output.
#pragma once

#include <functional>
#include <string>

namespace zmedia::host {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // abandons whatever was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the unnamed file for `path`. False with one line in *error.
    bool Open(const std::string& path, std::string* error);
    // The descriptor to write to (read and write, positioned at 0). It stays
    // owned by this object: hand a dup() to a library that closes what it is
    // given. -1 when not open.
    int Descriptor() const { return fFD; }
    // The file that Commit will name: the path with symbolic links followed.
    const std::string& Target() const { return fTarget; }

    // Gives the written data the target's name, replacing what stood there,
    // and closes the descriptor. False with one line in *error; the data is
    // then dropped and the old file is untouched.
    bool Commit(std::string* error);
    // Drops the data; the target is untouched.
    void Abandon();

private:
    bool mLinkNew(std::string* error);
    bool mReplace(std::string* error);

    std::string fPath;       // as given, for messages
    std::string fTarget;     // symbolic links followed
    std::string fDirectory;  // of fTarget
    std::string fNamedTemporary;  // only where the file system has no unnamed files
    int fFD = -1;
};

// What WriteWholeFile does where `path` (its links followed) names something
// other than a regular file. Nothing but a regular file is ever replaced.
enum class SpecialTarget {
    kRefuse,     // only a regular file is written
    kWriteInto,  // a FIFO or a character device (a terminal, /dev/stdout) is
                 // written into directly; anything else is refused
};

// Writes `contents` to `path`: a regular file, or one still to be made,
// through an OutputFile, so that it is never seen half-written; a FIFO or a
// character device as `special` says. A FIFO that no process reads is
// refused rather than waited on. False with one line in *error, meant to
// follow "cannot write 'PATH': " (it names other paths only where they
// differ from PATH).
bool WriteWholeFile(const std::string& path, const std::string& contents, std::string* error,
                    SpecialTarget special = SpecialTarget::kRefuse);

// The same for contents made while they are written: `produce` writes them
// to the descriptor it is given (with WriteAllTo) and says false, with one
// line in its *error, when it could not; nothing is then replaced.
using FileProducer = std::function<bool(int fd, std::string* error)>;
bool WriteWholeFile(const std::string& path, const FileProducer& produce, std::string* error,
                    SpecialTarget special = SpecialTarget::kRefuse);

// Writes all of `size` bytes to `fd`, through interruptions. False with
// the reason in *error.
bool WriteAllTo(int fd, const char* data, size_t size, std::string* error);

}  // namespace zmedia::host
