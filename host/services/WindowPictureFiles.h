// The monitors' pictures as PNG files: DIR/<title>.png when a window closes
// and at the end of the run, and DIR/<title>-NNNN.png every so many seconds
// while it runs (--png-dir, --png-every). The same pixels as on screen, with
// or without a display.
#pragma once

#include "WindowPictures.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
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

class WindowPictureSaver {
public:
    // Host thread. Makes the directory (and its parents) when missing and
    // installs the closing hook; false with one line in *error.
    bool Start(const std::string& directory, std::string* error);
    // Host thread: numbered pictures every `seconds` from now on.
    void SaveEvery(double seconds);
    // Host thread: every live window now, as DIR/<title>.png.
    void SaveAll();
    // Host thread: waits (at most `seconds`) until no window is left, then
    // removes the hook and ends the numbered pictures.
    void Finish(double seconds);
    // The first failure to write, or "". Any thread.
    std::string Problem() const;
    // Pictures written. Any thread.
    int64 Written() const { return fWritten.load(); }

    ~WindowPictureSaver();

private:
    static void stClosing(const zplatform::WindowPicture& picture, void* cookie);
    void mSave(const zplatform::WindowPicture& picture, const std::string& name);
    void mEvery();

    std::string fDirectory;
    bool fHooked = false;
    std::atomic<int64> fWritten{0};
    mutable std::mutex fLock;
    std::string fProblem;
    std::map<std::string, int> fNumbers;  // per title, the last numbered picture

    double fEvery = 0.0;
    std::thread fThread;
    std::condition_variable fWake;
    bool fQuit = false;  // under fLock
};

}  // namespace zmedia::host
