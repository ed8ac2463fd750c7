// The offline runner: every node of a run on one thread, ends found exactly.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <cstring>

using namespace rt;

namespace {

BMediaRoster* Roster()
{
    return BMediaRoster::Roster();
}

// Sends `count` buffers of a group of its own, one per event, from the
// start on: a group smaller than the count makes every send after the
// first few wait for a buffer to come home.
class Source : public TestProducer {
public:
    Source(const char* name, int count, int32 groupSize) : BMediaNode(name), TestProducer(name), fCount(count), fGroupSize(groupSize)
    {
    }
    ~Source() override { delete fGroup; }

    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::atomic<thread_id> sendingThread{-1};

protected:
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override
    {
        if (event->type == BTimedEventQueue::B_START) {
            fGroup = new BBufferGroup(256, fGroupSize);
            media_timed_event next(event->event_time, BTimedEventQueue::B_USER_EVENT);
            EventQueue()->AddEvent(next);
        }
        if (event->type != BTimedEventQueue::B_USER_EVENT)
            return TestProducer::HandleEvent(event, lateness, realTimeEvent);
        sendingThread = find_thread(nullptr);
        BBuffer* buffer = fGroup->RequestBuffer(256, 2000000);
        if (buffer == nullptr) {
            failed++;
            return;
        }
        buffer->Header()->start_time = event->event_time;
        log.Add("Send", true);
        if (Send(buffer) != B_OK) {
            buffer->Recycle();
            failed++;
            return;
        }
        if (++sent < fCount) {
            media_timed_event next(event->event_time + 1000, BTimedEventQueue::B_USER_EVENT);
            EventQueue()->AddEvent(next);
        }
    }

private:
    int fCount;
    int32 fGroupSize;
    BBufferGroup* fGroup = nullptr;
};

// Keeps every buffer it is sent until told to let them go.
class Keeper : public TestConsumer {
public:
    explicit Keeper(const char* name) : BMediaNode(name), TestConsumer(name, false) {}
    ~Keeper() override { LetGo(); }
    void BufferReceived(BBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(fKeptLock);
        fKept.push_back(buffer);
    }
    void LetGo()
    {
        std::lock_guard<std::mutex> guard(fKeptLock);
        for (BBuffer* buffer : fKept)
            buffer->Recycle();
        fKept.clear();
    }

private:
    std::mutex fKeptLock;
    std::vector<BBuffer*> fKept;
};

// Tells its producer its latency, its own share over what its consumer
// last said, whenever that changes: when its output is connected, when its
// consumer tells it of a change below, and once its first buffer has gone
// through and it knows what its own work costs (as a filter that times its
// work does).
class LatencyFilter : public TestFilter {
public:
    explicit LatencyFilter(const char* name) : BMediaNode(name), TestFilter(name) {}

protected:
    void Connect(status_t error, const media_source& source, const media_destination& destination,
                 const media_format& format, char* ioName) override
    {
        TestFilter::Connect(error, source, destination, format, ioName);
        bigtime_t downstream = 0;
        media_node_id timeSource = -1;
        if (error == B_OK && FindLatencyFor(destination, &downstream, &timeSource) == B_OK) {
            fDownstream = downstream;
            Publish();
        }
    }
    void LatencyChanged(const media_source&, const media_destination&, bigtime_t latency, uint32) override
    {
        fDownstream = latency;
        Publish();
    }
    void HandleEvent(const media_timed_event* event, bigtime_t lateness, bool realTimeEvent) override
    {
        TestFilter::HandleEvent(event, lateness, realTimeEvent);
        if (event->type == BTimedEventQueue::B_HANDLE_BUFFER && fOwn == 0) {
            fOwn = 10;
            Publish();
        }
    }

private:
    void Publish()
    {
        const media_input input = Input();
        if (input.source != media_source::null)
            SendLatencyChange(input.source, input.destination, fDownstream + fOwn, 0);
    }

