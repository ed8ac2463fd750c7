// Loopers on the kernel's threads and ports. A message travels as a
// pointer to a heap copy; the looper's thread deletes it when handled, and
// whatever is still queued when the looper goes.

#include "Looper.h"

#include "AppDefs.h"
#include "LooperTable.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace zplatform {

namespace {

// Internal: ends the looper without asking QuitRequested.
constexpr int32 kQuitNow = 0x5f51544e;  // '_QTN'
constexpr int32 kMessageCode = 0x5f4d5347;  // '_MSG'

struct Table {
    std::mutex lock;
    std::unordered_map<const void*, std::shared_ptr<LooperGate>> live;
};

Table& Loopers()
{
    // Leaked on purpose: looper threads may outlive static destruction.
    static Table* table = new Table;
    return *table;
}

// Storage of loopers that were deleted. Never given back, so that an old
// pointer finds neither freed memory nor a new looper at the same address.
// Reachable from here, so leak checkers do not count it.
struct Parked {
    std::mutex lock;
    std::vector<void*> blocks;
};

Parked& ParkedBlocks()
{
    static Parked* parked = new Parked;
    return *parked;
}

// Each block starts with its size (kept for whoever inspects the parked
// blocks); 16 bytes keep the object's alignment.
constexpr size_t kHeader = 16;

}  // namespace

status_t LooperGate::Acquire(bigtime_t timeout)
{
    thread_id self = find_thread(nullptr);
    std::unique_lock<std::mutex> guard(lock);
    if (dead)
        return B_BAD_VALUE;
    if (owner == self) {
        count++;
        return B_OK;
    }
    auto free = [&] { return dead || owner == -1; };
    if (!free()) {
        if (timeout <= 0)
            return B_WOULD_BLOCK;
        if (timeout >= 1000000000000000LL)
            released.wait(guard, free);
        else if (!released.wait_for(guard, std::chrono::microseconds(timeout), free))
            return B_TIMED_OUT;
    }
    if (dead)
        return B_BAD_VALUE;
    owner = self;
    count = 1;
    return B_OK;
}

void LooperGate::Release()
{
    std::lock_guard<std::mutex> guard(lock);
    if (owner != find_thread(nullptr))
        return;
    if (--count > 0)
        return;
    owner = -1;
    released.notify_one();
}

int32 LooperGate::ReleaseAll()
{
    std::lock_guard<std::mutex> guard(lock);
    if (owner != find_thread(nullptr))
        return 0;
    int32 held = count;
    owner = -1;
    count = 0;
    released.notify_one();
    return held;
}

void LooperGate::Kill()
{
    std::lock_guard<std::mutex> guard(lock);
    dead = true;
    owner = -1;
    count = 0;
    released.notify_all();
}

void RegisterLooper(const void* looper, std::shared_ptr<LooperGate> gate)
{
    Table& t = Loopers();
    std::lock_guard<std::mutex> guard(t.lock);
    t.live[looper] = std::move(gate);
}

void UnregisterLooper(const void* looper)
{
    Table& t = Loopers();
    std::lock_guard<std::mutex> guard(t.lock);
    t.live.erase(looper);
}

std::shared_ptr<LooperGate> FindLooper(const void* looper)
{
    Table& t = Loopers();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.live.find(looper);
    return it == t.live.end() ? nullptr : it->second;
}

status_t PostToLooperPort(port_id port, BMessage* message, bigtime_t timeout)
{
    status_t result = write_port_etc(port, kMessageCode, &message, sizeof message, B_RELATIVE_TIMEOUT,
                                     timeout);
    if (result != B_OK)
        delete message;
    return result;
}

}  // namespace zplatform

using zplatform::FindLooper;
using zplatform::LooperGate;

void* BLooper::operator new(size_t size)
{
    char* block = static_cast<char*>(malloc(size + zplatform::kHeader));
    if (block == nullptr)
        throw std::bad_alloc();
    memcpy(block, &size, sizeof size);
    return block + zplatform::kHeader;
}

void BLooper::operator delete(void* object)
{
    if (object == nullptr)
        return;
    zplatform::Parked& parked = zplatform::ParkedBlocks();
    std::lock_guard<std::mutex> guard(parked.lock);
    parked.blocks.push_back(static_cast<char*>(object) - zplatform::kHeader);
}

BLooper::BLooper(const char* name, int32 priority, int32 portCapacity)
    : fPriority(priority),
      fThread(-1),
      fGate(std::make_shared<LooperGate>()),
      fCurrent(nullptr),
      fQuitting(false)
{
    snprintf(fName, sizeof fName, "%s", name ? name : "some BLooper");
    fPort = create_port(portCapacity > 0 ? portCapacity : 200, fName);
    zplatform::RegisterLooper(static_cast<const zplatform::LooperLocking*>(this), fGate);
}

