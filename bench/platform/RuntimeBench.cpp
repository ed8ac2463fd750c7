// What a buffer costs on its way through the runtime, against the floor of
// a plain two-thread queue built from a mutex and a condition variable.
//
//   Hop:   the benchmark thread sends one buffer to a node; the node's
//          control thread receives it and recycles it; the benchmark thread
//          waits for it in its group. Bare: one item through a queue to a
//          worker and back through a second queue.
//   Chain: the benchmark thread feeds 5 nodes in a row (4 forwarding on
//          their control threads through the event queue, the last
//          recycling), 16 buffers in flight. Bare: the same five threads and
//          16 tokens on plain queues.
#include <Buffer.h>
#include <BufferConsumer.h>
#include <BufferGroup.h>
#include <BufferProducer.h>
#include <MediaEventLooper.h>
#include <MediaRoster.h>
#include <TimeSource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A pass-through node: a buffer that arrives is queued as a timed event (due
// at once) and sent on from HandleEvent, the way a filter node does it; the
// last node of a chain recycles.
class Relay : public BBufferConsumer, public BBufferProducer, public BMediaEventLooper {
public:
    explicit Relay(const char* name, bool viaQueue)
        : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BBufferProducer(B_MEDIA_RAW_AUDIO),
          BMediaEventLooper(), fViaQueue(viaQueue)
    {
    }

    BMediaAddOn* AddOn(int32*) const override { return nullptr; }
    media_destination Input() { return media_destination(ControlPort(), 0); }
    // Set before buffers flow.
    media_destination next;

    // The benchmark thread feeds the first node through this.
    status_t Feed(BBuffer* buffer, const media_destination& to) { return SendBuffer(buffer, to); }

protected:
    void BufferReceived(BBuffer* buffer) override
    {
        if (!fViaQueue) {
            mForward(buffer);
            return;
        }
        media_timed_event event(buffer->Header()->start_time, BTimedEventQueue::B_HANDLE_BUFFER, buffer,
                                BTimedEventQueue::B_RECYCLE_BUFFER);
        if (EventQueue()->AddEvent(event) != B_OK)
            buffer->Recycle();
    }
    void HandleEvent(const media_timed_event* event, bigtime_t, bool) override
    {
        if (event->type == BTimedEventQueue::B_HANDLE_BUFFER)
            mForward(static_cast<BBuffer*>(event->pointer));
    }
    void mForward(BBuffer* buffer)
    {
        if (next.port < 0 || SendBuffer(buffer, next) != B_OK)
            buffer->Recycle();
    }

    status_t HandleMessage(int32, const void*, size_t) override { return B_ERROR; }
    status_t AcceptFormat(const media_destination&, media_format*) override { return B_OK; }
    status_t GetNextInput(int32*, media_input*) override { return B_BAD_INDEX; }
    void DisposeInputCookie(int32) override {}
    void ProducerDataStatus(const media_destination&, int32, bigtime_t) override {}
    status_t GetLatencyFor(const media_destination&, bigtime_t* latency, media_node_id*) override
    {
        *latency = 0;
        return B_OK;
    }
    status_t Connected(const media_source&, const media_destination&, const media_format&,
                       media_input*) override { return B_ERROR; }
    void Disconnected(const media_source&, const media_destination&) override {}
    status_t FormatChanged(const media_source&, const media_destination&, int32,
                           const media_format&) override { return B_OK; }
    status_t FormatSuggestionRequested(media_type, int32, media_format*) override { return B_ERROR; }
    status_t FormatProposal(const media_source&, media_format*) override { return B_ERROR; }
    status_t FormatChangeRequested(const media_source&, const media_destination&, media_format*,
                                   int32*) override { return B_ERROR; }
    status_t GetNextOutput(int32*, media_output*) override { return B_BAD_INDEX; }
    status_t DisposeOutputCookie(int32) override { return B_OK; }
    status_t SetBufferGroup(const media_source&, BBufferGroup*) override { return B_ERROR; }
    status_t PrepareToConnect(const media_source&, const media_destination&, media_format*, media_source*,
                              char*) override { return B_ERROR; }
    void Connect(status_t, const media_source&, const media_destination&, const media_format&,
                 char*) override {}
    void Disconnect(const media_source&, const media_destination&) override {}
    void LateNoticeReceived(const media_source&, bigtime_t, bigtime_t) override {}
    void EnableOutput(const media_source&, bool, int32*) override {}

private:
    bool fViaQueue;
};

