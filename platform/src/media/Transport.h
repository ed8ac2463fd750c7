// The transport: requests, answers and posted messages between callers and
// the threads that serve ports.
//
// It knows ports, threads, and the two headers every request and answer
// begins with; it knows no node, looper or roster. A receiver that can run
// a request on the calling thread is reached through a DispatchTarget, a
// scheduler that serves several receivers on one thread through a
// CallScheduler, and every time limit is the caller's. The layers above
// (Protocol.h: the roster, the role bases, the looper and the offline
// runner) give it those. What a receiver's messages mean it learns from
// the receiver's target; what an answer nobody reads still owns, from the
// protocol (DiscardStaleReply, at the end).
#pragma once

#include "OS.h"

#include <cstddef>

namespace zmedia {

// Replies carry the code of their request with this bit set.
constexpr int32 kReplyFlag = 0x00800000;

// Leads every request that wants an answer.
struct request_header {
    port_id reply_port;  // -1: nobody waits for the answer
    int32 sequence;
    uint32 flags;        // request_flags, set by the transport
    // The thread whose call began the chain of requests this one serves (a
    // node asked on behalf of that call asks further nodes). A control
    // thread that waits answers only its own chain's requests at once.
    thread_id chain;
};

enum request_flags : uint32 {
    // The caller holds a ticket: the receiver runs the request only while
    // the caller still waits for it.
    kRequestTicketed = 0x1,
    // Runs even when its caller has given up (undoing a half-made
    // connection must happen whenever the node gets to it).
    kRequestMustRun = 0x2,
};

// Options of SendRequestWithin.
enum request_options : uint32 {
    // kRequestMustRun, as above.
    // A request the receiver has begun when the time limit runs out is
    // waited for until it ends or the receiver goes: for requests the caller
    // cannot take back once they run (handing over a buffer group).
    kRequestWaitOnceBegun = 0x100,
};

// Leads every answer; sequence repeats the request's.
struct reply_header {
    int32 sequence;
    status_t status;
};

// A receiver whose messages can be run on the calling thread: a control
// thread's own node, or one a scheduler turns. `receiver` also names it for
// the messages a wait kept back for it.
struct DispatchTarget {
    port_id port = -1;
    void* receiver = nullptr;
    // Runs one of its messages.
    void (*dispatch)(void* receiver, int32 code, const void* data, size_t size) = nullptr;
    // Whether messages of this code are requests: they begin with a
    // request_header and want an answer.
    bool (*isRequest)(int32 code) = nullptr;
    // Disposes of a message it will never handle (its caller is told, what
    // it carries goes back).
    void (*dispose)(int32 code, const void* data, size_t size) = nullptr;
};

// The receiver whose messages the calling thread serves now (its hooks run
// on this thread); receiver null for none. Any thread.
B_EXPORT DispatchTarget CurrentTarget();
// Makes `target` the calling thread's current receiver; returns the one
// before.
B_EXPORT DispatchTarget SwapCurrentTarget(const DispatchTarget& target);

// A scheduler that serves several receivers on one thread (the offline
// runner). On its thread a request to one of its receivers is a call, and a
// wait for anything else lets its other receivers go on.
class CallScheduler {
public:
    // Whether `port` is the port of one of its receivers (in *outTarget,
    // which may be null).
    virtual bool Owns(port_id port, DispatchTarget* outTarget) = 0;
    // Runs a request on `target` now. B_OK once dispatched (the answer is on
    // the caller's reply port, or never comes); otherwise the caller's
    // error: the request did not run.
    virtual status_t Call(const DispatchTarget& target, int32 code, void* request, size_t size) = 0;
    // One turn of every receiver that is free to run. True when any had
    // something to do.
    virtual bool TurnOthers() = 0;
    // Makes room on `port`, one of its receivers'. True when anything was
    // done.
    virtual bool MakeRoom(port_id port) = 0;
    // Bracket a wait for an answer by the receiver served now.
    virtual void BeginWait() = 0;
    virtual void EndWait() = 0;

protected:
    ~CallScheduler() = default;
};

// The scheduler whose thread is the calling one, or null. Calling thread.
B_EXPORT CallScheduler* ThreadScheduler();
B_EXPORT void SetThreadScheduler(CallScheduler* scheduler);

// Sends a request to the receiver behind `port` and waits for the answer,
// at most `timeout` (µs). `request` starts with a request_header, `reply`
// with a reply_header (replySize >= sizeof(reply_header)). Called for the
// thread's current receiver itself, the request runs at once on this thread
// instead of going through the port (it would deadlock); on a scheduler's
// thread a request to one of its receivers is a call. Called while serving
// a receiver, the wait keeps answering the requests of its own chain that
// reach that receiver meanwhile, and those of receivers that wait for it
// while it waits for them; its other messages wait for its loop
// (TakeDeferredMessage).
// Returns the transport's error, or the reply's status.
// B_MEDIA_BAD_NODE: no such port, or it went while we waited;
// B_TIMED_OUT: no answer in time. A request timed out before the receiver
// began it never runs; one it had begun runs to its end.
// B_ERROR: the receiver finished the request without answering it.
// B_BAD_VALUE: a request or reply record too small to carry its header.
B_EXPORT status_t SendRequestWithin(port_id port, int32 code, void* request, size_t requestSize, void* reply,
                                    size_t replySize, uint32 options, bigtime_t timeout,
                                    size_t* outReplySize = nullptr);

// Writes a message that wants no answer; waits at most `timeout` for room
// when the port is full (B_TIMED_OUT then). B_MEDIA_BAD_NODE for a port
// that is gone.
B_EXPORT status_t PostMessageWithin(port_id port, int32 code, const void* data, size_t size,
                                    bigtime_t timeout);

// Receiver's thread, before it runs a request (size: the message's): false
// when the request must be dropped unrun, its caller having given up.
B_EXPORT bool BeginRequest(const void* request, size_t size);

// Receiver's thread, when a request it began is done (answered or not): its
// caller stops waiting for an answer that will never come.
B_EXPORT void EndRequest(const void* request, size_t size);

// Receiver's thread, while it runs a request: the requests it sends
// meanwhile belong to that request's chain.
class RequestChainScope {
public:
    explicit RequestChainScope(const void* request);
    ~RequestChainScope();

private:
    thread_id fPrevious;
};

// Answers a request on the receiver's thread. `reply` starts with a
// reply_header whose status the caller set; the sequence is filled in here.
B_EXPORT void SendReply(const void* request, int32 code, void* reply, size_t replySize);
B_EXPORT void SendReply(const void* request, int32 code, status_t status);

// Receiver's thread: the oldest message its waits took off the port and
// kept for the current receiver's loop, copied into buffer. False when there
// is none.
bool TakeDeferredMessage(int32* code, void* buffer, size_t bufferSize, size_t* outSize);
// Receiver's thread, as its loop ends: disposes of the messages kept for
// the current receiver (its target's dispose).
void DisposeDeferredMessages();
// Receiver's thread: whether messages are kept for `receiver`, and how many.
bool HasDeferredMessages(const void* receiver);
size_t CountDeferredMessages(const void* receiver);
// The size of the oldest one; 0 for none.
size_t DeferredMessageSize(const void* receiver);

// The protocol's part (Protocol.cpp): frees what an answer that nobody will
// read still owns (a stale answer, one its caller's port had no room for).
void DiscardStaleReply(int32 code, const void* data, size_t size);

}  // namespace zmedia
