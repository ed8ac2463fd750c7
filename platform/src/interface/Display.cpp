// Which display the process has. Windows go to the window system only when
// the environment names one and the host has not asked for off-screen.

#include "Display.h"

#include <cstdlib>
#include <cstring>

namespace zplatform {

bool DisplayWanted()
{
    const char* headless = getenv("ZMEDIA_HEADLESS");
    if (headless && strcmp(headless, "1") == 0)
        return false;
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// SdlDisplay.cpp
Display* OpenSdlDisplay();

Display* Display::Get()
{
    static Display* display = DisplayWanted() ? OpenSdlDisplay() : nullptr;
    return display;
}

}  // namespace zplatform
