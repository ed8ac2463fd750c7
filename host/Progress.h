// The progress bar on standard error, drawn only when it is a terminal.
#pragma once

#include "SupportDefs.h"

#include <chrono>

namespace zmedia::host {

class ProgressBar {
public:
    // totalFrames -1: unknown (then only the time done is shown).
    ProgressBar(bool wanted, int64 totalFrames, double rate);
    ~ProgressBar();  // clears the line
    // Host thread; redraws at most ten times a second.
    void Update(int64 framesDone);
    void Clear();

private:
    bool fEnabled;
    bool fDrawn = false;
    int64 fTotal;
    double fRate;
    std::chrono::steady_clock::time_point fStart;
    std::chrono::steady_clock::time_point fLastDraw;
};

}  // namespace zmedia::host
