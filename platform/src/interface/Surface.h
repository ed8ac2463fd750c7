// The pixels of a window's content area, shared by the window, the display
// thread and whoever asks for a copy. Every field under `lock`.
#pragma once

#include "Rect.h"
#include "SupportDefs.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zplatform {

struct WindowPicture;

struct WindowSurface {
    std::mutex lock;
    std::string title;
    int32 width = 0;   // pixels
    int32 height = 0;
    std::vector<uint8> pixels;  // 4 * width * height, B_RGBA32 bytes
    uint64 order = 0;
    const void* maker = nullptr;  // see WindowPicture

    // Keeps the left top of the picture, black elsewhere. Lock held.
    void Resize(int32 newWidth, int32 newHeight);
    // Lock not held.
    WindowPicture Picture();
};

// Pixel counts of a frame: Width() + 1 truncated, between 1 and
// kMaxPictureSide.
constexpr int32 kMaxPictureSide = 8192;
int32 PixelSpan(float extent);

// A frame with every edge finite: a non-finite left or top becomes 0, a
// non-finite right or bottom the left or top, so that the frame is one
// pixel wide or high there. Finite edges stay as given.
BRect FiniteFrame(BRect frame);

// The windows alive, for copies. Any thread.
void AddSurface(const std::shared_ptr<WindowSurface>& surface);
void RemoveSurface(const WindowSurface* surface);
// Calls the closing hook, if any, with the picture. Window thread.
void CallClosingHook(const WindowPicture& picture);

}  // namespace zplatform
