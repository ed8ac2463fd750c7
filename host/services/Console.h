// Typed commands on the terminal of a running `zmedia run`: the same
// requests as the control socket (set, get, nodes, stop), read from
// standard input when it is a terminal. While a progress line is drawn the
// terminal is put in non-canonical mode and the host echoes the typed line
// at the end of the progress line, so neither overwrites the other.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <termios.h>
#include <thread>

namespace zmedia::host {

class ProgressBar;

class TerminalCommands {
public:
    // Gets a request line, returns the reply line (the control socket's
    // JSON). Runs on a thread of its own, one request at a time, but for a
    // "stop", which is made at once even while another request waits.
    using Handler = std::function<std::string(const std::string& request)>;

    // Host thread. Reads nothing unless standard input is a terminal.
    TerminalCommands(Handler handler, ProgressBar* progress);
    // Host thread: stops reading and gives the terminal its modes back.
    ~TerminalCommands();
    TerminalCommands(const TerminalCommands&) = delete;
    TerminalCommands& operator=(const TerminalCommands&) = delete;

private:
    void mLoop();
    void mRun(const std::string& line);
    void mAnswer(const std::string& request);
    void mShow(const std::string& text);

    Handler fHandler;
    ProgressBar* fProgress;
    bool fRaw = false;
    termios fSaved = {};
    int fQuit[2] = {-1, -1};
    std::thread fThread;
    std::thread fWorker;              // answers the request typed last
    std::atomic<bool> fAnswering{false};
    std::string fLine;
    int fEscape = 0;  // inside a key's escape sequence: 1 after ESC, 2 inside its CSI
    struct sigaction fSavedTtin = {};
    struct sigaction fSavedTtou = {};
};

}  // namespace zmedia::host
