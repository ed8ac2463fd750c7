// ZMediaFilter driven through the roster and the ports by the fake host.
// Built once per framework build; expectations that differ sit under the
// build macros.
#include "ZBuildNames.h"
#include "ZFakeHost.h"
#include "ZProbeNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <string>

// Running totals of deleted probe endpoints. They are not set back between tests, so a test that
// checks them has to compare the change since its own start, as FilterDeletion does, and not the
// absolute value.
std::atomic<int32> gZProbeInputsDeleted{0};
std::atomic<int32> gZProbeOutputsDeleted{0};

namespace {

// kInitialMargin is the half width of the tolerance band on both sides until the first revision of
// an estimate. After a revision each margin is a share of the new estimate, but not less than
// kFloor. Both come from the framework's build constants, so the checks that use them need no
// build macro.
const bigtime_t kFloor = ZMEDIA_LATENCY_MARGIN_FLOOR;
const bigtime_t kInitialMargin = ZMEDIA_INITIAL_LATENCY_MARGIN;
// How much longer than its busy wait a timed Filter call may measure
// (the call, the clock reads, a preemption). The step tables keep every
// measurement at least this far from the edges of the band.
const bigtime_t kSlack = 2000;

// Gives a raw audio format with its fields open. The media kit's raw_audio union member is a
// multi-audio type derived from media_raw_audio_format, while the wildcard is of the base type, so
// the cast assigns the base part and leaves the derived fields as the constructor of media_format
// set them.
media_format RawAudio()
{
    media_format format;
    format.type = B_MEDIA_RAW_AUDIO;
    static_cast<media_raw_audio_format&>(format.u.raw_audio) = media_raw_audio_format::wildcard;
    return format;
}

// The defaults suit tests where buffers should pass without waiting for real time. Tests that need
// an event to stay queued until its performance time pass offline = false, which puts the node on
// the system time source. consumerLatency is what the consumer reports as the latency behind the
// output. AFullRunGivesEveryBufferBack sends 40 buffers against a bufferCount of 16, so buffers
// have to come back and be used again.
ZFakeHost::Options HostOptions(bool offline = true, bigtime_t consumerLatency = 0)
{
    ZFakeHost::Options options;
    options.offline = offline;
    options.format = RawAudio();
    options.bufferSize = 256;
    options.bufferCount = 16;
    options.consumerLatency = consumerLatency;
    return options;
}

// A probe node registered with a fake host.
class ZRig {
public:
    // The rig keeps a plain pointer and does not delete the node itself: releasing it through the
    // host does that. A constructor cannot report failure, so the result of the registration goes
    // into registered, which each test asserts before it goes on.
    explicit ZRig(const ZFakeHost::Options& options = HostOptions(), const ZProbeLayout& layout = ZProbeLayout(),
                  const char* name = "ZProbe")
        : host(options), node(new ZProbeNode(name, layout))
    {
        registered = host.Register(node) == B_OK;
    }

    // Every test ends with every buffer back in the producer's group.
    ~ZRig()
    {
        // Without a registered node there is nothing to release, and the test has already failed
        // on its own assertion.
        if (!registered)
            return;
        // Tests may call Release themselves before the rig goes away, as the deletion tests do.
        // This second call then still has to return B_OK, and the count of missing buffers must
        // still be the one from the release.
        EXPECT_EQ(host.Release(), B_OK);
        EXPECT_EQ(host.BuffersOutAtRelease(), 0) << "buffers lost";
    }

    // Copies something out of the node on its control thread.
    template <class T>
    T Read(std::function<T(ZProbeNode*)> read)
    {
        // Value-initialised, so a plain number or pointer comes back as zero when the thread call
        // fails. The check is an EXPECT because gtest's ASSERT macros return without a value and
        // do not compile in a function that returns one. Callers have to spell out T, since it
        // cannot be deduced from a lambda passed as a std::function.
        T value{};
        EXPECT_TRUE(host.OnNodeThread([&] { value = read(node); }));
        return value;
    }

    // Polls about once a millisecond, five seconds by default, and returns false when the time is
    // up. The condition runs on the control thread once per poll, so it must not change the node.
    // A state that lasts only a moment can fall between two polls, which is why most callers wait
    // for a counter to reach a number.
    bool WaitFor(std::function<bool(ZProbeNode*)> condition, bigtime_t timeout = 5000000)
    {
        bigtime_t end = system_time() + timeout;
        while (system_time() < end) {
            if (Read<bool>(condition))
                return true;
            snooze(1000);
        }
        return false;
    }

    // The command's bytes become the contents of the buffer, so ZProbeCommand has to stay plain
    // data that can be copied with memcpy. AFullRunGivesEveryBufferBack reads it back from the
    // consumer in that way. The time is the performance time of the buffer, not the time at which
    // it is sent.
    status_t Send(const ZProbeCommand& command, bigtime_t at = 0)
    {
        return host.Send(at, &command, sizeof(command));
    }

    // Declared first so that it is built before the node is registered with it. It is also
    // destroyed last, after the destructor body has released the node and read the buffer count.
    ZFakeHost host;
    ZProbeNode* node;
    bool registered = false;
};

// Declared apart from its definition because GCC does not accept a trailing attribute on a
// function definition. The attribute makes the compiler check the arguments against the format
// string, as it does for printf.
std::string Expected(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Expected(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut off and the result still ends in a zero byte. The return
    // statement copies the array into a string before the array goes out of scope.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

}  // namespace

// #pragma mark - Registration and listing

TEST(ZFW(FilterRegistration), NumbersEveryEndpointAndSkipsNullEntries)
{
    // Three inputs with a gap at 1, and two outputs with a gap at 0. The ids must be positions in
    // the list, gaps included: the inputs get 0 and 2, and the output gets 1. Numbering only the
    // real endpoints would give 0, 1 and 0 and fail below.
    ZProbeLayout layout;
    layout.inputCount = 3;
    layout.nullInput[1] = true;
    layout.outputCount = 2;
    layout.nullOutput[0] = true;
    ZRig rig(HostOptions(), layout);
    ASSERT_TRUE(rig.registered);
    media_node node = rig.host.Node();

    // A snapshot filled on the control thread and checked on the test's thread afterwards. The
    // entries that belong to null endpoints are not filled in, so the checks below must leave them
    // out.
    struct Seen {
        media_destination destinations[3];
        media_source inputSources[3];
        media_node inputNodes[3];
        media_source sources[2];
        media_destination outputDestinations[2];
        bool onControlThread;
        int32 priority;
        bigtime_t total;
        int64 latencyField;
        int32 publishCount;
        ZProbeNode::PublishRecord published;
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) {
        Seen s;
        for (int32 i = 0; i < 3; i++) {
            if (n->inputs[i] == NULL)
                continue;
            s.destinations[i] = n->inputs[i]->destination;
            s.inputSources[i] = n->inputs[i]->source;
            s.inputNodes[i] = n->inputs[i]->node;
        }
        for (int32 j = 0; j < 2; j++) {
            if (n->outputs[j] == NULL)
                continue;
            s.sources[j] = n->outputs[j]->source;
            s.outputDestinations[j] = n->outputs[j]->destination;
        }
        s.onControlThread = find_thread(NULL) == n->ControlThread();
        s.priority = n->Priority();
        // GetLatency has to come before the field is read: it adds up the endpoints and stores the
        // sum in latency, which holds 20000 until then.
        // AFreshNodeReportsFortyThousandThroughTheRoster shows the field before and after.
        n->GetLatency(&s.total);
        s.latencyField = n->latency;
        // Publishing walks the same lists: the null entries are passed by,
        // the unconnected inputs told (and refused) all the same.
        n->PublishLatency();
        s.publishCount = n->publishCount;
        s.published = n->publishRecord[0];
        return s;
    });
    EXPECT_TRUE(seen.onControlThread);
    EXPECT_EQ(seen.priority, B_DISPLAY_PRIORITY);
    for (int32 i : {0, 2}) {
        EXPECT_EQ(seen.destinations[i], media_destination(node.port, i)) << "input " << i;
        EXPECT_EQ(seen.inputSources[i], media_source::null);
        EXPECT_EQ(seen.inputNodes[i], node);
    }
    EXPECT_EQ(seen.sources[1], media_source(node.port, 1));
    EXPECT_EQ(seen.outputDestinations[1], media_destination::null);
    // Two inputs and one output count, at 20000 each.
    EXPECT_EQ(seen.total, 60000);
    EXPECT_EQ(seen.latencyField, 60000);
    ASSERT_EQ(seen.publishCount, 1);
    EXPECT_EQ(seen.published.latency, 60000);
#if ZMEDIA_RDC
    // With ZMEDIA_RDC the event latency is the bare total. The other builds add the scheduling
    // latency, so there the amount depends on the machine and is compared with the value recorded
    // at the publication.
    EXPECT_EQ(seen.published.eventLatency, 60000);
#else
    EXPECT_EQ(seen.published.eventLatency, 60000 + seen.published.scheduling);
#endif
}

// The field starts at 20000, and asking for the latency replaces it with the computed total: 20000
// for processing at the one input plus 20000 assumed behind the one output, 40000 in all. The
// first read therefore has to come before the roster is asked.
TEST(ZFW(FilterLatency), AFreshNodeReportsFortyThousandThroughTheRoster)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    EXPECT_EQ(rig.Read<int64>([](ZProbeNode* n) { return n->latency; }), 20000);
    bigtime_t latency = 0;
    ASSERT_EQ(rig.host.Roster()->GetLatencyFor(rig.host.Node(), &latency), B_OK);
    EXPECT_EQ(latency, 40000);
    EXPECT_EQ(rig.Read<int64>([](ZProbeNode* n) { return n->latency; }), 40000);
}

