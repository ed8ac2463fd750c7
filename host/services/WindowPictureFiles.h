// The monitors' pictures as PNG files: DIR/<title>.png when a window closes
// and at the end of the run, and DIR/<title>-NNNN.png every so many seconds
// while it runs (--png-dir, --png-every). The same pixels as on screen, with
// or without a display.
#pragma once

#include "WindowPictures.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zmedia::host {

// Writes one picture, opaque, as a PNG at path (through a temporary name
// beside it, so that a reader never sees half a file). False with one line
// in *error. Any thread.
bool WritePicturePng(const zplatform::WindowPicture& picture, const std::string& path, std::string* error);

// A picture's file name from a window title: what cannot stand in a file
// name becomes '_'. Any thread.
std::string PictureFileName(const std::string& title);

// The summary's line when the monitors painted fewer than half of the
// spectra that passed them (an offline run paints only the ones that find
// the picture free): where a picture of every spectrum comes from. ""
// when they painted most. `counts`: per monitor, painted and unpainted.
// Any thread.
std::string FewPaintedHint(const std::vector<std::pair<std::string, std::pair<int64, int64>>>& counts);

// A run's pictures: the windows its own nodes made, and no other run's in
// the same process.
class WindowPictureSaver {
public:
    // Host thread, before anything of the run is made. Makes the directory
    // (and its parents) when missing and proves that a file can be written
    // there: a folder that is read-only or full fails the run before it
    // starts rather than at its end. False with one line in *error.
    bool Prepare(const std::string& directory, std::string* error);
    // Host thread, after Prepare: the pictures of the windows that the
    // loopers `makers` (the run's nodes) make are saved from now on, also
    // as they close.
    void Start(std::set<const void*> makers);
    // Host thread: numbered pictures every `seconds` from now on.
    void SaveEvery(double seconds);
    // Host thread: every live window now, as DIR/<title>.png.
    void SaveAll();
    // Host thread: waits (at most `seconds`) until none of the run's
    // windows is left, then ends its closing pictures and the numbered ones.
    void Finish(double seconds);
    // The first failure to write, or "". Any thread.
    std::string Problem() const;
    // Files written: a picture written again under the same name (the last
    // one of a window, at the end and when it closes) is one file. Any thread.
    int64 Written() const;
    // Files that could not be written and were not written later either.
    // Any thread.
    int64 Lost() const;

    ~WindowPictureSaver();

private:
    static void stClosing(const zplatform::WindowPicture& picture, void* cookie);
    // The live windows of the run's nodes. Any thread.
    std::vector<zplatform::WindowPicture> mOwnWindows() const;
    void mUnhook();
    void mSave(const zplatform::WindowPicture& picture, const std::string& name);
    void mEvery();

    std::string fDirectory;
    std::set<const void*> fMakers;  // set before the hook, read only then
    bool fHooked = false;
    mutable std::mutex fLock;
    std::string fProblem;
    std::set<std::string> fWritten;  // file names, under fLock
    std::set<std::string> fFailed;   // file names, under fLock
    std::map<std::string, int> fNumbers;  // per title, the last numbered picture

    double fEvery = 0.0;
    std::thread fThread;
    std::condition_variable fWake;
    bool fQuit = false;  // under fLock
};

}  // namespace zmedia::host
