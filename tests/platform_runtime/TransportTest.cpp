// Requests and replies when nodes are slow, busy, refuse, or ask each
// other: late answers of any size, requests whose caller gave up, half-made
// connections, nested requests between control threads.
#include "TestNodes.h"
#include "media/Protocol.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

using namespace rt;
using namespace zmedia;

namespace {

BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// The roster's time limit for one scope.
class Limit {
public:
    explicit Limit(bigtime_t limit) : fOld(Roster()->RequestTimeout()) { Roster()->SetRequestTimeout(limit); }
    ~Limit() { Roster()->SetRequestTimeout(fOld); }

private:
    bigtime_t fOld;
};

class Transport : public ::testing::TestWithParam<Scheduler> {
protected:
    void SetUp() override
    {
        scheduler.emplace(GetParam());
        producer = new TestProducer("transport producer");
        consumer = new TestConsumer("transport consumer");
        ASSERT_EQ(Roster()->RegisterNode(producer), B_OK);
        ASSERT_EQ(Roster()->RegisterNode(consumer), B_OK);
        producerNode = producer->Node();
        consumerNode = consumer->Node();
    }
    void TearDown() override
    {
        Roster()->ReleaseNode(producerNode);
        Roster()->ReleaseNode(consumerNode);
    }
    status_t ConnectThem()
    {
        media_format format = AudioFormat();
        media_output output;
        media_input input;
        return Roster()->Connect(producer->Output().source, consumer->Input().destination, &format, &output,
                                 &input);
    }
    // A request answered after everything queued before it: the node has
    // handled all of that by now.
    void Settle(const media_node& node)
    {
        Limit limit(5000000);
        media_input inputs[2];
        media_output outputs[2];
        int32 count = 0;
        if (node.kind & B_BUFFER_CONSUMER)
            ASSERT_EQ(Roster()->GetAllInputsFor(node, inputs, 2, &count), B_OK);
        else
            ASSERT_EQ(Roster()->GetAllOutputsFor(node, outputs, 2, &count), B_OK);
    }
    void Block(const media_node& node, bigtime_t howLong)
    {
        ASSERT_EQ(Post(node, kDoBlock, &howLong, sizeof(howLong)), B_OK);
    }

    TestProducer* producer = nullptr;
    TestConsumer* consumer = nullptr;
    media_node producerNode;
    media_node consumerNode;
    std::optional<SchedulerScope> scheduler;
};

// A request that timed out while its node was at it answers late, while the
// same thread already waits for the next answer. The late answer is bigger
// than the next one (a web copy against a bare status): it must be known
// for what it is and its web freed, not read past the waiting record.
TEST_P(Transport, ALateWebAnswerDuringTheNextRequestIsDisposedOf)
{
    // Another thread holds the web lock: the web request is begun but
    // cannot finish until that thread lets go.
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        producer->LockParameterWeb();
        locked = true;
        snooze(250000);
        producer->UnlockParameterWeb();
    });
    ASSERT_TRUE(WaitUntil([&] { return locked.load(); }));
    {
        Limit limit(100000);
        BParameterWeb* web = nullptr;
        EXPECT_EQ(Roster()->GetParameterWebFor(producerNode, &web), B_TIMED_OUT);
        EXPECT_EQ(web, nullptr);
    }
    {
        // Queued behind the web request: its answer comes right after the
        // late web answer.
        Limit limit(2000000);
        EXPECT_EQ(Roster()->StartNode(producerNode, 0), B_OK);
    }
    holder.join();
    EXPECT_TRUE(producer->log.WaitFor("Start", 1));
    // The thread's next requests are answered as usual.
    BParameterWeb* web = nullptr;
    ASSERT_EQ(Roster()->GetParameterWebFor(producerNode, &web), B_OK);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->CountParameters(), 1);
    delete web;
}

