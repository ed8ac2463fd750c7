// A long chain built, run and taken apart in one process, with the offline
// runner or a thread per node: a source, N filters and a sink on one
// offline time source, connected link by link through the roster from the
// main thread (as the host does), started, BUFFERS buffers sent through
// and the nodes released. Each filter copies what it receives into a
// buffer of its own group and tells its producer of its latency when its
// output is connected, when a change below reaches it and once its first
// buffer has gone through (as a filter that times its work does).
//
//   bench_platform_chain N runner|threads [BUFFERS]
//
// Prints one line: the wall time of the build, the run and the release,
// each per element, the peak memory per element, and the latency notices
// of the whole chain per link. bench/platform/chain.sh runs it side by side.
#include <Buffer.h>
#include <BufferConsumer.h>
#include <BufferGroup.h>
#include <BufferProducer.h>
#include <MediaEventLooper.h>
#include <MediaRoster.h>
#include <OfflineRunner.h>
#include <TimeSource.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Builds a row of Link nodes, pushes buffers through it and reports what each stage cost. main
// connects and starts the nodes; from there the source drives itself with timed events, and every
// buffer crosses a link as SendBuffer, BufferReceived, a queued event and HandleEvent on the next
// node. Latency travels the other way: a node reports its total to the node above it, which adds
// its own share and passes that on. The sink's Arrived() and main meet at a counter under one
// lock, and main reads the clock between stages, so the order of its steps decides what each
// figure includes.
media_format Format()
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    format.u.raw_audio.frame_rate = 44100;
    format.u.raw_audio.channel_count = 2;
    format.u.raw_audio.format = media_raw_audio_format::B_AUDIO_SHORT;
    format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
    // In bytes: 4096 / (2 channels * 2 bytes) = 1024 frames. The group, the buffer requests and
    // the memcpy below use the same 4096, so change them together.
    format.u.raw_audio.buffer_size = 4096;
    return format;
}

// Buffers that reached the sink, for the main thread to wait on.
std::mutex gArrivedLock;
std::condition_variable gArrivedChanged;
// Read and written under gArrivedLock.
int gArrived = 0;

void Arrived()
{
    std::lock_guard<std::mutex> guard(gArrivedLock);
    gArrived++;
    gArrivedChanged.notify_all();
}

// A source (no input: sends `count` buffers, one per event), a filter, or
// a sink (no output: recycles and counts).
class Link : public BBufferConsumer, public BBufferProducer, public BMediaEventLooper {
public:
    enum Role { kSource, kFilter, kSink };

    Link(const char* name, Role role, int count)
        : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BBufferProducer(B_MEDIA_RAW_AUDIO),
          BMediaEventLooper(), fRole(role), fCount(count)
    {
    }
    // The node owns its group. A sink never connects an output, so its pointer is still null here,
    // which delete accepts.
    ~Link() override { delete fGroup; }

    BMediaAddOn* AddOn(int32*) const override { return nullptr; }
    media_source Source() { return media_source(ControlPort(), 0); }
    media_destination Destination() { return media_destination(ControlPort(), 0); }

protected:
    void NodeRegistered() override { BMediaEventLooper::NodeRegistered(); }
    status_t HandleMessage(int32, const void*, size_t) override { return B_ERROR; }

