// Latency notices on their way to a producer. With merging asked for (the
// host does, for long chains), one that is still unread when a newer one
// for the same connection comes is replaced by the newer one, so a producer
// far up a long chain acts once on a burst of revisions instead of once per
// revision; without it, every notice arrives.
#include "TestNodes.h"
#include "kernel/PortCoalesce.h"
#include "media/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace rt;
using namespace zmedia;

namespace {

struct Notice {
    int32 code = 0;
    latency_changed_message message{};
};

// Everything queued on the port, oldest first; the port is empty after.
std::vector<Notice> Drain(port_id port)
{
    std::vector<Notice> notices;
    while (port_count(port) > 0) {
        Notice notice;
        ssize_t size = read_port_etc(port, &notice.code, &notice.message, sizeof notice.message,
                                     B_RELATIVE_TIMEOUT, 0);
        if (size < 0)
            break;
        if (notice.code == kProducerLatencyChanged)
            EXPECT_EQ(size, (ssize_t)sizeof notice.message);
        notices.push_back(notice);
    }
    return notices;
}

// Sends from the test's thread: the port and the roster's record take any
// thread, and no control thread is needed for what is looked at here.
class NoticingConsumer : public TestConsumer {
public:
    NoticingConsumer() : BMediaNode("noticing consumer"), TestConsumer("noticing consumer") {}
    using BBufferConsumer::SendLatencyChange;
};

class LatencyNotices : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A producer's port that nobody reads: whatever is sent stays there.
        producerPort = create_port(16, "silent producer");
        ASSERT_GT(producerPort, 0);
        consumer = new NoticingConsumer;
        ASSERT_EQ(BMediaRoster::Roster()->RegisterNode(consumer), B_OK);
        BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(true);
    }
    void TearDown() override
    {
        BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(false);
        BMediaRoster::Roster()->ReleaseNode(consumer->Node());
        delete_port(producerPort);
    }
    int64 Sent()
    {
        int64 count = -1;
        EXPECT_EQ(BMediaRoster::Roster()->CountLatencyNotices(consumer->Node(), &count), B_OK);
        return count;
    }
    port_id producerPort = -1;
    NoticingConsumer* consumer = nullptr;
};

}  // namespace

TEST_F(LatencyNotices, AnUnreadNoticeIsReplacedByANewerOneForTheSameConnectionOnly)
{
    const media_source first(producerPort, 0), second(producerPort, 1);
    const media_destination where(consumer->ControlPort(), 0), elsewhere(consumer->ControlPort(), 1);
    // Something else on the port between them stays where it is.
    ASSERT_EQ(write_port(producerPort, 77, "x", 1), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(first, where, 1000), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(second, where, 2000), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(first, elsewhere, 3000), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(first, where, 4000), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(first, where, 5000), B_OK);
    EXPECT_EQ(port_count(producerPort), 4);
    EXPECT_EQ(Sent(), 5);
    bigtime_t published = 0;
    ASSERT_EQ(BMediaRoster::Roster()->GetLastPublishedLatency(consumer->Node(), &published), B_OK);
    EXPECT_EQ(published, 5000);

    std::vector<Notice> notices = Drain(producerPort);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0].code, 77);
    struct Expected {
        media_source source;
        media_destination destination;
        bigtime_t latency;
    };
    // The newest word for a connection takes the place of its unread one.
    const Expected expected[] = {{first, where, 5000}, {second, where, 2000}, {first, elsewhere, 3000}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Notice& notice = notices[i + 1];
        EXPECT_EQ(notice.code, kProducerLatencyChanged);
        EXPECT_EQ(notice.message.source, expected[i].source);
        EXPECT_EQ(notice.message.destination, expected[i].destination);
        EXPECT_EQ(notice.message.latency, expected[i].latency);
    }
}

// A newer notice never overtakes a message of another kind that came
// after the one it would replace (a disconnection, say).
TEST_F(LatencyNotices, ANoticeDoesNotJumpAheadOfAnotherKindOfMessage)
{
    const media_source source(producerPort, 0);
    const media_destination where(consumer->ControlPort(), 0);
    ASSERT_EQ(consumer->SendLatencyChange(source, where, 1000), B_OK);
    ASSERT_EQ(write_port(producerPort, 78, "y", 1), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(source, where, 2000), B_OK);
    ASSERT_EQ(consumer->SendLatencyChange(source, where, 3000), B_OK);
    std::vector<Notice> notices = Drain(producerPort);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].message.latency, 1000);
    EXPECT_EQ(notices[1].code, 78);
    EXPECT_EQ(notices[2].code, kProducerLatencyChanged);
    EXPECT_EQ(notices[2].message.latency, 3000);
}

