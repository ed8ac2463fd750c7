// The recording device compensator through its real add-on file: how late
// buffers grow the delay granted to the producer, the copies it forwards,
// and each of its failures. A clock held still by the test makes every
// lateness exact.
#include "FilterGraph.h"

#include <MediaEventLooper.h>
#include <TimeSource.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>

namespace {

const uint32 kShort = media_raw_audio_format::B_AUDIO_SHORT;
// Where the held clock stands in most tests: far from 0, so that a buffer
// can be stamped well before it.
const bigtime_t kNow = 10000000;

// A time source whose performance time stands where the test puts it.
class ZHeldClock : public BTimeSource, public BMediaEventLooper {
public:
    ZHeldClock() : BMediaNode("held clock") {}
    // Any thread.
    void Set(bigtime_t performanceTime) { PublishTime(performanceTime, system_time(), 0.0f); }
    BMediaAddOn* AddOn(int32*) const override { return NULL; }

protected:
    void HandleEvent(const media_timed_event*, bigtime_t, bool) override {}
};

// A producer that lists no outputs: nobody can find it behind a connection.
class ZHiddenProducer : public ZTestProducer {
public:
    ZHiddenProducer(const char* name, const media_format& format, size_t bufferSize, int32 count)
        : BMediaNode(name), ZTestProducer(name, format, bufferSize, count)
    {
    }

protected:
    status_t GetNextOutput(int32* cookie, media_output* output) override { return B_BAD_INDEX; }
};

// A consumer that keeps every buffer while told to, so that the node's pool
// runs dry.
class ZHoldingConsumer : public ZTestConsumer {
public:
    ZHoldingConsumer(const char* name, media_type type) : BMediaNode(name), ZTestConsumer(name, type) {}

    // Any thread.
    int32 Held()
    {
        std::lock_guard<std::mutex> guard(fHeldLock);
        return (int32)fHeld.size();
    }

    bool WaitForHeld(int32 count, bigtime_t timeout = 5000000)
    {
        bigtime_t end = system_time() + timeout;
        while (Held() < count) {
            if (system_time() > end)
                return false;
            snooze(1000);
        }
        return true;
    }

    // Gives back `count` held buffers (all with -1) and stops holding.
    void GiveBack(int32 count = -1)
    {
        std::vector<BBuffer*> back;
        {
            std::lock_guard<std::mutex> guard(fHeldLock);
            fHolding = false;
            size_t n = count < 0 ? fHeld.size() : std::min(fHeld.size(), (size_t)count);
            back.assign(fHeld.begin(), fHeld.begin() + n);
            fHeld.erase(fHeld.begin(), fHeld.begin() + n);
        }
        for (BBuffer* buffer : back)
            buffer->Recycle();
    }

protected:
    void BufferReceived(BBuffer* buffer) override
    {
        {
            std::lock_guard<std::mutex> guard(fHeldLock);
            if (fHolding) {
                fHeld.push_back(buffer);
                return;
            }
        }
        ZTestConsumer::BufferReceived(buffer);
    }

private:
    std::mutex fHeldLock;
    std::vector<BBuffer*> fHeld;
    bool fHolding = true;
};

struct RigOptions {
    media_format format = ZAudioFormat(kShort, 2);
    bool heldClock = true;        // false: the system clock
    bool hiddenProducer = false;
    bool holdingConsumer = false;
    bool connectOutput = true;
    bool outputFirst = false;     // connect the output before the input
};

// Producer -> ZRDC -> consumer, each registered with the roster, all on one
// clock, connected and started. Test thread.
class ZRDCRig {
public:
    explicit ZRDCRig(const RigOptions& options = RigOptions()) : fOptions(options)
    {
        fRoster = BMediaRoster::Roster();
        const size_t bufferSize = 8192;
        if (options.hiddenProducer)
            fProducer = new ZHiddenProducer("ZRDC test producer", options.format, bufferSize, 16);
        else
            fProducer = new ZTestProducer("ZRDC test producer", options.format, bufferSize, 16);
        if (options.holdingConsumer)
            fHolder = new ZHoldingConsumer("ZRDC test consumer", options.format.type);
        fConsumer = fHolder ? fHolder : new ZTestConsumer("ZRDC test consumer", options.format.type);
        fReady = mBuild();
    }

