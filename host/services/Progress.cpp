/*
 * Draws one status line on standard error, made of the progress text from Update and the typed
 * text from SetInput. Both are kept as strings under fLock, so either caller can redraw the whole
 * line. Print wipes that line, writes its own and draws the status again below. Off a terminal
 * Update and SetInput do nothing, while Print still writes.
 */
#include "services/Progress.h"

#include <cstdio>
#include <unistd.h>

namespace zmedia::host {

namespace {
constexpr int kWidth = 30;
}

// fLastDraw starts one second back so that the first Update passes the 100 ms limit.
ProgressBar::ProgressBar(bool wanted, int64 totalFrames, double rate)
    : fEnabled(wanted && isatty(STDERR_FILENO) == 1),
      fTotal(totalFrames),
      fRate(rate > 0 ? rate : 1.0),
      fStart(std::chrono::steady_clock::now()),
      fLastDraw(fStart - std::chrono::seconds(1))
{
}

ProgressBar::~ProgressBar()
{
    Clear();
}

void ProgressBar::Update(int64 framesDone)
{
    if (!fEnabled)
        return;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(fLock);
    // An Update 40 ms after the last redraw is dropped, not postponed.
    if (now - fLastDraw < std::chrono::milliseconds(100))
        return;
    fLastDraw = now;
    const double wall = std::chrono::duration<double>(now - fStart).count();
    const double media = double(framesDone) / fRate;
    const double speed = wall > 0 ? media / wall : 0.0;
    char text[kWidth + 128];
    if (fTotal > 0) {
        char bar[kWidth + 1];
        const double fraction = double(framesDone) / double(fTotal);
        // Rounded to the nearest cell: 24000 of 48000 frames gives int(15.5), so 15 of 30 cells.
        // Beyond the total the bar stays full while the percentage passes 100.
        const int filled = int(fraction * kWidth + 0.5);
        for (int i = 0; i < kWidth; i++)
            bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        snprintf(text, sizeof text, "[%s] %3d%%  %.1f / %.1f s  x%.1f ", bar, int(fraction * 100.0 + 0.5), media,
                 double(fTotal) / fRate, speed);
    } else {
        snprintf(text, sizeof text, "%.1f s  x%.1f ", media, speed);
    }
    fLine = text;
    mDraw();
}

void ProgressBar::mDraw()
{
    // The typed text stays where the cursor is: the user's line is redrawn
    // with the progress, never overwritten by it.
    fprintf(stderr, "\r%s%s%s\033[K", fLine.c_str(), fInput.empty() ? "" : "> ", fInput.c_str());
    fflush(stderr);
    fDrawn = true;
}

void ProgressBar::SetInput(const std::string& text)
{
    if (!fEnabled)
        return;
    std::lock_guard<std::mutex> lock(fLock);
    fInput = text;
    mDraw();
}

void ProgressBar::Print(const std::string& line)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (fEnabled && fDrawn)
        fprintf(stderr, "\r\033[K");
    fprintf(stderr, "%s\n", line.c_str());
    if (fEnabled && (fDrawn || !fInput.empty()))
        mDraw();
    fflush(stderr);
}

// Both strings are kept, so a later SetInput draws the line again.
void ProgressBar::Clear()
{
    std::lock_guard<std::mutex> lock(fLock);
    if (fEnabled && fDrawn) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        fDrawn = false;
    }
}

}  // namespace zmedia::host