BLooper::~BLooper()
{
    zplatform::UnregisterLooper(static_cast<const zplatform::LooperLocking*>(this));
    if (fPort >= 0) {
        close_port(fPort);
        int32 code;
        BMessage* message;
        while (read_port_etc(fPort, &code, &message, sizeof message, B_RELATIVE_TIMEOUT, 0) ==
               (ssize_t)sizeof message) {
            delete message;
        }
        delete_port(fPort);
    }
}

thread_id BLooper::Run()
{
    thread_id current = fThread.load();
    if (current >= 0)
        return current;
    thread_id thread = spawn_thread(stLoop, fName, fPriority, this);
    if (thread < 0)
        return thread;
    fThread.store(thread);
    resume_thread(thread);
    return thread;
}

status_t BLooper::stLoop(void* data)
{
    static_cast<BLooper*>(data)->mLoop();
    return B_OK;
}

void BLooper::mLoop()
{
    for (;;) {
        int32 code;
        BMessage* message = nullptr;
        ssize_t size = read_port(fPort, &code, &message, sizeof message);
        if (size < 0)
            return;  // the port went: nothing more to do here
        if (size != (ssize_t)sizeof message)
            continue;
        fGate->Acquire(B_INFINITE_TIMEOUT);
        if (code == zplatform::kQuitNow) {
            delete message;
            Quit();
        } else {
            fCurrent = message;
            DispatchMessage(message);
            fCurrent = nullptr;
            delete message;
        }
        if (fQuitting) {
            mEnd();
            return;
        }
        fGate->ReleaseAll();
    }
}

// Looper thread, lock held. Leaves the table first so that no new Lock()
// gets in, destroys the looper, then fails every waiter.
void BLooper::mEnd()
{
    mWillQuit();
    std::shared_ptr<LooperGate> gate = fGate;
    mDestroy();
    gate->Kill();
}

void BLooper::mDestroy()
{
    zplatform::UnregisterLooper(static_cast<const zplatform::LooperLocking*>(this));
    delete this;
}

void BLooper::mWillQuit() {}

void BLooper::Quit()
{
    thread_id thread = fThread.load();
    if (thread < 0) {
        std::shared_ptr<LooperGate> gate = fGate;
        mDestroy();
        gate->Kill();
        return;
    }
    if (thread == find_thread(nullptr)) {
        fQuitting = true;
        return;
    }
    // Another thread: let the looper's thread do it, and wait for it.
    fGate->ReleaseAll();
    BMessage* message = new BMessage(0);
    if (write_port(fPort, zplatform::kQuitNow, &message, sizeof message) != B_OK)
        delete message;
    status_t ignored;
    wait_for_thread(thread, &ignored);
}

bool BLooper::QuitRequested()
{
    return true;
}

void BLooper::MessageReceived(BMessage* message) {}

void BLooper::DispatchMessage(BMessage* message)
{
    if (message->what == B_QUIT_REQUESTED) {
        if (QuitRequested())
            Quit();
        return;
    }
    MessageReceived(message);
}

status_t BLooper::mPost(BMessage* message, bigtime_t timeout)
{
    return zplatform::PostToLooperPort(fPort, message, timeout);
}

status_t BLooper::PostMessage(uint32 what)
{
    return mPost(new BMessage(what), B_INFINITE_TIMEOUT);
}

status_t BLooper::PostMessage(BMessage* message)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    return mPost(new BMessage(*message), B_INFINITE_TIMEOUT);
}

bool zplatform::LooperLocking::Lock()
{
    return LockWithTimeout(B_INFINITE_TIMEOUT) == B_OK;
}

status_t zplatform::LooperLocking::LockWithTimeout(bigtime_t timeout)
{
    // Only `this` as a key until the table vouches for the looper.
    std::shared_ptr<LooperGate> gate = FindLooper(this);
    if (!gate)
        return B_BAD_VALUE;
    return gate->Acquire(timeout);
}

void BLooper::Unlock()
{
    fGate->Release();
}

bool BLooper::IsLocked() const
{
    std::lock_guard<std::mutex> guard(fGate->lock);
    return fGate->owner == find_thread(nullptr);
}

thread_id BLooper::LockingThread() const
{
    std::lock_guard<std::mutex> guard(fGate->lock);
    return fGate->owner;
}

int32 BLooper::CountLocks() const
{
    std::lock_guard<std::mutex> guard(fGate->lock);
    return fGate->count;
}

thread_id BLooper::Thread() const
{
    return fThread.load();
}

const char* BLooper::Name() const
{
    return fName;
}