    ~ZRDCRig()
    {
        if (fHolder != NULL && fConsumerRegistered)
            fHolder->GiveBack();
        if (fNodeRegistered) {
            fRoster->StopNode(fNodeRef, 0, true);
            DisconnectOutput();
            DisconnectInput();
            ReleaseNode();
        }
        if (fConsumerRegistered)
            fRoster->ReleaseNode(fConsumer->Node());
        else
            fConsumer->Release();
        if (fProducerRegistered) {
            WaitForProducerBuffers();
            fRoster->ReleaseNode(fProducer->Node());
        } else {
            fProducer->Release();
        }
        if (fClock != NULL)
            fRoster->ReleaseNode(fClock->Node());
    }

    bool Ready() const { return fReady; }
    BMediaRoster* Roster() { return fRoster; }
    ZTestProducer* Producer() { return fProducer; }
    ZTestConsumer* Consumer() { return fConsumer; }
    ZHoldingConsumer* Holder() { return fHolder; }
    ZHeldClock* Clock() { return fClock; }
    const media_node& Node() const { return fNodeRef; }
    BMediaNode* NodeObject() { return fNode; }

    // Now on the rig's clock.
    bigtime_t Now() { return fOptions.heldClock ? fHeldNow : system_time(); }

    // One buffer stamped `lateness` µs before the clock's now.
    status_t SendLate(bigtime_t lateness, const void* data = NULL, size_t size = 64)
    {
        static const uint8 zeros[64] = {};
        return fProducer->Send(fInput.destination, Now() - lateness, data ? data : zeros, size);
    }

    status_t Send(bigtime_t startTime, const void* data, size_t size)
    {
        return fProducer->Send(fInput.destination, startTime, data, size);
    }

    bool WaitForProducerBuffers(bigtime_t timeout = 5000000)
    {
        bigtime_t end = system_time() + timeout;
        while (fProducer->Group()->CountBuffersOut() != 0) {
            if (system_time() > end)
                return false;
            snooze(1000);
        }
        return true;
    }

    status_t StopNode() { return fRoster->StopNode(fNodeRef, 0, true); }
    status_t StartNode() { return fRoster->StartNode(fNodeRef, 0); }

    status_t ConnectInput()
    {
        media_format format = fOptions.format;
        media_input target = mNodeInput();
        status_t status = fRoster->Connect(fProducer->Source(), target.destination, &format, &fProducerOut,
                                           &fInput);
        fInputConnected = status == B_OK;
        return status;
    }

    status_t ConnectOutput()
    {
        media_format format = fOptions.format;
        media_output from = mNodeOutput();
        status_t status = fRoster->Connect(from.source, fConsumer->Input().destination, &format, &fOutput,
                                           &fConsumerIn);
        fOutputConnected = status == B_OK;
        return status;
    }

    status_t DisconnectInput()
    {
        if (!fInputConnected)
            return B_OK;
        fInputConnected = false;
        return fRoster->Disconnect(fProducer->Node().node, fProducerOut.source, fNodeRef.node,
                                   fInput.destination);
    }

    status_t DisconnectOutput()
    {
        if (!fOutputConnected)
            return B_OK;
        fOutputConnected = false;
        return fRoster->Disconnect(fNodeRef.node, fOutput.source, fConsumer->Node().node,
                                   fConsumerIn.destination);
    }

    status_t ReleaseNode()
    {
        if (!fNodeRegistered)
            return B_OK;
        fNodeRegistered = false;
        fInputConnected = false;
        fOutputConnected = false;
        return fRoster->ReleaseNode(fNodeRef);
    }

