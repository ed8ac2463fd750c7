#include "services/Console.h"

#include "core/HelperThread.h"

#include "services/ControlClient.h"
#include "services/Progress.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zmedia::host {

namespace {

constexpr size_t kMaxTyped = 4096;

}  // namespace

TerminalCommands::TerminalCommands(Handler handler, ProgressBar* progress)
    : fHandler(std::move(handler)), fProgress(progress)
{
    if (isatty(STDIN_FILENO) != 1)
        return;
    // A run started in the background of a shell leaves the terminal to
    // the shell: reading it would only stop the run.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground >= 0 && foreground != getpgrp())
        return;
    if (pipe2(fQuit, O_CLOEXEC | O_NONBLOCK) != 0) {
        fQuit[0] = fQuit[1] = -1;
        return;
    }
    // Sent to the background later (^Z, bg), a read gives EIO instead of
    // stopping the run, and the modes can still be given back at the end.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTIN, &ignore, &fSavedTtin);
    sigaction(SIGTTOU, &ignore, &fSavedTtou);
    if (fProgress != nullptr && fProgress->Enabled() && tcgetattr(STDIN_FILENO, &fSaved) == 0) {
        termios raw = fSaved;
        // Signals stay: ^C still interrupts the run.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        fRaw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    fThread = StartHelperThread([this] { mLoop(); });
}

TerminalCommands::~TerminalCommands()
{
    if (fQuit[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(fQuit[1], &byte, 1);
        (void)ignored;
    }
    if (fThread.joinable())
        fThread.join();
    // The host has ended every change a request could wait for.
    if (fWorker.joinable())
        fWorker.join();
    if (fRaw)
        tcsetattr(STDIN_FILENO, TCSANOW, &fSaved);
    if (fProgress != nullptr)
        fProgress->SetInput("");
    if (fQuit[0] >= 0) {
        close(fQuit[0]);
        close(fQuit[1]);
        sigaction(SIGTTIN, &fSavedTtin, nullptr);
        sigaction(SIGTTOU, &fSavedTtou, nullptr);
    }
}

void TerminalCommands::mShow(const std::string& text)
{
    if (fProgress != nullptr) {
        fProgress->Print(text);
    } else {
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
    }
}

void TerminalCommands::mRun(const std::string& line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word)
        words.push_back(word);
    if (words.empty())
        return;
    if (words[0] == "help" || words[0] == "?") {
        mShow("commands: nodes | get NODE PARAM | set NODE PARAM=VALUE | stop");
        return;
    }
    if (words[0] == "watch") {
        mShow("zmedia: 'watch' works through 'zmedia ctl PID watch'");
        return;
    }
    std::string request, error;
    if (!MakeControlRequest(words, &request, &error)) {
        mShow("zmedia: " + error + " (type 'help')");
        return;
    }
    if (words[0] == "stop") {
        // Never behind a request that waits for a stalled graph.
        mAnswer(request);
        return;
    }
    if (fAnswering.load()) {
        mShow("zmedia: still waiting for the last command (type 'stop' to end the run)");
        return;
    }
    if (fWorker.joinable())
        fWorker.join();
    fAnswering.store(true);
    try {
        fWorker = StartHelperThread([this, request] {
            mAnswer(request);
            fAnswering.store(false);
        });
    } catch (const std::system_error&) {
        mAnswer(request);
        fAnswering.store(false);
    }
}

void TerminalCommands::mAnswer(const std::string& request)
{
    bool ok = false;
    const std::string text = DescribeControlReply(fHandler(request), &ok);
    mShow(ok ? text : "zmedia: " + text);
}

void TerminalCommands::mLoop()
{
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fQuit[0], POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char chunk[256];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0 && errno == EIO && tcgetpgrp(STDIN_FILENO) >= 0) {
                // In the background for now: look again in a while.
                if (poll(&fds[1], 1, 500) != 0)
                    return;
                continue;
            }
            return;  // the terminal is gone
        }
        for (ssize_t i = 0; i < got; i++) {
            const unsigned char c = static_cast<unsigned char>(chunk[i]);
            // Arrow and function keys send escape sequences: they edit
            // nothing here and must not land in the line.
            if (fEscape == 1) {
                fEscape = c == '[' || c == 'O' ? 2 : 0;
                continue;
            }
            if (fEscape == 2) {
                if (c >= 0x40 && c <= 0x7e)
                    fEscape = 0;
                continue;
            }
            if (c == 0x1b) {
                fEscape = 1;
                continue;
            }
            if (c == '\n' || c == '\r') {
                const std::string line = fLine;
                fLine.clear();
                if (fRaw)
                    fProgress->SetInput("");
                mRun(line);
            } else if (c == 0x7f || c == 0x08) {
                if (!fLine.empty())
                    fLine.pop_back();
            } else if (c == 0x15) {  // ^U
                fLine.clear();
            } else if (c >= 0x20 && fLine.size() < kMaxTyped) {
                fLine += char(c);
            }
        }
        if (fRaw)
            fProgress->SetInput(fLine);
    }
}

}  // namespace zmedia::host