// The same through the transport alone, against a hand-made answering
// thread: stale answers of every size, from nothing to the largest
// message, and a stale web answer bigger than the record that waits (the
// web it carries must be freed: the leak checker of the sanitizer build
// sees it otherwise).
TEST(TransportAlone, StaleAnswersOfAnySizeAreSkipped)
{
    port_id port = create_port(16, "fake node");
    ASSERT_GE(port, 0);
    struct Server {
        port_id port;
        std::vector<size_t> staleSizes;
    } server{port, {0, 4, sizeof(reply_header) + 1, 200, 4096, B_MAX_PORT_MESSAGE_SIZE}};
    // Answers each request first with what earlier requests' answers
    // could look like, then with the real answer.
    thread_id thread = spawn_thread(
        [](void* data) -> status_t {
            auto* s = static_cast<Server*>(data);
            std::unique_ptr<char[]> message(new char[B_MAX_PORT_MESSAGE_SIZE]);
            for (;;) {
                int32 code;
                ssize_t size = read_port(s->port, &code, message.get(), B_MAX_PORT_MESSAGE_SIZE);
                if (size < (ssize_t)sizeof(request_header))
                    return B_OK;
                auto* header = reinterpret_cast<request_header*>(message.get());
                if (!BeginRequest(message.get(), size))
                    continue;
                std::unique_ptr<char[]> junk(new char[B_MAX_PORT_MESSAGE_SIZE]());
                for (size_t staleSize : s->staleSizes) {
                    auto* stale = reinterpret_cast<reply_header*>(junk.get());
                    if (staleSize >= sizeof(reply_header)) {
                        stale->sequence = header->sequence - 1;
                        stale->status = B_ERROR;
                    }
                    write_port(header->reply_port, code | kReplyFlag, junk.get(), staleSize);
                }
                web_reply web;
                web.header.sequence = header->sequence - 1;
                web.header.status = B_OK;
                web.web = new BParameterWeb;
                write_port(header->reply_port, kControllableGetWeb | kReplyFlag, &web, sizeof(web));
                reply_header reply;
                reply.status = (status_t)header->sequence;
                SendReply(message.get(), code, &reply, sizeof(reply));
            }
        },
        "fake node", B_NORMAL_PRIORITY, &server);
    resume_thread(thread);
    for (int round = 0; round < 3; round++) {
        node_time_request request;
        reply_header reply;
        status_t status = SendRequest(port, kNodeStart, &request, sizeof(request), &reply, sizeof(reply));
        // The fake node answers with the request's own sequence.
        EXPECT_EQ(status, request.header.sequence);
        EXPECT_EQ(reply.sequence, request.header.sequence);
    }
    delete_port(port);
    wait_for_thread(thread, nullptr);
}

// A request cut short cannot be what its code says; its caller hears so at
// once instead of waiting out the time limit.
TEST_P(Transport, ARequestTooShortForItsCodeIsRefusedAtOnce)
{
    Limit limit(3000000);
    const int32 codes[] = {zmedia::kNodeStart, zmedia::kConsumerConnected, zmedia::kProducerConnect,
                           zmedia::kControllableGetValue};
    for (int32 code : codes) {
        SCOPED_TRACE(code);
        const media_node& node = code == zmedia::kConsumerConnected ? consumerNode : producerNode;
        request_header request;
        reply_header reply;
        bigtime_t start = system_time();
        EXPECT_EQ(SendRequest(node.port, code, &request, sizeof(request), &reply, sizeof(reply)), B_BAD_VALUE);
        EXPECT_LT(system_time() - start, 1500000);
    }
}

// A request whose caller gave up before the node got to it must not take
// effect later.
TEST_P(Transport, ARequestTimedOutBeforeItsNodeBeganItNeverRuns)
{
    {
        Limit limit(100000);
        Block(producerNode, 400000);
        EXPECT_EQ(Roster()->StartNode(producerNode, 0), B_TIMED_OUT);
        EXPECT_EQ(Roster()->SetRunModeNode(producerNode, BMediaNode::B_OFFLINE), B_TIMED_OUT);
    }
    Settle(producerNode);
    EXPECT_EQ(producer->log.Count("Start"), 0);
    EXPECT_EQ(producer->log.Count("SetRunMode"), 0);
}

// A Connect that the producer was still running when the time limit ran
// out completes later; the roster's undo comes after it, and both sides end
// up unconnected.
TEST_P(Transport, AConnectThatTimedOutLeavesBothSidesUnconnected)
{
    producer->stallInConnect = 300000;
    {
        Limit limit(100000);
        EXPECT_EQ(ConnectThem(), B_TIMED_OUT);
    }
    producer->stallInConnect = 0;
    ASSERT_TRUE(producer->log.WaitFor("Disconnect", 1, 3000000));
    Settle(producerNode);
    Settle(consumerNode);
    EXPECT_EQ(producer->Output().destination, media_destination::null);
    EXPECT_EQ(consumer->Input().source, media_source::null);
    media_output outputs[2];
    int32 count = -1;
    ASSERT_EQ(Roster()->GetConnectedOutputsFor(producerNode, outputs, 2, &count), B_OK);
    EXPECT_EQ(count, 0);
    // And the two connect again as if nothing had happened.
    EXPECT_EQ(ConnectThem(), B_OK);
    EXPECT_EQ(producer->Output().destination, consumer->Input().destination);
}