    status_t AcceptFormat(const media_destination&, media_format*) override { return B_OK; }
    status_t GetNextInput(int32* cookie, media_input* out) override
    {
        // A node has at most one input: cookie 0 yields it and sets the cookie to 1, which ends
        // the next call. A source has none to list.
        if (*cookie != 0 || fRole == kSource)
            return B_BAD_INDEX;
        out->node = Node();
        out->destination = Destination();
        out->source = fInput;
        out->format = Format();
        std::strcpy(out->name, "in");
        *cookie = 1;
        return B_OK;
    }
    void DisposeInputCookie(int32) override {}
    // Nothing is processed here; the buffer waits in the event queue until its start time is due.
    // The event carries B_RECYCLE_BUFFER so that a flushed queue gives the buffer back. If the
    // event can't be queued, the node still holds the buffer and must recycle it itself.
    void BufferReceived(BBuffer* buffer) override
    {
        media_timed_event event(buffer->Header()->start_time, BTimedEventQueue::B_HANDLE_BUFFER, buffer,
                                BTimedEventQueue::B_RECYCLE_BUFFER);
        if (EventQueue()->AddEvent(event) != B_OK)
            buffer->Recycle();
    }
    void ProducerDataStatus(const media_destination&, int32, bigtime_t) override {}
    // Answers the FindLatencyFor call that the node above makes in Connect. The sink is a fixed
    // 1000 us; other nodes add their own time to what they last heard from below.
    status_t GetLatencyFor(const media_destination&, bigtime_t* latency, media_node_id* timeSource) override
    {
        *latency = fRole == kSink ? 1000 : fDownstream + fOwn;
        *timeSource = TimeSource()->ID();
        return B_OK;
    }
    status_t Connected(const media_source& producer, const media_destination&, const media_format&,
                       media_input* out) override
    {
        fInput = producer;
        out->node = Node();
        out->destination = Destination();
        out->source = producer;
        out->format = Format();
        std::strcpy(out->name, "in");
        return B_OK;
    }
    // With the input null again, mPublish has nobody to tell and sends nothing.
    void Disconnected(const media_source&, const media_destination&) override { fInput = media_source::null; }
    status_t FormatChanged(const media_source&, const media_destination&, int32, const media_format&) override
    {
        return B_OK;
    }

    status_t FormatSuggestionRequested(media_type, int32, media_format* format) override
    {
        *format = Format();
        return B_OK;
    }
    // Whatever was proposed is overwritten with the one format the chain uses, so a proposal never
    // fails.
    status_t FormatProposal(const media_source&, media_format* format) override
    {
        *format = Format();
        return B_OK;
    }
    status_t FormatChangeRequested(const media_source&, const media_destination&, media_format*, int32*) override
    {
        return B_ERROR;
    }
    status_t GetNextOutput(int32* cookie, media_output* out) override
    {
        if (*cookie != 0 || fRole == kSink)
            return B_BAD_INDEX;
        out->node = Node();
        out->source = Source();
        out->destination = fOutput;
        out->format = Format();
        std::strcpy(out->name, "out");
        *cookie = 1;
        return B_OK;
    }
    status_t DisposeOutputCookie(int32) override { return B_OK; }
    status_t SetBufferGroup(const media_source&, BBufferGroup*) override { return B_ERROR; }
    status_t PrepareToConnect(const media_source&, const media_destination&, media_format* format,
                              media_source* source, char* name) override
    {
        *format = Format();
        *source = Source();
        std::strcpy(name, "out");
        return B_OK;
    }
    // A failed connection returns before anything is stored. Otherwise the node makes its own
    // three buffers, asks the consumer for its latency and passes the sum up. If the query fails,
    // fDownstream keeps its value and nothing is sent.
    void Connect(status_t error, const media_source&, const media_destination& destination, const media_format&,
                 char*) override
    {
        if (error != B_OK)
            return;
        fOutput = destination;
        fGroup = new BBufferGroup(4096, 3);
        bigtime_t downstream = 0;
        media_node_id timeSource = -1;
        if (FindLatencyFor(destination, &downstream, &timeSource) == B_OK) {
            fDownstream = downstream;
            mPublish();
        }
    }
    void Disconnect(const media_source&, const media_destination&) override { fOutput = media_destination::null; }
    void LateNoticeReceived(const media_source&, bigtime_t, bigtime_t) override {}
    void EnableOutput(const media_source&, bool, int32*) override {}
    // The new figure replaces the old one and goes straight on to the next producer, so one change
    // climbs link by link until it reaches the source, which has no input.
    void LatencyChanged(const media_source&, const media_destination&, bigtime_t latency, uint32) override
    {
        fDownstream = latency;
        mPublish();
    }