// Unless asked for, nothing is merged: a producer that reads late still
// gets every notice, in the order sent.
TEST_F(LatencyNotices, WithoutMergingEveryNoticeIsDeliveredInItsOrder)
{
    BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(false);
    const media_source source(producerPort, 0);
    const media_destination where(consumer->ControlPort(), 0);
    for (bigtime_t latency : {1000, 2000, 3000})
        ASSERT_EQ(consumer->SendLatencyChange(source, where, latency), B_OK);
    std::vector<Notice> notices = Drain(producerPort);
    ASSERT_EQ(notices.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(notices[i].code, kProducerLatencyChanged);
        EXPECT_EQ(notices[i].message.latency, bigtime_t(1000 * (i + 1)));
    }
    EXPECT_EQ(Sent(), 3);
}

TEST_F(LatencyNotices, ANoticeSentAfterTheLastWasReadIsQueuedAgain)
{
    const media_source source(producerPort, 0);
    const media_destination where(consumer->ControlPort(), 0);
    ASSERT_EQ(consumer->SendLatencyChange(source, where, 1000), B_OK);
    ASSERT_EQ(Drain(producerPort).size(), 1u);
    ASSERT_EQ(consumer->SendLatencyChange(source, where, 1000), B_OK);
    std::vector<Notice> notices = Drain(producerPort);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message.latency, 1000);
    EXPECT_EQ(Sent(), 2);
}

TEST_F(LatencyNotices, ANoticeThatReachesNobodyIsNotCounted)
{
    const media_destination where(consumer->ControlPort(), 0);
    ASSERT_EQ(consumer->SendLatencyChange(media_source(producerPort, 0), where, 1000), B_OK);
    const port_id gone = create_port(1, "gone producer");
    ASSERT_EQ(delete_port(gone), B_OK);
    EXPECT_NE(consumer->SendLatencyChange(media_source(gone, 0), where, 2000), B_OK);
    EXPECT_EQ(Sent(), 1);
    bigtime_t published = 0;
    ASSERT_EQ(BMediaRoster::Roster()->GetLastPublishedLatency(consumer->Node(), &published), B_OK);
    EXPECT_EQ(published, 1000);
}

// The port call on its own: a full port still takes a replacement, since
// it needs no room, and a refusing matcher leaves the queue as it was.
TEST(PortReplacing, AFullPortTakesAReplacementButNoNewMessage)
{
    port_id port = create_port(2, "full port");
    ASSERT_GT(port, 0);
    auto sameFirstByte = [](const void* a, const void* b) {
        return *static_cast<const char*>(a) == *static_cast<const char*>(b);
    };
    bool replaced = true;
    ASSERT_EQ(write_port_replacing(port, 5, "a1", 2, sameFirstByte, B_RELATIVE_TIMEOUT, 0, &replaced), B_OK);
    EXPECT_FALSE(replaced);
    ASSERT_EQ(write_port_replacing(port, 5, "b1", 2, sameFirstByte, B_RELATIVE_TIMEOUT, 0, &replaced), B_OK);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(write_port_replacing(port, 5, "c1", 2, sameFirstByte, B_RELATIVE_TIMEOUT, 0, &replaced),
              B_WOULD_BLOCK);
    ASSERT_EQ(write_port_replacing(port, 5, "b2", 2, sameFirstByte, B_RELATIVE_TIMEOUT, 0, &replaced), B_OK);
    EXPECT_TRUE(replaced);
    // Another code or size is another kind of message, never replaced.
    EXPECT_EQ(write_port_replacing(port, 6, "a3", 2, sameFirstByte, B_RELATIVE_TIMEOUT, 0, &replaced),
              B_WOULD_BLOCK);
    EXPECT_EQ(write_port_replacing(port, 5, "a33", 3, sameFirstByte, B_RELATIVE_TIMEOUT, 0, &replaced),
              B_WOULD_BLOCK);
    char text[4] = {};
    int32 code = 0;
    ASSERT_EQ(read_port(port, &code, text, sizeof text), 2);
    EXPECT_EQ(std::string(text, 2), "a1");
    ASSERT_EQ(read_port(port, &code, text, sizeof text), 2);
    EXPECT_EQ(std::string(text, 2), "b2");
    EXPECT_EQ(write_port_replacing(port, 5, "a1", 2, nullptr, 0, 0, &replaced), B_BAD_VALUE);
    ASSERT_EQ(delete_port(port), B_OK);
    EXPECT_EQ(write_port_replacing(port, 5, "a1", 2, sameFirstByte, 0, 0, &replaced), B_BAD_PORT_ID);
}
