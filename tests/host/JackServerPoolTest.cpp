// The tests' private JACK servers share a machine with each other and with
// whatever else runs JACK there: servers killed with their tests do not use
// up the machine's few places, and more tests at once than the pool has
// names wait for one.
#include "HostTestSupport.h"
#include "JackFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace zmedia_test;

// More than the places JACK gives a machine (8).
constexpr int kKilledTests = 9;

// A test that started a server and was killed together with it (as a test
// runner's timeout kills a test's processes) leaves its place among the
// machine's servers; the next server of the name takes it back, so killed
// tests never run the machine out of places.
TEST(HostJackServerPool, ServersKilledWithTheirTestsLeaveNoPlaceTakenForGood)
{
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    TempDir dir;
    int lastSlot = -1;
    for (int round = 0; round < kKilledTests; round++) {
        // The killed servers are reaped here, as soon as they die, but for
        // the last, which is left to init (which reaps when it will): JACK
        // counts it as running until then.
        const bool last = round == kKilledTests - 1;
        prctl(PR_SET_CHILD_SUBREAPER, last ? 0 : 1);
        int report[2];
        ASSERT_EQ(0, pipe(report));
        const pid_t test = fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            // The killed test: a server of its own, answering.
            close(report[0]);
            // Every round under the first one's name, so that the test
            // keeps no more than one place waiting to be taken back.
            JackServer server(dir / ("jackd-" + std::to_string(round) + ".log"), 256, "", lastSlot);
            jack_client_t* client =
                server.Started() ? server.Connect(("zpool-" + std::to_string(getpid())).c_str()) : nullptr;
            const pid_t answer[2] = {client != nullptr ? server.Pid() : -1, pid_t(server.Slot())};
            if (write(report[1], answer, sizeof answer) != sizeof answer)
                _exit(1);
            pause();
            _exit(0);
        }
        close(report[1]);
        pid_t answer[2] = {-1, -1};
        const bool heard = read(report[0], answer, sizeof answer) == sizeof answer;
        close(report[0]);
        if (heard && answer[0] > 0)
            kill(answer[0], SIGKILL);
        kill(test, SIGKILL);
        waitpid(test, nullptr, 0);
        if (heard && answer[0] > 0 && !last)
            waitpid(answer[0], nullptr, 0);
        ASSERT_TRUE(heard && answer[0] > 0)
            << "round " << round << ": the server did not come up:\n" << ReadWhole(dir / ("jackd-" + std::to_string(round) + ".log"));
        lastSlot = int(answer[1]);
    }
    // And the next test of the last one's name, whose dead server JACK
    // counts as running until init reaps it.
    JackServer server(dir / "jackd.log", 256, "", lastSlot);
    ASSERT_TRUE(server.Started()) << server.Why();
    EXPECT_EQ(PoolServerName(lastSlot), server.Name());
    jack_client_t* client = server.Connect(("zpool-" + std::to_string(getpid())).c_str());
    EXPECT_NE(nullptr, client) << ReadWhole(dir / "jackd.log");
    if (client != nullptr)
        jack_client_close(client);
}

// More tests at once than the pool has names: those that find every name
// taken wait until one is let go of, and then run; no two servers at once
// share a name. Each test is a process of its own, as under a test runner
// (libjack keeps one server's state per process: clients of several
// servers at once in one process are not what it is made for).
TEST(HostJackServerPool, MoreServersAtOnceThanNamesWaitForOne)
{
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    constexpr int kServers = kJackServerSlots + 2;
    TempDir dir;
    // The tests tell this process what they do, a line each ("asking",
    // "live NAME", "done NAME", "failed WHY"); lines shorter than a pipe's
    // atomic write never mix. The tests hold their servers until every one
    // has asked, which they learn when `release` reaches its end.
    int report[2], release[2];
    ASSERT_EQ(0, pipe(report));
    ASSERT_EQ(0, pipe(release));
    std::vector<pid_t> tests;
    for (int i = 0; i < kServers; i++) {
        const pid_t test = fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            close(report[0]);
            close(release[1]);
            const auto say = [&](const std::string& line) {
                const std::string text = line.substr(0, 400) + "\n";
                if (write(report[1], text.data(), text.size()) != ssize_t(text.size()))
                    _exit(1);
            };
            say("asking");
            const std::string log = dir / ("jackd-" + std::to_string(i) + ".log");
            {
                JackServer server(log);
                jack_client_t* client =
                    server.Started() ? server.Connect(("zpool-" + std::to_string(getpid())).c_str()) : nullptr;
                if (client == nullptr) {
                    say("failed " + (server.Why().empty() ? "jackd did not come up: " + ReadWhole(log) : server.Why()));
                    _exit(0);
                }
                say("live " + server.Name());
                pollfd waiting = {release[0], POLLIN, 0};
                poll(&waiting, 1, int(kJackSlotWaitSeconds * 1000));
                say("done " + server.Name());
                jack_client_close(client);
            }
            _exit(0);
        }
        tests.push_back(test);
    }
    close(report[1]);
    close(release[0]);
    int asking = 0;
    std::set<std::string> live;
    size_t mostLive = 0;
    int served = 0;
    std::string pending;
    char chunk[512];
    for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        pending.append(chunk, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line == "asking") {
                if (++asking == kServers) {
                    close(release[1]);
                    release[1] = -1;
                }
            } else if (line.rfind("live ", 0) == 0) {
                if (!live.insert(line.substr(5)).second)
                    ADD_FAILURE() << line.substr(5) << " ran twice at once";
                mostLive = std::max(mostLive, live.size());
                served++;
            } else if (line.rfind("done ", 0) == 0) {
                live.erase(line.substr(5));
            } else {
                ADD_FAILURE() << line;
            }
        }
    }
    close(report[0]);
    if (release[1] >= 0)
        close(release[1]);
    for (pid_t test : tests) {
        int status = 0;
        waitpid(test, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a test process ended with status " << status;
    }
    EXPECT_LE(mostLive, size_t(kJackServerSlots));
    EXPECT_EQ(kServers, served);
}

}  // namespace
