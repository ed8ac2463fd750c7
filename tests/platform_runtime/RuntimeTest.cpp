// The media runtime through its public interface: real control threads,
// real ports, real time.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace rt;

namespace {

// Drives a registered producer and consumer through roster requests, posted messages and sent
// buffers, and checks what the nodes recorded while handling them. The fixture builds both nodes
// under the scheduler named by the test parameter, keeps copies of their handles, and releases
// whichever node the test has not released itself. Hooks leave their traces in each node's log and
// in atomic fields, which the tests read after waiting for the matching call. The request time
// limit belongs to the shared roster, so tests that shorten it put the old value back before they
// go on.
BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// A producer and a consumer registered with the roster, released at the end.
class Graph : public ::testing::TestWithParam<Scheduler> {
protected:
    void SetUp() override
    {
        // The scope is entered before either node exists, so both are created and registered under
        // the scheduler this run of the test asks for.
        scheduler.emplace(GetParam());
        producer = new TestProducer();
        consumer = new TestConsumer();
        ASSERT_EQ(Roster()->RegisterNode(producer), B_OK);
        ASSERT_EQ(Roster()->RegisterNode(consumer), B_OK);
        // Copies of the handles outlive the nodes. Tests that release the consumer go on using
        // consumerNode to show how requests to it fail, when consumer->Node() could no longer be
        // called.
        producerNode = producer->Node();
        consumerNode = consumer->Node();
    }
    // A null pointer means the test has released that node already, so it is skipped here. A test
    // that releases a node must therefore clear the pointer. The scheduler scope is a member and
    // ends only with the fixture, after these releases.
    void TearDown() override
    {
        if (producer)
            Roster()->ReleaseNode(producerNode);
        if (consumer)
            Roster()->ReleaseNode(consumerNode);
    }
    // Connects the two nodes and leaves the endpoints in output and input, which later Disconnect
    // calls need. Without a format it proposes AudioFormat(). A format passed in is overwritten
    // with the outcome even when the connection fails, so it has to be set afresh for each
    // attempt.
    status_t ConnectThem(media_format* format = nullptr)
    {
        media_format f = format ? *format : AudioFormat();
        status_t status = Roster()->Connect(producer->Output().source, consumer->Input().destination, &f,
                                            &output, &input);
        if (format)
            *format = f;
        return status;
    }