// One call of GetNextInput or GetNextOutput. Each step names the cookie it starts from and does
// not carry on from the step before, so cookies that no normal walk would produce can be tried
// too.
struct ZCookieStep {
    bool output;
    int32 cookie;
    status_t status;
    int32 cookieAfter;
    int32 id;  // of the listed endpoint, -1 when none
};

// Inputs and outputs do not treat the cookie alike. The input side advances it even when it fails,
// so cookie 2 in a list of two gives B_BAD_INDEX and leaves 3. The output side leaves a cookie
// outside the list as it was, -1 included. A null entry gives B_BAD_INDEX for an input but B_ERROR
// for an output, and both move past it, so a caller can go on to the next entry.
TEST(ZFW(FilterListing), CookiesWalkTheListsAndNullEntries)
{
    struct Case {
        const char* what;
        int32 inputs, nullInput, outputs, nullOutput;
        std::vector<ZCookieStep> steps;
    } cases[] = {
        {"one of each", 1, -1, 1, -1,
         {{false, 0, B_OK, 1, 0}, {false, 1, B_BAD_INDEX, 2, -1},
          {true, 0, B_OK, 1, 0}, {true, 1, B_BAD_INDEX, 1, -1}}},
        {"null entries", 2, 1, 2, 0,
         {{false, 0, B_OK, 1, 0}, {false, 1, B_BAD_INDEX, 2, -1}, {false, 2, B_BAD_INDEX, 3, -1},
          {true, 0, B_ERROR, 1, -1}, {true, 1, B_OK, 2, 1}, {true, 2, B_BAD_INDEX, 2, -1},
          {true, -1, B_BAD_INDEX, -1, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZProbeLayout layout;
        layout.inputCount = c.inputs;
        layout.outputCount = c.outputs;
        // -1 means that the case has no null entry, and it must not be used as an index.
        if (c.nullInput >= 0)
            layout.nullInput[c.nullInput] = true;
        if (c.nullOutput >= 0)
            layout.nullOutput[c.nullOutput] = true;
        ZRig rig(HostOptions(), layout);
        ASSERT_TRUE(rig.registered);
        for (const ZCookieStep& step : c.steps) {
            SCOPED_TRACE(testing::Message() << (step.output ? "output" : "input") << " cookie " << step.cookie);
            int32 cookie = step.cookie;
            status_t status = B_OK;
            media_input input;
            media_output output;
            ASSERT_TRUE(rig.host.OnNodeThread([&] {
                status = step.output ? rig.node->GetNextOutput(&cookie, &output)
                                     : rig.node->GetNextInput(&cookie, &input);
            }));
            EXPECT_EQ(status, step.status);
            EXPECT_EQ(cookie, step.cookieAfter);
            // The listed endpoint is compared only where the step expects one. After a failed call
            // the test makes no claim about what the structure holds.
            if (step.id >= 0 && step.output) {
                EXPECT_EQ(output.source, media_source(rig.host.Node().port, step.id));
                EXPECT_STREQ(output.name, "ProbeOut");
                EXPECT_EQ(output.format.type, B_MEDIA_RAW_AUDIO);
            } else if (step.id >= 0) {
                EXPECT_EQ(input.destination, media_destination(rig.host.Node().port, step.id));
                EXPECT_EQ(input.node, rig.host.Node());
                EXPECT_STREQ(input.name, "ProbeIn");
            }
        }
    }
}

// #pragma mark - Connection protocol

TEST(ZFW(FilterConnection), HooksSeeTheConnectionBeingMadeAndTheOneEnding)
{
    // A frame rate the endpoints do not advertise marks the negotiated format.
    ZFakeHost::Options options = HostOptions();
    options.format.u.raw_audio.frame_rate = 44100;
    ZRig rig(options);
    ASSERT_TRUE(rig.registered);
    // The order of these four calls fixes the meaning of the hook records below: 0 is the input
    // connecting, 1 the output connecting, 2 the input disconnecting and 3 the output
    // disconnecting.
    ASSERT_EQ(rig.host.ConnectInput(), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    ASSERT_EQ(rig.host.DisconnectInput(), B_OK);
    ASSERT_EQ(rig.host.DisconnectOutput(), B_OK);

    media_source producer = rig.host.Producer()->Source();
    media_destination consumer = rig.host.Consumer()->Input().destination;
    struct Log {
        ZProbeNode::HookRecord records[8];
        int32 count;
        bool inputConnected, outputConnected;
        media_source inputSource;
        media_destination outputDestination;
    };
    Log log = rig.Read<Log>([](ZProbeNode* n) {
        Log l;
        // Bounded by the size of the array in Log. The count is checked for exactly four before
        // any record is looked at, because records past the count were not copied.
        l.count = std::min<int32>(n->hookRecords, 8);
        std::copy(n->hookRecord, n->hookRecord + l.count, l.records);
        l.inputConnected = n->inputs[0]->connected;
        l.outputConnected = n->outputs[0]->connected;
        l.inputSource = n->inputs[0]->source;
        l.outputDestination = n->outputs[0]->destination;
        return l;
    });
    ASSERT_EQ(log.count, 4);
    // input connected: the record already holds the producer and the format.
    EXPECT_TRUE(log.records[0].input);
    EXPECT_TRUE(log.records[0].connecting);
    EXPECT_TRUE(log.records[0].endpointConnected);
    EXPECT_EQ(log.records[0].source, producer);
    EXPECT_EQ(log.records[0].format.type, B_MEDIA_RAW_AUDIO);
    EXPECT_EQ(log.records[0].format.u.raw_audio.frame_rate, 44100);
    // output connected: the consumer's destination is stored.
    EXPECT_FALSE(log.records[1].input);
    EXPECT_TRUE(log.records[1].connecting);
    EXPECT_TRUE(log.records[1].endpointConnected);
    EXPECT_EQ(log.records[1].destination, consumer);
    EXPECT_EQ(log.records[1].format.u.raw_audio.frame_rate, 44100);
    // Disconnecting: the hooks still see the old connection.
    EXPECT_TRUE(log.records[2].input);
    EXPECT_FALSE(log.records[2].connecting);
    EXPECT_TRUE(log.records[2].endpointConnected);
    EXPECT_EQ(log.records[2].source, producer);
    EXPECT_EQ(log.records[2].format.u.raw_audio.frame_rate, 44100);
    EXPECT_FALSE(log.records[3].input);
    EXPECT_FALSE(log.records[3].connecting);
    EXPECT_TRUE(log.records[3].endpointConnected);
    EXPECT_EQ(log.records[3].destination, consumer);
    EXPECT_EQ(log.records[3].format.u.raw_audio.frame_rate, 44100);
    // And afterwards the endpoints are free again.
    EXPECT_FALSE(log.inputConnected);
    EXPECT_FALSE(log.outputConnected);
    EXPECT_EQ(log.inputSource, media_source::null);
    EXPECT_EQ(log.outputDestination, media_destination::null);
}

TEST(ZFW(FilterConnection), DisconnectRequestsCallTheHookEvenWhenNotConnected)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    media_node node = rig.host.Node();
    struct Seen {
        int32 hooks;
        bool connecting;
        bool endpointConnected;
        int32 afterUnknown;
    };
    // The requests are called straight on the node instead of through the host, since no
    // connection exists that the host could end. Endpoint 0 exists on both sides and gives one
    // hook call each; id 9 exists on neither.
    Seen seen = rig.Read<Seen>([&](ZProbeNode* n) {
        Seen s;
        n->Disconnected(media_source::null, media_destination(node.port, 0));
        n->Disconnect(media_source(node.port, 0), media_destination::null);
        s.hooks = n->hookRecords;
        // Joined with or, so a single record with the flag set is enough to fail the checks below.
        // Both hooks must report a disconnect, and both must find the endpoint not connected.
        s.connecting = n->hookRecord[0].connecting || n->hookRecord[1].connecting;
        s.endpointConnected = n->hookRecord[0].endpointConnected || n->hookRecord[1].endpointConnected;
        // Requests naming no endpoint call no hook.
        n->Disconnected(media_source::null, media_destination(node.port, 9));
        n->Disconnect(media_source(node.port, 9), media_destination::null);
        media_input input;
        // Connected is tried as well, because it also looks up its endpoint before it calls the
        // hook. The count must stay at the 2 taken above.
        n->Connected(media_source(1, 1), media_destination(node.port, 9), media_format(), &input);
        s.afterUnknown = n->hookRecords;
        return s;
    });
    EXPECT_EQ(seen.hooks, 2);
    EXPECT_FALSE(seen.connecting);
    EXPECT_FALSE(seen.endpointConnected);
    EXPECT_EQ(seen.afterUnknown, 2);
}

TEST(ZFW(FilterConnection), RequestsNamingNoEndpointGetTheirStatusCodes)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    media_node node = rig.host.Node();
    media_source badSource(node.port, 5);
    media_destination badDestination(node.port, 5);
    BBufferGroup group(128, 2);

    // Each row calls one request directly and lists the status it must return. Most name endpoint
    // 5, which does not exist. FormatChangeRequested names a real output and is still refused,
    // while FormatChanged and DisposeOutputCookie return B_OK for a source and a cookie that match
    // nothing. HandleMessage is called with its class name, so that virtual dispatch cannot pick
    // an override in the probe node.
    struct Row {
        const char* request;
        std::function<status_t(ZProbeNode*)> call;
        status_t expected;
    } rows[] = {
        {"AcceptFormat", [&](ZProbeNode* n) { media_format f = RawAudio(); return n->AcceptFormat(badDestination, &f); },
         B_MEDIA_BAD_DESTINATION},
        {"Connected", [&](ZProbeNode* n) { media_input in; return n->Connected(media_source(1, 1), badDestination, RawAudio(), &in); },
         B_MEDIA_BAD_DESTINATION},
        {"FormatProposal", [&](ZProbeNode* n) { media_format f = RawAudio(); return n->FormatProposal(badSource, &f); },
         B_MEDIA_BAD_SOURCE},
        {"PrepareToConnect", [&](ZProbeNode* n) {
             media_format f = RawAudio();
             media_source s;
             char name[B_MEDIA_NAME_LENGTH];
             return n->PrepareToConnect(badSource, media_destination::null, &f, &s, name); },
         B_MEDIA_BAD_SOURCE},
        {"SetBufferGroup", [&](ZProbeNode* n) { return n->SetBufferGroup(badSource, &group); }, B_MEDIA_BAD_SOURCE},
        {"FormatSuggestionRequested video", [&](ZProbeNode* n) { media_format f; return n->FormatSuggestionRequested(B_MEDIA_RAW_VIDEO, 0, &f); },
         B_MEDIA_BAD_FORMAT},
        {"FormatChangeRequested", [&](ZProbeNode* n) {
             media_format f = RawAudio();
             int32 tag = 0;
             return n->FormatChangeRequested(media_source(node.port, 0), media_destination::null, &f, &tag); },
         B_ERROR},
        {"FormatChanged", [&](ZProbeNode* n) { return n->FormatChanged(media_source(1, 1), media_destination(node.port, 0), 1, RawAudio()); },
         B_OK},
        {"DisposeOutputCookie", [&](ZProbeNode* n) { return n->DisposeOutputCookie(3); }, B_OK},
        {"HandleMessage", [&](ZProbeNode* n) { return n->ZMediaFilter::HandleMessage(0x1234, NULL, 0); }, B_ERROR},
    };
    for (Row& row : rows) {
        status_t status = B_OK;
        // The calls run on the control thread, as they would when they arrive through the node's
        // port, so they do not compete with the node's own loop for the endpoints.
        ASSERT_TRUE(rig.host.OnNodeThread([&] { status = row.call(rig.node); }));
        EXPECT_EQ(status, row.expected) << row.request;
    }
    // Nothing was connected on the way.
    EXPECT_EQ(rig.Read<int32>([](ZProbeNode* n) { return n->hookRecords; }), 0);
}

TEST(ZFW(FilterConnection), FormatSuggestionGivesThePreferredFormatNotTheCurrentOne)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    struct Seen {
        status_t status;
        media_format suggestion;
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) {
        Seen s;
        // Two different rates tell the formats apart: an answer of 48000 would mean that the
        // current format was handed out instead of the preferred one.
        n->outputs[0]->preferredFormat.u.raw_audio.frame_rate = 12345;
        n->outputs[0]->format.u.raw_audio.frame_rate = 48000;
        s.status = n->FormatSuggestionRequested(B_MEDIA_RAW_AUDIO, 0, &s.suggestion);
        return s;
    });
    EXPECT_EQ(seen.status, B_OK);
    EXPECT_EQ(seen.suggestion.type, B_MEDIA_RAW_AUDIO);
    EXPECT_EQ(seen.suggestion.u.raw_audio.frame_rate, 12345);
}