    void HandleEvent(const media_timed_event* event, bigtime_t, bool) override
    {
        // The start event only plants the first user event; each user event then sends one buffer
        // and plants the next. Other roles ignore their start event and fall through to the type
        // check below.
        if (event->type == BTimedEventQueue::B_START && fRole == kSource) {
            EventQueue()->AddEvent(media_timed_event(event->event_time, BTimedEventQueue::B_USER_EVENT));
            return;
        }
        if (event->type == BTimedEventQueue::B_USER_EVENT) {
            // Waits up to ten seconds for one of the three buffers to come back, so a slow
            // consumer holds the source up.
            BBuffer* buffer = fGroup->RequestBuffer(4096, 10000000);
            if (buffer == nullptr)
                return;
            buffer->Header()->start_time = event->event_time;
            buffer->Header()->size_used = 4096;
            // A buffer that was sent belongs to the consumer; one that was refused is still ours
            // and must go back to the group.
            if (SendBuffer(buffer, fOutput) != B_OK)
                buffer->Recycle();
            // With a count of 3, buffers go out at t, t + 23000 and t + 46000, and the third send
            // plants no event. The step is close to the 23220 us that 1024 frames last at 44100
            // Hz.
            if (++fSent < fCount)
                EventQueue()->AddEvent(
                    media_timed_event(event->event_time + 23000, BTimedEventQueue::B_USER_EVENT));
            return;
        }
        if (event->type != BTimedEventQueue::B_HANDLE_BUFFER)
            return;
        BBuffer* in = static_cast<BBuffer*>(event->pointer);
        if (fRole == kSink) {
            // Recycled before it is counted, so once main sees the full count the sink has handed
            // back all those buffers.
            in->Recycle();
            Arrived();
            return;
        }
        BBuffer* out = fGroup->RequestBuffer(4096, 10000000);
        if (out != nullptr) {
            // The header is copied along with the data, so the start time stays the same down the
            // whole chain.
            std::memcpy(out->Data(), in->Data(), 4096);
            *out->Header() = *in->Header();
            if (SendBuffer(out, fOutput) != B_OK)
                out->Recycle();
        }
        in->Recycle();
        // True for the first buffer alone: fOwn goes from 0 to 20 and stays there, so each filter
        // starts one such notice in a run.
        if (fOwn == 0) {
            fOwn = 20;
            mPublish();
        }
    }

private:
    // Sends the latency from this node's input down to the sink. With two filters that have both
    // run, the lower one reports 1000 + 20 = 1020 and the upper one 1040.
    void mPublish()
    {
        if (fInput != media_source::null)
            SendLatencyChange(fInput, Destination(), fDownstream + fOwn, 0);
    }

    Role fRole;
    // Used by the source; filters and the sink are given 0.
    int fCount;
    int fSent = 0;
    BBufferGroup* fGroup = nullptr;
    media_source fInput;
    media_destination fOutput;
    // Microseconds from the output to the sink, as last reported by the node below.
    bigtime_t fDownstream = 0;
    bigtime_t fOwn = 0;
};