    TestProducer* producer = nullptr;
    TestConsumer* consumer = nullptr;
    media_node producerNode;
    media_node consumerNode;
    media_output output;
    media_input input;
    // Optional so that the scope begins in SetUp, just before the nodes are made, rather than with
    // the fixture's construction.
    std::optional<SchedulerScope> scheduler;
};

TEST_P(Graph, BuffersTravelToTheConsumerAndBackToTheirGroup)
{
    ASSERT_EQ(ConnectThem(), B_OK);
    bigtime_t now = producer->TimeSource()->Now();
    ASSERT_EQ(Roster()->StartNode(consumerNode, now), B_OK);

    // Four buffers for three sends: no request depends on an earlier buffer having come home.
    BBufferGroup group(1024, 4);
    ASSERT_EQ(group.InitCheck(), B_OK);
    for (int i = 0; i < 3; i++) {
        BBuffer* buffer = group.RequestBuffer(1024, 1000000);
        ASSERT_NE(buffer, nullptr);
        // Stamped with the start time, so each buffer is due right away and the test need not wait
        // for a performance time to arrive.
        buffer->Header()->start_time = now;
        ASSERT_EQ(producer->Send(buffer), B_OK);
    }
    ASSERT_TRUE(consumer->log.WaitFor("BufferReceived", 3));
    ASSERT_TRUE(consumer->WaitForEvents(4));  // start + 3 buffers
    // Having been handled does not yet mean being back in the group, so the count is polled, for
    // up to 100 times 10 ms, or one second.
    for (int i = 0; i < 100 && group.CountBuffersOut() > 0; i++)
        snooze(10000);
    EXPECT_EQ(group.CountBuffersOut(), 0);
    EXPECT_EQ(consumer->lastDestinationId.load(), consumer->Input().destination.id);

    ASSERT_EQ(Roster()->StopNode(consumerNode, 0, true), B_OK);
    EXPECT_EQ(Roster()->Disconnect(producerNode.node, output.source, consumerNode.node, input.destination), B_OK);
}


// Merged, ordered hook calls of both nodes, limited to the names given.
std::vector<std::string> Sequence(const std::vector<Log*>& logs, const std::vector<std::string>& names)
{
    std::vector<Call> all;
    for (Log* log : logs)
        for (const Call& c : log->Calls())
            if (std::find(names.begin(), names.end(), c.what) != names.end())
                all.push_back(c);
    // Each log is in its own order only; the sequence number is what orders calls across logs.
    // Producer calls 1 and 4 and consumer calls 2 and 3 come out as 1, 2, 3, 4.
    std::sort(all.begin(), all.end(), [](const Call& a, const Call& b) { return a.sequence < b.sequence; });
    std::vector<std::string> out;
    for (const Call& c : all)
        out.push_back(c.what);
    return out;
}

// The hooks that make up connecting and disconnecting. Sequence() drops every other name, so exact
// lists can be compared without unrelated hook calls getting in. "Connect(error)" is logged as a
// name of its own, which lets a failed connection be told from a good one.
const std::vector<std::string> kProtocolCalls = {
    "FormatProposal", "AcceptFormat", "PrepareToConnect", "Connected", "Connect", "Connect(error)",
    "GetLatencyFor", "Disconnect", "Disconnected"};

// One round of the connection test: what is proposed, whether the consumer turns the connection
// down, and then the status and the complete filtered list of hook calls that must result. An
// extra call fails the round just as a missing one does.
struct ConnectCase {
    const char* name;
    media_type proposedType;
    bool consumerRefuses;
    status_t expected;
    std::vector<std::string> calls;
};

// All rounds share the fixture's one pair of nodes, so each has to leave them unconnected: the
// accepted ones disconnect at the end, the others never complete a connection. A new case that
// succeeds relies on the same cleanup.
TEST_P(Graph, ConnectionRunsThePlatformOrder)
{
    const ConnectCase cases[] = {
        {"accepted", B_MEDIA_RAW_AUDIO, false, B_OK,
         {"FormatProposal", "AcceptFormat", "PrepareToConnect", "Connected", "Connect", "GetLatencyFor"}},
        {"wildcard type", B_MEDIA_UNKNOWN_TYPE, false, B_OK,
         {"FormatProposal", "AcceptFormat", "PrepareToConnect", "Connected", "Connect", "GetLatencyFor"}},
        {"producer rejects the format", B_MEDIA_RAW_VIDEO, false, B_MEDIA_BAD_FORMAT, {"FormatProposal"}},
        // The producer is told to let go again: it may have connected
        // whatever the verdict said.
        {"consumer refuses the connection", B_MEDIA_RAW_AUDIO, true, B_MEDIA_NOT_CONNECTED,
         {"FormatProposal", "AcceptFormat", "PrepareToConnect", "Connected", "Connect(error)", "Disconnect"}},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that the sequence compared below holds this round's calls alone.
        producer->log.Clear();
        consumer->log.Clear();
        // Assigned in every round, also when false, so that a refusal does not carry over into a
        // case added after it.
        consumer->refuseConnection = c.consumerRefuses;
        media_format format;
        format.type = c.proposedType;
        EXPECT_EQ(ConnectThem(&format), c.expected);
        EXPECT_EQ(Sequence({&producer->log, &consumer->log}, kProtocolCalls), c.calls);
        if (c.expected == B_OK) {
            // ConnectThem wrote the negotiated format back. In the wildcard round this shows that
            // B_MEDIA_UNKNOWN_TYPE was replaced by the type the nodes agreed on.
            EXPECT_EQ(format.type, B_MEDIA_RAW_AUDIO);
            EXPECT_EQ(output.source, producer->Output().source);
            EXPECT_EQ(output.destination, consumer->Input().destination);
            EXPECT_EQ(input.source, producer->Output().source);
            EXPECT_EQ(input.node.node, consumerNode.node);
            EXPECT_EQ(std::string(output.name), "out");
            // FindLatencyFor in Connect reached the consumer and came back.
            EXPECT_EQ(producer->downstreamLatency.load(), 1234);
            // Cleared a second time so that the check after Disconnect sees only the two hooks of
            // letting go, the producer's before the consumer's.
            producer->log.Clear();
            consumer->log.Clear();
            EXPECT_EQ(Roster()->Disconnect(producerNode.node, output.source, consumerNode.node,
                                           input.destination), B_OK);
            EXPECT_EQ(Sequence({&producer->log, &consumer->log}, kProtocolCalls),
                      (std::vector<std::string>{"Disconnect", "Disconnected"}));
        }
    }
}

TEST_P(Graph, AProducerThatDoesNotAnswerConnectLeavesNoHalfConnection)
{
    const bigtime_t oldTimeout = Roster()->RequestTimeout();
    Roster()->SetRequestTimeout(100000);
    // The hook stalls for 300 ms against a request limit of 100 ms, so the roster gives up while
    // the producer is still inside Connect. The stall has to stay clearly longer than the limit.
    producer->stallInConnect = 300000;
    EXPECT_EQ(ConnectThem(), B_TIMED_OUT);
    // Restored before the waits below, since the limit is the roster's and would otherwise apply
    // to later requests and later tests too.
    Roster()->SetRequestTimeout(oldTimeout);
    // The consumer was told to drop what it had accepted. It does so when
    // it gets to it: at once on a thread of its own, only once the stalled
    // Connect is over on the runner's one thread, which may be after
    // Connect gave up on the producer.
    EXPECT_TRUE(consumer->log.WaitFor("Disconnected", 1));
    // (The stalled Connect asks for the latency later; that is left out.)
    EXPECT_EQ(Sequence({&producer->log, &consumer->log},
                       {"FormatProposal", "AcceptFormat", "PrepareToConnect", "Connected", "Connect",
                        "Disconnected"}),
              (std::vector<std::string>{"FormatProposal", "AcceptFormat", "PrepareToConnect", "Connected",
                                        "Connect", "Disconnected"}));
    // A null source means the input is free again: the consumer holds no link to a producer that
    // never confirmed it.
    EXPECT_EQ(consumer->Input().source, media_source::null);
}

// Sends one of nearly every kind of request, message and buffer through the two nodes, waits until
// their hooks have run, and then checks the thread of every logged call. A new kind of request is
// covered by adding it here and its hook name to the lists below.
TEST_P(Graph, EveryRequestRunsOnTheNodesControlThread)
{
    ASSERT_EQ(ConnectThem(), B_OK);
    ASSERT_EQ(Roster()->StartNode(producerNode, 0), B_OK);
    ASSERT_EQ(Roster()->StartNode(consumerNode, 0), B_OK);
    bigtime_t latency = 0;
    ASSERT_EQ(Roster()->GetLatencyFor(producerNode, &latency), B_OK);
    EXPECT_EQ(latency, 777);
    float gain = 0.5f;
    ASSERT_EQ(Roster()->SetParameterValue(producerNode, 1, 0, &gain, sizeof(gain)), B_OK);
    size_t size = sizeof(gain);
    bigtime_t lastChange = 0;
    ASSERT_EQ(Roster()->GetParameterValue(producerNode, 1, &lastChange, &gain, &size), B_OK);
    ASSERT_EQ(Roster()->SetProducerRunModeDelay(producerNode, 1000), B_OK);
    media_node clock;
    ASSERT_EQ(Roster()->GetSystemTimeSource(&clock), B_OK);
    ASSERT_EQ(Roster()->SetTimeSourceFor(producerNode.node, clock.node), B_OK);
    media_output outputs[2];
    int32 count = 0;
    ASSERT_EQ(Roster()->GetAllOutputsFor(producerNode, outputs, 2, &count), B_OK);
    media_input inputs[2];
    ASSERT_EQ(Roster()->GetAllInputsFor(consumerNode, inputs, 2, &count), B_OK);
    ASSERT_EQ(producer->SendStatus(B_DATA_AVAILABLE), B_OK);
    bigtime_t published = 5000;
    ASSERT_EQ(Post(consumerNode, kDoPublishLatency, &published, sizeof(published)), B_OK);
    ASSERT_EQ(Post(consumerNode, kDoRequestBuffer), B_OK);
    bigtime_t late = 3000;
    ASSERT_EQ(Post(consumerNode, kDoNotifyLate, &late, sizeof(late)), B_OK);
    BBufferGroup group(256, 2);
    BBuffer* buffer = group.RequestBuffer(256, 1000000);
    ASSERT_NE(buffer, nullptr);
    buffer->Header()->start_time = 0;
    ASSERT_EQ(producer->Send(buffer), B_OK);
    ASSERT_EQ(Roster()->StopNode(producerNode, 0, true), B_OK);
    ASSERT_EQ(Roster()->StopNode(consumerNode, 0, true), B_OK);

    // Status notices, posted messages and buffers are not answered to this thread, so their hooks
    // may still be pending here. They are waited for while the connection still stands and before
    // the logs are judged.
    ASSERT_TRUE(producer->log.WaitFor("LateNoticeReceived", 1));
    ASSERT_TRUE(producer->log.WaitFor("LatencyChanged", 1));
    ASSERT_TRUE(producer->log.WaitFor("AdditionalBufferRequested", 1));
    ASSERT_TRUE(consumer->log.WaitFor("BufferReceived", 1));
    ASSERT_TRUE(consumer->log.WaitFor("ProducerDataStatus", 1));
    ASSERT_TRUE(producer->log.WaitFor("HandleEvent", 2));  // start, stop
    ASSERT_TRUE(consumer->log.WaitFor("HandleEvent", 2));
    ASSERT_EQ(Roster()->Disconnect(producerNode.node, output.source, consumerNode.node, input.destination),
              B_OK);

    const char* expected[] = {"FormatProposal", "PrepareToConnect", "Connect", "GetLatency",
                              "SetParameterValue", "GetParameterValue", "SetRunMode", "SetTimeSource",
                              "GetNextOutput",
                              "Start", "Stop", "LatencyChanged", "AdditionalBufferRequested",
                              "LateNoticeReceived", "HandleEvent", "Disconnect"};
    // The counts come before the thread check because that loop passes on an empty log: a hook
    // that never ran would go unnoticed without them.
    for (const char* name : expected)
        EXPECT_GE(producer->log.Count(name), 1) << name;
    const char* expectedConsumer[] = {"AcceptFormat", "Connected", "GetLatencyFor", "GetNextInput",
                                      "ProducerDataStatus", "BufferReceived", "HandleMessage",
                                      "HandleEvent", "Disconnected"};
    for (const char* name : expectedConsumer)
        EXPECT_GE(consumer->log.Count(name), 1) << name;
    for (Log* log : {&producer->log, &consumer->log})
        for (const Call& call : log->Calls())
            EXPECT_TRUE(call.onControlThread) << call.what;
    EXPECT_EQ(consumer->dataStatus.load(), B_DATA_AVAILABLE);
    EXPECT_EQ(producer->lateNotice.load(), 3000);
}

TEST_P(Graph, TimedEventsComeInOrderAndNotBeforeTheirTimeLessTheLatency)
{
    consumer->SetEventLatency(50000);
    // The earliest an event may be handed over, counted back from its time. With the 50 ms set
    // above, the event at now + 70000 may come from now + 20000 on, less the scheduling latency,
    // and must come before now + 70000.
    const bigtime_t window = consumer->EventLatency() + consumer->SchedulingLatency();
    bigtime_t now = consumer->TimeSource()->Now();
    bigtime_t times[] = {now + 130000, now + 70000};  // queued out of order
    ASSERT_EQ(Post(consumerNode, kDoAddEvents, times, sizeof(times)), B_OK);
    ASSERT_TRUE(consumer->WaitForEvents(2));
    std::vector<HandledEvent> events = consumer->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].eventTime, now + 70000);
    EXPECT_EQ(events[1].eventTime, now + 130000);
    for (const HandledEvent& e : events) {
        // The system time source: performance time is real time.
        EXPECT_GE(e.handledAt, e.eventTime - window);
        // Handed over ahead of the event's own time, by the event latency
        // (50 ms of slack for a loaded machine).
        EXPECT_LT(e.handledAt, e.eventTime);
        EXPECT_GE(e.lateness, 0);
    }
}

