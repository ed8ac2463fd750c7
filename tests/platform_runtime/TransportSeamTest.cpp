// The transport alone, against receivers made by hand: a thread that serves
// a port, a dispatch target on the calling thread, a scheduler of its own.
// No node, looper or roster takes part: the transport's header is all the
// test knows, and the time limit is the one each call passes.
#include "MediaRoster.h"
#include "media/Transport.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

using namespace zmedia;

namespace {

// Codes of this test's own; the transport knows none of them.
constexpr int32 kAsk = 0x51730001;
constexpr int32 kAskBack = 0x51730002;
constexpr int32 kTell = 0x51730003;

struct ask_request {
    request_header header;
    int32 value;
};

struct ask_reply {
    reply_header header;
    int32 value;
};

using zmedia_test::WaitUntil;

// Sends kAsk with `value`; the answer's value in *outAnswer.
status_t Ask(port_id port, int32 value, bigtime_t limit, int32* outAnswer)
{
    ask_request request = ask_request();
    request.value = value;
    ask_reply reply = ask_reply();
    status_t status = SendRequestWithin(port, kAsk, &request, sizeof(request), &reply, sizeof(reply), 0, limit);
    *outAnswer = reply.value;
    return status;
}

std::unique_ptr<char[]> ReadRequest(port_id port, int32* code, ssize_t* size)
{
    std::unique_ptr<char[]> message(new char[B_MAX_PORT_MESSAGE_SIZE]);
    *size = read_port(port, code, message.get(), B_MAX_PORT_MESSAGE_SIZE);
    return message;
}

// What a receiver thread does with the one request it reads.
enum class Receiver {
    kAnswers,          // at once, the value plus one
    kAnswersLate,      // after the caller's limit (its caller has gone by then)
    kNeverAnswers,     // begins it and keeps it until its port goes
    kEndsSilently,     // begins it and ends it without a word
    kDies,             // its port goes while the caller waits
    kIsGone,           // its port went before the request was sent
};

struct RemoteCase {
    const char* name;
    Receiver receiver;
    bigtime_t limit;          // what the caller passes
    status_t expected;
    bigtime_t atLeast;        // the call took at least this long
    bigtime_t under;          // and less than this
    bool begun;               // the receiver's BeginRequest said run it
};

void PrintTo(const RemoteCase& row, std::ostream* out)
{
    *out << row.name;
}

constexpr bigtime_t kShort = 150000;

const RemoteCase kRemoteCases[] = {
    {"Answers", Receiver::kAnswers, 2000000, B_OK, 0, 1000000, true},
    // The roster's limit (5 s by default) plays no part: the caller's runs out.
    {"NeverAnswersWithinTheCallersLimit", Receiver::kNeverAnswers, kShort, B_TIMED_OUT, kShort, 2000000, true},
    {"AnswersAfterTheCallerGaveUpAndNeverRunsIt", Receiver::kAnswersLate, kShort, B_TIMED_OUT, kShort, 2000000,
     false},
    {"EndsWithoutAnAnswer", Receiver::kEndsSilently, 2000000, B_ERROR, 0, 1000000, true},
    {"DiesWhileTheCallerWaits", Receiver::kDies, 4000000, B_MEDIA_BAD_NODE, 0, 1000000, true},
    {"IsGoneBeforeTheRequest", Receiver::kIsGone, 4000000, B_MEDIA_BAD_NODE, 0, 1000000, false},
};

class RemoteReceiver : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteReceiver, TheCallerHearsWhatBecameOfItsRequest)
{
    const RemoteCase& row = GetParam();
    port_id port = create_port(4, "fake receiver");
    ASSERT_GE(port, 0);
    std::atomic<int> begun{-1};  // -1: never asked
    std::atomic<bool> callerDone{false};
    std::thread receiver;
    if (row.receiver == Receiver::kIsGone) {
        delete_port(port);
    } else {
        receiver = std::thread([&] {
            if (row.receiver == Receiver::kAnswersLate)
                WaitUntil([&] { return callerDone.load(); });
            int32 code;
            ssize_t size;
            std::unique_ptr<char[]> message = ReadRequest(port, &code, &size);
            if (size < (ssize_t)sizeof(ask_request))
                return;
            const bool run = BeginRequest(message.get(), size);
            begun = run ? 1 : 0;
            if (!run)
                return;
            switch (row.receiver) {
                case Receiver::kAnswers:
                case Receiver::kAnswersLate: {
                    ask_reply reply;
                    reply.header.status = B_OK;
                    reply.value = reinterpret_cast<ask_request*>(message.get())->value + 1;
                    SendReply(message.get(), code, &reply, sizeof(reply));
                    break;
                }
                case Receiver::kNeverAnswers:
                    WaitUntil([&] { return port_count(port) == B_BAD_PORT_ID; });
                    return;
                case Receiver::kDies:
                    delete_port(port);
                    return;
                default:
                    break;
            }
            EndRequest(message.get(), size);
        });
    }
    ask_request request = ask_request();
    request.value = 41;
    ask_reply reply = ask_reply();
    size_t replySize = 0;
    const bigtime_t start = system_time();
    status_t status = SendRequestWithin(port, kAsk, &request, sizeof(request), &reply, sizeof(reply), 0, row.limit,
                                        &replySize);
    const bigtime_t took = system_time() - start;
    callerDone = true;
    EXPECT_EQ(status, row.expected);
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.under);
    if (row.expected == B_OK) {
        EXPECT_EQ(replySize, sizeof(reply));
        EXPECT_EQ(reply.value, 42);
    }
    if (receiver.joinable()) {
        if (row.receiver == Receiver::kNeverAnswers || row.receiver == Receiver::kAnswersLate) {
            EXPECT_TRUE(WaitUntil([&] { return begun.load() >= 0; }));
        }
        if (row.receiver != Receiver::kDies)
            delete_port(port);
        receiver.join();
    }
    if (row.receiver != Receiver::kIsGone) {
        EXPECT_EQ(begun.load(), row.begun ? 1 : 0);
    }
    // Nothing here ever needed the roster.
    EXPECT_EQ(BMediaRoster::CurrentRoster(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(TransportSeam, RemoteReceiver, ::testing::ValuesIn(kRemoteCases),
                         [](const ::testing::TestParamInfo<RemoteCase>& info) { return info.param.name; });

// A post to a full port waits for room no longer than its caller says, and
// one to a port that went is told so.
TEST(TransportSeam, APostWaitsForRoomOnlyAsLongAsItsCallerSays)
{
    port_id port = create_port(1, "full receiver");
    ASSERT_GE(port, 0);
    int32 value = 7;
    ASSERT_EQ(PostMessageWithin(port, kTell, &value, sizeof(value), kShort), B_OK);
    bigtime_t start = system_time();
    EXPECT_EQ(PostMessageWithin(port, kTell, &value, sizeof(value), kShort), B_TIMED_OUT);
    bigtime_t took = system_time() - start;
    EXPECT_GE(took, kShort);
    EXPECT_LT(took, 2000000);
    // Room made while it waits: it goes through.
    std::thread reader([&] {
        snooze(20000);
        int32 code;
        int32 read;
        read_port(port, &code, &read, sizeof(read));
    });
    EXPECT_EQ(PostMessageWithin(port, kTell, &value, sizeof(value), 4000000), B_OK);
    reader.join();
    delete_port(port);
    EXPECT_EQ(PostMessageWithin(port, kTell, &value, sizeof(value), kShort), B_MEDIA_BAD_NODE);
    EXPECT_EQ(PostMessageWithin(-1, kTell, &value, sizeof(value), kShort), B_MEDIA_BAD_NODE);
}

// ---------------------------------------------------------------- a dispatch target on this thread

// A receiver served by the calling thread: its port, and what it did.
struct LocalReceiver {
    port_id port = -1;
    std::vector<int32> dispatched;  // codes, in order
    std::vector<thread_id> threads;
    port_id askBackTo = -1;

    DispatchTarget Target()
    {
        DispatchTarget target;
        target.port = port;
        target.receiver = this;
        target.isRequest = [](int32 code) { return code == kAsk || code == kAskBack; };
        target.dispatch = [](void* receiver, int32 code, const void* data, size_t size) {
            auto* self = static_cast<LocalReceiver*>(receiver);
            self->dispatched.push_back(code);
            self->threads.push_back(find_thread(nullptr));
            if (size < sizeof(ask_request) || !BeginRequest(data, size))
                return;
            ask_reply reply;
            reply.header.status = B_OK;
            reply.value = static_cast<const ask_request*>(data)->value * 10;
            SendReply(data, code, &reply, sizeof(reply));
            EndRequest(data, size);
        };
        return target;
    }
};

// Makes `target` current for one scope.
class Serving {
public:
    explicit Serving(const DispatchTarget& target) : fPrevious(SwapCurrentTarget(target)) {}
    ~Serving() { SwapCurrentTarget(fPrevious); }

private:
    DispatchTarget fPrevious;
};

// A receiver asking itself runs the request on its own thread: nothing is
// written to its port (nobody else would read it).
TEST(TransportSeam, ARequestToTheCurrentReceiverRunsOnTheCallingThread)
{
    LocalReceiver local;
    local.port = create_port(4, "local receiver");
    ASSERT_GE(local.port, 0);
    {
        Serving serving(local.Target());
        int32 answer = 0;
        EXPECT_EQ(Ask(local.port, 3, kShort, &answer), B_OK);
        EXPECT_EQ(answer, 30);
    }
    ASSERT_EQ(local.dispatched.size(), 1u);
    EXPECT_EQ(local.threads[0], find_thread(nullptr));
    EXPECT_EQ(port_count(local.port), 0);
    EXPECT_EQ(CurrentTarget().receiver, nullptr);
    delete_port(local.port);
}

// While the current receiver waits for another one, the questions of its
// own call that come back to it are answered at once through its dispatch;
// a stranger's request waits for its loop, kept in its order.
TEST(TransportSeam, AWaitingReceiverAnswersItsOwnCallsQuestionsAndKeepsTheRest)
{
    LocalReceiver local;
    local.port = create_port(8, "local receiver");
    ASSERT_GE(local.port, 0);
    port_id remote = create_port(4, "remote receiver");
    ASSERT_GE(remote, 0);
    // The stranger asks first and waits: its request must not run while
    // the local receiver is busy with its own call.
    std::atomic<status_t> strangerStatus{1};
    std::thread stranger([&] {
        ask_request request = ask_request();
        request.value = 5;
        ask_reply reply = ask_reply();
        strangerStatus = SendRequestWithin(local.port, kAsk, &request, sizeof(request), &reply, sizeof(reply), 0,
                                           kShort);
    });
    EXPECT_TRUE(WaitUntil([&] { return port_count(local.port) == 1; }));
    // The remote receiver, asked by the local one, asks it back on behalf of
    // the same call before it answers.
    std::thread server([&] {
        int32 code;
        ssize_t size;
        std::unique_ptr<char[]> message = ReadRequest(remote, &code, &size);
        if (size < (ssize_t)sizeof(ask_request) || !BeginRequest(message.get(), size))
            return;
        ask_reply reply;
        {
            RequestChainScope chain(message.get());
            ask_request back = ask_request();
            back.value = 2;
            ask_reply backReply = ask_reply();
            status_t status = SendRequestWithin(local.port, kAskBack, &back, sizeof(back), &backReply,
                                                sizeof(backReply), 0, 4000000);
            reply.header.status = status;
            reply.value = backReply.value + 1;
        }
        SendReply(message.get(), code, &reply, sizeof(reply));
        EndRequest(message.get(), size);
    });
    {
        Serving serving(local.Target());
        ask_request request = ask_request();
        request.value = 1;
        ask_reply reply = ask_reply();
        EXPECT_EQ(SendRequestWithin(remote, kAsk, &request, sizeof(request), &reply, sizeof(reply), 0, 4000000),
                  B_OK);
        EXPECT_EQ(reply.value, 21);
        // Only the question of its own call ran; the stranger's request
        // is kept for the loop.
        EXPECT_EQ(local.dispatched, std::vector<int32>{kAskBack});
        EXPECT_EQ(local.threads, std::vector<thread_id>{find_thread(nullptr)});
        EXPECT_TRUE(HasDeferredMessages(&local));
        EXPECT_EQ(CountDeferredMessages(&local), 1u);
        EXPECT_EQ(DeferredMessageSize(&local), sizeof(ask_request));
        server.join();
        stranger.join();
        EXPECT_EQ(strangerStatus.load(), B_TIMED_OUT);
        // Its caller gave up: the loop takes it and drops it unrun.
        int32 code = 0;
        ask_request kept;
        size_t size = 0;
        ASSERT_TRUE(TakeDeferredMessage(&code, &kept, sizeof(kept), &size));
        EXPECT_EQ(code, kAsk);
        EXPECT_EQ(kept.value, 5);
        EXPECT_FALSE(BeginRequest(&kept, size));
        EXPECT_FALSE(HasDeferredMessages(&local));
    }
    delete_port(remote);
    delete_port(local.port);
}

// ---------------------------------------------------------------- a scheduler of the test's own

// Serves `local` on this thread as a scheduler would: a request to its port
// is a call, a full port is emptied by turning it.
class FakeScheduler final : public CallScheduler {
public:
    explicit FakeScheduler(LocalReceiver* local) : fLocal(local) {}

    bool Owns(port_id port, DispatchTarget* outTarget) override
    {
        if (port != fLocal->port)
            return false;
        if (outTarget)
            *outTarget = fLocal->Target();
        return true;
    }
    status_t Call(const DispatchTarget& target, int32 code, void* request, size_t size) override
    {
        calls++;
        if (refuse)
            return B_TIMED_OUT;
        Serving serving(target);
        target.dispatch(target.receiver, code, request, size);
        return B_OK;
    }
    bool TurnOthers() override { return false; }
    bool MakeRoom(port_id port) override
    {
        roomAsked++;
        if (!makeRoom)
            return false;
        int32 code;
        char data[64];
        return read_port_etc(port, &code, data, sizeof(data), B_RELATIVE_TIMEOUT, 0) >= 0;
    }
    void BeginWait() override { waits++; }
    void EndWait() override { waits--; }

    int32 calls = 0;
    int32 roomAsked = 0;
    int32 waits = 0;
    bool refuse = false;
    bool makeRoom = true;

private:
    LocalReceiver* fLocal;
};

// A receiver with a port of one message, served by a scheduler of the
// test's own on the test's thread.
class ScheduledReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        local.port = create_port(1, "scheduled receiver");
        ASSERT_GE(local.port, 0);
        SetThreadScheduler(&scheduler);
    }
    void TearDown() override
    {
        SetThreadScheduler(nullptr);
        delete_port(local.port);
    }

    LocalReceiver local;
    FakeScheduler scheduler{&local};
};

