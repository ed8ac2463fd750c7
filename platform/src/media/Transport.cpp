// Requests, replies and posted messages between callers and control threads
// (the receivers of Transport.h; the nodes, as the layers above use it).
//
// A request goes to the node's control port with the caller's reply port
// and a sequence number; the node answers on the reply port. Four things
// make this safe when nodes are slow, busy, gone, or ask each other:
// - Every reply is read whole, whatever its size, so that a late answer to
//   an earlier request (of any size) is recognised and disposed of, the
//   parameter web copy it may carry included.
// - A caller that gives up on a request the node has not begun yet cancels
//   it: the node drops it when it gets to it, so a timed-out request never
//   takes effect afterwards. One the node has begun runs to its end; the
//   callers that change state for it undo it or wait for it.
// - A control thread that waits for an answer keeps answering its own
//   node's requests: the node it asked may need to ask it something first
//   (a producer's latency question during Connect). It also answers a node
//   that waits for it while it waits, through others or directly, for that
//   node: two calls that need each other's node would otherwise both run
//   out their time limit.
// - An answer that finds its caller's reply port full is kept with the
//   caller's ticket, and the caller finds it there: a caller that waits
//   for a request its node has begun never waits for an answer that was
//   dropped, nor for a node that finished the request without one.
// - Each nesting level of requests on a thread has a reply port of its own,
//   so an answer never reaches a wait it does not belong to.

#include "media/Transport.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace zmedia;

namespace {

// Deep enough for a few stale answers of timed-out requests.
constexpr int32 kReplyPortCapacity = 8;
constexpr bigtime_t kLivenessSlice = 100000;
// Most answers come within this long of the request (the node wakes, runs a
// short handler and replies): a caller that looks for the answer that long
// before it sleeps saves its own wake-up, which costs as much again as the
// node's handler on a loaded machine. A control-path cost only: buffers
// never wait for a reply.
constexpr bigtime_t kReplySpin = 50;
// A scheduler's thread (the offline runner's), waiting for an answer from
// outside, looks at its own receivers this often.
constexpr bigtime_t kRunnerSlice = 1000;

// Wakes a control thread that waits for an answer: a request has arrived
// on its own port. Never a reply to anything.
constexpr int32 kNudge = 0x7a4d0f01;

// ---------------------------------------------------------------- reply ports

// The reply ports of one calling thread, one per nesting level, made on
// first use and deleted with the thread.
struct ThreadReplies {
    std::vector<port_id> ports;
    int32 depth = 0;
    int32 sequence = 0;