TEST_P(Graph, OfflineTimeSourceMakesEveryEventDueAtOnceInTimeOrder)
{
    media_node offline;
    ASSERT_EQ(Roster()->CreateOfflineTimeSource(&offline), B_OK);
    ASSERT_EQ(Roster()->SetTimeSourceFor(consumerNode.node, offline.node), B_OK);
    ASSERT_TRUE(consumer->TimeSource()->IsOffline());
    EXPECT_EQ(consumer->TimeSource()->ID(), offline.node);

    // Real time, to be compared with performance times that are 1000 to 5000 seconds: handling all
    // four must take under two real seconds.
    bigtime_t start = system_time();
    // Hours ahead of any real clock: only an offline source makes them due.
    bigtime_t times[] = {5000000000LL, 1000000000LL, 3000000000LL, 2000000000LL};
    ASSERT_EQ(Post(consumerNode, kDoAddEvents, times, sizeof(times)), B_OK);
    ASSERT_TRUE(consumer->WaitForEvents(4, 2000000));
    EXPECT_LT(system_time() - start, 2000000);
    std::vector<HandledEvent> events = consumer->Events();
    std::vector<bigtime_t> handled;
    for (const HandledEvent& e : events) {
        handled.push_back(e.eventTime);
        EXPECT_EQ(e.performanceNow, e.eventTime);  // the source advanced to each event
    }
    EXPECT_EQ(handled, (std::vector<bigtime_t>{1000000000LL, 2000000000LL, 3000000000LL, 5000000000LL}));
    // Time stays at the last event handled; with nothing left in the queue, an offline source does
    // not move on by itself.
    EXPECT_EQ(consumer->TimeSource()->Now(), 5000000000LL);
    // The graph lets go of its source; the node keeps it alive until it goes.
    EXPECT_EQ(Roster()->ReleaseNode(offline), B_OK);
    EXPECT_TRUE(consumer->TimeSource()->IsOffline());
}