    // The node's endpoints as it lists them now.
    media_input NodeInput() { return mNodeInput(); }
    media_output NodeOutput() { return mNodeOutput(); }

private:
    bool mBuild()
    {
        BMediaNode* node = ZNewFilterNode("ZRDC");
        if (node == NULL) {
            ADD_FAILURE() << "no node from ZRDC";
            return false;
        }
        fNode = node;
        media_node clock;
        if (fOptions.heldClock) {
            fClock = new ZHeldClock();
            fClock->Set(fHeldNow);
            if (fRoster->RegisterNode(fClock) != B_OK) {
                ADD_FAILURE() << "cannot register the clock";
                fClock->Release();
                fClock = NULL;
                node->Release();
                return false;
            }
            clock = fClock->Node();
        } else {
            fRoster->GetSystemTimeSource(&clock);
        }
        status_t status = fRoster->RegisterNode(fProducer);
        fProducerRegistered = status == B_OK;
        if (status == B_OK) {
            status = fRoster->RegisterNode(fConsumer);
            fConsumerRegistered = status == B_OK;
        }
        if (status == B_OK) {
            status = fRoster->RegisterNode(node);
            fNodeRegistered = status == B_OK;
        }
        if (!fNodeRegistered) {
            ADD_FAILURE() << "Register: " << strerror(status);
            if (!fNodeRegistered)
                node->Release();
            return false;
        }
        fNodeRef = node->Node();
        for (media_node_id id : {fProducer->Node().node, fConsumer->Node().node, fNodeRef.node}) {
            status = fRoster->SetTimeSourceFor(id, clock.node);
            if (status != B_OK) {
                ADD_FAILURE() << "SetTimeSourceFor: " << strerror(status);
                return false;
            }
        }
        if (fOptions.outputFirst && fOptions.connectOutput && (status = ConnectOutput()) != B_OK) {
            ADD_FAILURE() << "ConnectOutput: " << strerror(status);
            return false;
        }
        if ((status = ConnectInput()) != B_OK) {
            ADD_FAILURE() << "ConnectInput: " << strerror(status);
            return false;
        }
        if (!fOptions.outputFirst && fOptions.connectOutput && (status = ConnectOutput()) != B_OK) {
            ADD_FAILURE() << "ConnectOutput: " << strerror(status);
            return false;
        }
        const bigtime_t at = fOptions.heldClock ? 0 : system_time();
        for (const media_node& target : {fConsumer->Node(), fNodeRef, fProducer->Node()}) {
            if ((status = fRoster->StartNode(target, at)) != B_OK) {
                ADD_FAILURE() << "StartNode: " << strerror(status);
                return false;
            }
        }
        return true;
    }

    media_input mNodeInput()
    {
        media_input inputs[4];
        int32 count = 0;
        fRoster->GetAllInputsFor(fNodeRef, inputs, 4, &count);
        return count > 0 ? inputs[0] : media_input();
    }

    media_output mNodeOutput()
    {
        media_output outputs[4];
        int32 count = 0;
        fRoster->GetAllOutputsFor(fNodeRef, outputs, 4, &count);
        return count > 0 ? outputs[0] : media_output();
    }