// A producer that connects in Connect whatever the consumer said (as the
// framework's nodes do) is told to let go when the consumer refused.
TEST_P(Transport, AConnectionTheConsumerRefusedIsUndoneOnTheProducerToo)
{
    producer->connectDespiteError = true;
    consumer->refuseConnection = true;
    EXPECT_EQ(ConnectThem(), B_MEDIA_NOT_CONNECTED);
    EXPECT_EQ(producer->Output().destination, media_destination::null);
    media_output outputs[2];
    int32 count = -1;
    ASSERT_EQ(Roster()->GetConnectedOutputsFor(producerNode, outputs, 2, &count), B_OK);
    EXPECT_EQ(count, 0);
}

// A consumer hands its own group to the producer. When the hand-over times
// out before the producer began it, the producer never adopts the group
// (its owner may delete it at once); once begun, the consumer waits for
// the producer's real answer.
TEST_P(Transport, ABufferGroupHandOverIsNeverAdoptedBehindItsOwnersBack)
{
    if (GetParam() == Scheduler::kRunner)
        GTEST_SKIP() << "a node kept busy while the others go on needs threads of their own";
    ASSERT_EQ(ConnectThem(), B_OK);
    producer->acceptBufferGroup = true;
    auto group = std::make_unique<BBufferGroup>(256, 2);
    BBufferGroup* pointer = group.get();
    {
        Limit limit(100000);
        Block(producerNode, 400000);
        ASSERT_EQ(Post(consumerNode, kDoSetBuffers, &pointer, sizeof(pointer)), B_OK);
        EXPECT_TRUE(WaitUntil([&] { return consumer->setBuffersStatus.load() != 1; }));
        EXPECT_EQ(consumer->setBuffersStatus.load(), B_TIMED_OUT);
    }
    group.reset();
    Settle(producerNode);
    EXPECT_EQ(producer->log.Count("SetBufferGroup"), 0);
    EXPECT_EQ(producer->adoptedGroup.load(), nullptr);

    // Begun before the limit ran out: the answer is waited for, however
    // long past the limit it comes.
    group = std::make_unique<BBufferGroup>(256, 2);
    pointer = group.get();
    consumer->setBuffersStatus = 1;
    producer->holdInSetBufferGroup = true;
    {
        Limit limit(100000);
        bigtime_t sent = system_time();
        ASSERT_EQ(Post(consumerNode, kDoSetBuffers, &pointer, sizeof(pointer)), B_OK);
        ASSERT_TRUE(producer->log.WaitFor("SetBufferGroup", 1));
        // Held past the caller's time limit, counted from before it asked.
        EXPECT_FALSE(WaitUntil([&] { return consumer->setBuffersStatus.load() != 1; },
                               sent + 3 * 100000 - system_time()));
        producer->holdInSetBufferGroup = false;
        EXPECT_TRUE(WaitUntil([&] { return consumer->setBuffersStatus.load() != 1; }));
    }
    EXPECT_EQ(consumer->setBuffersStatus.load(), B_OK);
    EXPECT_EQ(producer->adoptedGroup.load(), pointer);
}

// A node connects its own input from its control thread: the producer's
// latency question in Connect comes back to the node that waits.
TEST_P(Transport, ANodeConnectsItsOwnInputFromItsControlThread)
{
    Limit limit(2000000);
    media_source from = producer->Output().source;
    ASSERT_EQ(Post(consumerNode, kDoConnectSelf, &from, sizeof(from)), B_OK);
    EXPECT_TRUE(WaitUntil([&] { return consumer->selfConnectStatus.load() != 1; }));
    EXPECT_EQ(consumer->selfConnectStatus.load(), B_OK);
    EXPECT_LT(consumer->selfConnectTook.load(), 2000000);
    EXPECT_EQ(producer->downstreamLatency.load(), 1234);
    EXPECT_EQ(producer->Output().destination, consumer->Input().destination);
    EXPECT_EQ(consumer->Input().source, from);
    for (const Call& call : consumer->log.Calls())
        EXPECT_TRUE(call.onControlThread) << call.what;
}