    bigtime_t fDownstream = 0;  // control thread
    bigtime_t fOwn = 0;
};

// A source, `filters` filters and a sink on one offline time source, all
// adopted by the runner, connected and started while it is held.
class RunOf {
public:
    RunOf(int filters, int count, int32 groupSize, bool keep = false, bool latencies = false)
    {
        runner = zmedia::OfflineRunner::Default();
        runner->Adopt(true);
        media_node clock;
        EXPECT_EQ(Roster()->CreateOfflineTimeSource(&clock), B_OK);
        timeSource = clock;
        source = new Source("runner source", count, groupSize);
        nodes.push_back(source);
        for (int i = 0; i < filters; i++) {
            const std::string name = "runner filter " + std::to_string(i);
            TestFilter* filter = latencies ? new LatencyFilter(name.c_str()) : new TestFilter(name.c_str());
            this->filters.push_back(filter);
            nodes.push_back(filter);
        }
        if (keep) {
            keeper = new Keeper("runner keeper");
            sink = keeper;
        } else {
            sink = new TestConsumer("runner sink", false);
        }
        nodes.push_back(sink);
        for (BMediaNode* node : nodes) {
            EXPECT_EQ(Roster()->RegisterNode(node), B_OK);
            EXPECT_EQ(Roster()->SetTimeSourceFor(node->ID(), clock.node), B_OK);
        }
        runner->Adopt(false);
        runner->Hold();
        media_source from = source->Output().source;
        for (TestFilter* filter : this->filters) {
            Connect(from, filter->Input().destination);
            from = filter->Output().source;
        }
        Connect(from, sink->Input().destination);
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            EXPECT_EQ(Roster()->StartNode((*it)->Node(), 0), B_OK);
    }
    ~RunOf()
    {
        runner->Go();
        if (keeper)
            keeper->LetGo();
        for (BMediaNode* node : nodes)
            Roster()->ReleaseNode(node->Node());
        Roster()->ReleaseNode(timeSource);
    }
    void Connect(const media_source& from, const media_destination& to)
    {
        media_format format = AudioFormat();
        media_output output;
        media_input input;
        EXPECT_EQ(Roster()->Connect(from, to, &format, &output, &input), B_OK);
    }
    // The hook calls of every node, in the order they ran.
    std::vector<std::string> Order()
    {
        std::vector<Call> all;
        auto take = [&](Log& log, const std::string& who) {
            for (Call call : log.Calls()) {
                call.what = who + ":" + call.what;
                all.push_back(call);
            }
        };
        take(source->log, "source");
        for (size_t i = 0; i < filters.size(); i++)
            take(filters[i]->log, "filter" + std::to_string(i));
        take(sink->log, "sink");
        std::sort(all.begin(), all.end(), [](const Call& a, const Call& b) { return a.sequence < b.sequence; });
        std::vector<std::string> names;
        for (const Call& call : all)
            names.push_back(call.what);
        return names;
    }