    RigOptions fOptions;
    BMediaRoster* fRoster = NULL;
    ZHeldClock* fClock = NULL;
    bigtime_t fHeldNow = kNow;
    ZTestProducer* fProducer = NULL;
    ZTestConsumer* fConsumer = NULL;
    ZHoldingConsumer* fHolder = NULL;
    BMediaNode* fNode = NULL;
    media_node fNodeRef;
    media_output fProducerOut;
    media_input fInput;
    media_output fOutput;
    media_input fConsumerIn;
    bool fProducerRegistered = false;
    bool fConsumerRegistered = false;
    bool fNodeRegistered = false;
    bool fInputConnected = false;
    bool fOutputConnected = false;
    bool fReady = false;
};

// The delays printed in `text`, in order.
std::vector<long> PrintedDelays(const std::string& text)
{
    std::vector<long> delays;
    const std::string mark = "---- Delay ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        delays.push_back(strtol(text.c_str() + at + mark.size(), NULL, 10));
    return delays;
}

// #pragma mark - The lateness rule

struct LatenessCase {
    const char* name;
    // Each buffer's lateness in turn, and the delay granted after it (0:
    // none granted by that buffer).
    std::vector<std::pair<bigtime_t, bigtime_t>> steps;
};

void PrintTo(const LatenessCase& c, std::ostream* os)
{
    *os << c.name;
}

const LatenessCase kLatenessCases[] = {
    {"OnTime", {{0, 0}}},
    {"LateWithinTheMargin", {{5000, 0}}},
    {"ExactlyTheMargin", {{10000, 0}}},
    {"JustBeyondTheMargin", {{10001, 30001}}},
    {"LateGrantsLatenessPlusHeadroom", {{15000, 35000}}},
    {"TenMillisecondsBeyondTheGrantChangesNothing", {{15000, 35000}, {45000, 0}}},
    {"OneMicrosecondMoreGrowsIt", {{15000, 35000}, {45001, 65001}}},
    {"WithinTheGrantNothing", {{15000, 35000}, {20000, 0}, {35000, 0}, {44999, 0}}},
    {"GrowsTwice", {{15000, 35000}, {100000, 120000}, {130000, 0}, {130001, 150001}}},
};

class RDCLateness : public ::testing::TestWithParam<LatenessCase> {};

// Each grant is printed, reaches the producer on its control thread as
// recording run mode with the delay, and the buffer is forwarded as well.
TEST_P(RDCLateness, DelayFollowsTheRule)
{
    ZRDCRig rig;
    ASSERT_TRUE(rig.Ready());
    std::vector<long> granted;
    std::string text;
    {
        ZCapturedStdout captured;
        for (size_t i = 0; i < GetParam().steps.size(); i++) {
            ASSERT_EQ(B_OK, rig.SendLate(GetParam().steps[i].first));
            ASSERT_TRUE(rig.Consumer()->WaitForReceived(i + 1)) << "buffer " << i;
            if (GetParam().steps[i].second != 0)
                granted.push_back((long)GetParam().steps[i].second);
        }
        text = captured.Finish();
    }
    EXPECT_EQ(granted, PrintedDelays(text)) << text;
    std::vector<ZTestProducer::RunModeChange> changes = rig.Producer()->RunModeChanges();
    ASSERT_EQ(granted.size(), changes.size());
    for (size_t i = 0; i < changes.size(); i++) {
        EXPECT_EQ(BMediaNode::B_RECORDING, changes[i].mode);
        EXPECT_EQ(5, (int)changes[i].mode);
        EXPECT_EQ(granted[i], (long)changes[i].delay);
        EXPECT_TRUE(changes[i].onControlThread);
    }
    EXPECT_EQ(granted.empty() ? 0 : granted.back(), (long)rig.Producer()->RecordingDelay());
}

INSTANTIATE_TEST_SUITE_P(Steps, RDCLateness, ::testing::ValuesIn(kLatenessCases),
                         [](const ::testing::TestParamInfo<LatenessCase>& info) {
                             return std::string(info.param.name);
                         });

// Early buffers, on the running system clock, never grow the delay however
// early they are.
TEST(RDC, EarlyBuffersNeverGrantADelay)
{
    RigOptions options;
    options.heldClock = false;
    ZRDCRig rig(options);
    ASSERT_TRUE(rig.Ready());
    std::string text;
    {
        ZCapturedStdout captured;
        const bigtime_t early[] = {1000, 5000, 15000, 30000};
        for (size_t i = 0; i < 4; i++) {
            ASSERT_EQ(B_OK, rig.SendLate(-early[i]));
            ASSERT_TRUE(rig.Consumer()->WaitForReceived(i + 1));
        }
        text = captured.Finish();
    }
    EXPECT_TRUE(PrintedDelays(text).empty()) << text;
    EXPECT_TRUE(rig.Producer()->RunModeChanges().empty());
}

// The delay a node granted stays through a stop and a start and through a
// new connection: what was within it before is within it after.
TEST(RDC, DelayNeverShrinksAcrossStopStartAndReconnection)
{
    RigOptions options;
    ZRDCRig rig(options);
    ASSERT_TRUE(rig.Ready());
    std::string text;
    {
        ZCapturedStdout captured;
        ASSERT_EQ(B_OK, rig.SendLate(15000));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(1));

        ASSERT_EQ(B_OK, rig.StopNode());
        ASSERT_EQ(B_OK, rig.StartNode());
        ASSERT_EQ(B_OK, rig.SendLate(40000));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(2));