    port_id PortAt(int32 level)
    {
        while ((int32)ports.size() <= level) {
            port_id port = create_port(kReplyPortCapacity, "media reply");
            if (port < 0)
                return port;
            ports.push_back(port);
        }
        return ports[level];
    }
    ~ThreadReplies();
};

thread_local ThreadReplies tReplies;

// Reads the next message of `port` whole: into `into` when it fits, else
// into `spill`. Returns its size, or the port's error.
ssize_t ReadWhole(port_id port, int32* code, void* into, size_t intoSize,
                  std::unique_ptr<char[]>& spill, const void** outData, uint32 flags, bigtime_t timeout)
{
    ssize_t size = port_buffer_size_etc(port, flags, timeout);
    if (size < 0)
        return size;
    void* target = into;
    if ((size_t)size > intoSize) {
        spill.reset(new char[size]);
        target = spill.get();
    }
    // Only this thread reads the port: the message peeked at is the one read.
    ssize_t read = read_port_etc(port, code, target, std::max<size_t>(size, intoSize),
                                 B_RELATIVE_TIMEOUT, 0);
    *outData = target;
    return read;
}

void Drain(port_id port)
{
    for (;;) {
        reply_header small;
        std::unique_ptr<char[]> spill;
        const void* data = nullptr;
        int32 code;
        ssize_t size = ReadWhole(port, &code, &small, sizeof(small), spill, &data, B_RELATIVE_TIMEOUT, 0);
        if (size < 0)
            break;
        DiscardStaleReply(code, data, (size_t)size);
    }
}

ThreadReplies::~ThreadReplies()
{
    for (port_id port : ports) {
        Drain(port);
        delete_port(port);
    }
}

// ---------------------------------------------------------------- tickets

// The requests whose callers still wait, by reply port and sequence: not
// listed means the caller gave up (or never asked for a ticket).
enum TicketState : int8 { kPending, kBegun, kEnded };

// An answer its reply port had no room for.
struct ParkedReply {
    int32 code = 0;
    size_t size = 0;
    std::unique_ptr<char[]> data;
};

struct Ticket {
    TicketState state = kPending;
    std::unique_ptr<ParkedReply> parked;
};

// Never destroyed: the system clock's thread outlives main() and may still
// be ending a request while the process's statics go.
std::mutex& gTicketLock = *new std::mutex;
std::unordered_map<uint64, Ticket>& gTickets = *new std::unordered_map<uint64, Ticket>;

uint64 TicketKey(port_id replyPort, int32 sequence)
{
    return ((uint64)(uint32)replyPort << 32) | (uint32)sequence;
}

// Takes the ticket away; an answer parked with it is disposed of (outside
// the lock: a web copy may go with it).
void DropTicket(uint64 key)
{
    std::unique_ptr<ParkedReply> parked;
    {
        std::lock_guard<std::mutex> guard(gTicketLock);
        auto it = gTickets.find(key);
        if (it == gTickets.end())
            return;
        parked = std::move(it->second.parked);
        gTickets.erase(it);
    }
    if (parked)
        DiscardStaleReply(parked->code, parked->data.get(), parked->size);
}

// The answer parked with the ticket, if any; the ticket stays.
std::unique_ptr<ParkedReply> TakeParkedReply(uint64 key, TicketState* outState)
{
    std::lock_guard<std::mutex> guard(gTicketLock);
    auto it = gTickets.find(key);
    if (it == gTickets.end()) {
        *outState = kPending;
        return nullptr;
    }
    *outState = it->second.state;
    return std::move(it->second.parked);
}

// ---------------------------------------------------------------- waiting control threads

// A control thread that waits for an answer: the reply port it waits on,
// and the control port of the node it asked.
struct WaitRecord {
    port_id replyPort = -1;
    port_id target = -1;
};

// By the waiting node's control port.
std::mutex gWaitLock;
std::unordered_map<port_id, WaitRecord> gWaiting;

// Tells the control thread behind `port`, if it waits for an answer, that
// a request is on its port.
void Nudge(port_id port)
{
    port_id replyPort = -1;
    {
        std::lock_guard<std::mutex> guard(gWaitLock);
        auto it = gWaiting.find(port);
        if (it != gWaiting.end())
            replyPort = it->second.replyPort;
    }
    if (replyPort >= 0)
        write_port_etc(replyPort, kNudge, nullptr, 0, B_RELATIVE_TIMEOUT, 0);
}

// Registers this control thread as waiting on `replyPort` for the node
// behind `target`, and restores the outer level's registration when the
// wait ends. Made before the request is written: whoever finds the request
// finds the record too.
class WaitingMark {
public:
    WaitingMark(port_id controlPort, port_id replyPort, port_id target)
        : fControlPort(controlPort)
    {
        if (fControlPort < 0)
            return;
        std::lock_guard<std::mutex> guard(gWaitLock);
        auto it = gWaiting.find(controlPort);
        if (it != gWaiting.end())
            fPrevious = it->second;
        gWaiting[controlPort] = WaitRecord{replyPort, target};
    }
    ~WaitingMark()
    {
        if (fControlPort < 0)
            return;
        std::lock_guard<std::mutex> guard(gWaitLock);
        if (fPrevious.replyPort >= 0)
            gWaiting[fControlPort] = fPrevious;
        else
            gWaiting.erase(fControlPort);
    }

private:
    port_id fControlPort;
    WaitRecord fPrevious;
};

// Whether the request answered on `senderReply` comes from a control thread
// that waits for the node behind `ourPort` while that node waits, directly
// or through others, for the sender: neither wait can end unless this
// node answers now.
bool SenderWaitsInACycle(port_id ourPort, port_id senderReply)
{
    std::lock_guard<std::mutex> guard(gWaitLock);
    port_id sender = -1;
    for (const auto& [control, record] : gWaiting) {
        if (record.replyPort == senderReply) {
            if (record.target == ourPort)
                sender = control;
            break;
        }
    }
    if (sender < 0)
        return false;
    auto it = gWaiting.find(ourPort);
    // Each waiting node waits for one other: a walk longer than there are
    // records has gone round a loop that leaves out the sender.
    for (size_t step = 0; it != gWaiting.end() && step <= gWaiting.size(); step++) {
        if (it->second.target == sender)
            return true;
        it = gWaiting.find(it->second.target);
    }
    return false;
}

// Messages a waiting control thread took off its port that were not
// requests: they wait for the loop, in their order.
struct Deferred {
    int32 code;
    size_t size;
    std::unique_ptr<char[]> data;
};

// Per receiver: a scheduler serves several on one thread.
thread_local std::unordered_map<const void*, std::deque<Deferred>> tDeferred;

std::deque<Deferred>* DeferredOf(const void* receiver, bool make)
{
    if (!make) {
        if (tDeferred.empty())
            return nullptr;
        auto it = tDeferred.find(receiver);
        return it == tDeferred.end() || it->second.empty() ? nullptr : &it->second;
    }
    return &tDeferred[receiver];
}

// The receiver the calling thread serves now.
thread_local DispatchTarget tCurrent;
thread_local CallScheduler* tScheduler = nullptr;

// The chain this thread works for: the request it is running, or its own
// call. 0: none running.
thread_local thread_id tChain = 0;

thread_id CurrentChain()
{
    return tChain > 0 ? tChain : find_thread(nullptr);
}

// Whether a waiting control thread answers this message now: a request of
// the waiting call's own chain, or one from a node that cannot go on until
// this one answers it.
bool AnswersNow(const DispatchTarget& target, const Deferred& message, thread_id chain)
{
    const port_id port = target.port;
    if (!target.isRequest || !target.isRequest(message.code) || message.size < sizeof(request_header))
        return false;
    const auto* header = reinterpret_cast<const request_header*>(message.data.get());
    return header->chain == chain || SenderWaitsInACycle(port, header->reply_port);
}

// Answers the requests of the waiting call's chain on the receiver's own
// port (one of them may be what the answer waits for), and those of nodes
// that wait for this one while it waits for them; keeps everything else,
// other callers' requests too, for the loop: the node's hooks still run one
// request at a time, apart from the questions its own call raised and the
// ones that break a wait of two nodes for each other. Messages kept by an
// earlier wait are looked at again: the wait they would break may have
// begun since.
void ServeOwnPort(const DispatchTarget& target, thread_id chain)
{
    const port_id port = target.port;
    for (bool again = true; again;) {
        again = false;
        std::deque<Deferred>* kept = DeferredOf(target.receiver, false);
        if (!kept)
            break;
        for (auto it = kept->begin(); it != kept->end(); ++it) {
            if (!AnswersNow(target, *it, chain))
                continue;
            Deferred message = std::move(*it);
            kept->erase(it);
            // May wait itself and change the list: start over after it.
            target.dispatch(target.receiver, message.code, message.data.get(), message.size);
            again = true;
            break;
        }
    }
    for (;;) {
        ssize_t size = port_buffer_size_etc(port, B_RELATIVE_TIMEOUT, 0);
        if (size < 0)
            return;
        Deferred message;
        message.data.reset(new char[size > 0 ? size : 1]);
        ssize_t read = read_port_etc(port, &message.code, message.data.get(), size, B_RELATIVE_TIMEOUT, 0);
        if (read < 0)
            return;
        message.size = (size_t)read;
        if (AnswersNow(target, message, chain))
            target.dispatch(target.receiver, message.code, message.data.get(), message.size);
        else
            DeferredOf(target.receiver, true)->push_back(std::move(message));
    }
}

class DepthGuard {
public:
    DepthGuard() { tReplies.depth++; }
    ~DepthGuard() { tReplies.depth--; }
};

}  // namespace