// While a node's thread waits for the answer to its own call, only the
// questions that call raised are answered at once; anybody else's request
// waits for the call to end, so the node's hooks still run one at a time.
TEST_P(Transport, AWaitingNodeAnswersOnlyTheQuestionsOfItsOwnCall)
{
    Limit limit(5000000);
    media_source from = producer->Output().source;
    // The listing must reach the consumer while its call waits for the busy
    // producer. Whether it did shows in the order of the log: sent before
    // the producer got to the call's request. A machine too slow for that
    // gets a busier producer.
    bool sentInTime = false;
    for (bigtime_t busy = 300000; !sentInTime && busy <= 2400000; busy *= 2) {
        SCOPED_TRACE(busy);
        producer->log.Clear();
        consumer->log.Clear();
        consumer->selfConnectStatus = 1;
        Block(producerNode, busy);
        ASSERT_EQ(Post(consumerNode, kDoConnectSelf, &from, sizeof(from)), B_OK);
        // On threads the call's first request to the producer waits on its
        // port. On the runner's one thread that request is a call, made
        // once the producer is done: the producer being at its block is
        // what keeps the call waiting (the block's own message may still be
        // on the port, or long gone).
        if (GetParam() == Scheduler::kRunner)
            ASSERT_TRUE(producer->log.WaitFor("HandleMessage", 1));
        else
            ASSERT_TRUE(WaitUntil([&] { return port_count(producerNode.port) > 0; }));
        consumer->log.Add("ListingSent", false);
        media_input inputs[2];
        int32 count = 0;
        ASSERT_EQ(Roster()->GetAllInputsFor(consumerNode, inputs, 2, &count), B_OK);
        EXPECT_EQ(consumer->selfConnectStatus.load(), B_OK);
        long sentAt = -1, producerAt = -1;
        for (const Call& call : consumer->log.Calls())
            if (call.what == "ListingSent")
                sentAt = call.sequence;
        for (const Call& call : producer->log.Calls())
            if (call.what == "PrepareToConnect" && producerAt < 0)
                producerAt = call.sequence;
        sentInTime = sentAt >= 0 && producerAt >= 0 && sentAt < producerAt;
        if (sentInTime) {
            const std::vector<std::string> names = consumer->log.Names();
            auto done = std::find(names.begin(), names.end(), "ConnectSelfDone");
            auto listed = std::find(names.begin(), names.end(), "GetNextInput");
            std::string all;
            for (const Call& call : consumer->log.Calls())
                all += call.what + (call.onControlThread ? "" : "(elsewhere)") + " ";
            ASSERT_NE(done, names.end()) << all;
            ASSERT_NE(listed, names.end()) << all;
            EXPECT_LT(done - names.begin(), listed - names.begin()) << "the listing ran inside the node's own call";
            // The producer's latency question during Connect was answered at once.
            EXPECT_EQ(producer->downstreamLatency.load(), 1234);
        }
        Roster()->Disconnect(producerNode.node, from, consumerNode.node, consumer->Input().destination);
        Settle(producerNode);
        Settle(consumerNode);
    }
    EXPECT_TRUE(sentInTime) << "the listing never came while the call waited";
}