// Queues buffers that cannot come due during the test, then stops the node, so the only way they
// can get home is by the flush.
TEST_P(Graph, StopFlushesQueuedBuffersAndTheyGoBackToTheirGroup)
{
    ASSERT_EQ(ConnectThem(), B_OK);
    ASSERT_EQ(Roster()->StartNode(consumerNode, 0), B_OK);
    BBufferGroup group(512, 8);
    // A minute ahead. Nearer times could let a buffer be handled normally, and the count of five
    // still out would then be wrong.
    const bigtime_t farAhead = system_time() + 60000000;
    for (int i = 0; i < 5; i++) {
        BBuffer* buffer = group.RequestBuffer(512, 1000000);
        ASSERT_NE(buffer, nullptr);
        buffer->Header()->start_time = farAhead + i;
        ASSERT_EQ(producer->Send(buffer), B_OK);
    }
    ASSERT_TRUE(consumer->log.WaitFor("BufferReceived", 5));
    EXPECT_EQ(group.CountBuffersOut(), 5);  // waiting in the consumer's queue
    ASSERT_EQ(Roster()->StopNode(consumerNode, 0, true), B_OK);
    ASSERT_TRUE(consumer->WaitForEvents(2));  // start, stop
    // Polled for up to one second, 200 times 5 ms, as the buffers may come home after the stop
    // event has been counted.
    for (int i = 0; i < 200 && group.CountBuffersOut() > 0; i++)
        snooze(5000);
    EXPECT_EQ(group.CountBuffersOut(), 0);
    // Shows that the flush gave the buffers back without passing them to HandleEvent: only the
    // start and the stop were handled.
    for (const HandledEvent& e : consumer->Events())
        EXPECT_NE(e.type, BTimedEventQueue::B_HANDLE_BUFFER);
}