double Seconds(bigtime_t a, bigtime_t b)
{
    return double(b - a) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[2], "runner") != 0 && std::strcmp(argv[2], "threads") != 0)) {
        std::fprintf(stderr, "usage: %s N runner|threads [BUFFERS]\n", argv[0]);
        return 2;
    }
    const int length = std::atoi(argv[1]);
    const bool runner = std::strcmp(argv[2], "runner") == 0;
    const int buffers = argc > 3 ? std::atoi(argv[3]) : 43;
    BMediaRoster* roster = BMediaRoster::Roster();
    roster->SetMergeUnreadLatencyNotices(true);

    // Taken once the roster exists, so getting hold of it is not part of the build time.
    const bigtime_t start = system_time();
    zmedia::OfflineRunner* offline = runner ? zmedia::OfflineRunner::Default() : nullptr;
    // Hold lasts until Go after the build; the Adopt pair encloses the creation and registration
    // of the clock and all links.
    if (offline) {
        offline->Hold();
        offline->Adopt(true);
    }
    media_node clock;
    if (roster->CreateOfflineTimeSource(&clock) != B_OK)
        return 1;
    std::vector<Link*> links;
    // Index 0 is the source, 1 to N the filters and N + 1 the sink, so N = 3 gives 5 nodes and 4
    // connections.
    links.push_back(new Link("chain source", Link::kSource, buffers));
    for (int i = 0; i < length; i++)
        links.push_back(new Link(("chain filter " + std::to_string(i)).c_str(), Link::kFilter, 0));
    links.push_back(new Link("chain sink", Link::kSink, 0));
    for (Link* link : links) {
        if (roster->RegisterNode(link) != B_OK || roster->SetTimeSourceFor(link->ID(), clock.node) != B_OK)
            return 1;
    }
    if (offline)
        offline->Adopt(false);
    // Front to back, so a filter already knows its producer when its own output is connected and
    // its latency notice has somewhere to go. The sink's 1000 us enters with the last connection
    // and then climbs the whole chain.
    for (size_t i = 0; i + 1 < links.size(); i++) {
        media_format format = Format();
        media_output output;
        media_input input;
        if (roster->Connect(links[i]->Source(), links[i + 1]->Destination(), &format, &output, &input) != B_OK) {
            std::fprintf(stderr, "chain: link %zu did not connect\n", i);
            return 1;
        }
    }
    // From the sink back to the source, so each consumer has been told to start before the node
    // that feeds it.
    for (size_t i = links.size(); i-- > 0;)
        roster->StartNode(links[i]->Node(), 0);
    const bigtime_t built = system_time();
    if (offline)
        offline->Go();
    {
        std::unique_lock<std::mutex> guard(gArrivedLock);
        // The condition is checked before sleeping, so buffers that arrived before this point are
        // not missed.
        gArrivedChanged.wait_for(guard, std::chrono::minutes(2), [&] { return gArrived >= buffers; });
        if (gArrived < buffers) {
            std::fprintf(stderr, "chain: %d of %d buffers arrived\n", gArrived, buffers);
            return 1;
        }
    }
    // The last notices of the run are delivered too.
    if (offline)
        offline->WaitUntilIdle(B_INFINITE_TIMEOUT);
    const bigtime_t ran = system_time();
    int64 notices = 0;
    // Must come before the release, while the nodes can still be asked. A node whose count can't
    // be read adds nothing.
    for (Link* link : links) {
        int64 count = 0;
        if (roster->CountLatencyNotices(link->Node(), &count) == B_OK)
            notices += count;
    }
    for (Link* link : links)
        roster->ReleaseNode(link->Node());
    // Goes last because every link uses it as its time source.
    roster->ReleaseNode(clock);
    const bigtime_t released = system_time();

    struct rusage usage;
    // On Linux ru_maxrss is in KiB and is the peak of the whole process, not of the chain alone.
    getrusage(RUSAGE_SELF, &usage);
    const double n = double(length);
    // All averages divide by N, the number of filters, so the cost of the source, sink and clock
    // is spread over them. A build of 2 s with 1000 filters prints as 2000 us an element.
    std::printf("%-7s %6d filters: %.3f s (build %.1f us, run %.1f us, release %.1f us an element), "
                "%.1f KiB an element at the peak, %.2f latency notices a link\n",
                argv[2], length, Seconds(start, released), Seconds(start, built) * 1e6 / n,
                Seconds(built, ran) * 1e6 / n, Seconds(ran, released) * 1e6 / n, double(usage.ru_maxrss) / n,
                double(notices) / n);
    return 0;
}
