// One thread for every looper of an offline run.
//
// A looper the runner adopts starts no control thread: the runner's thread
// turns each of its loopers in their order of registration, one turn being
// what one pass of a control thread's loop does (one message, those a wait
// kept back first, then one due event), until nothing is queued anywhere.
// What would have been a message between two of its loopers' threads
// becomes a call on the runner's thread:
// - a request from one adopted node to another runs the target's dispatch
//   at once, after the messages that were queued for it before (a question
//   asked inside another request, the producer's latency question during
//   Connect, is plain recursion);
// - a node that waits (for a buffer of its group, for room on a port, for
//   an answer from outside the run) turns the other loopers meanwhile;
// - a latency notice from one adopted node to another is kept, a newer one
//   for the same connection in its place, and the kept ones are delivered
//   in rounds (when nothing else is to be done, or every so many passes)
//   from the last registered looper up: a burst of changes down a chain
//   reaches each producer once, not once per change below it;
// - a looper never runs twice at once: one that is busy below on the call
//   stack is not turned, and only the requests it waits for reach it.
// Requests from other threads (the host, a window, a test) go through the
// node's port as ever and wake the runner. CurrentLooper() on the runner's
// thread is the looper being turned, so Now() of an offline time source
// and the node's own requests about itself keep their meaning.
#pragma once

#include "MediaNode.h"

#include <string>

class BMediaEventLooper;

namespace zmedia {

class OfflineRunnerState;

class B_EXPORT OfflineRunner {
public:
    // The process's runner, made on first use. Any thread.
    static OfflineRunner* Default();
    // Whether offline runs should use the runner: true unless the
    // environment variable ZMEDIA_OFFLINE_SCHEDULER is "threads". Any thread.
    static bool Chosen();

    // Loopers registered from the calling thread while adoption is on join
    // the runner instead of starting threads. Calling thread.
    void Adopt(bool adopt);
    // The runner that adopts loopers registered from this thread, or null.
    static OfflineRunner* AdoptingHere();

    // While held, adopted loopers handle their messages but no timed event,
    // and the latency notices between them wait: a run built and started
    // from another thread begins, when let go, from the same state whatever
    // the two threads' timing was, and a chain connected link by link
    // delivers its notices in one round. Any thread.
    void Hold();
    void Go();

    // Waits until the runner has made a whole pass over its loopers in
    // which nothing was queued for any of them (messages, or events and
    // latency notices unless held). B_OK then, and *outHolders (may be null) names each node that
    // still holds buffers and how many, empty when no buffer is out: with
    // nothing queued anywhere, nothing in the run can bring those home.
    // B_TIMED_OUT when `timeout` runs out first. Any thread but the runner's.
    status_t WaitUntilIdle(bigtime_t timeout, std::string* outHolders = nullptr);

    // The calling thread turns the runner's loopers itself, one call of
    // RunUntilIdle at a time, and no thread is started: a node can be
    // driven from a test's thread alone, its requests answered as calls
    // and its buffers passed on when RunUntilIdle turns it, without a wait
    // anywhere. B_BUSY while loopers are adopted (another run is on) or
    // another thread is attached. Calling thread.
    status_t Attach();
    // The attached thread: turns every looper until nothing is queued
    // anywhere (messages, and events and latency notices unless held).
    // True when anything was done; false on any other thread.
    bool RunUntilIdle();
    // The attached thread, once every looper it turned has been released:
    // later adoptions start the runner's own thread again. B_BUSY while
    // loopers remain; B_NOT_ALLOWED on any other thread.
    status_t Detach();

    // The thread that turns the loopers; -1 while it has none. Any thread.
    thread_id Thread() const;
    bool IsRunnerThread() const;
    int32 CountLoopers() const;

    // Platform-internal (the looper, the transport and the buffer groups).
    // Registering thread.
    void _Add(BMediaEventLooper* looper);
    // Takes the looper out, after the turn it is in, if any; waits for that
    // on other threads. Any thread.
    void _Remove(BMediaEventLooper* looper);
    // Whether `port` is the control port of an adopted looper (its looper
    // in *outLooper). Any thread.
    bool _Owns(port_id port, BMediaEventLooper** outLooper = nullptr) const;
    // Runner thread: runs a request on `target` now (see above). B_OK once
    // dispatched; B_TIMED_OUT when the target is busy below on the stack
    // with something other than a wait for an answer (on threads the
    // request would have waited for that hook's end, which waits for us).
    status_t _Call(BMediaEventLooper* target, int32 code, void* request, size_t size);
    // Runner thread: keeps a latency notice (a latency_changed_message) for
    // the adopted looper behind `port`, for a later round that delivers
    // every kept one from the end of the run up; a newer one for the same
    // connection takes the place of the kept one. False when `port` is not
    // one of the runner's (the caller writes it as ever).
    bool _KeepNotice(port_id port, const void* notice, size_t size);
    // Runner thread: one turn of every looper that is not busy below on the
    // stack. True when any of them had something to do.
    bool _TurnOthers();
    // Runner thread: makes room on `port` (turns its looper, or the others
    // while it is busy). True when anything was done.
    bool _MakeRoom(port_id port);
    // Runner thread: whether `node` is one of the adopted loopers, and
    // whether it is busy below on the call stack.
    bool _Adopted(media_node_id node) const;
    // Runner thread: system time at which the earliest event of its loopers
    // is due, B_INFINITE_TIMEOUT for none (or while held).
    bigtime_t _EarliestDue();
    bool _OnStack(const BMediaEventLooper* looper) const;
    // Runner thread: whether `node` is busy on the call stack below the
    // looper turned now (it gives back what it holds once the call returns).
    bool _BelowOnStack(media_node_id node) const;
    // Runner thread: brackets a wait for an answer by the looper turned now.
    void _BeginWait();
    void _EndWait();

    // Registering thread: registrations in its scope start threads (the
    // process's system clock must outlive any run).
    class B_EXPORT AdoptionPause {
    public:
        AdoptionPause();
        ~AdoptionPause();

    private:
        OfflineRunner* fPrevious;
    };

private:
    OfflineRunner();
    ~OfflineRunner() = delete;
    OfflineRunnerState* fState;
};

}  // namespace zmedia