TEST_P(Graph, LiveNodesAndConnectedEndpoints)
{
    live_node_info nodes[32];
    // Room in the array on the way in, number of nodes found on the way out. It is set back to 32
    // before each query, or the next one would be limited to the size of the last answer.
    int32 count = 32;
    ASSERT_EQ(Roster()->GetLiveNodes(nodes, &count, nullptr, nullptr, "test consumer"), B_OK);
    ASSERT_GE(count, 1);
    bool found = false;
    // Other nodes may be registered as well, such as the time source, so the test looks for its
    // own node's id and does not rely on position or exact number.
    for (int32 i = 0; i < count; i++)
        found |= nodes[i].node.node == consumerNode.node;
    EXPECT_TRUE(found);

    count = 32;
    ASSERT_EQ(Roster()->GetLiveNodes(nodes, &count, nullptr, nullptr, nullptr, B_BUFFER_PRODUCER), B_OK);
    bool producerListed = false, consumerListed = false;
    for (int32 i = 0; i < count; i++) {
        producerListed |= nodes[i].node.node == producerNode.node;
        consumerListed |= nodes[i].node.node == consumerNode.node;
    }
    EXPECT_TRUE(producerListed);
    EXPECT_FALSE(consumerListed);

    // Passed as the input format, this selects nodes that can take it in: the consumer is listed
    // and the producer, which has no input, is not.
    media_format audio = AudioFormat();
    count = 32;
    ASSERT_EQ(Roster()->GetLiveNodes(nodes, &count, &audio, nullptr, nullptr), B_OK);
    consumerListed = producerListed = false;
    for (int32 i = 0; i < count; i++) {
        producerListed |= nodes[i].node.node == producerNode.node;
        consumerListed |= nodes[i].node.node == consumerNode.node;
    }
    EXPECT_TRUE(consumerListed);
    EXPECT_FALSE(producerListed);

    media_output outputs[4];
    // Starts at -1 so that the zero expected below has to have been written by the call.
    int32 n = -1;
    ASSERT_EQ(Roster()->GetConnectedOutputsFor(producerNode, outputs, 4, &n), B_OK);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(Roster()->GetFreeOutputsFor(producerNode, outputs, 4, &n), B_OK);
    EXPECT_EQ(n, 1);

    ASSERT_EQ(ConnectThem(), B_OK);
    ASSERT_EQ(Roster()->GetConnectedOutputsFor(producerNode, outputs, 4, &n), B_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(outputs[0].destination, consumer->Input().destination);
    EXPECT_EQ(outputs[0].node.node, producerNode.node);
    ASSERT_EQ(Roster()->GetFreeOutputsFor(producerNode, outputs, 4, &n), B_OK);
    EXPECT_EQ(n, 0);
    media_input inputs[4];
    ASSERT_EQ(Roster()->GetConnectedInputsFor(consumerNode, inputs, 4, &n), B_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(inputs[0].source, producer->Output().source);
    // A consumer has no outputs to list.
    EXPECT_EQ(Roster()->GetAllOutputsFor(consumerNode, outputs, 4, &n), B_MEDIA_BAD_NODE);
    // The count was 1 from the query before, so this shows that a refused query resets it and
    // leaves no stale number to loop over.
    EXPECT_EQ(n, 0);
}

TEST_P(Graph, ConsumerFindsItsUpstreamNodeFromInsideConnected)
{
    // Set before connecting, because the lookup happens inside the consumer's Connected hook,
    // while the roster's Connect is still under way. A lookup that needed that Connect to finish
    // first would hang here.
    consumer->findUpstream = true;
    ASSERT_EQ(ConnectThem(), B_OK);
    EXPECT_EQ(consumer->upstreamNode.load(), producerNode.node);
}

TEST_P(Graph, NodeAskingTheRosterAboutItselfIsAnsweredOnItsOwnThread)
{
    ASSERT_EQ(Post(consumerNode, kDoAskAboutSelf), B_OK);
    ASSERT_TRUE(consumer->log.WaitFor("GetNextInput", 1, 2000000));
    // A status of 1 means no answer yet. B_OK is zero and error codes are negative, so 1 cannot be
    // mistaken for a result. GetNextInput is logged during the query, before its status is stored,
    // hence the extra wait.
    for (int i = 0; i < 200 && consumer->selfQueryStatus.load() == 1; i++)
        snooze(5000);
    EXPECT_EQ(consumer->selfQueryStatus.load(), B_OK);
    EXPECT_EQ(consumer->selfQueryCount.load(), 1);
    for (const Call& call : consumer->log.Calls())
        EXPECT_TRUE(call.onControlThread) << call.what;
}

TEST_P(Graph, ParametersAndBroadcastsReachAWatcher)
{
    float gain = 1.5f;
    ASSERT_EQ(Roster()->SetParameterValue(producerNode, 1, 0, &gain, sizeof(gain)), B_OK);
    float read = 0;
    size_t size = sizeof(read);
    bigtime_t lastChange = 0;
    ASSERT_EQ(Roster()->GetParameterValue(producerNode, 1, &lastChange, &read, &size), B_OK);
    EXPECT_EQ(read, 1.5f);
    EXPECT_EQ(size, sizeof(float));
    EXPECT_EQ(lastChange, 42);
    EXPECT_NE(Roster()->GetParameterValue(producerNode, 7, &lastChange, &read, &size), B_OK);
    // The consumer has no parameters to set, so the request is turned down by the kind of node and
    // not by the parameter id.
    EXPECT_EQ(Roster()->SetParameterValue(consumerNode, 1, 0, &gain, sizeof(gain)), B_MEDIA_BAD_NODE);

    BParameterWeb* web = nullptr;
    ASSERT_EQ(Roster()->GetParameterWebFor(producerNode, &web), B_OK);
    ASSERT_NE(web, nullptr);
    EXPECT_NE(web, producer->Web());  // a copy of its own for the caller
    EXPECT_EQ(web->Node().node, producerNode.node);
    // The web belongs to the caller, who has to delete it; the producer's own web is untouched.
    delete web;

    port_id watcher = create_port(16, "watcher");
    ASSERT_GE(watcher, 0);
    ASSERT_EQ(Roster()->StartWatching(watcher), B_OK);
    // Parameter notices only: nodes that come and go meanwhile (the system
    // time source, made on first use) are announced on the same port.
    auto readParameterNotice = [&](int32* code, media_parameter_notification* note, bigtime_t timeout) {
        // Skips node announcements and returns the first other message. A failed read is returned
        // too, so a timeout ends the loop. The timeout counts for each read, not for the whole
        // wait, and starts anew after a skipped message.
        for (;;) {
            ssize_t got = read_port_etc(watcher, code, note, sizeof(*note), B_RELATIVE_TIMEOUT, timeout);
            if (got < 0 || (*code != B_MEDIA_NODE_CREATED && *code != B_MEDIA_NODE_DELETED))
                return got;
        }
    };
    float value = 0.25f;
    ASSERT_EQ(Post(producerNode, kDoBroadcast, &value, sizeof(value)), B_OK);
    int32 code = 0;
    auto note = std::make_unique<media_parameter_notification>();
    ssize_t got = readParameterNotice(&code, note.get(), 2000000);
    ASSERT_GT(got, 0);
    EXPECT_EQ(code, B_MEDIA_NEW_PARAMETER_VALUE);
    EXPECT_EQ(note->node.node, producerNode.node);
    EXPECT_EQ(note->parameter, 1);
    ASSERT_EQ(note->size, sizeof(float));
    float sent;
    // The value travels as raw bytes in the notice, so it is copied out rather than read through a
    // float pointer.
    std::memcpy(&sent, note->value, sizeof(sent));
    EXPECT_EQ(sent, 0.25f);
    // The notice can be read here before the producer has stored the result of its broadcast, so
    // the status is polled while it is still 1.
    for (int i = 0; i < 200 && producer->broadcastStatus.load() == 1; i++)
        snooze(5000);
    EXPECT_EQ(producer->broadcastStatus.load(), B_OK);

    producer->broadcastStatus = 1;
    ASSERT_EQ(Post(producerNode, kDoBroadcastChanged), B_OK);
    got = readParameterNotice(&code, note.get(), 2000000);
    ASSERT_GT(got, 0);
    EXPECT_EQ(code, B_MEDIA_PARAMETER_CHANGED);
    EXPECT_EQ(note->node.node, producerNode.node);
    EXPECT_EQ(note->parameter, 1);

    ASSERT_EQ(Roster()->StopWatching(watcher), B_OK);
    ASSERT_EQ(Post(producerNode, kDoBroadcast, &value, sizeof(value)), B_OK);
    // The third message of this test to the producer: two broadcasts before the watcher left and
    // this one after. Waiting for it makes the silence checked next mean that the notice was not
    // delivered, not that the message had yet to be read.
    ASSERT_TRUE(producer->log.WaitFor("HandleMessage", 3));
    EXPECT_EQ(readParameterNotice(&code, note.get(), 100000), B_TIMED_OUT);
    delete_port(watcher);
}

TEST_P(Graph, ProducerRunModeDelayArrivesAsARunModeChange)
{
    ASSERT_EQ(Roster()->SetProducerRunModeDelay(producerNode, 35000, BMediaNode::B_RECORDING), B_OK);
    // Read without waiting: SetProducerRunModeDelay returns once the node has answered, so the
    // hook has already run.
    EXPECT_EQ(producer->runMode.load(), BMediaNode::B_RECORDING);
    EXPECT_EQ(producer->runModeDelay.load(), 35000);
    EXPECT_EQ(producer->RecordingDelay(), 35000);
    EXPECT_EQ(producer->RunMode(), BMediaNode::B_RECORDING);
    EXPECT_EQ(Roster()->SetProducerRunModeDelay(consumerNode, 35000), B_MEDIA_BAD_NODE);
}

TEST_P(Graph, PublishedLatencyReachesTheProducerAndIsRemembered)
{
    ASSERT_EQ(ConnectThem(), B_OK);
    bigtime_t latency = 0;
    // Before anything is published the roster reports that it has no value, rather than a latency
    // of zero, which would be a valid answer.
    EXPECT_EQ(Roster()->GetLastPublishedLatency(consumerNode, &latency), B_NAME_NOT_FOUND);
    bigtime_t published = 3600;
    ASSERT_EQ(Post(consumerNode, kDoPublishLatency, &published, sizeof(published)), B_OK);
    ASSERT_TRUE(producer->log.WaitFor("LatencyChanged", 1));
    EXPECT_EQ(producer->latencyChangedTo.load(), 3600);
    ASSERT_EQ(Roster()->GetLastPublishedLatency(consumerNode, &latency), B_OK);
    EXPECT_EQ(latency, 3600);
    // The value is kept for the node that published it, not for the producer that was told of it.
    EXPECT_EQ(Roster()->GetLastPublishedLatency(producerNode, &latency), B_NAME_NOT_FOUND);
}

TEST_P(Graph, SendingToAReleasedNodeFailsAndTheSenderKeepsTheBuffer)
{
    ASSERT_EQ(ConnectThem(), B_OK);
    // Copied while the consumer is alive; ReleaseNode deletes the object, and its Input() cannot
    // be asked afterwards.
    const media_destination destination = consumer->Input().destination;
    // The counter goes on across tests, so only its difference tells whether this release
    // destroyed the node.
    int destroyedBefore = TestConsumer::Destroyed().load();
    ASSERT_EQ(Roster()->ReleaseNode(consumerNode), B_OK);
    consumer = nullptr;
    EXPECT_EQ(TestConsumer::Destroyed().load(), destroyedBefore + 1);

    BBufferGroup group(256, 2);
    BBuffer* buffer = group.RequestBuffer(256, 1000000);
    ASSERT_NE(buffer, nullptr);
    // A recognisable value: had the failed send left its own destination in the header, the 77
    // would be gone.
    buffer->Header()->destination = 77;
    EXPECT_EQ(producer->SendTo(buffer, destination), B_MEDIA_BAD_DESTINATION);
    EXPECT_EQ(group.CountBuffersOut(), 1);
    EXPECT_EQ(buffer->Header()->destination, 77);  // handed back untouched
    // A failed send leaves the buffer with the sender, who must recycle it, or it would stay out
    // of its group.
    buffer->Recycle();
    EXPECT_EQ(group.CountBuffersOut(), 0);
}

TEST_P(Graph, RequestsToAReleasedNodeFailAtOnce)
{
    ASSERT_EQ(Roster()->ReleaseNode(consumerNode), B_OK);
    consumer = nullptr;
    bigtime_t start = system_time();
    EXPECT_EQ(Roster()->StartNode(consumerNode, 0), B_MEDIA_BAD_NODE);
    media_input inputs[2];
    // Not zero beforehand, so the check below proves that the failing call wrote the count.
    int32 count = 5;
    EXPECT_EQ(Roster()->GetAllInputsFor(consumerNode, inputs, 2, &count), B_MEDIA_BAD_NODE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Roster()->ReleaseNode(consumerNode), B_MEDIA_BAD_NODE);
    // The roster knows that the node is gone and refuses at once; requests that waited for an
    // answer nobody sends would run into the time limit instead.
    EXPECT_LT(system_time() - start, 1000000);
    EXPECT_EQ(write_port(consumerNode.port, 1, nullptr, 0), B_BAD_PORT_ID);
}

TEST_P(Graph, TheControlThreadStartsOnceAndQuitsOnce)
{
    const thread_id thread = consumer->ControlThread();
    ASSERT_GE(thread, 0);
    // Run on a looper that is already running changes nothing: the same thread keeps serving the
    // port.
    consumer->Run();
    EXPECT_EQ(consumer->ControlThread(), thread);
    EXPECT_EQ(consumer->SetPriority(B_URGENT_DISPLAY_PRIORITY), B_OK);
    EXPECT_EQ(consumer->Priority(), B_URGENT_DISPLAY_PRIORITY);

    consumer->Quit();
    EXPECT_EQ(consumer->ControlThread(), -1);
    EXPECT_EQ(consumer->RunState(), BMediaEventLooper::B_TERMINATED);
    // A second Quit has no thread left to end and has to return without waiting for one.
    consumer->Quit();
    // Nobody reads the port any more: a request runs into the time limit.
    const bigtime_t oldTimeout = Roster()->RequestTimeout();
    Roster()->SetRequestTimeout(50000);
    // The node is still registered and its port still exists, so the request is accepted and then
    // times out. A released node answers B_MEDIA_BAD_NODE instead.
    EXPECT_EQ(Roster()->StartNode(consumerNode, 0), B_TIMED_OUT);
    Roster()->SetRequestTimeout(oldTimeout);
}

TEST_P(Graph, QuitFromTheControlThreadEndsTheLoopAfterTheMessage)
{
    // Quit called on the control thread cannot join itself, so the loop ends after this message
    // and the join is left to the release.
    ASSERT_EQ(Post(consumerNode, kDoQuit), B_OK);
    ASSERT_TRUE(consumer->log.WaitFor("HandleMessage", 1));
    const bigtime_t oldTimeout = Roster()->RequestTimeout();
    Roster()->SetRequestTimeout(200000);
    // The loop is gone, so this request stays unanswered; the release that
    // follows still joins the finished thread and deletes the node.
    media_input inputs[2];
    int32 count = 0;
    EXPECT_EQ(Roster()->GetAllInputsFor(consumerNode, inputs, 2, &count), B_TIMED_OUT);
    Roster()->SetRequestTimeout(oldTimeout);
    int destroyedBefore = TestConsumer::Destroyed().load();
    EXPECT_EQ(Roster()->ReleaseNode(consumerNode), B_OK);
    consumer = nullptr;
    EXPECT_EQ(TestConsumer::Destroyed().load(), destroyedBefore + 1);
    EXPECT_EQ(write_port(consumerNode.port, 1, nullptr, 0), B_BAD_PORT_ID);
}

TEST_P(Graph, TheSystemTimeSourceOutlivesARelease)
{
    media_node clock;
    ASSERT_EQ(Roster()->GetSystemTimeSource(&clock), B_OK);
    EXPECT_EQ(consumer->TimeSource()->ID(), clock.node);
    EXPECT_FALSE(consumer->TimeSource()->IsOffline());
    // Reported as a success although the system time source stays. The lookup below finds the same
    // id with the same port, so it was not replaced by a new one either.
    EXPECT_EQ(Roster()->ReleaseNode(clock), B_OK);
    media_node again;
    ASSERT_EQ(Roster()->GetNodeFor(clock.node, &again), B_OK);
    EXPECT_EQ(again.port, clock.port);
    // Still answering on its own thread.
    EXPECT_EQ(Roster()->StartNode(clock, 0), B_OK);
    bigtime_t before = system_time();
    bigtime_t now = consumer->TimeSource()->Now();
    // Bracketed by two readings of the system clock, so the source must run on real time without
    // any offset.
    EXPECT_GE(now, before);
    EXPECT_LE(now, system_time());
}

TEST_P(Graph, BusyNodeTimesOutAndItsLateAnswerIsDropped)
{
    const bigtime_t oldTimeout = Roster()->RequestTimeout();
    Roster()->SetRequestTimeout(100000);
    bigtime_t busy = 400000;
    ASSERT_EQ(Post(consumerNode, kDoBlock, &busy, sizeof(busy)), B_OK);
    bigtime_t start = system_time();
    EXPECT_EQ(Roster()->StartNode(consumerNode, 0), B_TIMED_OUT);
    // The caller gives up after 100 ms while the node is busy for 400 ms. The bound of 350 ms lies
    // between the two, so waiting for the node to finish would fail here.
    EXPECT_LT(system_time() - start, 350000);
    Roster()->SetRequestTimeout(oldTimeout);
    // The start request was dropped unrun (its caller gave up first); the
    // next request still gets its own answer.
    media_input inputs[2];
    int32 count = 0;
    // This request waits out what is left of the block, about 300 ms, and therefore needs the old
    // limit back. One input in the answer shows that it was not mixed up with the abandoned start
    // request.
    EXPECT_EQ(Roster()->GetAllInputsFor(consumerNode, inputs, 2, &count), B_OK);
    EXPECT_EQ(count, 1);
}

}  // namespace

// Each TEST_P above runs twice, once with threads and once with the runner, and the scheduler's
// name is added to the test name so that a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Schedulers, Graph, ::testing::Values(Scheduler::kThreads, Scheduler::kRunner),
                         [](const auto& info) { return SchedulerName(info.param); });