// A node that waits for another node while that one waits for it, each for
// a call of its own (the host's Connect has the producer ask the consumer
// for its latency; the consumer's own thread hands the producer a buffer
// group meanwhile), answers it: both calls go through at once instead of
// both running out their time limit.
TEST_P(Transport, TwoCallsThatNeedEachOthersNodeBothGoThrough)
{
    Limit limit(3000000);
    producer->acceptBufferGroup = true;
    auto group = std::make_unique<BBufferGroup>(256, 2);
    BBufferGroup* pointer = group.get();
    std::atomic<bool> consumerAsked{false};
    // On threads the consumer's own call is under way before the producer
    // asks; on the runner's one thread the question reaches the consumer
    // after the message that starts that call, which runs first.
    const bool runner = GetParam() == Scheduler::kRunner;
    producer->beforeLatencyQuestion = [&] {
        if (Post(consumerNode, kDoSetBuffers, &pointer, sizeof(pointer)) == B_OK)
            consumerAsked = runner || consumer->log.WaitFor("SetBuffersBegins", 1);
    };
    bigtime_t start = system_time();
    EXPECT_EQ(ConnectThem(), B_OK);
    const bigtime_t took = system_time() - start;
    producer->beforeLatencyQuestion = nullptr;
    EXPECT_TRUE(consumerAsked.load());
    EXPECT_TRUE(WaitUntil([&] { return consumer->setBuffersStatus.load() != 1; }));
    EXPECT_EQ(consumer->setBuffersStatus.load(), B_OK);
    EXPECT_EQ(producer->adoptedGroup.load(), pointer);
    EXPECT_EQ(producer->downstreamLatency.load(), 1234);
    EXPECT_EQ(producer->Output().destination, consumer->Input().destination);
    EXPECT_LT(took, 3000000);
    for (const Call& call : producer->log.Calls())
        EXPECT_TRUE(call.onControlThread) << call.what;
    for (const Call& call : consumer->log.Calls())
        EXPECT_TRUE(call.onControlThread) << call.what;
    if (runner) {
        const std::vector<std::string> names = consumer->log.Names();
        auto began = std::find(names.begin(), names.end(), "SetBuffersBegins");
        auto asked = std::find(names.begin(), names.end(), "GetLatencyFor");
        ASSERT_NE(began, names.end());
        ASSERT_NE(asked, names.end());
        EXPECT_LT(began - names.begin(), asked - names.begin()) << "the latency question overtook the message before it";
    }
}

// Answering a node that waits for this one holds only for a wait that goes
// round: a third node that merely waits for a busy node is answered after
// that node's own call, like anybody else.
TEST_P(Transport, ANodeThatOnlyWaitsForTheWaitingNodeIsAnsweredAfterItsCall)
{
    if (GetParam() == Scheduler::kRunner)
        GTEST_SKIP() << "a node kept busy while the others go on needs threads of their own";
    Limit limit(5000000);
    auto* third = new TestConsumer("third node");
    ASSERT_EQ(Roster()->RegisterNode(third), B_OK);
    media_node thirdNode = third->Node();
    media_source from = producer->Output().source;
    bool sentInTime = false;
    for (bigtime_t busy = 300000; !sentInTime && busy <= 2400000; busy *= 2) {
        SCOPED_TRACE(busy);
        producer->log.Clear();
        consumer->log.Clear();
        consumer->selfConnectStatus = 1;
        third->listStatus = 1;
        Block(producerNode, busy);
        ASSERT_EQ(Post(consumerNode, kDoConnectSelf, &from, sizeof(from)), B_OK);
        ASSERT_TRUE(WaitUntil([&] { return port_count(producerNode.port) > 0; }));
        ASSERT_EQ(Post(thirdNode, kDoListInputsOf, &consumerNode, sizeof(consumerNode)), B_OK);
        ASSERT_TRUE(third->log.WaitFor("HandleMessage", 1));
        // Its request is on its way: on the consumer's port, or taken off it.
        ASSERT_TRUE(WaitUntil([&] { return third->listStatus.load() != 1; }));
        EXPECT_EQ(third->listStatus.load(), B_OK);
        long askedAt = -1, producerAt = -1;
        for (const Call& call : third->log.Calls())
            if (call.what == "HandleMessage" && askedAt < 0)
                askedAt = call.sequence;
        for (const Call& call : producer->log.Calls())
            if (call.what == "PrepareToConnect" && producerAt < 0)
                producerAt = call.sequence;
        sentInTime = askedAt >= 0 && producerAt >= 0 && askedAt < producerAt;
        if (sentInTime) {
            const std::vector<std::string> names = consumer->log.Names();
            auto done = std::find(names.begin(), names.end(), "ConnectSelfDone");
            auto listed = std::find(names.begin(), names.end(), "GetNextInput");
            ASSERT_NE(done, names.end());
            ASSERT_NE(listed, names.end());
            EXPECT_LT(done - names.begin(), listed - names.begin()) << "the third node was answered inside the call";
        }
        Roster()->Disconnect(producerNode.node, from, consumerNode.node, consumer->Input().destination);
        Settle(producerNode);
        Settle(consumerNode);
        third->log.Clear();
    }
    EXPECT_TRUE(sentInTime) << "the third node never asked while the call waited";
    Roster()->ReleaseNode(thirdNode);
}

