// Small helpers shared by the window tests: a window that reports its hooks
// and its end, and pictures to draw.
#pragma once

#include <AppDefs.h>
#include <Bitmap.h>
#include <OS.h>
#include <View.h>
#include <Window.h>
#include <WindowPictures.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Polls `done` until it holds; false after `seconds`.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 5)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        snooze(1000);
    }
    return true;
}

// The scheduler's state of a thread of this process ('R' running, 'S'
// asleep, ...), or 0 when it cannot be read.
inline char ThreadState(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the name may hold anything, so the state follows
    // the last ')'.
    const std::string::size_type close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// What a window saw, shared with the test; outlives the window.
struct WindowLog {
    // Guards all the fields below; the condition variable is always used with it.
    std::mutex lock;
    std::condition_variable changed;
    bool destroyed = false;
    thread_id destroyedOn = -1;
    std::vector<std::string> hooks;  // "moved x y", "resized w h"
    // Runs parallel to hooks: entry i is the thread that added line i.
    std::vector<thread_id> hookThreads;

    // Called on the thread that runs the hook, and records that thread. The caller must not hold
    // the lock already.
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(lock);
        hooks.push_back(line);
        hookThreads.push_back(find_thread(nullptr));
        changed.notify_all();
    }
    // The condition is evaluated with the lock held, so it reads the fields directly and must not
    // call Add. False means the time ran out.
    bool WaitFor(const std::function<bool()>& done, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(milliseconds), done);
    }
    // True as soon as the LoggingWindow destructor has run; the BWindow part, which deletes the
    // views, comes after it. To see the views gone, wait for the thread.
    bool WaitDestroyed() { return WaitFor([&] { return destroyed; }); }
    bool WaitHooks(size_t count) { return WaitFor([&] { return hooks.size() >= count; }); }
};

class LoggingWindow : public BWindow {
public:
    LoggingWindow(BRect frame, const char* title, uint32 flags, std::shared_ptr<WindowLog> log)
        : BWindow(frame, title, B_DOCUMENT_WINDOW, flags, B_CURRENT_WORKSPACE), fLog(std::move(log))
    {
    }
    ~LoggingWindow() override
    {
        // The guard is released at the end of this body, before fLog lets go of its share, so the
        // mutex outlives its use.
        std::lock_guard<std::mutex> guard(fLog->lock);
        fLog->destroyed = true;
        fLog->destroyedOn = find_thread(nullptr);
        fLog->changed.notify_all();
    }
    void FrameMoved(BPoint where) override
    {
        fLog->Add("moved " + std::to_string((int)where.x) + " " + std::to_string((int)where.y));
    }
    void FrameResized(float width, float height) override
    {
        fLog->Add("resized " + std::to_string((int)width) + " " + std::to_string((int)height));
    }

private:
    std::shared_ptr<WindowLog> fLog;
};

// A view that tells the log when it is deleted.
class LoggingView : public BView {
public:
    LoggingView(BRect frame, const char* name, uint32 mode, std::shared_ptr<WindowLog> log)
        : BView(frame, name, mode, 0), fLog(std::move(log))
    {
    }
    // The name belongs to the BView part, which is still whole while this body runs.
    ~LoggingView() override { fLog->Add("view deleted " + std::string(Name())); }

private:
    std::shared_ptr<WindowLog> fLog;
};

// A bitmap whose every pixel differs: word = 0x00RRGGBB from its position.
inline std::unique_ptr<BBitmap> PatternBitmap(int32 width, int32 height, uint32 seed = 1)
{
    // The edges are inclusive, so 10 pixels end at 9. The size must be one that BBitmap accepts,
    // as the words are written without a check.
    auto bitmap = std::make_unique<BBitmap>(BRect(0, 0, width - 1, height - 1), B_RGBA32);
    uint32* words = static_cast<uint32*>(bitmap->Bits());
    for (int32 y = 0; y < height; y++) {
        for (int32 x = 0; x < width; x++)
            words[y * width + x] = ((seed * 37 + x * 11 + y * 131) * 2654435761u) & 0x00ffffff;
    }
    return bitmap;
}

// Pixels are stored as bytes, so the word is copied out rather than read through a cast pointer.
// In a picture 5 wide, pixel (3, 2) starts at byte (2 * 5 + 3) * 4 = 52. The position must lie
// inside the picture.
inline uint32 PixelAt(const zplatform::WindowPicture& picture, int32 x, int32 y)
{
    uint32 word;
    memcpy(&word, picture.pixels.data() + ((size_t)y * picture.width + x) * 4, 4);
    return word;
}

// Takes the first window with this title, so tests use distinct titles. Without a match, out is
// left as it was.
inline bool FindPicture(const std::string& title, zplatform::WindowPicture* out)
{
    for (auto& picture : zplatform::SnapshotWindows()) {
        if (picture.title == title) {
            *out = std::move(picture);
            return true;
        }
    }
    return false;
}
