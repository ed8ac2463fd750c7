// Windows and alerts on a real X server: what the server shows, and what
// the window system does to a window (move, resize, close).

#include "../platform_desktop/WindowTestSupport.h"

#include <Alert.h>

#include "XvfbFixture.h"

#include <atomic>
#include <future>

namespace {

// Runs windows and alerts against one X server that is started before the first test and stopped
// after the last. Open makes a window with one view that fills it and looks up the matching X
// window; the tests then change one side and compare it with the other. Requests and events travel
// between threads and processes, so what the server shows is polled with Eventually, while hooks
// and the end of a window are awaited through its log.
Xvfb* gX = nullptr;

class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Stored before the check, so TearDown can delete the server object even when it failed to
        // start.
        gX = new Xvfb;
        ASSERT_EQ(gX->Failure(), "");
        // The environment has to be in place before the first window opens. The other two
        // variables are removed so that the caller's settings do not decide where windows go.
        setenv("DISPLAY", gX->Name().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("ZMEDIA_HEADLESS");
    }
    void TearDown() override
    {
        delete gX;
        gX = nullptr;
    }
};

// Registered while globals are initialised, before the tests run. GoogleTest takes ownership and
// deletes the object.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Returns 0 when no window with this title turns up in time; callers check for that before they
// use the id.
Window WaitForWindow(const std::string& title)
{
    Window found = 0;
    Eventually([&] { return (found = gX->Find(title)) != 0; });
    return found;
}

// Takes the bitmap's words as one run without row padding: 64 x 48 pixels give 3072 words.
std::vector<uint32_t> Expected(const BBitmap& bitmap)
{
    const uint32* words = static_cast<const uint32*>(bitmap.Bits());
    return std::vector<uint32_t>(words, words + bitmap.BitsLength() / 4);
}

// `x` is the X server's id of the window, not a coordinate. `window` and `view` are dead after the
// quit; `log` stays readable.
struct Shown {
    std::shared_ptr<WindowLog> log = std::make_shared<WindowLog>();
    LoggingWindow* window = nullptr;
    BView* view = nullptr;
    Window x = 0;
};

Shown Open(const char* title, BRect frame, uint32 flags)
{
    Shown shown;
    shown.window = new LoggingWindow(frame, title, flags, shown.log);
    // Covers the window and follows all sides, so after a resize a bitmap of the new size still
    // fills it.
    shown.view = new BView(shown.window->Bounds(), "view", B_FOLLOW_ALL_SIDES, 0);
    shown.window->AddChild(shown.view);
    shown.window->Show();
    shown.x = WaitForWindow(title);
    return shown;
}

// Needs a window that still runs. The thread id is fetched first because the window may be gone as
// soon as the request is posted.
void QuitAndWait(Shown& shown)
{
    thread_id thread = shown.window->Thread();
    shown.window->PostMessage(B_QUIT_REQUESTED);
    EXPECT_EQ(wait_for_thread(thread, nullptr), B_OK);
}

TEST(DisplayWindow, DrawBitmapShowsExactlyThosePixelsOnTheServer)
{
    ASSERT_TRUE(zplatform::WindowsOnDisplay());
    Shown shown = Open("pixels", BRect(40, 30, 40 + 63, 30 + 47), B_NOT_CLOSABLE);
    ASSERT_NE(shown.x, 0u);
    int x, y, width, height;
    ASSERT_TRUE(gX->Geometry(shown.x, &x, &y, &width, &height));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);

    for (uint32 seed : {1u, 2u}) {  // a second picture replaces the first
        // The seed changes the pattern, so the picture left from the first round cannot pass for
        // the second.
        auto bitmap = PatternBitmap(64, 48, seed);
        ASSERT_TRUE(shown.window->Lock());
        shown.view->DrawBitmap(bitmap.get());
        shown.window->Unlock();
        const std::vector<uint32_t> expected = Expected(*bitmap);
        EXPECT_TRUE(Eventually([&] { return gX->Pixels(shown.x, 64, 48) == expected; }))
            << "seed " << seed;
    }
    // And the copy for the host is the same picture.
    zplatform::WindowPicture picture;
    // Asked once, without polling: the copy is changed by the drawing itself and does not wait for
    // the server.
    ASSERT_TRUE(FindPicture("pixels", &picture));
    EXPECT_EQ(picture.width, 64);
    EXPECT_EQ(picture.height, 48);
    QuitAndWait(shown);
    EXPECT_TRUE(Eventually([] { return gX->Find("pixels") == 0; }));
}

