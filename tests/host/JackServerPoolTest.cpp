// The tests' private JACK servers share a machine with each other and with
// whatever else runs JACK there: servers killed with their tests do not use
// up the machine's few places, and more tests at once than the pool has
// names wait for one.
#include "HostTestSupport.h"
#include "JackFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <sys/prctl.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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
// share a name.
TEST(HostJackServerPool, MoreServersAtOnceThanNamesWaitForOne)
{
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    constexpr int kServers = kJackServerSlots + 2;
    TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    int asking = 0;
    std::set<std::string> live;
    size_t mostLive = 0;
    int served = 0;
    std::vector<std::string> failures;
    std::vector<std::thread> tests;
    for (int i = 0; i < kServers; i++) {
        tests.emplace_back([&, i] {
            const std::string log = dir / ("jackd-" + std::to_string(i) + ".log");
            {
                std::lock_guard<std::mutex> hold(mutex);
                asking++;
                changed.notify_all();
            }
            JackServer server(log);
            jack_client_t* client =
                server.Started() ? server.Connect(("zpool-" + std::to_string(getpid()) + "-" + std::to_string(i)).c_str())
                                 : nullptr;
            std::unique_lock<std::mutex> hold(mutex);
            if (client == nullptr) {
                failures.push_back(server.Why().empty() ? "jackd did not come up:\n" + ReadWhole(log) : server.Why());
                return;
            }
            if (!live.insert(server.Name()).second)
                failures.push_back(server.Name() + " ran twice at once");
            mostLive = std::max(mostLive, live.size());
            served++;
            // Held until every test has asked, so that the last ones find
            // every name taken.
            changed.wait_for(hold, std::chrono::duration<double>(kJackSlotWaitSeconds),
                             [&] { return asking == kServers; });
            live.erase(server.Name());
            hold.unlock();
            jack_client_close(client);
        });
    }
    for (std::thread& test : tests)
        test.join();
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    EXPECT_LE(mostLive, size_t(kJackServerSlots));
    EXPECT_EQ(kServers, served);
}

}  // namespace