        // Both connections made again, the input first, so the node looks
        // for its producer and builds a new pool.
        ASSERT_EQ(B_OK, rig.DisconnectOutput());
        ASSERT_EQ(B_OK, rig.DisconnectInput());
        ASSERT_EQ(B_OK, rig.ConnectInput());
        ASSERT_EQ(B_OK, rig.ConnectOutput());
        ASSERT_EQ(B_OK, rig.SendLate(45000));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(3));
        ASSERT_EQ(B_OK, rig.SendLate(45001));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(4));
        text = captured.Finish();
    }
    EXPECT_EQ(std::vector<long>({35000, 65001}), PrintedDelays(text)) << text;
    EXPECT_EQ(65001, rig.Producer()->RecordingDelay());
}

// #pragma mark - Forwarding

struct MediaTypeCase {
    const char* name;
    media_format format;
    size_t size;
};

void PrintTo(const MediaTypeCase& c, std::ostream* os)
{
    *os << c.name;
}

media_format VideoFormat()
{
    media_format format;
    format.type = B_MEDIA_RAW_VIDEO;
    format.u.raw_video = media_raw_video_format::wildcard;
    format.u.raw_video.display.format = B_RGB32;
    format.u.raw_video.display.line_width = 64;
    format.u.raw_video.display.line_count = 4;
    format.u.raw_video.display.bytes_per_row = 256;
    format.u.raw_video.interlace = 1;
    return format;
}

media_format TypedFormat(media_type type)
{
    media_format format;
    format.type = type;
    return format;
}

const MediaTypeCase kMediaTypes[] = {
    {"RawAudio", ZAudioFormat(kShort, 2), 4096},
    {"RawAudioPartOfABuffer", ZAudioFormat(kShort, 2), 37},
    {"RawVideo", VideoFormat(), 1024},
    {"EncodedAudio", TypedFormat(B_MEDIA_ENCODED_AUDIO), 3000},
    {"FrequencySpectra", TypedFormat(ZFrequencyMediaType), 512 * 4},
    {"Empty", TypedFormat(B_MEDIA_MULTISTREAM), 0},
};

class RDCForward : public ::testing::TestWithParam<MediaTypeCase> {};

// Every byte and the start time arrive, in a buffer of the node's own pool;
// the producer has its buffer back and is asked for the next one each time.
TEST_P(RDCForward, CopiesArriveByteForByteWithTheirStartTime)
{
    RigOptions options;
    options.format = GetParam().format;
    ZRDCRig rig(options);
    ASSERT_TRUE(rig.Ready());
    std::vector<media_buffer_id> producerIds(16);
    {
        std::vector<BBuffer*> buffers(16);
        ASSERT_EQ(B_OK, rig.Producer()->Group()->GetBufferList(16, buffers.data()));
        for (size_t i = 0; i < buffers.size(); i++)
            producerIds[i] = buffers[i]->ID();
    }
    const int kBuffers = 5;
    std::vector<std::vector<uint8>> sent;
    for (int k = 0; k < kBuffers; k++) {
        std::vector<uint8> bytes(GetParam().size);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = (uint8)(i * 131 + k * 17 + 3);
        ASSERT_EQ(B_OK, rig.Send(kNow - 5000 + k * 333, bytes.data(), bytes.size()));
        sent.push_back(bytes);
    }
    ASSERT_TRUE(rig.Consumer()->WaitForReceived(kBuffers));
    std::vector<ZTestConsumer::Received> received = rig.Consumer()->ReceivedBuffers();
    ASSERT_EQ((size_t)kBuffers, received.size());
    for (int k = 0; k < kBuffers; k++) {
        EXPECT_EQ(sent[k], received[k].data) << "buffer " << k;
        EXPECT_EQ(GetParam().size, received[k].sizeUsed);
        EXPECT_EQ(kNow - 5000 + k * 333, received[k].startTime);
        EXPECT_EQ(producerIds.end(), std::find(producerIds.begin(), producerIds.end(), received[k].id))
            << "the producer's own buffer was sent on";
    }
    EXPECT_TRUE(rig.WaitForProducerBuffers());
    EXPECT_TRUE(rig.Producer()->WaitForAdditionalBufferRequests(kBuffers));
}