TEST_F(ScheduledReceiver, ARequestToItIsACall)
{
    int32 answer = 0;
    EXPECT_EQ(Ask(local.port, 4, kShort, &answer), B_OK);
    EXPECT_EQ(answer, 40);
    EXPECT_EQ(scheduler.calls, 1);
    EXPECT_EQ(scheduler.waits, 0);  // bracketed
    EXPECT_EQ(port_count(local.port), 0);
    // A call the scheduler cannot make is the caller's answer, at once.
    scheduler.refuse = true;
    const bigtime_t start = system_time();
    EXPECT_EQ(Ask(local.port, 4, 4000000, &answer), B_TIMED_OUT);
    EXPECT_LT(system_time() - start, 1000000);
    EXPECT_EQ(local.dispatched.size(), 1u);
}

// Only the scheduler's thread reads its ports: a post to a full one makes
// room by turning it, and gives up at once when nothing can be turned
// instead of waiting out the limit for a reader that is itself.
TEST_F(ScheduledReceiver, APostToItsFullPortEmptiesItInsteadOfWaiting)
{
    int32 value = 1;
    ASSERT_EQ(PostMessageWithin(local.port, kTell, &value, sizeof(value), 4000000), B_OK);
    EXPECT_EQ(PostMessageWithin(local.port, kTell, &value, sizeof(value), 4000000), B_OK);
    EXPECT_EQ(scheduler.roomAsked, 1);
    EXPECT_EQ(port_count(local.port), 1);
    scheduler.makeRoom = false;
    const bigtime_t start = system_time();
    EXPECT_EQ(PostMessageWithin(local.port, kTell, &value, sizeof(value), 4000000), B_TIMED_OUT);
    EXPECT_LT(system_time() - start, 1000000);
    EXPECT_EQ(scheduler.roomAsked, 2);
}

}  // namespace
