// The control server alone, in the test's process: what a client is owed
// when the run ends while its request is being answered, requests that take
// their time, many clients at once, idle ones, and the length of a line.
#include "services/ControlSocket.h"

#include "SocketClient.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zmedia::host::ControlFeed;
using zmedia::host::ControlServer;
using zmedia::host::kMaxControlRequest;

using Connection = SocketClient;

// Something the test lets go of when it is ready.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(fLock);
        fOpen = true;
        fChanged.notify_all();
    }
    void Arrive()
    {
        std::lock_guard<std::mutex> lock(fLock);
        fWaiting++;
        fChanged.notify_all();
    }
    // For the handler: waits until the test opens the gate.
    void Pass()
    {
        Arrive();
        std::unique_lock<std::mutex> lock(fLock);
        fChanged.wait(lock, [&] { return fOpen; });
    }
    // For the test: until `count` have arrived, at most `seconds`.
    bool Reached(int count, double seconds = 10)
    {
        std::unique_lock<std::mutex> lock(fLock);
        return fChanged.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return fWaiting >= count; });
    }

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    bool fOpen = false;
    int fWaiting = 0;
};

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fScratch.Path().empty());
        fDir = fScratch.Path();
        // The server's private folder goes below the runtime folder.
        setenv("XDG_RUNTIME_DIR", fDir.c_str(), 1);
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

    // Starts `server` with a handler that answers "slow" once the gate is
    // open, and anything else at once with what it got.
    void StartEcho(ControlServer& server, Gate& gate)
    {
        std::string error;
        ASSERT_TRUE(server.Start(
            [&gate](const std::string& line) {
                if (line == "slow")
                    gate.Pass();
                if (line.find("\"cmd\":\"stop\"") != std::string::npos)
                    return std::string(R"({"ok":true,"stopping":true})");
                return "got " + std::to_string(line.size()) + " " + line.substr(0, 16);
            },
            &error))
            << error;
    }

    TempDir fScratch;  // removed with the fixture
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

// A request that waits (a change on a stalled graph) holds up neither
// other clients nor a stop; on its own connection the replies keep the
// order of the requests.
TEST_F(ControlServerTest, ASlowRequestHoldsUpNoOtherClient)
{
    ControlServer server;
    Gate gate;
    StartEcho(server, gate);
    Connection slow(server.Path());
    ASSERT_TRUE(slow.Connected());
    ASSERT_TRUE(slow.Send("slow\nquick\n"));
    ASSERT_TRUE(gate.Reached(1)) << "the slow request never reached the handler";

    Connection other(server.Path());
    ASSERT_TRUE(other.Send("{\"cmd\":\"info\"}\n"));
    EXPECT_EQ(other.ReadLine(), "got 14 {\"cmd\":\"info\"}");
    Connection stopper(server.Path());
    ASSERT_TRUE(stopper.Send("{\"cmd\":\"stop\"}\n"));
    EXPECT_EQ(stopper.ReadLine(), R"({"ok":true,"stopping":true})");
    EXPECT_FALSE(slow.Readable()) << "the slow request was answered before it was let go";

    gate.Open();
    EXPECT_EQ(slow.ReadLine(), "got 4 slow");
    EXPECT_EQ(slow.ReadLine(), "got 5 quick");
    server.Stop();
}

// Many clients that watch or sit idle never keep a request out: with the
// default limits 40 watchers and 50 clients asking at once are all served.
TEST_F(ControlServerTest, ManyClientsAtOnceAreAllServed)
{
    ControlServer server;
    Gate gate;
    StartEcho(server, gate);
    std::vector<std::unique_ptr<Connection>> watchers;
    for (int i = 0; i < 40; i++) {
        watchers.push_back(std::make_unique<Connection>(server.Path()));
        ASSERT_TRUE(watchers.back()->Send("{\"cmd\":\"watch\"}\n"));
    }
    for (auto& watcher : watchers)
        ASSERT_EQ(watcher->ReadLine(), R"({"ok":true,"watching":true})");
    std::vector<std::future<std::string>> asked;
    for (int i = 0; i < 50; i++) {
        asked.push_back(std::async(std::launch::async, [&server, i] {
            Connection client(server.Path());
            if (!client.Send("ask " + std::to_string(i) + "\n"))
                return std::string("cannot send");
            return client.ReadLine();
        }));
    }
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(asked[size_t(i)].get(), "got " + std::to_string(4 + std::to_string(i).size()) + " ask " +
                                              std::to_string(i));
    server.Publish("{\"event\":\"x\"}");
    for (auto& watcher : watchers)
        EXPECT_EQ(watcher->ReadLine(), "{\"event\":\"x\"}");
    server.Stop();
}

