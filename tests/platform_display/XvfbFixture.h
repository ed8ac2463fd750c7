// A private X server for window tests: Xvfb on a display number it picks
// itself (-displayfd), which ends when the test process does, and an Xlib
// connection for the test to look at what the server shows and to act as
// the window system (move, resize, close) would.
#pragma once

// gtest and the platform first: the X headers define macros (None, Bool,
// Status) that collide with names in them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

class Xvfb {
public:
    // Starts the server; Failure() tells why it did not.
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            fFailure = "pipe failed";
            return;
        }
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The server ends with this process (also when a test crashes): the
        // display thread's connection must not see it go while it runs.
        fPid = fork();
        if (fPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);  // its chatter about fonts and keymaps is not ours
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (fPid < 0) {
            close(fds[0]);
            fFailure = "fork failed";
            return;
        }
        // The server names its display once it listens; one that never
        // does is given up on.
        std::string number;
        char c;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(fPid, SIGKILL);
                number.clear();
                break;
            }
            struct pollfd ready = {fds[0], POLLIN, 0};
            if (poll(&ready, 1, int(left.count())) <= 0)
                continue;  // interrupted, or the deadline: seen above
            if (read(fds[0], &c, 1) != 1) {
                number.clear();  // it ended without naming a display
                break;
            }
            if (c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            int status;
            waitpid(fPid, &status, 0);
            fFailure = WIFEXITED(status) && WEXITSTATUS(status) == 127
                           ? "Xvfb not found: scripts/setup installs it"
                           : "Xvfb did not start";
            return;
        }
        fName = ":" + number;
        fDisplay = XOpenDisplay(fName.c_str());
        if (fDisplay == nullptr) {
            fFailure = "cannot connect to " + fName;
            return;
        }
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });  // windows come and go
    }
    ~Xvfb()
    {
        if (fDisplay)
            XCloseDisplay(fDisplay);
    }
    const std::string& Failure() const { return fFailure; }
    const std::string& Name() const { return fName; }
    ::Display* X() const { return fDisplay; }

    // The top-level window of that title, or 0.
    Window Find(const std::string& title)
    {
        XSync(fDisplay, False);
        Window root = DefaultRootWindow(fDisplay), parent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(fDisplay, root, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; i++) {
                if (Title(children[i]) == title)
                    found = children[i];
            }
            if (children)
                XFree(children);
        }
        return found;
    }

    // _NET_WM_NAME (all SDL sets on its dialog boxes), else WM_NAME.
    std::string Title(Window window)
    {
        Atom netName = XInternAtom(fDisplay, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(fDisplay, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(fDisplay, window, netName, 0, 1024, False, utf8, &type, &format, &items,
                               &after, &data) == Success &&
            data) {
            title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
            return title;
        }
        char* name = nullptr;
        if (XFetchName(fDisplay, window, &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

    // The window's pixels as the server has them, 0x00RRGGBB, row by row.
    std::vector<uint32_t> Pixels(Window window, int width, int height)
    {
        std::vector<uint32_t> pixels;
        XImage* image = XGetImage(fDisplay, window, 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return pixels;
        pixels.reserve((size_t)width * height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                pixels.push_back((uint32_t)XGetPixel(image, x, y) & 0xffffff);
        XDestroyImage(image);
        return pixels;
    }

    bool Geometry(Window window, int* x, int* y, int* width, int* height)
    {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(fDisplay, window, &attributes))
            return false;
        *x = attributes.x;
        *y = attributes.y;
        *width = attributes.width;
        *height = attributes.height;
        return true;
    }

    // What a window manager sends when the user clicks the close button.
    void Close(Window window)
    {
        Atom protocols = XInternAtom(fDisplay, "WM_PROTOCOLS", False);
        Atom deleteWindow = XInternAtom(fDisplay, "WM_DELETE_WINDOW", False);
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)deleteWindow;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(fDisplay, window, False, NoEventMask, &event);
        XFlush(fDisplay);
    }

    void Key(Window window, KeySym key)
    {
        for (int type : {KeyPress, KeyRelease}) {
            XEvent event = {};
            event.xkey.type = type;
            event.xkey.display = fDisplay;
            event.xkey.window = window;
            event.xkey.root = DefaultRootWindow(fDisplay);
            event.xkey.keycode = XKeysymToKeycode(fDisplay, key);
            event.xkey.same_screen = True;
            XSendEvent(fDisplay, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
        }
        XFlush(fDisplay);
    }

private:
    pid_t fPid = -1;
    std::string fName;
    std::string fFailure;
    ::Display* fDisplay = nullptr;
};

// Polls until done() or about five seconds; what the X server shows has no
// event that a test could wait on.
inline bool Eventually(const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