namespace zmedia {

DispatchTarget CurrentTarget()
{
    return tCurrent;
}

DispatchTarget SwapCurrentTarget(const DispatchTarget& target)
{
    DispatchTarget previous = tCurrent;
    tCurrent = target;
    return previous;
}

CallScheduler* ThreadScheduler()
{
    return tScheduler;
}

void SetThreadScheduler(CallScheduler* scheduler)
{
    tScheduler = scheduler;
}

status_t SendRequestWithin(port_id port, int32 code, void* request, size_t requestSize, void* reply,
                           size_t replySize, uint32 options, bigtime_t timeout, size_t* outReplySize)
{
    if (port < 0)
        return B_MEDIA_BAD_NODE;
    if (requestSize < sizeof(request_header) || replySize < sizeof(reply_header))
        return B_BAD_VALUE;

    const int32 level = tReplies.depth;
    DepthGuard depth;
    port_id replyPort = tReplies.PortAt(level);
    if (replyPort < 0)
        return replyPort;
    Drain(replyPort);

    auto* header = static_cast<request_header*>(request);
    header->reply_port = replyPort;
    header->sequence = ++tReplies.sequence;
    header->flags = (options & kRequestMustRun) ? uint32(kRequestMustRun) : 0u;
    header->chain = CurrentChain();
    const int32 sequence = header->sequence;

    // A receiver asking about itself from its own thread would wait for the
    // thread that is waiting: run the request here, on that thread.
    const DispatchTarget current = tCurrent;
    const bool serving = current.receiver != nullptr;
    bool self = serving && current.port == port;
    // On a scheduler's thread a request to another of its receivers is a
    // call, as one to the caller itself is; meanwhile the caller counts as
    // waiting for an answer, which is what lets a question back to it in.
    CallScheduler* const runner = tScheduler;
    const bool onRunner = runner != nullptr;
    struct RunnerWait {
        CallScheduler* runner;
        explicit RunnerWait(CallScheduler* r) : runner(r)
        {
            if (runner)
                runner->BeginWait();
        }
        ~RunnerWait()
        {
            if (runner)
                runner->EndWait();
        }
    } runnerWait(runner);
    DispatchTarget target;
    const bool call = !self && onRunner && runner->Owns(port, &target);
    const uint64 key = TicketKey(replyPort, sequence);
    WaitingMark waiting(serving && !self && !call ? current.port : -1, replyPort, port);
    if (call) {
        status_t status = runner->Call(target, code, request, requestSize);
        if (status != B_OK)
            return status;
        self = true;  // the answer is on the reply port by now, or never comes
    } else if (self) {
        current.dispatch(current.receiver, code, request, requestSize);
    } else {
        header->flags |= kRequestTicketed;
        {
            std::lock_guard<std::mutex> guard(gTicketLock);
            gTickets[key] = Ticket{};
        }
        status_t status = write_port_etc(port, code, request, requestSize, B_RELATIVE_TIMEOUT, timeout);
        if (status != B_OK)
            DropTicket(key);
        if (status == B_BAD_PORT_ID)
            return B_MEDIA_BAD_NODE;
        if (status == B_TIMED_OUT || status == B_WOULD_BLOCK)
            return B_TIMED_OUT;
        if (status != B_OK)
            return status;
        Nudge(port);
    }

    // The answer, whether read from the port or found parked.
    auto answered = [&](int32 replyCode, const void* data, ssize_t size, status_t* outStatus) {
        const auto* answer = static_cast<const reply_header*>(data);
        if (size < (ssize_t)sizeof(reply_header) || replyCode != (code | kReplyFlag)
            || answer->sequence != sequence)
            return false;
        if (data != reply)
            std::memcpy(reply, data, std::min<size_t>((size_t)size, replySize));
        if (outReplySize)
            *outReplySize = std::min<size_t>((size_t)size, replySize);
        *outStatus = static_cast<const reply_header*>(reply)->status;
        return true;
    };
    // What the ticket holds: an answer that found the port full, or the
    // word that the node is done with the request. B_OK: keep waiting.
    auto checkTicket = [&](status_t* outStatus) {
        TicketState state;
        std::unique_ptr<ParkedReply> parked = TakeParkedReply(key, &state);
        if (parked) {
            if (answered(parked->code, parked->data.get(), (ssize_t)parked->size, outStatus)) {
                DropTicket(key);
                return true;
            }
            DiscardStaleReply(parked->code, parked->data.get(), parked->size);
        }
        if (state != kEnded)
            return false;
        // Ended: its answer, if it gave one, is on the port by now.
        for (;;) {
            int32 replyCode = 0;
            std::unique_ptr<char[]> spill;
            const void* data = nullptr;
            ssize_t size = ReadWhole(replyPort, &replyCode, reply, replySize, spill, &data,
                                     B_RELATIVE_TIMEOUT, 0);
            if (size < 0)
                break;
            if (replyCode == kNudge)
                continue;
            if (answered(replyCode, data, size, outStatus)) {
                DropTicket(key);
                return true;
            }
            DiscardStaleReply(replyCode, data, (size_t)size);
        }
        DropTicket(key);
        *outStatus = B_ERROR;  // the node finished the request without an answer
        return true;
    };

    bigtime_t deadline = self ? 0 : system_time() + timeout;
    const bigtime_t spinUntil = self ? 0 : system_time() + kReplySpin;
    for (bool first = true;; first = false) {
        int32 replyCode = 0;
        std::unique_ptr<char[]> spill;
        const void* data = nullptr;
        ssize_t size;
        status_t status;
        if (self) {
            size = ReadWhole(replyPort, &replyCode, reply, replySize, spill, &data, B_RELATIVE_TIMEOUT, 0);
            if (size < 0)
                return B_ERROR;  // the handler did not answer
        } else {
            if (!first && checkTicket(&status))
                return status;
            if (serving)
                ServeOwnPort(current, header->chain);
            // The scheduler's other receivers go on while one of them waits
            // for an answer from outside.
            const bool turned = onRunner && runner->TurnOthers();
            do {
                size = ReadWhole(replyPort, &replyCode, reply, replySize, spill, &data, B_RELATIVE_TIMEOUT, 0);
            } while (size == B_WOULD_BLOCK && !turned && system_time() < spinUntil);
            // Waits in slices: a node deleted while we wait (its port goes
            // with it) is reported as such, not after the whole time limit.
            if (size < 0) {
                bigtime_t slice = std::min(deadline, system_time()
                                                         + (!onRunner ? kLivenessSlice
                                                                      : turned ? 0 : kRunnerSlice));
                size = ReadWhole(replyPort, &replyCode, reply, replySize, spill, &data, B_ABSOLUTE_TIMEOUT,
                                 slice);
            }
            if (size < 0) {
                if (checkTicket(&status))
                    return status;
                if (port_count(port) == B_BAD_PORT_ID) {
                    DropTicket(key);
                    return B_MEDIA_BAD_NODE;
                }
                if (system_time() < deadline)
                    continue;
                {
                    std::lock_guard<std::mutex> guard(gTicketLock);
                    auto it = gTickets.find(key);
                    // Begun: the node is working on it now. A caller that
                    // cannot go back on the request waits for its end (or
                    // the node's).
                    if (it != gTickets.end() && it->second.state == kBegun
                        && (options & kRequestWaitOnceBegun)) {
                        deadline = B_INFINITE_TIMEOUT;
                        continue;
                    }
                }
                DropTicket(key);
                return B_TIMED_OUT;
            }
        }
        if (replyCode == kNudge)
            continue;
        if (answered(replyCode, data, size, &status)) {
            if (!self)
                DropTicket(key);
            return status;
        }
        DiscardStaleReply(replyCode, data, (size_t)size);
    }
}

bool BeginRequest(const void* request, size_t size)
{
    if (size < sizeof(request_header))
        return false;
    const auto* header = static_cast<const request_header*>(request);
    if (!(header->flags & kRequestTicketed))
        return true;
    std::lock_guard<std::mutex> guard(gTicketLock);
    auto it = gTickets.find(TicketKey(header->reply_port, header->sequence));
    if (it == gTickets.end())
        return (header->flags & kRequestMustRun) != 0;
    it->second.state = kBegun;
    return true;
}

void EndRequest(const void* request, size_t size)
{
    if (size < sizeof(request_header))
        return;
    const auto* header = static_cast<const request_header*>(request);
    if (!(header->flags & kRequestTicketed))
        return;
    std::lock_guard<std::mutex> guard(gTicketLock);
    auto it = gTickets.find(TicketKey(header->reply_port, header->sequence));
    if (it != gTickets.end())
        it->second.state = kEnded;
}

RequestChainScope::RequestChainScope(const void* request)
    : fPrevious(tChain)
{
    thread_id chain = static_cast<const request_header*>(request)->chain;
    tChain = chain > 0 ? chain : fPrevious;
}

RequestChainScope::~RequestChainScope()
{
    tChain = fPrevious;
}

void SendReply(const void* request, int32 code, void* reply, size_t replySize)
{
    const auto* header = static_cast<const request_header*>(request);
    if (header->reply_port < 0)
        return;
    static_cast<reply_header*>(reply)->sequence = header->sequence;
    // Never blocks the control thread: a caller that gave up may have left
    // its port full or deleted it.
    status_t status = write_port_etc(header->reply_port, code | kReplyFlag, reply, replySize,
                                     B_RELATIVE_TIMEOUT, 0);
    if (status == B_WOULD_BLOCK && (header->flags & kRequestTicketed)) {
        // A caller that still waits finds the answer with its ticket (it
        // looks there whenever its port gives it nothing of its own).
        std::lock_guard<std::mutex> guard(gTicketLock);
        auto it = gTickets.find(TicketKey(header->reply_port, header->sequence));
        if (it != gTickets.end() && !it->second.parked) {
            auto parked = std::make_unique<ParkedReply>();
            parked->code = code | kReplyFlag;
            parked->size = replySize;
            parked->data.reset(new char[replySize]);
            std::memcpy(parked->data.get(), reply, replySize);
            it->second.parked = std::move(parked);
            return;
        }
    }
    // An answer nobody will read may still own something (a web copy).
    if (status != B_OK)
        DiscardStaleReply(code | kReplyFlag, reply, replySize);
}

void SendReply(const void* request, int32 code, status_t status)
{
    reply_header reply;
    reply.status = status;
    SendReply(request, code, &reply, sizeof(reply));
}

status_t PostMessageWithin(port_id port, int32 code, const void* data, size_t size, bigtime_t timeout)
{
    if (port < 0)
        return B_MEDIA_BAD_NODE;
    status_t status = B_WOULD_BLOCK;
    if (CallScheduler* runner = tScheduler) {
        // Only this thread reads the scheduler's ports: a full one is
        // emptied by turning its receiver, not by waiting for it.
        status = write_port_etc(port, code, data, size, B_RELATIVE_TIMEOUT, 0);
        if (status == B_WOULD_BLOCK && runner->Owns(port, nullptr)) {
            while (status == B_WOULD_BLOCK && runner->MakeRoom(port))
                status = write_port_etc(port, code, data, size, B_RELATIVE_TIMEOUT, 0);
            if (status == B_WOULD_BLOCK)
                return B_TIMED_OUT;
        }
    }
    if (status == B_WOULD_BLOCK)
        status = write_port_etc(port, code, data, size, B_RELATIVE_TIMEOUT, timeout);
    if (status == B_BAD_PORT_ID)
        return B_MEDIA_BAD_NODE;
    if (status == B_WOULD_BLOCK)
        return B_TIMED_OUT;
    return status;
}

bool TakeDeferredMessage(int32* code, void* buffer, size_t bufferSize, size_t* outSize)
{
    std::deque<Deferred>* kept = DeferredOf(tCurrent.receiver, false);
    if (!kept)
        return false;
    Deferred& message = kept->front();
    *code = message.code;
    *outSize = std::min(message.size, bufferSize);
    std::memcpy(buffer, message.data.get(), *outSize);
    kept->pop_front();
    if (kept->empty())
        tDeferred.erase(tCurrent.receiver);
    return true;
}

bool HasDeferredMessages(const void* receiver)
{
    return DeferredOf(receiver, false) != nullptr;
}

size_t DeferredMessageSize(const void* receiver)
{
    std::deque<Deferred>* kept = DeferredOf(receiver, false);
    return kept ? kept->front().size : 0;
}

size_t CountDeferredMessages(const void* receiver)
{
    std::deque<Deferred>* kept = DeferredOf(receiver, false);
    return kept ? kept->size() : 0;
}

void DisposeDeferredMessages()
{
    std::deque<Deferred>* kept = DeferredOf(tCurrent.receiver, false);
    if (!kept)
        return;
    std::deque<Deferred> messages = std::move(*kept);
    const auto dispose = tCurrent.dispose;
    tDeferred.erase(tCurrent.receiver);
    if (tDeferred.empty())
        tDeferred.rehash(0);
    while (!messages.empty()) {
        Deferred& message = messages.front();
        if (dispose)
            dispose(message.code, message.data.get(), message.size);
        messages.pop_front();
    }
}

}  // namespace zmedia