// Past the limit: an idle connection makes room; when every one is
// watching or busy, a newcomer still gets a stop through and is told to try
// again for anything else.
TEST_F(ControlServerTest, PastTheLimitIdleOnesMakeRoomAndStopGetsThrough)
{
    ControlServer::Limits limits;
    limits.connections = 2;
    limits.makeRoomAfter = std::chrono::milliseconds(0);
    ControlServer server(limits);
    Gate gate;
    StartEcho(server, gate);

    Connection idle(server.Path());
    Connection busy(server.Path());
    ASSERT_TRUE(busy.Send("slow\n"));
    ASSERT_TRUE(gate.Reached(1));
    // The idle one goes for the newcomer.
    Connection newcomer(server.Path());
    ASSERT_TRUE(newcomer.Send("hello\n"));
    EXPECT_EQ(newcomer.ReadLine(), "got 5 hello");
    EXPECT_EQ(idle.ReadLine(), "<closed>");

    // Now both are watching or waiting.
    ASSERT_TRUE(newcomer.Send("{\"cmd\":\"watch\"}\n"));
    EXPECT_EQ(newcomer.ReadLine(), R"({"ok":true,"watching":true})");
    Connection asker(server.Path());
    ASSERT_TRUE(asker.Send("{\"cmd\":\"info\"}\n"));
    const std::string refused = asker.ReadLine();
    EXPECT_NE(refused.find("too many control connections (3 open, 2 served)"), std::string::npos) << refused;
    EXPECT_NE(refused.find("try again"), std::string::npos) << refused;
    EXPECT_EQ(asker.ReadLine(), "<closed>");
    Connection stopper(server.Path());
    ASSERT_TRUE(stopper.Send("{\"cmd\":\"stop\"}\n"));
    EXPECT_EQ(stopper.ReadLine(), R"({"ok":true,"stopping":true})");

    gate.Open();
    EXPECT_EQ(busy.ReadLine(), "got 4 slow");
    server.Stop();
}

// A connection that does nothing is closed after the idle time; one that
// watches stays.
TEST_F(ControlServerTest, IdleConnectionsTimeOutWatchersStay)
{
    ControlServer::Limits limits;
    limits.idle = std::chrono::milliseconds(200);
    ControlServer server(limits);
    Gate gate;
    StartEcho(server, gate);
    Connection watcher(server.Path());
    ASSERT_TRUE(watcher.Send("{\"cmd\":\"watch\"}\n"));
    ASSERT_EQ(watcher.ReadLine(), R"({"ok":true,"watching":true})");
    Connection asked(server.Path());
    ASSERT_TRUE(asked.Send("once\n"));
    EXPECT_EQ(asked.ReadLine(), "got 4 once");
    Connection silent(server.Path());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.ReadLine(5), "<closed>");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200) - std::chrono::milliseconds(5));
    EXPECT_EQ(asked.ReadLine(5), "<closed>");
    server.Publish("{\"event\":\"still\"}");
    EXPECT_EQ(watcher.ReadLine(), "{\"event\":\"still\"}");
    server.Stop();
}

// The limit is on the line, its newline not counted: 64 KiB is taken, one
// byte more is refused, whether it comes in one write or in pieces, and the
// connection stays good.
TEST_F(ControlServerTest, RequestLengthIsCheckedExactly)
{
    struct LengthCase {
        size_t length;
        bool taken;
    };
    const std::vector<LengthCase> cases = {
        {kMaxControlRequest - 1, true},        {kMaxControlRequest, true},
        {kMaxControlRequest + 1, false},       {kMaxControlRequest + 2, false},
        {kMaxControlRequest + 4095, false},    {kMaxControlRequest + 4096, false},
        {2 * kMaxControlRequest + 1, false},
    };
    ControlServer server;
    Gate gate;
    StartEcho(server, gate);
    for (bool pieces : {false, true}) {
        Connection client(server.Path());
        ASSERT_TRUE(client.Connected());
        for (const LengthCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.length) + (pieces ? " bytes in pieces" : " bytes in one write"));
            const std::string line = std::string(c.length, 'a') + "\n";
            if (pieces) {
                // Across the server's reads and the limit itself.
                for (size_t at = 0; at < line.size(); at += 4093)
                    ASSERT_TRUE(client.Send(line.substr(at, 4093)));
            } else {
                ASSERT_TRUE(client.Send(line));
            }
            const std::string reply = client.ReadLine();
            if (c.taken)
                EXPECT_EQ(reply, "got " + std::to_string(c.length) + " aaaaaaaaaaaaaaaa");
            else
                EXPECT_NE(reply.find("request longer than 65536 bytes"), std::string::npos) << reply.substr(0, 80);
            ASSERT_TRUE(client.Send("next\n"));
            EXPECT_EQ(client.ReadLine(), "got 4 next");
        }
    }
    server.Stop();
}

// The graph's threads publish through the feed while the host ends the
// control: once Detach has returned nothing is publishing to the server,
// which may go, and nothing more reaches it.
TEST(ControlFeedTest, DetachWaitsForAPublicationUnderWayAndStopsTheRest)
{
    ControlFeed feed;
    Gate inside;
    std::atomic<int> reached{0};
    std::atomic<bool> left{false};
    feed.Attach([&](const std::string& line) {
        reached++;
        if (line == "held") {
            inside.Pass();
            left = true;
        }
    });
    EXPECT_TRUE(feed.Attached());
    std::thread publisher([&] { feed.Publish("held"); });
    ASSERT_TRUE(inside.Reached(1));
    std::future<bool> detached = std::async(std::launch::async, [&] {
        feed.Detach();
        return left.load();
    });
    // Detach has to wait for the publication: it cannot be done before the
    // publisher is let go.
    EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    inside.Open();
    EXPECT_TRUE(detached.get()) << "Detach returned while a publication was under way";
    publisher.join();
    EXPECT_FALSE(feed.Attached());
    feed.Publish("late");
    EXPECT_EQ(reached.load(), 1);
}

}  // namespace