TEST(DisplayWindow, AResizeAndAMoveByTheWindowSystemReachBoundsViewsAndHooks)
{
    Shown shown = Open("resized", BRect(10, 10, 109, 59), B_NOT_CLOSABLE);
    ASSERT_NE(shown.x, 0u);
    // X takes a size in pixels while a BRect holds inclusive edges: 200 + 160 - 1 = 359 and 150 +
    // 90 - 1 = 239.
    XMoveResizeWindow(gX->X(), shown.x, 200, 150, 160, 90);
    // Xlib buffers requests; without the flush this one could stay in the buffer while the test
    // waits.
    XFlush(gX->X());
    ASSERT_TRUE(Eventually([&] { return shown.window->Frame() == BRect(200, 150, 359, 239); }))
        << "frame stays " << shown.window->Frame().left << "," << shown.window->Frame().top << " "
        << shown.window->Frame().Width() << "x" << shown.window->Frame().Height();
    EXPECT_EQ(shown.window->Bounds(), BRect(0, 0, 159, 89));
    EXPECT_EQ(shown.view->Bounds(), BRect(0, 0, 159, 89));
    // The hook may come later than the new frame, so it is awaited. WaitFor runs this function
    // with the log's lock held, so it reads the vectors directly and must not lock again.
    ASSERT_TRUE(shown.log->WaitFor([&] {
        for (size_t i = 0; i < shown.log->hooks.size(); i++) {
            if (shown.log->hooks[i] == "resized 159 89")
                return shown.log->hookThreads[i] == shown.window->Thread();
        }
        return false;
    }));

    // The new size is drawn and shown whole.
    auto bitmap = PatternBitmap(160, 90, 5);
    ASSERT_TRUE(shown.window->Lock());
    shown.view->DrawBitmap(bitmap.get());
    shown.window->Unlock();
    const std::vector<uint32_t> expected = Expected(*bitmap);
    EXPECT_TRUE(Eventually([&] { return gX->Pixels(shown.x, 160, 90) == expected; }));

    // The program's own resize reaches the server.
    shown.window->ResizeTo(79, 39);
    int x, y, width, height;
    EXPECT_TRUE(Eventually([&] {
        return gX->Geometry(shown.x, &x, &y, &width, &height) && width == 80 && height == 40;
    }));
    QuitAndWait(shown);
}

TEST(DisplayWindow, TheCloseButtonDoesNothingOnANotClosableWindow)
{
    Shown fixed = Open("not closable", BRect(0, 0, 49, 49), B_NOT_CLOSABLE);
    Shown closable = Open("closable", BRect(60, 0, 109, 49), 0);
    ASSERT_NE(fixed.x, 0u);
    ASSERT_NE(closable.x, 0u);
    // The order matters: the window that must stay is asked first, so the end of the second one
    // shows that the first request has been dealt with.
    gX->Close(fixed.x);
    gX->Close(closable.x);
    // The closable one goes on its own thread...
    ASSERT_TRUE(closable.log->WaitDestroyed());
    // ...and the other one has had its close event by then (one display
    // thread, events in order) and still runs: a resize still reaches it.
    XResizeWindow(gX->X(), fixed.x, 70, 30);
    XFlush(gX->X());
    EXPECT_TRUE(Eventually([&] { return fixed.window->Bounds() == BRect(0, 0, 69, 29); }));
    EXPECT_TRUE(fixed.window->Lock());
    fixed.window->Unlock();
    {
        std::lock_guard<std::mutex> guard(fixed.log->lock);
        EXPECT_FALSE(fixed.log->destroyed);
    }
    // The flag stops the close button only; a posted request still ends this window.
    QuitAndWait(fixed);
}

TEST(DisplayWindow, QuitFromAnotherThreadThenLockThroughTheOldPointerFails)
{
    Shown shown = Open("quit elsewhere", BRect(0, 0, 29, 29), B_NOT_CLOSABLE);
    ASSERT_NE(shown.x, 0u);
    std::atomic<bool> drawing{true};
    std::atomic<int> drawn{0};
    // A drawing thread like the monitors': lock, draw, unlock, until the
    // window is gone.
    std::thread drawer([&, window = (BWindow*)shown.window, view = shown.view] {
        auto bitmap = PatternBitmap(30, 30, 3);
        // A successful Lock keeps the window and its view alive until Unlock, so `view` is used
        // only in between. The loop has no other way out than a refused Lock.
        while (window->Lock()) {
            view->DrawBitmap(bitmap.get());
            window->Unlock();
            drawn++;
            snooze(500);
        }
        drawing = false;
    });
    // The quit is to find the drawer at work, not before its first picture.
    EXPECT_TRUE(Eventually([&] { return drawn.load() >= 2; })) << "the drawer never drew";
    std::thread([&] { shown.window->PostMessage(B_QUIT_REQUESTED); }).join();
    ASSERT_TRUE(shown.log->WaitDestroyed());
    drawer.join();
    EXPECT_FALSE(drawing.load());
    EXPECT_FALSE(shown.window->Lock());
    EXPECT_TRUE(Eventually([] { return gX->Find("quit elsewhere") == 0; }));
}

// `answer` is the index of the button that Go returns: 0 for "Yes", 1 for "No".
struct DialogCase {
    KeySym key;
    int32 answer;
};

TEST(DisplayAlert, ARealDialogReturnFirstEscapeLast)
{
    const DialogCase cases[] = {{XK_Return, 0}, {XK_Escape, 1}};
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.key);
        // Go blocks until a button is chosen, so it runs on a thread of its own while this one
        // presses the keys.
        auto answer = std::async(std::launch::async, [] {
            return (new BAlert("ZSonogram", "ZSonogram is a MediaKit AddOn.\nDo you want to install ZSonogram now?",
                               "Yes", "No"))
                ->Go();
        });
        Window box = WaitForWindow("ZSonogram");
        ASSERT_NE(box, 0u);
        // The box takes keys once it is mapped and drawn.
        ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        std::future_status status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A key sent too early can be lost, so it is sent again every 100 ms until there is an
        // answer, the box is gone or ten seconds have passed.
        do {
            gX->Key(box, c.key);
            status = answer.wait_for(std::chrono::milliseconds(100));
        } while (status == std::future_status::timeout && gX->Find("ZSonogram") != 0 &&
                 std::chrono::steady_clock::now() < deadline);
        // The loop may also end because the box has vanished, a moment before Go returns, so the
        // answer gets some more time.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.answer);
        // The next case uses the same title; a box still on the server could be mistaken for the
        // new one.
        EXPECT_TRUE(Eventually([] { return gX->Find("ZSonogram") == 0; }));
    }
}

}  // namespace