    zmedia::OfflineRunner* runner;
    media_node timeSource;
    Source* source;
    std::vector<TestFilter*> filters;
    TestConsumer* sink;
    Keeper* keeper = nullptr;
    std::vector<BMediaNode*> nodes;
};

TEST(OfflineRunner, AdoptedLoopersStartNoThreadAndRunOnTheRunnersThread)
{
    RunOf run(2, 40, 3);
    const thread_id thread = run.runner->Thread();
    ASSERT_GE(thread, 0);
    for (BMediaNode* node : run.nodes)
        EXPECT_EQ(node->_Looper()->ControlThread(), thread) << node->Name();
    run.runner->Go();
    std::string holders = "unset";
    ASSERT_EQ(run.runner->WaitUntilIdle(5000000, &holders), B_OK);
    EXPECT_EQ(holders, "");
    EXPECT_EQ(run.source->sent.load(), 40);
    EXPECT_EQ(run.source->failed.load(), 0);
    EXPECT_EQ(run.source->sendingThread.load(), thread);
    EXPECT_EQ(run.sink->buffersReceived.load(), 40);
    for (TestFilter* filter : run.filters)
        EXPECT_EQ(filter->forwarded.load(), 40);
    // The requests of the build (from this thread) ran on the runner's
    // thread too, as on a control thread.
    for (const Call& call : run.sink->log.Calls())
        EXPECT_TRUE(call.onControlThread) << call.what;
}

TEST(OfflineRunner, HeldItHandlesRequestsButNoEvent)
{
    RunOf run(1, 5, 2);
    // Started while held: nothing has been sent yet.
    ASSERT_EQ(run.runner->WaitUntilIdle(5000000), B_OK);
    EXPECT_EQ(run.source->sent.load(), 0);
    EXPECT_EQ(run.sink->log.Count("Connected"), 1);
    run.runner->Go();
    ASSERT_EQ(run.runner->WaitUntilIdle(5000000), B_OK);
    EXPECT_EQ(run.source->sent.load(), 5);
}

// Let go while the runner may be in a pass it began held (the start
// requests are still being handled): the events that pass could not run
// are run after all, and the runner is idle only once they are.
TEST(OfflineRunner, LetGoInTheMiddleOfAHeldPassItRunsTheEventsAfterAll)
{
    for (int i = 0; i < 300; i++) {
        RunOf run(0, 1, 2);
        run.runner->Go();
        ASSERT_EQ(run.runner->WaitUntilIdle(5000000), B_OK);
        ASSERT_EQ(run.source->sent.load(), 1) << "round " << i;
        ASSERT_EQ(run.sink->buffersReceived.load(), 1) << "round " << i;
    }
}

// A group of two for a hundred buffers: every wait for a buffer turns the
// nodes downstream, which send the buffers home, on the same thread.
TEST(OfflineRunner, AWaitForABufferTurnsTheNodesDownstream)
{
    RunOf run(3, 100, 2);
    run.runner->Go();
    ASSERT_EQ(run.runner->WaitUntilIdle(5000000), B_OK);
    EXPECT_EQ(run.source->sent.load(), 100);
    EXPECT_EQ(run.source->failed.load(), 0);
    EXPECT_EQ(run.sink->buffersReceived.load(), 100);
}

// A node that keeps the buffers: the source's wait ends at once, since
// nothing in the run can bring one home, and the run ends naming the holder.
TEST(OfflineRunner, AStalledRunEndsAtOnceNamingWhoHoldsTheBuffers)
{
    RunOf run(1, 10, 3, true);
    const bigtime_t start = system_time();
    run.runner->Go();
    std::string holders;
    ASSERT_EQ(run.runner->WaitUntilIdle(5000000, &holders), B_OK);
    // Far below the source's two-second wait for a buffer.
    EXPECT_LT(system_time() - start, 1000000);
    EXPECT_EQ(run.source->sent.load(), 3);
    EXPECT_GE(run.source->failed.load(), 1);
    EXPECT_EQ(holders, "\"runner keeper\" (node " + std::to_string(run.keeper->ID()) + ") holds 3 buffers");
}

TEST(OfflineRunner, TwoRunsOfTheSamePipelineRunTheirHooksInTheSameOrder)
{
    std::vector<std::string> first, second;
    for (std::vector<std::string>* order : {&first, &second}) {
        RunOf run(2, 30, 2);
        run.runner->Go();
        ASSERT_EQ(run.runner->WaitUntilIdle(5000000), B_OK);
        *order = run.Order();
    }
    // Every send and every arrival is in it.
    EXPECT_GT(first.size(), 60u);
    EXPECT_EQ(first, second);
}

// A question asked inside another request (the producer asks the consumer
// for its latency during Connect) is a call on the same thread; a node
// connecting its own input from its hook gets the question back into
// itself while it waits.
TEST(OfflineRunner, ANodeConnectsItsOwnInputFromItsHook)
{
    zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
    runner->Adopt(true);
    auto* producer = new TestProducer("self producer");
    auto* consumer = new TestConsumer("self consumer");
    ASSERT_EQ(Roster()->RegisterNode(producer), B_OK);
    ASSERT_EQ(Roster()->RegisterNode(consumer), B_OK);
    runner->Adopt(false);
    media_source from = producer->Output().source;
    ASSERT_EQ(Post(consumer->Node(), kDoConnectSelf, &from, sizeof(from)), B_OK);
    ASSERT_EQ(runner->WaitUntilIdle(5000000), B_OK);
    EXPECT_EQ(consumer->selfConnectStatus.load(), B_OK);
    EXPECT_EQ(producer->downstreamLatency.load(), 1234);
    EXPECT_EQ(consumer->Input().source, from);
    // Answered at once, not after a time limit.
    EXPECT_LT(consumer->selfConnectTook.load(), 1000000);
    Roster()->ReleaseNode(producer->Node());
    Roster()->ReleaseNode(consumer->Node());
}

TEST(OfflineRunner, AQuitLooperLeavesTheRunnerAndItsThreadEnds)
{
    zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
    runner->Adopt(true);
    auto* consumer = new TestConsumer("leaving consumer");
    ASSERT_EQ(Roster()->RegisterNode(consumer), B_OK);
    runner->Adopt(false);
    EXPECT_EQ(runner->CountLoopers(), 1);
    Roster()->ReleaseNode(consumer->Node());
    EXPECT_EQ(runner->CountLoopers(), 0);
    EXPECT_TRUE(WaitUntil([&] { return runner->Thread() < 0; }));
}

// Counts the messages of one code that came whole: each says its own size
// in its first word and is filled with it.
class SizeChecker : public TestConsumer {
public:
    static constexpr int32 kSized = 0x2000;
    explicit SizeChecker(const char* name) : BMediaNode(name), TestConsumer(name, false) {}
    std::atomic<int> whole{0};
    std::atomic<int> cut{0};

protected:
    status_t HandleMessage(int32 message, const void* data, size_t size) override
    {
        if (message != kSized)
            return TestConsumer::HandleMessage(message, data, size);
        uint32 said = 0;
        if (size >= sizeof(said))
            std::memcpy(&said, data, sizeof(said));
        const auto* bytes = static_cast<const unsigned char*>(data);
        bool intact = said == size;
        for (size_t i = sizeof(said); intact && i < size; i++)
            intact = bytes[i] == (unsigned char)said;
        (intact ? whole : cut)++;
        return B_OK;
    }
};

// A message that lands on an adopted looper's port while its turn finds
// the port empty is read on a later turn, whole: each message here is
// larger than any before it, so none fits the buffer the runner has.
TEST(OfflineRunner, AMessageThatLandsDuringATurnIsReadWhole)
{
    zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
    runner->Adopt(true);
    auto* checker = new SizeChecker("size checker");
    ASSERT_EQ(Roster()->RegisterNode(checker), B_OK);
    runner->Adopt(false);
    const port_id port = checker->ControlPort();
    // Each larger than the one before, up to the largest a port takes.
    constexpr uint32 kStep = 16;
    constexpr int kCount = (B_MAX_PORT_MESSAGE_SIZE - 64) / kStep;
    std::vector<unsigned char> message;
    int sent = 0;
    for (int j = 0; j < kCount; j++) {
        const uint32 size = 64 + (uint32)j * kStep;
        message.assign(size, (unsigned char)size);
        std::memcpy(message.data(), &size, sizeof(size));
        // Written as the runner, done with the one before, looks at the
        // port again: at a different moment of that look each time.
        for (std::atomic<int> spin{j % 97}; spin.load(std::memory_order_relaxed) > 0;)
            spin.fetch_sub(1, std::memory_order_relaxed);
        ASSERT_EQ(write_port_etc(port, SizeChecker::kSized, message.data(), size, B_RELATIVE_TIMEOUT, 2000000),
                  B_OK);
        sent++;
        const bigtime_t end = system_time() + 5000000;
        while (checker->whole + checker->cut < sent && system_time() < end)
            std::this_thread::yield();
    }
    EXPECT_TRUE(WaitUntil([&] { return checker->whole + checker->cut == sent; }));
    EXPECT_EQ(checker->cut.load(), 0);
    EXPECT_EQ(checker->whole.load(), kCount);
    Roster()->ReleaseNode(checker->Node());
}

// Every filter of a chain tells its producer of its latency when it is
// connected and again when its first buffer has gone through, and passes
// on every change below it. Delivered one by one, that is a notice per
// link for every change below it (the first filter of a chain of N hears
// of about 2N); kept and delivered from the end of the chain up, newer
// replacing older, each link's count stays the same whatever the length
// of the chain, and the newest word still reaches the top.
TEST(OfflineRunner, LatencyNoticesOfAChainStayLinearInItsLength)
{
    BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(true);
    struct Counts {
        int64 total = 0;
        int64 most = 0;
        bigtime_t topLatency = -1;
    };
    auto count = [](int length) {
        Counts counts;
        RunOf run(length, 3, 2, false, true);
        run.runner->Go();
        EXPECT_EQ(run.runner->WaitUntilIdle(30000000), B_OK);
        EXPECT_EQ(run.sink->buffersReceived.load(), 3);
        for (TestFilter* filter : run.filters) {
            int64 notices = -1;
            EXPECT_EQ(Roster()->CountLatencyNotices(filter->Node(), &notices), B_OK);
            counts.total += notices;
            counts.most = std::max(counts.most, notices);
        }
        EXPECT_EQ(Roster()->GetLastPublishedLatency(run.filters.front()->Node(), &counts.topLatency), B_OK);
        // The sink's own latency below every filter's share.
        EXPECT_EQ(counts.topLatency, 1234 + 10 * length);
        return counts;
    };
    const Counts shorter = count(100);
    const Counts longer = count(1000);
    BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(false);
    EXPECT_LE(longer.most, shorter.most + 1) << "a link of the longer chain heard of more changes";
    EXPECT_LE((double)longer.total / 1000, 1.2 * (double)shorter.total / 100)
        << shorter.total << " notices for 100 links, " << longer.total << " for 1000";
}

// A notice kept for a node that leaves before its round goes with it: the
// round that comes delivers nothing to the port the node had, and the run
// goes on to its end.
TEST(OfflineRunner, ANoticeKeptForANodeThatLeavesGoesWithIt)
{
    BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(true);
    {
        // Held while it is built: the second filter's notice (its output
        // connected) waits for the first.
        RunOf run(2, 3, 2, false, true);
        TestFilter* leaving = run.filters[0];
        const media_node node = leaving->Node();
        int64 sent = 0;
        ASSERT_EQ(Roster()->CountLatencyNotices(run.filters[1]->Node(), &sent), B_OK);
        EXPECT_EQ(sent, 1);
        run.nodes.erase(std::find(run.nodes.begin(), run.nodes.end(), leaving));
        run.filters.erase(run.filters.begin());
        ASSERT_EQ(Roster()->ReleaseNode(node), B_OK);
        EXPECT_EQ(port_count(node.port), B_BAD_PORT_ID);
        run.runner->Go();
        std::string holders = "unset";
        ASSERT_EQ(run.runner->WaitUntilIdle(5000000, &holders), B_OK);
        EXPECT_EQ(holders, "");
        // The source's buffers found no consumer and went home.
        EXPECT_EQ(run.sink->buffersReceived.load(), 0);
    }
    BMediaRoster::Roster()->SetMergeUnreadLatencyNotices(false);
}

// A test's thread can turn the runner's loopers itself only when no run
// is on: with a run's loopers adopted (and the runner's thread turning
// them) it is refused, and once they are gone it is let in and out.
TEST(OfflineRunner, AThreadAttachesOnlyWhenNoRunIsOn)
{
    zmedia::OfflineRunner* runner = zmedia::OfflineRunner::Default();
    {
        RunOf run(1, 2, 2);
        EXPECT_EQ(runner->Attach(), B_BUSY);
        EXPECT_FALSE(runner->RunUntilIdle());
        EXPECT_EQ(runner->Detach(), B_NOT_ALLOWED);
        run.runner->Go();
        ASSERT_EQ(run.runner->WaitUntilIdle(5000000), B_OK);
        EXPECT_EQ(run.sink->buffersReceived.load(), 2);
    }
    ASSERT_EQ(runner->Attach(), B_OK);
    EXPECT_EQ(runner->Thread(), find_thread(nullptr));
    EXPECT_FALSE(runner->RunUntilIdle());
    EXPECT_EQ(runner->Detach(), B_OK);
    EXPECT_EQ(runner->Thread(), -1);
}

TEST(OfflineRunner, TheThreadedSchedulerCanBeChosen)
{
    const char* old = getenv("ZMEDIA_OFFLINE_SCHEDULER");
    std::string saved = old ? old : "";
    setenv("ZMEDIA_OFFLINE_SCHEDULER", "threads", 1);
    EXPECT_FALSE(zmedia::OfflineRunner::Chosen());
    EXPECT_EQ(Roster()->OfflineRunner(), nullptr);
    unsetenv("ZMEDIA_OFFLINE_SCHEDULER");
    EXPECT_TRUE(zmedia::OfflineRunner::Chosen());
    zmedia::OfflineRunner* runner = Roster()->OfflineRunner();
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(zmedia::OfflineRunner::AdoptingHere(), runner);
    runner->Adopt(false);
    EXPECT_EQ(zmedia::OfflineRunner::AdoptingHere(), nullptr);
    if (old)
        setenv("ZMEDIA_OFFLINE_SCHEDULER", saved.c_str(), 1);
}

}  // namespace
