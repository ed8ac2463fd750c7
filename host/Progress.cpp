/*
 * Draws a one-line progress display on standard error, rewriting the same line by carriage return.
 * Update turns the frames done into seconds, speed and, with a known total, a bar; Clear erases
 * what was drawn.
 */
#include "Progress.h"

#include <cstdio>
#include <unistd.h>

namespace zmedia::host {

namespace {
constexpr int kWidth = 30;
}

// The last draw is set a second before the start, so the first Update passes the 100 ms limit. It
// reads fStart, which must therefore stay declared before it.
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
    if (now - fLastDraw < std::chrono::milliseconds(100))
        return;
    fLastDraw = now;
    const double wall = std::chrono::duration<double>(now - fStart).count();
    const double media = double(framesDone) / fRate;
    const double speed = wall > 0 ? media / wall : 0.0;
    char bar[kWidth + 1];
    if (fTotal > 0) {
        const double fraction = double(framesDone) / double(fTotal);
        // Rounds to the nearest cell: a fraction of 0.25 gives 8.0, so 8 cells.
        const int filled = int(fraction * kWidth + 0.5);
        for (int i = 0; i < kWidth; i++)
            bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        fprintf(stderr, "\r[%s] %3d%%  %.1f / %.1f s  x%.1f ", bar, int(fraction * 100.0 + 0.5), media,
                double(fTotal) / fRate, speed);
    } else {
        fprintf(stderr, "\r%.1f s  x%.1f ", media, speed);
    }
    fflush(stderr);
    fDrawn = true;
}

void ProgressBar::Clear()
{
    if (fEnabled && fDrawn) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        fDrawn = false;
    }
}

}  // namespace zmedia::host
