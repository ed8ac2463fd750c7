// The roster's keeping of the values chosen nodes publish: a watch sleeps
// through everything else and reads its nodes' values in their order.
#include "ParameterValueWatch.h"
#include "media/Protocol.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

using namespace zmedia;

namespace {

// Ids no registered node has: the roster keeps values by id alone.
constexpr media_node_id kWatched = 900001;
constexpr media_node_id kOther = 900002;
constexpr media_node_id kSecond = 900003;

// Sends one float value as the notification a node would broadcast for its parameter. The ASSERT
// inside ends only this helper, so a failed broadcast marks the test as failed but the caller runs
// on.
void Publish(media_node_id id, int32 parameter, float value, bigtime_t when = 0)
{
    media_parameter_notification note = media_parameter_notification();
    note.node.node = id;
    note.parameter = parameter;
    note.when = when;
    note.size = sizeof(value);
    std::memcpy(note.value, &value, sizeof(value));
    // The message ends right after the value's bytes: the offset of value plus note.size, here
    // four bytes for a float, not the whole structure.
    ASSERT_EQ(Broadcast(B_MEDIA_NEW_PARAMETER_VALUE, note, offsetof(media_parameter_notification, value) + note.size),
              B_OK);
}

float ValueOf(const media_parameter_notification& note)
{
    float value = 0;
    std::memcpy(&value, note.value, sizeof(value));
    return value;
}

// Reads in batches of five until one comes back short, which shows that the watch is empty. A full
// batch may have more behind it, so exactly five values take two reads, of 5 and 0. The same
// missed pointer goes to each read, so the caller sets it to 0 first.
std::vector<media_parameter_notification> ReadAll(ParameterValueWatch& watch, int64* missed = nullptr)
{
    std::vector<media_parameter_notification> all;
    std::vector<media_parameter_notification> some(5);
    for (;;) {
        int32 count = watch.Read(some.data(), int32(some.size()), missed);
        all.insert(all.end(), some.begin(), some.begin() + count);
        if (count < int32(some.size()))
            return all;
    }
}

TEST(ParameterValueWatch, OtherNodesAndNoticesAboutWholeNodesNeverWakeIt)
{
    const media_node_id nodes[] = {kWatched};
    ParameterValueWatch watch(nodes, 1);
    for (int i = 0; i < 100; i++)
        Publish(kOther, 1, float(i));
    // These three name the watched node itself, but none is a new value, so the kind of notice has
    // to be checked as well as the node id.
    media_node whole;
    whole.node = kWatched;
    NotifyNode(B_MEDIA_NODE_CREATED, whole);
    NotifyNode(B_MEDIA_WEB_CHANGED, whole);
    media_parameter_notification changed = media_parameter_notification();
    changed.node.node = kWatched;
    Broadcast(B_MEDIA_PARAMETER_CHANGED, changed, offsetof(media_parameter_notification, value));
    EXPECT_EQ(watch.Wait(0), B_TIMED_OUT);
    // The second wait gives a late wake-up 20 ms to show itself; the first only looks at the
    // present state.
    EXPECT_EQ(watch.Wait(20000), B_TIMED_OUT);
    EXPECT_TRUE(ReadAll(watch).empty());
    EXPECT_EQ(watch.CountPublished(), 0);
}

TEST(ParameterValueWatch, ItsNodesValuesComeInTheOrderTheyWerePublished)
{
    Publish(kWatched, 1, -1.0f);  // before the watch: not its own
    // Listed in the opposite order to the first publications, so values grouped by the watch's own
    // node list would fail the comparison below.
    const media_node_id nodes[] = {kSecond, kWatched};
    ParameterValueWatch watch(nodes, 2);
    struct Value {
        media_node_id node;
        int32 parameter;
        float value;
    };
    const Value published[] = {{kWatched, 1, 0.5f}, {kSecond, 2, 1.5f}, {kOther, 1, 9.0f},
                               {kWatched, 3, 2.5f}, {kSecond, 2, 3.5f}, {kWatched, 1, 4.5f}};
    // The index goes into the time stamp, so two values of the same node and parameter can still
    // be told apart.
    for (size_t i = 0; i < std::size(published); i++)
        Publish(published[i].node, published[i].parameter, published[i].value, bigtime_t(1000 * i));
    EXPECT_EQ(watch.Wait(0), B_OK);
    EXPECT_EQ(watch.CountPublished(), 5);
    std::vector<media_parameter_notification> read = ReadAll(watch);
    ASSERT_EQ(read.size(), 5u);
    // Runs over what was read while i runs over what was published. After the skipped entry at i =
    // 2 they differ by one: i = 3 is compared with read[2], whose time is 3000.
    size_t next = 0;
    for (size_t i = 0; i < std::size(published); i++) {
        if (published[i].node == kOther)
            continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(read[next].node.node, published[i].node);
        EXPECT_EQ(read[next].parameter, published[i].parameter);
        EXPECT_EQ(read[next].when, bigtime_t(1000 * i));
        EXPECT_EQ(read[next].size, sizeof(float));
        EXPECT_EQ(ValueOf(read[next]), published[i].value);
        next++;
    }
    // Read: nothing left to wake it for.
    EXPECT_EQ(watch.Wait(0), B_TIMED_OUT);
}

TEST(ParameterValueWatch, AWatchFarBehindMissesTheOldestAndSaysHowMany)
{
    const media_node_id nodes[] = {kWatched};
    ParameterValueWatch watch(nodes, 1);
    // With 36 more than are kept, the values 0 to 35 are lost and the first one read is 36.
    const int32 kPublished = ParameterValueWatch::kKeptParameterValues + 36;
    for (int32 i = 0; i < kPublished; i++)
        Publish(kWatched, 1, float(i));
    int64 missed = 0;
    std::vector<media_parameter_notification> read = ReadAll(watch, &missed);
    EXPECT_EQ(missed, 36);
    ASSERT_EQ(read.size(), size_t(ParameterValueWatch::kKeptParameterValues));
    EXPECT_EQ(ValueOf(read.front()), 36.0f);
    EXPECT_EQ(ValueOf(read.back()), float(kPublished - 1));
    // The count covers the lost values too, not just those that could be read.
    EXPECT_EQ(watch.CountPublished(), kPublished);
    EXPECT_EQ(watch.Wait(0), B_TIMED_OUT);
}

TEST(ParameterValueWatch, TwoWatchesOfOneNodeEachReadEveryValue)
{
    const media_node_id nodes[] = {kWatched};
    ParameterValueWatch first(nodes, 1);
    {
        ParameterValueWatch second(nodes, 1);
        Publish(kWatched, 1, 1.0f);
        EXPECT_EQ(ReadAll(first).size(), 1u);
        EXPECT_EQ(ReadAll(second).size(), 1u);
    }
    // The other one gone, the first still gets what comes.
    Publish(kWatched, 1, 2.0f);
    std::vector<media_parameter_notification> read = ReadAll(first);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(ValueOf(read[0]), 2.0f);
}

// The thread that sleeps in Wait is woken by its node's value, and by an
// interruption, and by nothing else.
TEST(ParameterValueWatch, ASleepingWatchWakesForItsNodeOrWhenInterrupted)
{
    const media_node_id nodes[] = {kWatched};
    ParameterValueWatch watch(nodes, 1);
    std::atomic<int> woken{0};
    std::atomic<status_t> last{B_OK};
    std::thread sleeper([&] {
        for (;;) {
            status_t status = watch.Wait(B_INFINITE_TIMEOUT);
            // Stored before woken goes up, so a thread that sees the new count also sees the
            // status belonging to it.
            last = status;
            woken++;
            if (status != B_OK)
                return;
            // The value must be taken out, or the next Wait would return B_OK at once and woken
            // would pass the expected counts.
            std::vector<media_parameter_notification> some(4);
            watch.Read(some.data(), int32(some.size()));
        }
    });
    for (int i = 0; i < 50; i++)
        Publish(kOther, 1, float(i));
    Publish(kWatched, 1, 1.0f);
    EXPECT_TRUE(zmedia_test::WaitUntil([&] { return woken.load() >= 1; }));
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(last.load(), B_OK);
    // The sleeper may not be back in Wait yet, so the interruption has to hold until it is;
    // otherwise the join would never return.
    watch.Interrupt();
    sleeper.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(last.load(), B_INTERRUPTED);
}

}  // namespace
