// A raw client of a control socket, for requests written as a test likes
// them, including what `zmedia ctl` never sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

// Connects to a Unix stream socket on construction and exchanges raw bytes and newline-ended lines
// with whatever listens there. A failed connect is not thrown but kept as an error number for the
// caller to check. Sending passes a string on as it is, so the caller supplies any newline.
// Received bytes collect in one buffer that both reading calls look at before the socket, since
// one receive can bring several lines or part of one. The object owns its descriptor and cannot be
// copied, so it is closed once.
class SocketClient {
public:
    static constexpr const char* kNoLine = "<none>";
    static constexpr const char* kClosed = "<closed>";

    explicit SocketClient(const std::string& path)
    {
        fFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        fConnected = connect(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        fError = fConnected ? 0 : errno;
    }
    ~SocketClient() { close(fFd); }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool Connected() const { return fConnected; }
    int Error() const { return fError; }
    int Fd() const { return fFd; }

    bool Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take only part of the bytes, so the loop goes on from `done`.
            // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would
            // end the test.
            const ssize_t sent = send(fFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += size_t(sent);
        }
        return true;
    }

    // One line without its newline; kNoLine after `seconds`, kClosed at the
    // end of the stream.
    std::string ReadLine(double seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            const auto newline = fPending.find('\n');
            if (newline != std::string::npos) {
                std::string line = fPending.substr(0, newline);
                fPending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                return kNoLine;
            pollfd pfd = {fFd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the time left decides
            // whether to try again.
            if (poll(&pfd, 1, int(left.count())) <= 0)
                continue;
            char chunk[65536];
            const ssize_t got = recv(fFd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return kClosed;
            fPending.append(chunk, size_t(got));
        }
    }

    // Whether a line or the end of the stream is there to be read now.
    bool Readable()
    {
        if (fPending.find('\n') != std::string::npos)
            return true;
        pollfd pfd = {fFd, POLLIN, 0};
        return poll(&pfd, 1, 0) > 0;
    }

private:
    int fFd = -1;
    bool fConnected = false;
    int fError = 0;
    std::string fPending;
};
