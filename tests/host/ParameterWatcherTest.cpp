// The parameter watcher is woken by the values of the run's own nodes only.
// Beside it, a watcher port of the roster (what the watcher read before)
// counts every notice it would have been woken for.
#include "services/ParameterWatcher.h"

#include "MediaRoster.h"
#include "media/Protocol.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <thread>

using namespace zmedia;
using namespace zmedia::host;

namespace {

constexpr media_node_id kRunNode = 910001;
constexpr media_node_id kOtherNode = 910002;
constexpr int32 kLevels = 1;

using zmedia_test::WaitUntil;

void Publish(media_node_id id, float left, float right)
{
    media_parameter_notification note = media_parameter_notification();
    note.node.node = id;
    note.parameter = kLevels;
    note.size = 2 * sizeof(float);
    const float values[2] = {left, right};
    std::memcpy(note.value, values, sizeof(values));
    ASSERT_EQ(Broadcast(B_MEDIA_NEW_PARAMETER_VALUE, note, offsetof(media_parameter_notification, value) + note.size),
              B_OK);
}

// Every notice of the roster, on a port of its own, counted as it comes.
class PortCounter {
public:
    PortCounter()
    {
        fPort = create_port(64, "every notice");
        BMediaRoster::Roster()->StartWatching(fPort);
        fThread = std::thread([this] {
            char message[sizeof(media_parameter_notification)];
            int32 code;
            while (read_port(fPort, &code, message, sizeof(message)) >= 0)
                fCount++;
        });
    }
    ~PortCounter()
    {
        BMediaRoster::Roster()->StopWatching(fPort);
        delete_port(fPort);
        fThread.join();
    }
    int64 Count() const { return fCount.load(); }

private:
    port_id fPort;
    std::thread fThread;
    std::atomic<int64> fCount{0};
};

struct WakeCase {
    const char* name;
    int32 ownValues;    // published by the run's node
    int32 otherValues;  // by a node of another run in the process
    int32 notices;      // about whole nodes (made, gone, new web)
    bool paced;         // each value waits until it was seen
};

void PrintTo(const WakeCase& row, std::ostream* out)
{
    *out << row.name;
}

const WakeCase kWakeCases[] = {
    {"OnlyOtherNodesPublish", 0, 200, 6, true},
    {"ItsNodePublishesAmongOthers", 20, 200, 6, true},
    {"ItsNodePublishesABurst", 200, 0, 0, false},
};

class WatcherWakeUps : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WatcherWakeUps, AreForTheRunsOwnValuesOnly)
{
    const WakeCase& row = GetParam();
    PortCounter every;
    ParameterWatcher watcher;
    std::atomic<int64> heard{0};
    ASSERT_TRUE(watcher.Start(BMediaRoster::Roster(), {kRunNode}, [&](const BroadcastEvent& event) {
        EXPECT_EQ(event.node, kRunNode);
        heard++;
    }));
    const int32 total = row.ownValues + row.otherValues;
    int32 own = 0;
    int64 sent = 0;
    for (int32 i = 0; i < total; i++) {
        // The run's values spread among the others'.
        const bool mine = total > 0 && int64(own) * total < int64(i + 1) * row.ownValues;
        if (mine) {
            Publish(kRunNode, float(own), -float(own));
            own++;
        } else {
            Publish(kOtherNode, 1.0f, 1.0f);
        }
        sent++;
        if (row.paced) {
            ASSERT_TRUE(WaitUntil([&] { return every.Count() == sent && heard.load() == own; }));
        }
    }
    for (int32 i = 0; i < row.notices; i++) {
        media_node whole;
        whole.node = i % 2 ? kRunNode : kOtherNode;
        NotifyNode(i % 3 ? B_MEDIA_NODE_CREATED : B_MEDIA_WEB_CHANGED, whole);
        sent++;
    }
    ASSERT_TRUE(WaitUntil([&] { return every.Count() == sent || !row.paced; }));
    // The watcher's thread has been at all of its node's values.
    ASSERT_TRUE(WaitUntil([&] { return heard.load() + watcher.Missed() == row.ownValues; }));
    const int64 wakeUps = watcher.WakeUps();
    watcher.Stop();
    const int64 before = every.Count();
    std::cout << row.name << ": a reader of every notice woke " << before << " times, the watcher " << wakeUps
              << " times for " << row.ownValues << " values of its node\n";
    RecordProperty("every_notice_wake_ups", int(before));
    RecordProperty("watcher_wake_ups", int(wakeUps));

    EXPECT_EQ(own, row.ownValues);
    if (row.paced) {
        EXPECT_EQ(before, total + row.notices);
        // Once for each value of its node: each was awaited.
        EXPECT_EQ(wakeUps, row.ownValues);
    } else {
        // Several values at each wake-up when they come faster than it reads.
        EXPECT_LE(wakeUps, row.ownValues);
        EXPECT_GE(wakeUps, 1);
    }
    // Every value of its node is counted, or was too far behind to keep.
    auto records = watcher.Records();
    const int64 counted = records[kRunNode][kLevels].count;
    EXPECT_EQ(counted + watcher.Missed(), row.ownValues);
    EXPECT_EQ(heard.load(), counted);
    EXPECT_EQ(records.count(kOtherNode), 0u);
    if (row.ownValues > 0) {
        const std::vector<float> last = {float(row.ownValues - 1), -float(row.ownValues - 1)};
        EXPECT_EQ(records[kRunNode][kLevels].lastValues, last);
    }
}

INSTANTIATE_TEST_SUITE_P(ParameterWatcher, WatcherWakeUps, ::testing::ValuesIn(kWakeCases),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return info.param.name; });

}  // namespace