// An answer that finds its caller's reply port full is not lost: a caller
// that waits for a hand-over its producer has begun gets it, instead of
// waiting for ever. The caller is a control thread kept busy answering a
// question of its own call while the producer fills its reply port.
TEST_P(Transport, AnAnswerThatFindsTheReplyPortFullStillReachesItsCaller)
{
    Limit limit(1000000);
    port_id fake = create_port(4, "fake producer");
    ASSERT_GE(fake, 0);
    port_id ownReplies = create_port(4, "fake producer replies");
    ASSERT_GE(ownReplies, 0);
    auto group = std::make_unique<BBufferGroup>(256, 2);
    SetBuffersFrom what{media_source(fake, 0), group.get()};
    consumer->holdInGetLatencyFor = true;
    ASSERT_EQ(Post(consumerNode, kDoSetBuffersFrom, &what, sizeof(what)), B_OK);

    std::unique_ptr<char[]> message(new char[B_MAX_PORT_MESSAGE_SIZE]);
    int32 code = 0;
    ssize_t size = read_port_etc(fake, &code, message.get(), B_MAX_PORT_MESSAGE_SIZE, B_RELATIVE_TIMEOUT,
                                 5000000);
    ASSERT_EQ(code, kProducerSetBufferGroup);
    ASSERT_GE(size, (ssize_t)sizeof(set_buffer_group_request));
    ASSERT_TRUE(BeginRequest(message.get(), size));
    const auto* header = reinterpret_cast<const request_header*>(message.get());

    // A question of the consumer's own call keeps its thread away from its
    // reply port.
    latency_for_request question = latency_for_request();
    question.header.reply_port = ownReplies;
    question.header.sequence = 1;
    question.header.chain = header->chain;
    question.destination = consumer->Input().destination;
    ASSERT_EQ(write_port(consumerNode.port, kConsumerGetLatencyFor, &question, sizeof(question)), B_OK);
    ASSERT_TRUE(consumer->log.WaitFor("GetLatencyFor", 1));
    reply_header junk;
    junk.sequence = header->sequence - 1;
    junk.status = B_ERROR;
    int filled = 0;
    while (write_port_etc(header->reply_port, kProducerSetBufferGroup | kReplyFlag, &junk, sizeof(junk),
                          B_RELATIVE_TIMEOUT, 0) == B_OK)
        filled++;
    EXPECT_GT(filled, 0);
    // The hand-over's answer: no room for it.
    SendReply(message.get(), kProducerSetBufferGroup, B_OK);
    EndRequest(message.get(), size);
    consumer->holdInGetLatencyFor = false;

    EXPECT_TRUE(WaitUntil([&] { return consumer->setBuffersStatus.load() != 1; }, 4000000));
    EXPECT_EQ(consumer->setBuffersStatus.load(), B_OK);
    latency_reply answer;
    EXPECT_GE(read_port_etc(ownReplies, &code, &answer, sizeof(answer), B_RELATIVE_TIMEOUT, 5000000), 0);
    // A caller that would still be waiting hears that its producer went.
    delete_port(fake);
    delete_port(ownReplies);
    EXPECT_TRUE(WaitUntil([&] { return consumer->setBuffersStatus.load() != 1; }));
}

// A web request its node will never handle (the node goes with it still
// queued) is refused with a bare status. When that refusal cannot be
// delivered either, its caller having gone or left its port full, nothing
// is freed: the refusal carries no web copy (the sanitizer build sees a read
// past it otherwise).
TEST(TransportAlone, AnUndeliverableRefusalOfAWebRequestFreesNothing)
{
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "the caller's port is gone" : "the caller's port is full");
        port_id replies = create_port(1, "gone caller");
        ASSERT_GE(replies, 0);
        reply_header junk = reply_header();
        ASSERT_EQ(write_port(replies, 0, &junk, sizeof(junk)), B_OK);
        if (gone)
            delete_port(replies);
        request_header request = request_header();
        request.reply_port = replies;
        request.sequence = 1;
        DisposeUnhandledMessage(kControllableGetWeb, &request, sizeof(request));
        if (!gone) {
            EXPECT_EQ(port_count(replies), 1);
            delete_port(replies);
        }
    }
}