TEST(ZFW(FilterConnection), ConnectAndDisconnectSearchFromTheLastOutputOthersFromTheFirst)
{
    ZProbeLayout layout;
    layout.outputCount = 2;
    ZRig rig(HostOptions(), layout);
    ASSERT_TRUE(rig.registered);
    media_node node = rig.host.Node();
    media_destination consumer = rig.host.Consumer()->Input().destination;
    struct Seen {
        bool connected[2];
        bool enabled[2];
        int32 hookIndex[2];
        int32 hooks;
        status_t prepared;
        media_source preparedSource;
        bool disconnected[2];
    };
    Seen seen = rig.Read<Seen>([&](ZProbeNode* n) {
        Seen s;
        // Both outputs answer to output 0's source.
        n->outputs[1]->source = n->outputs[0]->source;
        media_source shared = n->outputs[0]->source;
        char name[B_MEDIA_NAME_LENGTH] = "the connection";
        // Connect and Disconnect search from the end of the list and find output 1. EnableOutput
        // searches from the start and finds output 0. With separate sources both directions would
        // find the same output, so the shared source is what makes the difference visible.
        n->Connect(B_OK, shared, consumer, RawAudio(), name);
        s.connected[0] = n->outputs[0]->connected;
        s.connected[1] = n->outputs[1]->connected;
        n->EnableOutput(shared, true, NULL);
        s.enabled[0] = n->outputs[0]->enabled;
        s.enabled[1] = n->outputs[1]->enabled;
        media_format f = RawAudio();
        char prepared[B_MEDIA_NAME_LENGTH];
        // With the shared source both outputs would give the same answer here, so the result shows
        // that the lookup and the proposal succeed, not which output was chosen.
        s.prepared = n->PrepareToConnect(shared, consumer, &f, &s.preparedSource, prepared);
        n->Disconnect(shared, consumer);
        s.disconnected[0] = !n->outputs[0]->connected;
        s.disconnected[1] = !n->outputs[1]->connected;
        s.hooks = n->hookRecords;
        // The index kept by the hooks tells which output was connected and which was disconnected.
        // Both must be 1: a Disconnect that searched from the start would reach output 0, which
        // was not connected, and leave output 1 connected.
        s.hookIndex[0] = n->hookRecord[0].index;
        s.hookIndex[1] = n->hookRecord[1].index;
        return s;
    });
    EXPECT_FALSE(seen.connected[0]);
    EXPECT_TRUE(seen.connected[1]);
    EXPECT_TRUE(seen.enabled[0]);
    EXPECT_FALSE(seen.enabled[1]);
    EXPECT_EQ(seen.prepared, B_OK);
    EXPECT_EQ(seen.preparedSource, media_source(node.port, 0));
    ASSERT_EQ(seen.hooks, 2);
    EXPECT_EQ(seen.hookIndex[0], 1);
    EXPECT_EQ(seen.hookIndex[1], 1);
    EXPECT_TRUE(seen.disconnected[1]);
}

