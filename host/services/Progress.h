// The progress bar on standard error, drawn only when it is a terminal.
#pragma once

#include "SupportDefs.h"

#include <chrono>
#include <mutex>
#include <string>

namespace zmedia::host {

class ProgressBar {
public:
    // totalFrames -1: unknown (then only the time done is shown).
    ProgressBar(bool wanted, int64 totalFrames, double rate);
    ~ProgressBar();  // clears the line
    // Host thread; redraws at most ten times a second.
    void Update(int64 framesDone);
    void Clear();
    // Whether the line is drawn at all.
    bool Enabled() const { return fEnabled; }
    // Any thread: what the user is typing, shown at the end of the line.
    void SetInput(const std::string& text);
    // Any thread: a line of its own above the progress line.
    void Print(const std::string& line);

private:
    void mDraw();  // with fLock held

    bool fEnabled;
    bool fDrawn = false;
    int64 fTotal;
    double fRate;
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
    std::mutex fLock;      // the line is drawn from the host thread and the typing thread
    std::string fInput;
    std::string fLine;     // the progress part last drawn
};

}  // namespace zmedia::host
