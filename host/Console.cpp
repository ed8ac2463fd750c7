/*
 * Runs commands typed at the terminal while a graph is running. The constructor starts a thread
 * only when standard input is a terminal; mLoop there gathers bytes into fLine and passes each
 * finished line to mRun. mRun turns the words into a request, gives it to the handler and shows
 * the described reply through mShow. The destructor wakes the thread through the fQuit pipe and
 * joins it before it restores the terminal and closes the pipe.
 */
#include "Console.h"

#include "Ctl.h"
#include "Progress.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace zmedia::host {

namespace {

// Bytes typed past this length are dropped until the line is ended or shortened, so fLine cannot
// grow without bound.
constexpr size_t kMaxTyped = 4096;

}  // namespace

TerminalCommands::TerminalCommands(Handler handler, ProgressBar* progress)
    : fHandler(std::move(handler)), fProgress(progress)
{
    if (isatty(STDIN_FILENO) != 1)
        return;
    if (pipe2(fQuit, O_CLOEXEC | O_NONBLOCK) != 0) {
        // With -1 in both ends the destructor neither writes to nor closes the pipe.
        fQuit[0] = fQuit[1] = -1;
        return;
    }
    if (fProgress != nullptr && fProgress->Enabled() && tcgetattr(STDIN_FILENO, &fSaved) == 0) {
        // Echo and line editing are switched off only when the progress bar can show the typed
        // text instead; otherwise the terminal keeps doing both.
        termios raw = fSaved;
        // Signals stay: ^C still interrupts the run.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        fRaw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    fThread = std::thread([this] { mLoop(); });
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
    if (fRaw)
        tcsetattr(STDIN_FILENO, TCSANOW, &fSaved);
    if (fProgress != nullptr)
        fProgress->SetInput("");
    if (fQuit[0] >= 0) {
        close(fQuit[0]);
        close(fQuit[1]);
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

// Runs on the reader thread, so typing is not read again until the handler has answered.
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
        // The quit pipe is looked at before the input, so pending typing cannot delay the end.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char chunk[256];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return;  // the terminal is gone
        }
        for (ssize_t i = 0; i < got; i++) {
            const unsigned char c = static_cast<unsigned char>(chunk[i]);
            // Either character ends a line. For "\r\n" the second one ends an empty line, which
            // mRun ignores.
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