INSTANTIATE_TEST_SUITE_P(Types, RDCForward, ::testing::ValuesIn(kMediaTypes),
                         [](const ::testing::TestParamInfo<MediaTypeCase>& info) {
                             return std::string(info.param.name);
                         });

// With nothing behind the output each copy goes straight back to the pool:
// far more buffers than the pool holds pass without a wait.
TEST(RDC, UnconnectedOutputRecyclesEveryCopy)
{
    RigOptions options;
    options.connectOutput = false;
    ZRDCRig rig(options);
    ASSERT_TRUE(rig.Ready());
    std::string text;
    {
        ZCapturedStdout captured;
        for (int i = 0; i < 200; i++)
            ASSERT_EQ(B_OK, rig.SendLate(0));
        EXPECT_TRUE(rig.Producer()->WaitForAdditionalBufferRequests(200));
        EXPECT_TRUE(rig.WaitForProducerBuffers());
        text = captured.Finish();
    }
    EXPECT_EQ(200, rig.Producer()->AdditionalBufferRequests());
    EXPECT_EQ(0u, rig.Consumer()->ReceivedCount());
    EXPECT_EQ(std::string::npos, text.find("ZRDC:")) << text;
}

// The node publishes its latency to the producer once it has found it, and
// not again while copies go out well; a failed send counts the call and
// publishes anew.
TEST(RDC, PublishesWhenFoundAndAfterAFailedSendOnly)
{
    RigOptions options;
    options.connectOutput = false;
    ZRDCRig rig(options);
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Producer()->WaitForLatencies(1));
    std::vector<bigtime_t> first = rig.Producer()->LatenciesReported();
    ASSERT_EQ(1u, first.size());
    EXPECT_GE(first[0], 40000);
    EXPECT_EQ(120, rig.NodeObject()->_Looper()->Priority());

    ZTestConsumer* doomed = new ZTestConsumer("doomed consumer", B_MEDIA_RAW_AUDIO);
    ASSERT_EQ(B_OK, rig.Roster()->RegisterNode(doomed));
    media_node doomedNode = doomed->Node();
    media_format format = ZAudioFormat(kShort, 2);
    media_output out;
    media_input in;
    ASSERT_EQ(B_OK, rig.Roster()->Connect(rig.NodeOutput().source, doomed->Input().destination, &format,
                                          &out, &in));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(B_OK, rig.SendLate(0));
    ASSERT_TRUE(doomed->WaitForReceived(20));
    EXPECT_EQ(1u, rig.Producer()->LatenciesReported().size());

    ASSERT_EQ(B_OK, rig.Roster()->ReleaseNode(doomedNode));
    std::string text;
    {
        ZCapturedStdout captured;
        ASSERT_EQ(B_OK, rig.SendLate(0));
        EXPECT_TRUE(rig.Producer()->WaitForLatencies(2));
        text = captured.Finish();
    }
    EXPECT_EQ(1, ZCountOccurrences(text, "Buffer not sent! (")) << text;
    EXPECT_EQ(2u, rig.Producer()->LatenciesReported().size());
    EXPECT_TRUE(rig.WaitForProducerBuffers());
    rig.Roster()->Disconnect(rig.Node().node, out.source, doomedNode.node, in.destination);
}