TEST(ZFW(FilterConnection), ConnectAsksTheLatencyWhateverTheOutcome)
{
    // The consumer's verdict is not consulted; a failed buffer creation
    // leaves the output connected but calls no hook. Either way the latency
    // behind the output is asked for and stored.
    struct Case {
        // The first row asks for the output to create its own buffers, which cannot work with the
        // format built below. The second passes B_ERROR as the consumer's verdict and asks for no
        // buffers, so the output's own part succeeds and the hook runs despite the error.
        const char* what;
        status_t error;
        int32 flags;
        bool created;  // the output's Connect succeeds
    } cases[] = {
        {"no buffers can be made", B_OK, ZMediaOutput::CREATE_BUFFERS, false},
        {"the consumer reports an error", B_ERROR, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZProbeLayout layout;
        layout.type = B_MEDIA_RAW_VIDEO;
        layout.outputFlags = c.flags;
        // The consumer reports 7000, which differs from the 20000 an output assumes by itself.
        // Finding 7000 behind the output therefore proves that the consumer was asked.
        ZRig rig(HostOptions(true, 7000), layout);
        ASSERT_TRUE(rig.registered);
        media_destination consumer = rig.host.Consumer()->Input().destination;
        // A video format of no size: a group without buffers.
        media_format format;
        format.type = B_MEDIA_RAW_VIDEO;
        format.u.raw_video.interlace = 1;
        struct Seen {
            int32 hooks;
            bool connected;
            media_destination destination;
            int64 downstream;
        };
        // Started just before the call whose messages are wanted and finished before the checks.
        // gtest prints its failures to standard output too, so a failed check inside the captured
        // stretch would end up in the text.
        ZCapturedStdout captured;
        Seen seen = rig.Read<Seen>([&](ZProbeNode* n) {
            char name[B_MEDIA_NAME_LENGTH] = "the connection";
            n->Connect(c.error, n->outputs[0]->source, consumer, format, name);
            return Seen{n->hookRecords, n->outputs[0]->connected, n->outputs[0]->destination,
                        n->outputs[0]->downstreamLatency};
        });
        std::string text = captured.Finish();
        EXPECT_EQ(seen.hooks, c.created ? 1 : 0);
        EXPECT_TRUE(seen.connected);
        EXPECT_EQ(seen.destination, consumer);
        EXPECT_EQ(seen.downstream, 7000);
        if (!c.created) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. The
            // rest of the line is left open.
            EXPECT_EQ(text.rfind("ZMediaOutput::Connect: Couldn't create Buffers: ", 0), 0u) << text;
        }
    }
}

TEST(ZFW(FilterConnection), PrepareToConnectCopiesTheNameIntoSixtyFourZeroFilledBytes)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    // Connected first on purpose, so that the loop below also shows that an existing connection
    // does not make PrepareToConnect refuse.
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    media_node node = rig.host.Node();
    for (const char* outputName : {"Out", "a name that is exactly sixty-three characters long, no more!!!"}) {
        SCOPED_TRACE(outputName);
        ASSERT_EQ(strlen(outputName) < B_MEDIA_NAME_LENGTH, true);
        unsigned char name[128];
        // Twice as long as the 64 bytes a name may take and filled with a value that is not zero.
        // Bytes that were skipped inside the field then show up as 0x5A, and a write past its end
        // shows up as a change in the second half.
        memset(name, 0x5A, sizeof(name));
        status_t status = B_ERROR;
        media_source source;
        media_format format = RawAudio();
        // The output is connected: it is prepared like a free one.
        ASSERT_TRUE(rig.host.OnNodeThread([&] {
            // The name is set in the same visit to the control thread as the call that reads it,
            // so the node cannot be doing something with the output in between.
            strcpy(rig.node->outputs[0]->name, outputName);
            status = rig.node->PrepareToConnect(media_source(node.port, 0), media_destination::null, &format,
                                                &source, (char*)name);
        }));
        EXPECT_EQ(status, B_OK);
        EXPECT_EQ(source, media_source(node.port, 0));
        size_t length = strlen(outputName);
        EXPECT_EQ(memcmp(name, outputName, length), 0);
        // Starts at the length of the name, so the terminating zero is covered as well. For "Out"
        // bytes 3 to 63 must be zero; the second name nearly fills the field.
        for (size_t i = length; i < B_MEDIA_NAME_LENGTH; i++)
            EXPECT_EQ(name[i], 0) << "byte " << i;
        for (size_t i = B_MEDIA_NAME_LENGTH; i < sizeof(name); i++)
            EXPECT_EQ(name[i], 0x5A) << "byte " << i << " is outside the 64";
    }

    // A proposal the output refuses: its error comes back, and neither the
    // name nor the source is written. (Its wildcard channel count is filled
    // with the preferred 1, which the acceptable 2 then rejects.)
    unsigned char name[B_MEDIA_NAME_LENGTH];
    memset(name, 0x5A, sizeof(name));
    // A source that the node could not produce, so that any write to it is noticed. The status
    // likewise starts at B_OK, which the call has to replace with its error.
    media_source source(99, 99);
    media_format format = RawAudio();
    status_t status = B_OK;
    ZCapturedStdout captured;
    ASSERT_TRUE(rig.host.OnNodeThread([&] {
        rig.node->outputs[0]->acceptableFormat.u.raw_audio.channel_count = 2;
        rig.node->outputs[0]->preferredFormat.u.raw_audio.channel_count = 1;
        status = rig.node->PrepareToConnect(media_source(node.port, 0), media_destination::null, &format,
                                            &source, (char*)name);
    }));
    captured.Finish();
    EXPECT_EQ(status, B_MEDIA_BAD_FORMAT);
    EXPECT_EQ(source, media_source(99, 99));
    for (size_t i = 0; i < sizeof(name); i++)
        EXPECT_EQ(name[i], 0x5A) << "byte " << i;
}

TEST(ZFW(FilterConnection), SetBufferGroupRefusesNullGroupsAndGroupsWithoutTheFlag)
{
    // Declared before the rigs, because the node only borrows it. Each rig goes away at the end of
    // its round, while the group has to last until the final checks after the loop.
    BBufferGroup lent(128, 4);
    struct Case {
        const char* what;
        int32 outputFlags;
        bool sharedSource;  // both outputs answer to output 0's source
        bool nullGroup;
        status_t expected;
        int lines;
        int32 managerCount;
    } cases[] = {
        {"null group", 0, false, true, B_MEDIA_BAD_SOURCE, 1, 0},
        {"null group, two outputs named", 0, true, true, B_MEDIA_BAD_SOURCE, 2, 0},
        {"real group without the flag", 0, false, false, B_ERROR, 0, 0},
        {"real group with the flag", ZMediaOutput::ACCEPT_BUFFER_GROUP, false, false, B_OK, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZProbeLayout layout;
        layout.outputCount = 2;
        layout.outputFlags = c.outputFlags;
        ZRig rig(HostOptions(), layout);
        ASSERT_TRUE(rig.registered);
        status_t status = B_OK;
        // The count and the ownership flag start at values that no row expects, so a check cannot
        // pass merely because nothing was written to them.
        int32 count = -1;
        bool owns = true;
        BBufferGroup* held = NULL;
        ZCapturedStdout captured;
        ASSERT_TRUE(rig.host.OnNodeThread([&] {
            if (c.sharedSource)
                rig.node->outputs[1]->source = rig.node->outputs[0]->source;
            status = rig.node->SetBufferGroup(rig.node->outputs[0]->source, c.nullGroup ? NULL : &lent);
            count = rig.node->outputs[0]->bufferManager->count;
            owns = rig.node->outputs[0]->bufferManager->ownsGroup;
            held = rig.node->outputs[0]->bufferManager->group;
        }));
        std::string text = captured.Finish();
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(ZCountOccurrences(text, "ZMediaFilter: Unhandled request: Set BufferGroup to NULL\n"), c.lines);
        EXPECT_EQ(count, c.managerCount);
        // Holds in each row, also when the group was accepted. If the manager counted itself as
        // owner, the group might be deleted with the node, and the checks after the loop would use
        // a dead object.
        EXPECT_FALSE(owns);
        EXPECT_EQ(held, c.expected == B_OK ? &lent : NULL);
    }
    // The lent group outlived the nodes that borrowed it.
    EXPECT_EQ(lent.InitCheck(), B_OK);
    // Asks for a buffer with a timeout of 0, so the test does not hang if the group has none left.
    // The buffer is recycled before the group itself is destroyed.
    BBuffer* buffer = lent.RequestBuffer(128, 0);
    ASSERT_NE(buffer, nullptr);
    buffer->Recycle();
}

TEST(ZFW(FilterConnection), AConsumersBufferGroupOffersAreRefused)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    BBufferGroup group(128, 2);
    ZTestConsumer* consumer = rig.host.Consumer();
    media_source source = rig.host.NodeOutput().source;
    media_destination destination = rig.host.ConsumerInput().destination;

    ZCapturedStdout dropping;
    // The same two answers as in SetBufferGroupRefusesNullGroupsAndGroupsWithoutTheFlag, this time
    // asked for by a connected consumer. The default layout does not accept foreign groups: a null
    // group is refused with a message, a real one without, and the output's manager must end up
    // with no group.
    EXPECT_EQ(consumer->OfferBuffers(source, destination, NULL), B_MEDIA_BAD_SOURCE);
    EXPECT_EQ(dropping.Finish(), "ZMediaFilter: Unhandled request: Set BufferGroup to NULL\n");

    ZCapturedStdout offering;
    EXPECT_EQ(consumer->OfferBuffers(source, destination, &group), B_ERROR);
    EXPECT_EQ(offering.Finish(), "");
    EXPECT_EQ(rig.Read<BBufferGroup*>([](ZProbeNode* n) { return n->outputs[0]->bufferManager->group; }), nullptr);
}

