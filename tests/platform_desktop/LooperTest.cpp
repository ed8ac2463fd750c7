// Loopers: messages in order on the looper's own thread, the quit protocol,
// and what queued messages become when the looper goes.

#include <AppDefs.h>
#include <Looper.h>
#include <OS.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint32 kHold = 0x686f6c64, kTest = 0x74657374, kJunk = 0x6a756e6b;

struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32> values;
    std::vector<thread_id> threads;
    bool gone = false;
};

class RecordingLooper : public BLooper {
public:
    explicit RecordingLooper(std::shared_ptr<Seen> seen) : BLooper("recorder"), fSeen(std::move(seen)) {}
    ~RecordingLooper() override
    {
        std::lock_guard<std::mutex> guard(fSeen->lock);
        fSeen->gone = true;
        fSeen->changed.notify_all();
    }
    void MessageReceived(BMessage* message) override
    {
        int32 value = -1;
        message->FindInt32("value", &value);
        EXPECT_TRUE(IsLocked());
        EXPECT_EQ(CurrentMessage(), message);
        std::lock_guard<std::mutex> guard(fSeen->lock);
        fSeen->values.push_back(value);
        fSeen->threads.push_back(find_thread(nullptr));
        fSeen->changed.notify_all();
    }

private:
    std::shared_ptr<Seen> fSeen;
};

TEST(Looper, MessagesArriveInOrderOnTheLoopersThreadAsCopies)
{
    auto seen = std::make_shared<Seen>();
    auto* looper = new RecordingLooper(seen);
    // Queued before the thread runs: kept until it does.
    BMessage message(kTest);
    for (int32 i = 0; i < 50; i++) {
        message.MakeEmpty();
        message.AddInt32("value", i);
        ASSERT_EQ(looper->PostMessage(&message), B_OK);
    }
    EXPECT_EQ(looper->PostMessage(nullptr), B_BAD_VALUE);
    thread_id thread = looper->Run();
    ASSERT_GT(thread, 0);
    EXPECT_EQ(looper->Run(), thread);
    {
        std::unique_lock<std::mutex> guard(seen->lock);
        ASSERT_TRUE(seen->changed.wait_for(guard, std::chrono::seconds(5),
                                           [&] { return seen->values.size() == 50; }));
        for (int32 i = 0; i < 50; i++) {
            EXPECT_EQ(seen->values[i], i);
            EXPECT_EQ(seen->threads[i], thread);
        }
    }
    looper->PostMessage(B_QUIT_REQUESTED);
    std::unique_lock<std::mutex> guard(seen->lock);
    ASSERT_TRUE(seen->changed.wait_for(guard, std::chrono::seconds(5), [&] { return seen->gone; }));
}

TEST(Looper, MessagesLeftInThePortGoWithTheLooper)
{
    // Quit first, then more messages: the destructor deletes them (the leak
    // checker of the sanitizer build would see them otherwise).
    auto seen = std::make_shared<Seen>();
    auto* looper = new RecordingLooper(seen);
    for (int i = 0; i < 10; i++)
        looper->PostMessage(kJunk);
    looper->Quit();  // never ran: deleted here, with its queue
    std::lock_guard<std::mutex> guard(seen->lock);
    EXPECT_TRUE(seen->gone);
    EXPECT_TRUE(seen->values.empty());
}

}  // namespace