// Input and output keep one format whichever is connected first.
TEST(RDC, MirrorsTheFormatOfWhicheverSideConnectedFirst)
{
    for (bool outputFirst : {false, true}) {
        SCOPED_TRACE(outputFirst ? "output first" : "input first");
        RigOptions options;
        options.outputFirst = outputFirst;
        options.format = VideoFormat();
        ZRDCRig rig(options);
        ASSERT_TRUE(rig.Ready());
        media_format expected = VideoFormat();
        EXPECT_EQ(B_MEDIA_RAW_VIDEO, rig.NodeInput().format.type);
        EXPECT_EQ(B_MEDIA_RAW_VIDEO, rig.NodeOutput().format.type);
        EXPECT_EQ(expected.u.raw_video.display.bytes_per_row,
                  rig.NodeOutput().format.u.raw_video.display.bytes_per_row);
        EXPECT_EQ(expected.u.raw_video.display.bytes_per_row,
                  rig.NodeInput().format.u.raw_video.display.bytes_per_row);
    }
}

// #pragma mark - Failures

// The producer cannot be found: the search says so, a grant is still
// recorded and printed but goes to nobody, and buffers still pass.
TEST(RDC, UpstreamNotFoundStillForwardsAndKeepsTheDelay)
{
    RigOptions options;
    options.hiddenProducer = true;
    std::string text;
    {
        ZCapturedStdout captured;
        ZRDCRig rig(options);
        ASSERT_TRUE(rig.Ready());
        ASSERT_EQ(B_OK, rig.SendLate(15000));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(1));
        // Judged against the recorded 35000: nothing more.
        ASSERT_EQ(B_OK, rig.SendLate(45000));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(2));
        EXPECT_TRUE(rig.Producer()->RunModeChanges().empty());
        EXPECT_EQ(0, rig.Producer()->RecordingDelay());
        EXPECT_TRUE(rig.Producer()->LatenciesReported().empty());
        text = captured.Finish();
    }
    EXPECT_EQ(1, ZCountOccurrences(text, "Node that connected to us could not be found\n")) << text;
    EXPECT_EQ(std::vector<long>({35000}), PrintedDelays(text)) << text;
}

// A node whose input is connected while its output already is has neither
// searched nor made a pool: each buffer is dropped with the group line, the
// producer has it back and is asked for the next.
TEST(RDC, FreshNodeConnectedInputLastDropsEveryBuffer)
{
    RigOptions options;
    options.outputFirst = true;
    std::string text;
    {
        ZCapturedStdout captured;
        ZRDCRig rig(options);
        ASSERT_TRUE(rig.Ready());
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(B_OK, rig.SendLate(15000));
        EXPECT_TRUE(rig.Producer()->WaitForAdditionalBufferRequests(3));
        EXPECT_TRUE(rig.WaitForProducerBuffers());
        EXPECT_EQ(0u, rig.Consumer()->ReceivedCount());
        text = captured.Finish();
    }
    EXPECT_EQ(3, ZCountOccurrences(text, "ZRDC: Didn't get BufferGroup from Manager: ")) << text;
    EXPECT_EQ(0, ZCountOccurrences(text, "Node that connected to us could not be found")) << text;
    // The rule still runs: the first grant is printed, with nobody to tell.
    EXPECT_EQ(std::vector<long>({35000}), PrintedDelays(text)) << text;
}

// A format whose buffers have no size gives a pool that fails: the
// connection says so and every buffer then reports the group's error.
TEST(RDC, PoolThatFailsToInitialiseIsReportedPerBuffer)
{
    RigOptions options;
    options.format = TypedFormat(B_MEDIA_RAW_VIDEO);
    options.format.u.raw_video = media_raw_video_format::wildcard;
    std::string text;
    {
        ZCapturedStdout captured;
        ZRDCRig rig(options);
        ASSERT_TRUE(rig.Ready());
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(B_OK, rig.SendLate(0));
        EXPECT_TRUE(rig.Producer()->WaitForAdditionalBufferRequests(2));
        EXPECT_TRUE(rig.WaitForProducerBuffers());
        EXPECT_EQ(0u, rig.Consumer()->ReceivedCount());
        text = captured.Finish();
    }
    EXPECT_EQ(1, ZCountOccurrences(text, "ZRDC: Couldn't initialize BufferGroup.\n")) << text;
    std::string line = std::string("ZRDC: Didn't get BufferGroup from Manager: ") + strerror(B_BAD_VALUE) + "\n";
    EXPECT_EQ(2, ZCountOccurrences(text, line)) << text;
}