// A node that finishes a begun request without answering it (its own
// HandleMessage took the code) does not keep a caller that waits once begun
// waiting for ever.
TEST(TransportAlone, ARequestEndedWithoutAnAnswerEndsItsCallersWait)
{
    const bigtime_t kLimit = 300000;
    Limit limit(kLimit);
    port_id port = create_port(4, "silent node");
    ASSERT_GE(port, 0);
    set_buffer_group_request request = set_buffer_group_request();
    reply_header reply;
    const bigtime_t start = system_time();
    std::atomic<bool> returned{false};
    std::atomic<status_t> status{1};
    std::thread caller([&] {
        status = SendRequestEtc(port, kProducerSetBufferGroup, &request, sizeof(request), &reply, sizeof(reply),
                                kRequestWaitOnceBegun);
        returned = true;
    });
    std::unique_ptr<char[]> message(new char[B_MAX_PORT_MESSAGE_SIZE]);
    int32 code;
    ssize_t size = read_port(port, &code, message.get(), B_MAX_PORT_MESSAGE_SIZE);
    ASSERT_GE(size, (ssize_t)sizeof(request_header));
    const bool begun = BeginRequest(message.get(), size);
    if (begun) {
        // Past the caller's limit, then done, without a word.
        EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, start + 2 * kLimit - system_time()));
        EndRequest(message.get(), size);
        EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 3000000));
    }
    if (!returned)
        delete_port(port);  // frees a caller that would wait for ever
    caller.join();
    if (begun)
        EXPECT_EQ(status.load(), B_ERROR);
    else
        GTEST_SKIP() << "the caller's limit ran out before the request was begun";
    delete_port(port);
}

// The first question about time sources in a process makes the system
// time source, which registers itself with the roster.
TEST(TimeSources, MakeTimeSourceForANodeBeforeAnyoneAskedForTheSystemClock)
{
    auto* node = new TestConsumer("first time source");
    ASSERT_EQ(Roster()->RegisterNode(node), B_OK);
    media_node target = node->Node();
    std::atomic<BTimeSource*> made{nullptr};
    std::atomic<bool> done{false};
    std::thread asker([&] {
        made = Roster()->MakeTimeSourceFor(target);
        done = true;
    });
    for (int i = 0; i < 400 && !done; i++)
        snooze(5000);
    if (!done) {
        asker.detach();
        FAIL() << "MakeTimeSourceFor did not come back";
    }
    asker.join();
    ASSERT_NE(made.load(), nullptr);
    media_node clock;
    ASSERT_EQ(Roster()->GetSystemTimeSource(&clock), B_OK);
    EXPECT_EQ(made.load()->ID(), clock.node);
    made.load()->Release();
    Roster()->ReleaseNode(target);
}

// Who holds which buffers is read off the buffer table: every buffer out is
// visited once with its holder, those at home not at all, wherever their ids
// landed (slots freed before them by a deleted group, a group made after).
TEST(BufferHolders, EveryBufferOutIsVisitedWithItsHolder)
{
    const auto holders = [] {
        std::map<media_node_id, int> held;
        zmedia::ForEachBufferOut([&](media_node_id holder) { held[holder]++; });
        return held;
    };
    const std::map<media_node_id, int> before = holders();
    auto* early = new BBufferGroup(64, 40);
    BBufferGroup middle(64, 5);
    delete early;  // its slots, below the others, are free again
    BBufferGroup late(64, 300);
    BBuffer* a = middle.RequestBuffer(64);
    // All of the late group's out, all but two back: those two may sit
    // anywhere among its slots.
    std::vector<BBuffer*> all;
    for (int i = 0; i < 300; i++)
        all.push_back(late.RequestBuffer(64));
    ASSERT_TRUE(a && std::find(all.begin(), all.end(), nullptr) == all.end());
    std::sort(all.begin(), all.end(), [](BBuffer* x, BBuffer* y) { return x->ID() < y->ID(); });
    BBuffer* b = all[150];
    BBuffer* c = all[299];
    for (BBuffer* buffer : all) {
        if (buffer != b && buffer != c)
            buffer->Recycle();
    }
    a->_SetHolder(7001);
    b->_SetHolder(7002);
    c->_SetHolder(7002);
    std::map<media_node_id, int> now = holders();
    EXPECT_EQ(now[7001], 1);
    EXPECT_EQ(now[7002], 2);
    a->Recycle();
    now = holders();
    EXPECT_EQ(now.count(7001), 0u);
    EXPECT_EQ(now[7002], 2);
    b->Recycle();
    c->Recycle();
    EXPECT_EQ(holders(), before);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Schedulers, Transport, ::testing::Values(Scheduler::kThreads, Scheduler::kRunner),
                         [](const auto& info) { return SchedulerName(info.param); });
