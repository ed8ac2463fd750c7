// The control server alone, in the test's process: what a client is owed
// when the run ends while its request is being answered.
#include "services/ControlSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using zmedia::host::ControlServer;

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zmedia-control-server-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        fDir = folder;
        // The server's private folder goes below the runtime folder.
        setenv("XDG_RUNTIME_DIR", fDir.c_str(), 1);
    }
    void TearDown() override
    {
        nftw(fDir.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }

    // Connects, sends one request line and reads until the peer closes.
    static std::string Ask(const std::string& path, const std::string& line)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return "cannot connect";
        }
        const std::string request = line + "\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            close(fd);
            return "cannot send";
        }
        std::string got;
        char chunk[256];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
            got.append(chunk, size_t(n));
        close(fd);
        return got;
    }

    std::string fDir;
};

// A "stop" ends the run from inside its own answer: the host stops the
// server while the reply is still being made. The asker gets it all the
// same, and the server still goes.
TEST_F(ControlServerTest, TheRunEndingWhileARequestIsAnsweredStillSendsTheReply)
{
    ControlServer server;
    std::future<void> stopped;
    std::string error;
    ASSERT_TRUE(server.Start(
        [&](const std::string&) {
            stopped = std::async(std::launch::async, [&] { server.Stop(); });
            // The host's end of the run gets ahead of the reply.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return std::string(R"({"ok":true,"stopping":true})");
        },
        &error))
        << error;
    EXPECT_EQ(Ask(server.Path(), R"({"cmd":"stop"})"), "{\"ok\":true,\"stopping\":true}\n");
    ASSERT_TRUE(stopped.valid());
    stopped.wait();
    EXPECT_NE(access(server.Path().c_str(), F_OK), 0) << "the socket is still there";
}

}  // namespace