// A buffer larger than the pool's buffers: the pool has none for it.
TEST(RDC, BufferLargerThanThePoolsIsDropped)
{
    RigOptions options;  // pool buffers of the format's 4096 bytes
    std::string text;
    {
        ZCapturedStdout captured;
        ZRDCRig rig(options);
        ASSERT_TRUE(rig.Ready());
        std::vector<uint8> big(4097, 7);
        ASSERT_EQ(B_OK, rig.Send(kNow, big.data(), big.size()));
        std::vector<uint8> fits(4096, 9);
        ASSERT_EQ(B_OK, rig.Send(kNow, fits.data(), fits.size()));
        ASSERT_TRUE(rig.Consumer()->WaitForReceived(1));
        EXPECT_TRUE(rig.WaitForProducerBuffers());
        EXPECT_EQ(fits, rig.Consumer()->ReceivedBuffers()[0].data);
        text = captured.Finish();
    }
    EXPECT_EQ(1, ZCountOccurrences(text, "ZRDC: Out of Buffers?\n")) << text;
}

// All 64 pool buffers held downstream: the node waits for one without a
// limit while it runs and says nothing; one that comes back lets the buffer
// through, and a stop, or the node's release, ends the wait and drops the
// buffer with the pool's line.
enum class PoolEnd { kGiveBack, kStop, kRelease };

class RDCPoolWait : public ::testing::TestWithParam<PoolEnd> {};

TEST_P(RDCPoolWait, WaitsWhileRunningAndEndsOnStopOrRelease)
{
    RigOptions options;
    options.holdingConsumer = true;
    std::string text;
    {
        ZCapturedStdout captured;
        ZRDCRig rig(options);
        ASSERT_TRUE(rig.Ready());
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(B_OK, rig.SendLate(0));
        ASSERT_TRUE(rig.Holder()->WaitForHeld(64));
        ASSERT_TRUE(rig.WaitForProducerBuffers());

        ASSERT_EQ(B_OK, rig.SendLate(0));
        // Still waiting after a while: the producer's buffer is held.
        snooze(200000);
        EXPECT_EQ(1, rig.Producer()->Group()->CountBuffersOut());
        EXPECT_EQ(64, rig.Producer()->AdditionalBufferRequests());

        switch (GetParam()) {
            case PoolEnd::kGiveBack:
                rig.Holder()->GiveBack(1);
                EXPECT_TRUE(rig.Consumer()->WaitForReceived(1));
                break;
            case PoolEnd::kStop:
                EXPECT_EQ(B_OK, rig.StopNode());
                break;
            case PoolEnd::kRelease: {
                // The node's pool is reclaimed as it goes, once the wait has
                // ended: give the held copies back then.
                std::thread releaser([&] { EXPECT_EQ(B_OK, rig.ReleaseNode()); });
                EXPECT_TRUE(rig.WaitForProducerBuffers());
                rig.Holder()->GiveBack();
                releaser.join();
                break;
            }
        }
        EXPECT_TRUE(rig.WaitForProducerBuffers());
        text = captured.Finish();
    }
    EXPECT_EQ(GetParam() == PoolEnd::kGiveBack ? 0 : 1, ZCountOccurrences(text, "ZRDC: Out of Buffers?\n"))
        << text;
}

INSTANTIATE_TEST_SUITE_P(Ends, RDCPoolWait,
                         ::testing::Values(PoolEnd::kGiveBack, PoolEnd::kStop, PoolEnd::kRelease),
                         [](const ::testing::TestParamInfo<PoolEnd>& info) {
                             switch (info.param) {
                                 case PoolEnd::kGiveBack: return std::string("GiveBack");
                                 case PoolEnd::kStop: return std::string("Stop");
                                 default: return std::string("Release");
                             }
                         });

}  // namespace