// Nodes registered for one benchmark run and released after it.
struct Chain {
    std::vector<Relay*> nodes;

    Chain(int count, bool viaQueue)
    {
        for (int i = 0; i < count; i++) {
            Relay* node = new Relay("bench relay", viaQueue);
            BMediaRoster::Roster()->RegisterNode(node);
            nodes.push_back(node);
        }
        for (int i = 0; i + 1 < count; i++)
            nodes[i]->next = nodes[i + 1]->Input();
    }
    ~Chain()
    {
        for (Relay* node : nodes)
            BMediaRoster::Roster()->ReleaseNode(node->Node());
    }
};

// The bare reference: a queue of pointers on one mutex and one condition
// variable, the least two threads need to hand something over.
template <typename T>
class BareQueue {
public:
    void Push(T item)
    {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fItems.push_back(item);
        }
        fReady.notify_one();
    }
    T Pop()
    {
        std::unique_lock<std::mutex> guard(fLock);
        fReady.wait(guard, [&] { return !fItems.empty(); });
        T item = fItems.front();
        fItems.pop_front();
        return item;
    }

private:
    std::mutex fLock;
    std::condition_variable fReady;
    std::deque<T> fItems;
};

constexpr size_t kBufferSize = 4096;

void BM_BufferHop(benchmark::State& state)
{
    Chain chain(1, false);
    Relay* node = chain.nodes[0];
    BBufferGroup group(kBufferSize, 1);
    const media_destination to = node->Input();
    for (auto _ : state) {
        BBuffer* buffer = group.RequestBuffer(kBufferSize, B_INFINITE_TIMEOUT);
        buffer->Header()->start_time = 0;
        node->Feed(buffer, to);
    }
    group.ReclaimAllBuffers();
}

void BM_BareHop(benchmark::State& state)
{
    // Warm the deques so that neither side allocates in the loop.
    BareQueue<int*> work, back;
    int token = 0;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (;;) {
            int* item = work.Pop();
            if (!item)
                break;
            back.Push(item);
        }
    });
    back.Push(&token);
    for (auto _ : state) {
        int* item = back.Pop();
        work.Push(item);
    }
    back.Pop();
    work.Push(nullptr);
    worker.join();
}

constexpr int kChainNodes = 5;
constexpr int kInFlight = 16;

void BM_ChainThroughput(benchmark::State& state)
{
    // The benchmark thread is the first node; four relays follow.
    Chain chain(kChainNodes - 1, true);
    BBufferGroup group(kBufferSize, kInFlight);
    Relay* first = chain.nodes[0];
    const media_destination to = first->Input();
    for (auto _ : state) {
        BBuffer* buffer = group.RequestBuffer(kBufferSize, B_INFINITE_TIMEOUT);
        buffer->Header()->start_time = 0;
        first->Feed(buffer, to);
    }
    group.ReclaimAllBuffers();
    state.SetItemsProcessed(state.iterations());
}

void BM_BareChainThroughput(benchmark::State& state)
{
    const int stages = kChainNodes - 1;
    std::vector<std::unique_ptr<BareQueue<int*>>> queues;
    for (int i = 0; i < stages; i++)
        queues.push_back(std::make_unique<BareQueue<int*>>());
    BareQueue<int*> freeList;
    std::vector<int> tokens(kInFlight);
    for (int& t : tokens)
        freeList.Push(&t);
    std::vector<std::thread> workers;
    for (int i = 0; i < stages; i++) {
        workers.emplace_back([&, i] {
            for (;;) {
                int* item = queues[i]->Pop();
                if (!item) {
                    if (i + 1 < stages)
                        queues[i + 1]->Push(nullptr);
                    break;
                }
                if (i + 1 < stages)
                    queues[i + 1]->Push(item);
                else
                    freeList.Push(item);
            }
        });
    }
    for (auto _ : state) {
        int* item = freeList.Pop();
        queues[0]->Push(item);
    }
    for (int i = 0; i < kInFlight; i++)
        freeList.Pop();
    queues[0]->Push(nullptr);
    for (std::thread& t : workers)
        t.join();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BufferHop)->UseRealTime();
BENCHMARK(BM_BareHop)->UseRealTime();
BENCHMARK(BM_ChainThroughput)->UseRealTime();
BENCHMARK(BM_BareChainThroughput)->UseRealTime();

BENCHMARK_MAIN();
