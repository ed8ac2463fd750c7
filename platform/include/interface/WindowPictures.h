// Copies of what the windows show, for saving and comparing them.
//
// The host decides where windows go: ZMEDIA_HEADLESS=1 in the environment
// keeps every window off-screen (and alerts off the display) even when
// DISPLAY or WAYLAND_DISPLAY is set. Read once, when the first window or
// alert needs the display.
#pragma once

#include "SupportDefs.h"

#include <string>
#include <vector>

namespace zplatform {

// A window's content area as it is now. pixels: B_RGBA32 bytes (blue,
// green, red, alpha in memory; alpha as drawn, 0 for the monitors' pictures,
// so treat the picture as opaque), rows from the top without gaps, 4 *
// width bytes a row; height rows. A window that nothing was drawn into is
// black (all bytes 0).
struct WindowPicture {
    std::string title;
    int32 width = 0, height = 0;
    std::vector<uint8> pixels;
    // The media node whose hook made the window (zmedia::CurrentLooper()
    // on the making thread), null for one made elsewhere: a run tells its
    // own windows from another's by it.
    const void* maker = nullptr;
};

// Any thread: a copy of every live window's current pixels, in the order the
// windows were made.
B_EXPORT std::vector<WindowPicture> SnapshotWindows();

// The hook is called on a window's own thread, with its last picture, just
// before it closes and is deleted; the window leaves SnapshotWindows() only
// once it has been destroyed, after its hook has returned. One hook per process; a new call replaces
// it, nullptr removes it. Any thread; once the call returns the previous hook
// is no longer running and will not be called again. The hook must not call
// SetWindowClosingHook itself.
B_EXPORT void SetWindowClosingHook(void (*hook)(const WindowPicture&, void* cookie), void* cookie);

// Any thread: whether windows are real windows of a display in this process.
B_EXPORT bool WindowsOnDisplay();

}  // namespace zplatform
