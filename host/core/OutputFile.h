// An output file that no one sees half-written: the data goes into an
// unnamed file in the target's directory, which gets the target's name only
// when Commit is called. A run killed by any signal, SIGKILL included,
// leaves nothing named behind, and an existing file is replaced in one step
// (keeping its mode and, where the user may, its owner). A symbolic link at
// the path is written through: its target is what gets replaced.
//
// Host thread only; one object per output.
#pragma once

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

// Writes `contents` to `path` through an OutputFile. False with one line in
// *error.
bool WriteWholeFile(const std::string& path, const std::string& contents, std::string* error);

}  // namespace zmedia::host