TEST(ZFW(FilterConnection), RequestCompletedPrintsTheRequestTagAndStatus)
{
    struct Row {
        int32 what;
        int32 tag;
        status_t status;
        const char* name;
    } rows[] = {
        {3, 7, B_OK, "SetOutputEnabled()"},
        {1, 0, B_ERROR, "SetVideoClippingFor()"},
        {2, -4, B_MEDIA_BAD_FORMAT, "RequestFormatChange()"},
        {4, 12, (status_t)0x41424344, "SetOutputBuffersFor()"},
        {4097, 1, (status_t)0x00414243, "FormatChanged()"},
        {99, 2, B_MEDIA_BAD_DESTINATION, ""},
    };
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        media_request_info info;
        // The numbers come from the table as plain integers, so that a value such as 99, which
        // stands for no known request, can be passed too. The name printed for it is empty, but
        // the other lines stay the same.
        info.what = (media_request_info::what_code)row.what;
        info.change_tag = row.tag;
        info.status = row.status;
        status_t result = B_ERROR;
        ZCapturedStdout captured;
        ASSERT_TRUE(rig.host.OnNodeThread([&] { result = rig.node->RequestCompleted(info); }));
        std::string text = captured.Finish();
        EXPECT_EQ(result, B_OK);
        // The status word's bytes as they lie in memory, up to a zero byte,
        // right-aligned in four columns (blank for B_OK).
        std::string tag;
        const unsigned char* bytes = (const unsigned char*)&row.status;
        // On a little-endian machine 0x41424344 lies in memory as 44 43 42 41 and gives "DCBA".
        // 0x00414243 gives "CBA" and stops at its top zero byte, so one blank goes in front. B_OK
        // stops at once and leaves four blanks. At most four bytes are taken, so the padding below
        // cannot go negative.
        for (int i = 0; i < 4 && bytes[i] != 0; i++)
            tag += (char)bytes[i];
        tag = std::string(4 - tag.size(), ' ') + tag;
        std::string expected = std::string("Request Completed: ") + row.name + "\n" +
                               Expected("\tchange-tag: %d\n", row.tag) +
                               Expected("\tstatus: %s (%08x, ", strerror(row.status), (unsigned)row.status) + tag +
                               ")\n";
        EXPECT_EQ(text, expected);
    }
}

// #pragma mark - Latency

TEST(ZFW(FilterLatency), GetLatencyForAnswersForInputsAndComplainsOtherwise)
{
    ZRig rig(HostOptions(), ZProbeLayout(), "ZProbe");
    ASSERT_TRUE(rig.registered);
    media_node node = rig.host.Node();
    ZTestProducer* producer = rig.host.Producer();

    bigtime_t latency = -1;
    media_node_id timeSource = -1;
    ZCapturedStdout quiet;
    // For an input that exists, the answer is 20000 and nothing is printed. The value is the one
    // the node starts with, since no total has been computed yet.
    EXPECT_EQ(producer->AskLatency(media_destination(node.port, 0), &latency, &timeSource), B_OK);
    EXPECT_EQ(quiet.Finish(), "");
    EXPECT_EQ(latency, 20000);
    EXPECT_EQ(timeSource, rig.host.TimeSourceNode().node);

    latency = -1;
    ZCapturedStdout captured;
    EXPECT_EQ(producer->AskLatency(media_destination(node.port, 3), &latency, &timeSource),
              B_MEDIA_BAD_DESTINATION);
    EXPECT_EQ(captured.Finish(), "ZProbe: Bad media destination in GetLatencyFor\n");

    // The node's own answer, without the transport: the last total.
    struct Seen {
        status_t status;
        bigtime_t latency;
        media_node_id timeSource;
    };
    ZCapturedStdout again;
    Seen seen[2];
    ASSERT_TRUE(rig.host.OnNodeThread([&] {
        ZProbeNode* n = rig.node;
        // Even for an unknown destination the node fills in the latency and the time source next
        // to the error. The first answer is still 20000, which shows that the two questions above
        // did not make it compute a total.
        seen[0].status = n->GetLatencyFor(media_destination(node.port, 3), &seen[0].latency, &seen[0].timeSource);
        // Once a total has been computed, that total is the answer.
        bigtime_t total = 0;
        n->GetLatency(&total);
        seen[1].status = n->GetLatencyFor(media_destination(node.port, 3), &seen[1].latency, &seen[1].timeSource);
    }));
    again.Finish();
    // 20000 is the starting value of the field. 40000 is the total after GetLatency, 20000 for the
    // input and 20000 assumed behind the output.
    const bigtime_t expected[2] = {20000, 40000};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].status, B_MEDIA_BAD_DESTINATION);
        EXPECT_EQ(seen[i].latency, expected[i]);
        EXPECT_EQ(seen[i].timeSource, rig.host.TimeSourceNode().node);
    }
}

TEST(ZFW(FilterLatency), ConnectStoresTheConsumersLatencyWithoutPublishing)
{
    struct Case {
        const char* what;
        bigtime_t reported;
        status_t answer;
        bigtime_t downstream;
    } cases[] = {
        {"consumer answers", 7000, B_OK, 7000},
        {"consumer fails", 7000, B_ERROR, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZRig rig(HostOptions());
        ASSERT_TRUE(rig.registered);
        // Has to be set before the output is connected, because connecting is when the consumer is
        // asked.
        rig.host.Consumer()->SetReportedLatency(c.reported, c.answer);
        ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
        // A consumer that fails leaves 20000 behind the output, although it had 7000 to report.
        // The totals are therefore 27000 in the first case and 40000 in the second.
        EXPECT_EQ(rig.Read<int64>([](ZProbeNode* n) { return n->outputs[0]->downstreamLatency; }), c.downstream);
        EXPECT_EQ(rig.Read<int32>([](ZProbeNode* n) { return n->publishCount; }), 0);
        bigtime_t total = 0;
        ASSERT_EQ(rig.host.Roster()->GetLatencyFor(rig.host.Node(), &total), B_OK);
        EXPECT_EQ(total, 20000 + c.downstream);
    }
}

TEST(ZFW(FilterLatency), LatencyChangesReachTheOutputAndArePublishedUpstream)
{
    ZRig rig(HostOptions(true, 0));
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectInput(), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    ASSERT_EQ(rig.host.Start(), B_OK);

    // A quick buffer revises the estimate far below 20000 and publishes.
    ASSERT_EQ(rig.Send(ZProbe(100)), B_OK);
    ASSERT_TRUE(rig.host.WaitForReceived(1));
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->publishCount == 1; }));
    int64 estimate = rig.Read<int64>([](ZProbeNode* n) { return n->inputs[0]->processingLatency; });
    EXPECT_GE(estimate, 600);
    EXPECT_LT(estimate, 20000 - kInitialMargin);

    ZTestConsumer* consumer = rig.host.Consumer();
    // A report for the node's output, then one naming no output.
    ASSERT_EQ(consumer->ReportLatency(rig.host.NodeOutput().source, rig.host.ConsumerInput().destination, 3000), B_OK);
    // Waiting after each report gives each publication a record of its own and fixes the order
    // that the loop below relies on.
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->publishCount == 2; }));
    // Output 7 does not exist, so the 9000 must not be stored anywhere. The node publishes all the
    // same, with the total unchanged.
    ASSERT_EQ(consumer->ReportLatency(media_source(rig.host.Node().port, 7), rig.host.ConsumerInput().destination, 9000),
              B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->publishCount == 3; }));
    ASSERT_TRUE(rig.host.Producer()->WaitForLatencies(3));

    struct Seen {
        ZProbeNode::PublishRecord records[3];
        int64 downstream;
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) {
        Seen s;
        std::copy(n->publishRecord, n->publishRecord + 3, s.records);
        s.downstream = n->outputs[0]->downstreamLatency;
        return s;
    });
    EXPECT_EQ(seen.downstream, 3000);
    // Nothing lies behind the output at first, then 3000, and the third publication repeats the
    // second. With an estimate of 700 the totals would be 700, 3700 and 3700.
    int64 totals[3] = {estimate + 0, estimate + 3000, estimate + 3000};
    std::vector<bigtime_t> told = rig.host.Producer()->LatenciesReported();
    ASSERT_EQ(told.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const ZProbeNode::PublishRecord& record = seen.records[i];
        EXPECT_EQ(record.latency, totals[i]);
        // What the producer is told includes the scheduling latency in each build. The builds
        // differ only in the event latency checked below.
        EXPECT_EQ(told[i], record.latency + record.scheduling);
#if ZMEDIA_RDC
        EXPECT_EQ(record.eventLatency, record.latency);
#else
        EXPECT_EQ(record.eventLatency, record.latency + record.scheduling);
#endif
    }
    rig.host.Stop();
}

