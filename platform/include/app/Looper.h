// A looper: a thread of its own reading messages from a port of its own,
// with a recursive lock that the thread holds while it handles a message.
//
// Lifetime. A looper that has run ends by quitting: a posted
// B_QUIT_REQUESTED that QuitRequested answers with true, or Quit(). It is
// then destroyed and deleted on its own thread. Other threads may still hold
// its old pointer: Lock() through such a pointer fails cleanly (false), and
// never touches the freed object. The platform keeps a table of live loopers
// for that, and keeps the storage of a looper that quit out of reuse, so an
// old pointer can neither reach freed memory nor alias a new looper.
// Loopers must therefore be created with new (never on the stack) when they
// run, and end by quitting rather than by delete.
#pragma once

#include "Message.h"
#include "OS.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace zplatform {
struct LooperGate;

// Where Lock() lives: a base without virtual functions, so that a call
// through the pointer of a looper that is gone (or going) reads nothing of
// the object, not even its type information, before the table of live
// loopers has vouched for it.
class B_EXPORT LooperLocking {
public:
    // Any thread, also through the pointer of a looper that has quit (then
    // false, or B_BAD_VALUE). Recursive.
    bool Lock();
    status_t LockWithTimeout(bigtime_t timeout);
};
}  // namespace zplatform

class B_EXPORT BLooper : public zplatform::LooperLocking {
public:
    // Any thread. The thread starts with Run().
    explicit BLooper(const char* name = nullptr, int32 priority = B_NORMAL_PRIORITY,
                     int32 portCapacity = 200);
    // Runs on the looper's own thread when it quits, or on the deleting
    // thread for a looper that never ran.
    virtual ~BLooper();

    // Starts the looper's thread; returns its id (or the id it already had).
    // Any thread.
    virtual thread_id Run();
    // Ends the looper and deletes it. On the looper's own thread the looper
    // goes once the current handler returns; on another thread the call
    // releases the caller's locks on it, waits until it is gone, and the
    // object is then deleted. A looper that never ran is deleted at once.
    virtual void Quit();
    // Looper thread: asked on B_QUIT_REQUESTED; true lets the looper quit.
    virtual bool QuitRequested();
    // Looper thread: every message that DispatchMessage does not handle.
    virtual void MessageReceived(BMessage* message);
    // Looper thread, lock held: B_QUIT_REQUESTED goes to QuitRequested (and
    // Quit on true), the rest to MessageReceived.
    virtual void DispatchMessage(BMessage* message);

    // A copy of the message (or a message of that code) is queued on the
    // looper's port. B_BAD_PORT_ID once the looper has quit. Any thread (the
    // object must be alive).
    status_t PostMessage(uint32 what);
    status_t PostMessage(BMessage* message);

    using zplatform::LooperLocking::Lock;
    using zplatform::LooperLocking::LockWithTimeout;
    // Lock holder's thread.
    void Unlock();
    // Any thread: whether the calling thread holds the lock.
    bool IsLocked() const;
    // Any thread.
    thread_id LockingThread() const;
    int32 CountLocks() const;
    thread_id Thread() const;
    port_id Port() const { return fPort; }
    const char* Name() const;
    // Looper thread: the message being handled, null outside a handler.
    BMessage* CurrentMessage() const { return fCurrent; }

    // Keep a quit looper's storage out of reuse (see above).
    static void* operator new(size_t size);
    static void operator delete(void* block);

protected:
    // Looper thread, lock held: the last moment of a quitting looper before
    // it is destroyed. Windows hand out their last picture here.
    virtual void mWillQuit();

private:
    BLooper(const BLooper&) = delete;
    BLooper& operator=(const BLooper&) = delete;

    static status_t stLoop(void* data);
    void mLoop();
    void mEnd();
    void mDestroy();
    status_t mPost(BMessage* message, bigtime_t timeout);

    char fName[B_OS_NAME_LENGTH];
    int32 fPriority;
    port_id fPort;
    std::atomic<thread_id> fThread;
    std::shared_ptr<zplatform::LooperGate> fGate;
    BMessage* fCurrent;
    bool fQuitting;  // looper thread only

    friend class BWindow;
    friend class BApplication;
};