// #pragma mark - Buffer path

TEST(ZFW(FilterBuffers), ANodeThatNeverStartedRecyclesEveryBuffer)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectInput(), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(rig.Send(ZProbe(0), 1000 * i), B_OK);
    // bufferRecords counts buffers that the node has handled, passed on or not. Waiting for it
    // first makes the zero for Filter calls mean something: the buffers did arrive and were turned
    // away.
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->bufferRecords == 3; }));
    EXPECT_TRUE(rig.host.WaitForBuffersBack());
    EXPECT_EQ(rig.Read<int32>([](ZProbeNode* n) { return n->filterCalls; }), 0);
    EXPECT_EQ(rig.host.Consumer()->ReceivedCount(), 0u);
}

TEST(ZFW(FilterBuffers), AStartTakesEffectAtItsPerformanceTimeNotWhenAsked)
{
    // On the system time source: the start lies a minute ahead, the buffer
    // is due now, so it finds the node still stopped.
    ZRig rig(HostOptions(false));
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectInput(), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    // The roster is used directly because the test needs to choose the performance time, here
    // 60000000 µs or one minute ahead.
    ASSERT_EQ(rig.host.Roster()->StartNode(rig.host.Node(), system_time() + 60000000), B_OK);
    ASSERT_EQ(rig.Send(ZProbe(0), system_time()), B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->bufferRecords == 1; }));
    EXPECT_TRUE(rig.host.WaitForBuffersBack());
    struct Seen {
        bool running;
        int32 calls;
        int32 starts;
        int32 queued;
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) {
        return Seen{n->running, n->filterCalls, n->eventsOfType[BTimedEventQueue::B_START],
                    n->EventQueue()->EventCount()};
    });
    EXPECT_FALSE(seen.running);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(seen.starts, 0);
    EXPECT_EQ(seen.queued, 1) << "the start waits in the queue";
    EXPECT_EQ(rig.host.Consumer()->ReceivedCount(), 0u);
}

TEST(ZFW(FilterBuffers), BuffersForNoListedInputAreRecycledWithoutFilter)
{
    ZProbeLayout layout;
    layout.inputCount = 3;
    layout.nullInput[1] = true;
    ZRig rig(HostOptions(), layout);
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectInput(0), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    ASSERT_EQ(rig.host.Start(), B_OK);
    ZProbeCommand command = ZProbe(0);
    bigtime_t at = 0;
    // Ids -1, 3, 4 and 1000 lie outside the list of three, and 1 names the null entry in it. Each
    // buffer carries its id as marker and a later time than the one before, so the good buffer at
    // the end comes last.
    for (int32 id : {-1, 3, 4, 1000, 1}) {
        command.marker = id;
        ASSERT_EQ(rig.host.SendTo(id, at += 100, &command, sizeof(command)), B_OK) << id;
    }
    command.marker = 77;
    ASSERT_EQ(rig.host.SendTo(2, at += 100, &command, sizeof(command)), B_OK);
    ASSERT_TRUE(rig.host.WaitForReceived(1));
    // The consumer sees just one buffer, so its count says nothing about the five others. All six
    // must have been handled before the calls are counted.
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->bufferRecords == 6; }));
    EXPECT_TRUE(rig.host.WaitForBuffersBack());
    struct Seen {
        int32 calls;
        ZProbeNode::FilterRecord first;
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) { return Seen{n->filterCalls, n->filterRecord[0]}; });
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.first.input, 2);
    // The marker proves that the one Filter call was for the buffer sent to input 2 and not for
    // one of the five strays.
    EXPECT_EQ(seen.first.marker, 77);
    EXPECT_TRUE(seen.first.wasRunning);
    EXPECT_EQ(rig.host.Consumer()->ReceivedCount(), 1u);
    rig.host.Stop();
}

TEST(ZFW(FilterBuffers), StopFlushesQueuedBuffersAndKeepsOtherEvents)
{
    // On the system time source the buffers stay queued until their time.
    ZRig rig(HostOptions(false));
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectInput(), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    ASSERT_EQ(rig.host.Start(), B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->running; }));

    bigtime_t later = system_time() + 60000000;
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(rig.Send(ZProbe(0), later + i), B_OK);
    // An event that is no buffer, queued for the same minute ahead. Together with the four buffers
    // it makes the five events waited for next, and it is the one that must survive the stop.
    ASSERT_TRUE(rig.host.OnNodeThread([&] { rig.node->QueueTimer(later); }));
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->EventQueue()->EventCount() == 5; }));
    EXPECT_EQ(rig.host.BuffersOut(), 4);

    ASSERT_EQ(rig.host.StopNode(true), B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return !n->running; }));
    EXPECT_TRUE(rig.host.WaitForBuffersBack());
    struct Seen {
        int32 queued;
        int32 firstType;
        int32 calls;
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) {
        const media_timed_event* first = n->EventQueue()->FirstEvent();
        // An empty queue has no first event. The -1 then fails the comparison with the timer type
        // instead of reading through a null pointer.
        return Seen{n->EventQueue()->EventCount(), first != NULL ? first->type : -1, n->filterCalls};
    });
    EXPECT_EQ(seen.queued, 1);
    EXPECT_EQ(seen.firstType, BTimedEventQueue::B_TIMER);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(rig.host.Consumer()->ReceivedCount(), 0u);

    // Started again, new buffers pass.
    ASSERT_EQ(rig.host.Roster()->StartNode(rig.host.Node(), system_time()), B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->running; }));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(rig.Send(ZProbe(0), system_time()), B_OK);
    EXPECT_TRUE(rig.host.WaitForReceived(2));
    EXPECT_EQ(rig.Read<int32>([](ZProbeNode* n) { return n->filterCalls; }), 2);
    rig.host.Stop();
}

TEST(ZFW(FilterBuffers), DataStatusReachesEveryMatchingInputOnly)
{
    ZProbeLayout layout;
    layout.inputCount = 2;
    ZRig rig(HostOptions(), layout);
    ASSERT_TRUE(rig.registered);
    media_node node = rig.host.Node();
    ZTestProducer* producer = rig.host.Producer();
    ASSERT_EQ(producer->SendStatus(media_destination(node.port, 0), B_DATA_AVAILABLE, 0), B_OK);
    // Input 5 does not exist. The event is still handled and counted, which is why the wait below
    // is for three, but neither input may take its status.
    ASSERT_EQ(producer->SendStatus(media_destination(node.port, 5), B_PRODUCER_STOPPED, 1), B_OK);
    ASSERT_EQ(producer->SendStatus(media_destination(node.port, 1), B_DATA_NOT_AVAILABLE, 2), B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->eventsOfType[BTimedEventQueue::B_DATA_STATUS] == 3; }));
    struct Seen {
        int32 status[2];
    };
    Seen seen = rig.Read<Seen>([](ZProbeNode* n) { return Seen{{n->inputs[0]->dataStatus, n->inputs[1]->dataStatus}}; });
    EXPECT_EQ(seen.status[0], B_DATA_AVAILABLE);
    EXPECT_EQ(seen.status[1], B_DATA_NOT_AVAILABLE);

    // Two inputs answering to one destination both take the status.
    ASSERT_TRUE(rig.host.OnNodeThread([&] { rig.node->inputs[1]->destination = rig.node->inputs[0]->destination; }));
    ASSERT_EQ(producer->SendStatus(media_destination(node.port, 0), B_PRODUCER_STOPPED, 3), B_OK);
    ASSERT_TRUE(rig.WaitFor([](ZProbeNode* n) { return n->eventsOfType[BTimedEventQueue::B_DATA_STATUS] == 4; }));
    seen = rig.Read<Seen>([](ZProbeNode* n) { return Seen{{n->inputs[0]->dataStatus, n->inputs[1]->dataStatus}}; });
    EXPECT_EQ(seen.status[0], B_PRODUCER_STOPPED);
    EXPECT_EQ(seen.status[1], B_PRODUCER_STOPPED);
}

TEST(ZFW(FilterBuffers), EventsOfOtherTypesChangeNothing)
{
    struct Row {
        const char* what;
        int32 type;
        std::function<void(ZRig&)> queue;
    } rows[] = {
        {"seek", BTimedEventQueue::B_SEEK,
         [](ZRig& rig) { ASSERT_EQ(rig.host.Roster()->SeekNode(rig.host.Node(), 0, 0), B_OK); }},
        {"timer", BTimedEventQueue::B_TIMER,
         [](ZRig& rig) { ASSERT_TRUE(rig.host.OnNodeThread([&] { rig.node->QueueTimer(0); })); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ZRig rig;
        ASSERT_TRUE(rig.registered);
        // The message is printed when the event is handled, not when it is queued. The capture
        // therefore starts before queueing and ends only after the node has counted the event.
        ZCapturedStdout captured;
        row.queue(rig);
        ASSERT_TRUE(rig.WaitFor([&](ZProbeNode* n) { return n->eventsOfType[row.type] == 1; }));
        std::string text = captured.Finish();
#if ZMEDIA_VISUALIZER
        EXPECT_EQ(text, Expected("Unhandled Event in ZMediaFilter (%d)\n", row.type));
#else
        EXPECT_EQ(text, "");
#endif
        EXPECT_FALSE(rig.Read<bool>([](ZProbeNode* n) { return n->running; }));
    }
}

// #pragma mark - Processing-latency estimate

struct ZEstimateStep {
    int32 input;
    int64 spin;     // µs Filter keeps busy; the measurement adds 500 and a little
    bool untimed;   // Filter returns false
    bool revises;
};

// Runs one buffer per step through a started node and checks, after each,
// that the estimate and margins moved exactly when and as they should.
static void ZRunEstimateSteps(const std::vector<ZEstimateStep>& steps, int32 inputs)
{
    ZProbeLayout layout;
    layout.inputCount = inputs;
    ZRig rig(HostOptions(), layout);
    ASSERT_TRUE(rig.registered);
    // Input 0 is the one with a producer connected, which receives the published latencies. Steps
    // for another input are sent to its id without a connection of their own.
    ASSERT_EQ(rig.host.ConnectInput(0), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    ASSERT_EQ(rig.host.Start(), B_OK);
    bigtime_t at = 0;
    for (const ZEstimateStep& step : steps) {
        ZProbeCommand command = ZProbe(step.spin, step.untimed);
        ASSERT_EQ(rig.host.SendTo(step.input, at += 1000, &command, sizeof(command)), B_OK);
    }
    // Untimed steps are passed on as well, so the consumer gets one buffer per step. The limit of
    // 20 seconds is far above the busy time of the tables, which add up to less than half a
    // second.
    ASSERT_TRUE(rig.host.WaitForReceived(steps.size(), 20000000));
    ASSERT_TRUE(rig.WaitFor([&](ZProbeNode* n) { return n->bufferRecords == (int32)steps.size(); }));

    struct Seen {
        ZProbeNode::BufferRecord records[ZProbeNode::kMaxRecords];
        ZProbeNode::PublishRecord publishes[ZProbeNode::kMaxRecords];
        int32 publishCount;
    };
    // On the heap because it holds two full record arrays. It is filled through OnNodeThread
    // directly, as Read would return the whole structure by value.
    std::unique_ptr<Seen> seen(new Seen);
    ASSERT_TRUE(rig.host.OnNodeThread([&] {
        std::copy(rig.node->bufferRecord, rig.node->bufferRecord + ZProbeNode::kMaxRecords, seen->records);
        std::copy(rig.node->publishRecord, rig.node->publishRecord + ZProbeNode::kMaxRecords, seen->publishes);
        seen->publishCount = rig.node->publishCount;
    }));

    // Each step is judged twice. Against the measurement: the framework's
    // reading lies in [lowest, highest] (from the probe's own clock reads),
    // and whenever that range is clear of the band's edges the revision
    // must have happened or not, exactly. Against the table: while no step
    // was disturbed (a reading more than kSlack above its busy wait, as on
    // a loaded machine), the revisions are the ones the table lists.
    ZProbeNode::BufferRecord before;
    for (int32 i = 0; i < 4; i++)
        before.estimate[i] = i < inputs ? 20000 : -1;
    // The state before the first step: 20000 for each input, -1 for slots without an input, and
    // the initial margin on both sides. A wrong start here would make the very first comparison
    // wrong.
    before.upperMargin = kInitialMargin;
    before.lowerMargin = kInitialMargin;
    before.publishCount = 0;
    int32 revisions = 0;
    bool onCourse = true;
    for (size_t k = 0; k < steps.size(); k++) {
        const ZEstimateStep& step = steps[k];
        const ZProbeNode::BufferRecord& after = seen->records[k];
        SCOPED_TRACE(testing::Message() << "step " << k << ": input " << step.input << ", spin " << step.spin);
        ASSERT_EQ(after.filterCalls, (int32)k + 1);
        // The framework's reading covers at least the time from the entry of Filter to the end of
        // the busy wait, and at most the whole handling of the buffer. Both ends get the 500 that
        // the framework adds, so they can be compared with estimates directly.
        int64 lowest = after.spinEnd - after.filterEntry + 500;
        int64 highest = after.handleEnd - after.handleStart + 500;
        ASSERT_LE(lowest, highest);
        int64 estimate = before.estimate[step.input];
        // A revision is recognised by its publication. The branches below then check that the
        // estimate and margins changed together with it, or not at all.
        bool revised = after.publishCount != before.publishCount;
        if (step.untimed) {
            EXPECT_FALSE(revised) << "an untimed call changes nothing";
        } else {
            // With an estimate of 20000 and margins of 1000, a reading between 8500 and 8600 is
            // surely below 19000 and must revise. One between 18900 and 19100 may lie on either
            // side of the edge, so neither this check nor the next judges it. The edges themselves
            // belong to the band.
            if (lowest > estimate + before.upperMargin || highest < estimate - before.lowerMargin) {
                EXPECT_TRUE(revised) << "measured " << lowest << ".." << highest << " against " << estimate;
            }
            if (lowest >= estimate - before.lowerMargin && highest <= estimate + before.upperMargin) {
                EXPECT_FALSE(revised) << "measured " << lowest << ".." << highest << " against " << estimate;
            }
        }
        // For a busy wait of 8000 a highest reading of 10500 or more counts as disturbed. The
        // estimate may then differ from the one the table was worked out for, so the table is
        // ignored for all later steps as well, and the note is printed once. The checks against
        // the measurement go on.
        if (highest - (step.spin + 500) >= kSlack) {
            if (onCourse)
                printf("note: step %zu measured %lld..%lld for a %lld busy wait; the machine is busy\n", k,
                       (long long)lowest, (long long)highest, (long long)step.spin);
            onCourse = false;
        }
        if (onCourse) {
            EXPECT_EQ(revised, step.revises);
        }
        if (revised) {
            revisions++;
            int64 revisedEstimate = after.estimate[step.input];
            // The new estimate is the reading itself, not an average with the old one, so it must
            // lie in the measured range.
            EXPECT_GE(revisedEstimate, lowest);
            EXPECT_LE(revisedEstimate, highest);
            // An estimate of 60500 gives an upper margin of 6050 and a lower one of 45375. A small
            // estimate of 1500 would give 150 and 1125, and both are raised to the floor, so that
            // ordinary jitter does not cause a revision each time.
            EXPECT_EQ(after.upperMargin, std::max<int64>(kFloor, (int64)(revisedEstimate * 0.1)));
            EXPECT_EQ(after.lowerMargin, std::max<int64>(kFloor, (int64)(revisedEstimate * 0.75)));
            EXPECT_EQ(after.publishCount, before.publishCount + 1);
            // Estimates belong to one input each, and a revision may touch only the input that was
            // measured. The margins, in contrast, are shared by the whole node.
            for (int32 i = 0; i < inputs; i++) {
                if (i != step.input) {
                    EXPECT_EQ(after.estimate[i], before.estimate[i]) << "input " << i;
                }
            }
            // The publication carried the sum with the new estimate.
            int64 sum = 0;  // the consumer reported no latency behind the output
            for (int32 i = 0; i < inputs; i++)
                sum += after.estimate[i];
            // revisions was already counted up above, so the latest publication is at the index
            // one below it. With two inputs at 8500 and 20000 the published latency is 28500.
            EXPECT_EQ(seen->publishes[revisions - 1].latency, sum);
        } else {
            for (int32 i = 0; i < inputs; i++)
                EXPECT_EQ(after.estimate[i], before.estimate[i]) << "input " << i;
            EXPECT_EQ(after.upperMargin, before.upperMargin);
            EXPECT_EQ(after.lowerMargin, before.lowerMargin);
        }
        // Takes over the recorded state and not the one the table predicts, so the next step is
        // judged against what the node really held, even after a disturbed reading.
        before = after;
    }
    // Rules out publications that belong to no step, for example one made while the node was
    // starting.
    EXPECT_EQ(seen->publishCount, revisions);
    // Every publication reached the producer of input 0.
    ASSERT_TRUE(rig.host.Producer()->WaitForLatencies(revisions));
    std::vector<bigtime_t> told = rig.host.Producer()->LatenciesReported();
    // Has to hold before the loop below indexes both lists by revision.
    ASSERT_EQ(told.size(), (size_t)revisions);
    for (int32 r = 0; r < revisions; r++)
        EXPECT_EQ(told[r], seen->publishes[r].latency + seen->publishes[r].scheduling);
    rig.host.Stop();
}

// The steps build on each other, so changing one can shift the band for all that follow. In the
// build with the 15000 floor, ~9500 sets the band's upper edge to 24500, and ~20500 stays inside.
// The untimed 30000 would lie above it if it were measured. Then ~40500 revises, and its lower
// margin of 30375 puts the lower edge at 10125: ~12500 stays and ~5500 does not. Keep each reading
// at least kSlack away from the edges.
TEST(ZFW(FilterEstimate), RevisionsFollowTheToleranceBand)
{
#if ZMEDIA_VISUALIZER
    // Band 20000 +- 1000 at first, then [max(1.1 e, e + 5000)] above and
    // [min(e / 4, e - 5000)] below.
    std::vector<ZEstimateStep> steps = {
        {0, 18500, false, false},  // ~19000: inside 19000..21000
        {0, 8000, false, true},    // ~8500: new estimate, margins 5000 / 6375
        {0, 11000, false, false},  // ~11500: below 8500 + 5000
        {0, 30000, true, false},   // long, but Filter asked not to be timed
        {0, 30000, false, true},   // ~30500: margins 5000 / 22875
        {0, 9000, false, false},   // ~9500: above 30500 / 4
        {0, 5000, false, true},    // ~5500: margins back at the floor
        {0, 60000, false, true},   // ~60500: upper margin 6050, above the floor
        {0, 63000, false, false},  // ~63500: below 1.1 x 60500
        {0, 70000, false, true},   // ~70500: above 66550
    };
#elif ZMEDIA_RDC
    // Floor 5000: the band closes in sooner than in the other audio builds.
    std::vector<ZEstimateStep> steps = {
        {0, 16500, false, false},  // ~17000: inside 15000..25000
        {0, 9000, false, true},    // ~9500: margins 5000 / 7125
        {0, 12000, false, false},  // ~12500: below 9500 + 5000
        {0, 30000, true, false},   // untimed
        {0, 17000, false, true},   // ~17500: above 14500 (a 15000 floor would keep it)
        {0, 5000, false, false},   // ~5500: above 17500 / 4
        {0, 1000, false, true},    // ~1500: margins at the floor
    };
#else
    // Floor 15000.
    std::vector<ZEstimateStep> steps = {
        {0, 16500, false, false},   // ~17000: inside 15000..25000
        {0, 9000, false, true},     // ~9500: margins raised to 15000 each
        {0, 20000, false, false},   // ~20500: below 9500 + 15000
        {0, 30000, true, false},    // untimed
        {0, 40000, false, true},    // ~40500: margins 15000 / 30375
        {0, 12000, false, false},   // ~12500: above 40500 / 4
        {0, 5000, false, true},     // ~5500
        {0, 150000, false, true},   // ~150500: upper margin 15050
        {0, 160000, false, false},  // ~160500: below 165550
    };
#endif
    ZRunEstimateSteps(steps, 1);
}

// Input 1 still has its estimate of 20000 but is judged with the margins set by input 0. Its lower
// edge moves to about 13625 with ZMEDIA_VISUALIZER, to about -2875 with ZMEDIA_RDC, where no short
// reading can fall below it, and to 5000 otherwise. Margins kept per input would make the second
// step a revision in each build.
TEST(ZFW(FilterEstimate), OneInputsRevisionSetsTheMarginsOfAll)
{
#if ZMEDIA_VISUALIZER
    // Input 0 widens the lower margin to ~6375; input 1's 16000 then stays
    // inside, where the initial 1000 would have revised it.
    std::vector<ZEstimateStep> steps = {{0, 8000, false, true}, {1, 15500, false, false}};
#elif ZMEDIA_RDC
    // Input 0 at ~30500 leaves a lower margin of ~22875; input 1's 10000
    // stays inside, where the initial 5000 would have revised it.
    std::vector<ZEstimateStep> steps = {{0, 30000, false, true}, {1, 9500, false, false}};
#else
    // Input 0 raises both margins to the 15000 floor; input 1's 10000 stays
    // inside, where the initial 5000 would have revised it.
    std::vector<ZEstimateStep> steps = {{0, 9000, false, true}, {1, 9500, false, false}};
#endif
    ZRunEstimateSteps(steps, 2);
}

// #pragma mark - Deletion

TEST(ZFW(FilterDeletion), ReleasingTheNodeDeletesEachEndpointOnce)
{
    // Taken before the rig exists, because tests that ran earlier in the same process may already
    // have raised the counters.
    int32 inputsBefore = gZProbeInputsDeleted;
    int32 outputsBefore = gZProbeOutputsDeleted;
    {
        ZProbeLayout layout;
        layout.inputCount = 3;
        layout.nullInput[1] = true;
        layout.outputCount = 2;
        layout.nullOutput[0] = true;
        ZRig rig(HostOptions(), layout);
        ASSERT_TRUE(rig.registered);
        // Released here so that the result can be asserted in the test itself. The rig's
        // destructor releases once more at the end of the block, and the counts below would also
        // show an endpoint deleted by both calls.
        ASSERT_EQ(rig.host.Release(), B_OK);
        EXPECT_EQ(rig.host.BuffersOutAtRelease(), 0);
    }
    // Three inputs less one null entry, and two outputs less one. Null entries have nothing to
    // delete and must not be counted.
    EXPECT_EQ(gZProbeInputsDeleted - inputsBefore, 2);
    EXPECT_EQ(gZProbeOutputsDeleted - outputsBefore, 1);
}

TEST(ZFW(FilterDeletion), AFullRunGivesEveryBufferBack)
{
    ZRig rig;
    ASSERT_TRUE(rig.registered);
    ASSERT_EQ(rig.host.ConnectInput(), B_OK);
    ASSERT_EQ(rig.host.ConnectOutput(), B_OK);
    ASSERT_EQ(rig.host.Start(), B_OK);
    // Each buffer carries its own number as marker and a start time 100 later than the one before.
    // The consumer's list can then be checked for order, content and time at once.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(rig.Send(ZProbe(0, false, i), 100 * i), B_OK);
    ASSERT_TRUE(rig.host.WaitForReceived(40));
    std::vector<ZTestConsumer::Received> received = rig.host.Consumer()->ReceivedBuffers();
    ASSERT_EQ(received.size(), 40u);
    for (int i = 0; i < 40; i++) {
        ZProbeCommand command;
        // Checked before the copy, which would otherwise read past the end of a buffer that
        // arrived too short.
        ASSERT_GE(received[i].data.size(), sizeof(command));
        memcpy(&command, received[i].data.data(), sizeof(command));
        EXPECT_EQ(command.marker, i) << "buffers arrive in order, unchanged";
        EXPECT_EQ(received[i].startTime, 100 * i);
    }
    // Taken down step by step: stopped first, so that no more buffers pass, then disconnected,
    // then released. The final count shows that none of the buffers was held back on the way.
    ASSERT_EQ(rig.host.Stop(), B_OK);
    ASSERT_EQ(rig.host.Disconnect(), B_OK);
    ASSERT_EQ(rig.host.Release(), B_OK);
    EXPECT_EQ(rig.host.BuffersOutAtRelease(), 0);
}
