// Windows without a display: geometry, views, drawing, pictures, hooks and
// the end of a window through a posted quit request.

#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <limits>
#include <thread>

namespace {

// Builds windows, works on them from the test's thread and compares what they report with
// worked-out values. What happened on a window's own thread comes back through a WindowLog, held
// by shared pointer so that it can still be read once the window has deleted itself. Pixels are
// read from copies found by title, so titles have to be distinct. The usual path is to create, add
// views, Show, act, post B_QUIT_REQUESTED and wait for the destructor to report. Drawing on a
// window takes its lock first, and after the quit the raw window and view pointers are dead.
constexpr uint32 kHold = 0x686f6c64, kTest = 0x74657374, kJunk = 0x6a756e6b;

// Edges are inclusive, so 100 pixels span 0 to 99. The window grows by 20 across and 30 down: an
// edge that follows the right side moves by 20, one that follows the bottom by 30, and the others
// stay.
struct FollowCase {
    uint32 mode;
    BRect before;  // in a 100 x 50 window, (0, 0)-(99, 49)
    BRect after;   // once the window is 120 x 80
};

TEST(Window, GeometryFollowsMovesAndResizesAndViewsFollowByMode)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(10, 20, 109, 69), "geometry", B_NOT_CLOSABLE, log);
    EXPECT_EQ(window->Frame(), BRect(10, 20, 109, 69));
    EXPECT_EQ(window->Bounds(), BRect(0, 0, 99, 49));
    EXPECT_TRUE(window->IsHidden());
    EXPECT_STREQ(window->Title(), "geometry");
    EXPECT_EQ(window->Type(), B_DOCUMENT_WINDOW);
    EXPECT_EQ(window->Flags(), (uint32)B_NOT_CLOSABLE);
    EXPECT_EQ(window->Workspaces(), (uint32)B_CURRENT_WORKSPACE);

    // For the right and bottom case both horizontal edges move, 80 + 20 = 100 and 99 + 20 = 119,
    // and so do both vertical ones, 40 + 30 = 70 and 49 + 30 = 79, which keeps the size.
    // Left-right with top moves only the right edge, so that view stretches from 100 to 120 pixels
    // wide.
    const FollowCase cases[] = {
        {B_FOLLOW_ALL_SIDES, BRect(0, 0, 99, 49), BRect(0, 0, 119, 79)},
        {B_FOLLOW_LEFT | B_FOLLOW_TOP, BRect(5, 5, 20, 20), BRect(5, 5, 20, 20)},
        {B_FOLLOW_NONE, BRect(5, 5, 20, 20), BRect(5, 5, 20, 20)},
        {B_FOLLOW_RIGHT | B_FOLLOW_BOTTOM, BRect(80, 40, 99, 49), BRect(100, 70, 119, 79)},
        {B_FOLLOW_LEFT_RIGHT | B_FOLLOW_TOP, BRect(0, 0, 99, 9), BRect(0, 0, 119, 9)},
        {B_FOLLOW_TOP_BOTTOM | B_FOLLOW_LEFT, BRect(0, 0, 9, 49), BRect(0, 0, 9, 79)},
    };
    std::vector<BView*> views;
    for (const FollowCase& c : cases) {
        views.push_back(new BView(c.before, "v", c.mode, 0));
        window->AddChild(views.back());
    }
    EXPECT_EQ(window->CountChildren(), (int32)std::size(cases));
    EXPECT_EQ(views[0]->Window(), window);
    // Every view here is named "v"; the one added first is the one found.
    EXPECT_EQ(window->FindView("v"), views[0]);

    window->Show();
    // The arguments are the distance between the edges, not a pixel count: 119 and 79 make a
    // window of 120 x 80.
    window->ResizeTo(119, 79);
    window->MoveTo(300, 400);
    // A move keeps the size, so the far edges are 300 + 119 and 400 + 79.
    EXPECT_EQ(window->Frame(), BRect(300, 400, 419, 479));
    EXPECT_EQ(window->Bounds(), BRect(0, 0, 119, 79));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(views[i]->Frame(), cases[i].after);
        // Bounds start at (0, 0) wherever the view sits: the frame (100, 70)-(119, 79) has bounds
        // (0, 0)-(19, 9).
        EXPECT_EQ(views[i]->Bounds(), BRect(0, 0, cases[i].after.Width(), cases[i].after.Height()));
    }

    // The hooks come on the window's own thread, in order.
    ASSERT_TRUE(log->WaitHooks(2));
    {
        // WaitHooks gives the lock back when it returns, and the window's thread may still add
        // lines, so both vectors are read under the lock.
        std::lock_guard<std::mutex> guard(log->lock);
        EXPECT_EQ(log->hooks[0], "resized 119 79");
        EXPECT_EQ(log->hooks[1], "moved 300 400");
        for (thread_id thread : log->hookThreads)
            EXPECT_EQ(thread, window->Thread());
    }

    // A size that makes no window stays in the frame as given (a saved frame
    // comes back unchanged); the picture keeps one pixel.
    window->ResizeTo(-5, -1);
    // The far edges are plain sums, 300 - 5 = 295 and 400 - 1 = 399, and lie before the near ones.
    EXPECT_EQ(window->Frame(), BRect(300, 400, 295, 399));
    EXPECT_EQ(window->Bounds(), BRect(0, 0, -5, -1));
    zplatform::WindowPicture picture;
    ASSERT_TRUE(FindPicture("geometry", &picture));
    EXPECT_EQ(picture.width, 1);
    EXPECT_EQ(picture.height, 1);
    // Only the side that is no number is replaced: the width becomes 0, which is one pixel, and
    // the height of 3 is kept.
    window->ResizeTo(std::numeric_limits<float>::quiet_NaN(), 3);
    EXPECT_EQ(window->Bounds(), BRect(0, 0, 0, 3));
    // B_NOT_CLOSABLE does not hold back a posted request; this window was made with that flag and
    // must still go.
    window->PostMessage(B_QUIT_REQUESTED);
    ASSERT_TRUE(log->WaitDestroyed());
}

TEST(Window, ShowingAShownWindowChangesNothing)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 9, 9), "shown twice", 0, log);
    window->Show();
    // Show starts the window's thread, so the id is read only now. It has to stay the same through
    // the second Show and through Hide and Show below.
    thread_id thread = window->Thread();
    ASSERT_GT(thread, 0);
    window->Show();
    EXPECT_EQ(window->Thread(), thread);
    EXPECT_FALSE(window->IsHidden());
    // Counted by hand because FindPicture stops at the first match and would not notice a window
    // listed twice.
    int found = 0;
    for (auto& p : zplatform::SnapshotWindows())
        found += p.title == "shown twice";
    EXPECT_EQ(found, 1);
    // One Hide is enough after two calls of Show: showing a window that is already shown is not
    // counted.
    window->Hide();
    EXPECT_TRUE(window->IsHidden());
    window->Show();
    EXPECT_FALSE(window->IsHidden());
    EXPECT_EQ(window->Thread(), thread);
    window->PostMessage(B_QUIT_REQUESTED);
    ASSERT_TRUE(log->WaitDestroyed());
}

// `view` is the frame given to the constructor and `kept` the one the view then reports; they
// differ only where an edge is not finite. `where` is in the view's coordinates and may be
// negative.
struct DrawCase {
    const char* name;
    BRect view;      // window is 40 x 30
    BPoint where;
    int32 width, height;  // of the bitmap
    BRect kept;      // the view's frame as the view keeps it
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(Window, DrawBitmapShowsExactlyThosePixelsClippedToViewAndWindow)
{
    // In the case of the view at (10, 5) with the bitmap placed at (-2, -2), bitmap pixel (0, 0)
    // would land on window pixel (8, 3), outside the view. The first pixel shown is (10, 5), and
    // it comes from bitmap pixel (2, 2).
    const DrawCase cases[] = {
        {"whole window", BRect(0, 0, 39, 29), BPoint(0, 0), 40, 30, BRect(0, 0, 39, 29)},
        {"offset in the view", BRect(0, 0, 39, 29), BPoint(7, 3), 10, 6, BRect(0, 0, 39, 29)},
        {"past the right and bottom", BRect(0, 0, 39, 29), BPoint(35, 27), 10, 10, BRect(0, 0, 39, 29)},
        {"before the left top", BRect(0, 0, 39, 29), BPoint(-4, -2), 10, 10, BRect(0, 0, 39, 29)},
        {"view not at the origin clips", BRect(10, 5, 19, 14), BPoint(-2, -2), 30, 30, BRect(10, 5, 19, 14)},
        {"view larger than the window", BRect(-5, -5, 60, 60), BPoint(0, 0), 50, 50, BRect(-5, -5, 60, 60)},
        {"nothing visible", BRect(0, 0, 39, 29), BPoint(100, 100), 4, 4, BRect(0, 0, 39, 29)},
        // A frame with an edge that is no number is made finite as a
        // window's is: such a left or top is 0, such a right or bottom
        // makes the view one pixel wide or high.
        {"NaN left", BRect(kNaN, 0, 39, 29), BPoint(0, 0), 40, 30, BRect(0, 0, 39, 29)},
        {"NaN top", BRect(0, kNaN, 39, 29), BPoint(2, 1), 40, 30, BRect(0, 0, 39, 29)},
        {"minus infinity left", BRect(-kInfinity, 3, 39, 29), BPoint(0, 0), 40, 30, BRect(0, 3, 39, 29)},
        {"infinite right", BRect(4, 0, kInfinity, 29), BPoint(0, 0), 40, 30, BRect(4, 0, 4, 29)},
        {"NaN bottom", BRect(0, 6, 39, kNaN), BPoint(0, 0), 40, 30, BRect(0, 6, 39, 6)},
        {"no edge a number", BRect(kNaN, kNaN, kNaN, kNaN), BPoint(0, 0), 8, 8, BRect(0, 0, 0, 0)},
    };
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<WindowLog>();
        // Each case has its own title, so that the lookup by title cannot return the window of
        // another case.
        const std::string title = std::string("draw ") + c.name;
        auto* window = new LoggingWindow(BRect(50, 60, 89, 89), title.c_str(), 0, log);
        auto* view = new BView(c.view, "view", B_FOLLOW_ALL_SIDES, 0);
        // Checked before AddChild: the edges are already finite when the constructor is done,
        // without a window to take part.
        EXPECT_EQ(view->Frame(), c.kept);
        window->AddChild(view);
        window->Show();
        auto bitmap = PatternBitmap(c.width, c.height);
        ASSERT_TRUE(window->Lock());
        view->DrawBitmap(bitmap.get(), c.where);
        window->Unlock();

        zplatform::WindowPicture picture;
        // There is no waiting after Unlock: DrawBitmap must have changed the picture by the time
        // it returns.
        ASSERT_TRUE(FindPicture(title, &picture));
        ASSERT_EQ(picture.width, 40);
        ASSERT_EQ(picture.height, 30);
        // Four bytes a pixel and no padding at the end of a row; PixelAt computes its offsets on
        // that basis.
        ASSERT_EQ(picture.pixels.size(), 40u * 30u * 4u);
        const uint32* words = static_cast<const uint32*>(bitmap->Bits());
        // Counted rather than asserted pixel by pixel, so that a wrong offset gives one failure
        // and not up to 1200.
        int mismatches = 0;
        for (int32 y = 0; y < 30; y++) {
            for (int32 x = 0; x < 40; x++) {
                const BRect& v = c.kept;
                bool inView = x >= v.left && x <= v.right && y >= v.top && y <= v.bottom;
                // Goes back from window to bitmap coordinates. With the view at 0 and the bitmap
                // at (7, 3), window pixel (7, 3) gives bitmap pixel (0, 0), and x = 17 gives 10,
                // just past the bitmap's width of 10.
                int32 bx = x - int32(v.left + c.where.x);
                int32 by = y - int32(v.top + c.where.y);
                bool inBitmap = bx >= 0 && bx < c.width && by >= 0 && by < c.height;
                // A pixel outside the view or the bitmap keeps the 0 that a new window's picture
                // is filled with.
                uint32 expected = inView && inBitmap ? words[by * c.width + bx] : 0;
                mismatches += PixelAt(picture, x, y) != expected;
            }
        }
        EXPECT_EQ(mismatches, 0);
        window->PostMessage(B_QUIT_REQUESTED);
        ASSERT_TRUE(log->WaitDestroyed());
    }
}

// Growing by the largest float and shrinking by it again overflows the
// edges a view follows: they stay finite, and drawing stays in the picture.
TEST(Window, AViewFollowingAnOverflowingResizeKeepsAFiniteFrame)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 39, 29), "overflowing follow", 0, log);
    // A 10 x 10 view in the bottom right corner. All four of its edges follow, so each one takes
    // part in the overflow.
    auto* view = new BView(BRect(30, 20, 39, 29), "corner", B_FOLLOW_RIGHT | B_FOLLOW_BOTTOM, 0);
    window->AddChild(view);
    window->Show();
    const float huge = std::numeric_limits<float>::max();
    // Going from -huge to huge is a difference of twice the largest float, which is infinity in
    // float arithmetic. The last size, 39, brings the window back to 40 x 40 so that its pixels
    // can be checked.
    for (float size : {huge, -huge, huge, float(39)}) {
        SCOPED_TRACE(size);
        window->ResizeTo(size, size);
        const BRect frame = view->Frame();
        EXPECT_TRUE(std::isfinite(frame.left) && std::isfinite(frame.top) && std::isfinite(frame.right) &&
                    std::isfinite(frame.bottom))
            << frame.left << " " << frame.top << " " << frame.right << " " << frame.bottom;
    }
    auto bitmap = PatternBitmap(40, 40);
    ASSERT_TRUE(window->Lock());
    view->DrawBitmap(bitmap.get());
    window->Unlock();
    zplatform::WindowPicture picture;
    ASSERT_TRUE(FindPicture("overflowing follow", &picture));
    ASSERT_EQ(picture.width, 40);
    ASSERT_EQ(picture.height, 40);
    // Where the view ends up after the overflow is not laid down here. The expected pixels are
    // worked out from the frame it reports, so the drawing has to agree with that frame.
    const BRect v = view->Frame();
    const uint32* words = static_cast<const uint32*>(bitmap->Bits());
    int mismatches = 0;
    for (int32 y = 0; y < 40; y++) {
        for (int32 x = 0; x < 40; x++) {
            const bool inView = x >= v.left && x <= v.right && y >= v.top && y <= v.bottom;
            // The edges need not be whole numbers any more. With a left edge of 30.5 bitmap column
            // 0 belongs to x = 30, which is outside the view, and the first column shown is column
            // 1 at x = 31.
            const int32 bx = x - int32(std::floor(v.left)), by = y - int32(std::floor(v.top));
            const uint32 expected = inView && bx >= 0 && by >= 0 ? words[by * 40 + bx] : 0;
            mismatches += PixelAt(picture, x, y) != expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
    window->PostMessage(B_QUIT_REQUESTED);
    ASSERT_TRUE(log->WaitDestroyed());
}

TEST(Window, DrawingNeedsAWindowBitsAndAFourByteColourSpace)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 7, 7), "no draw", 0, log);
    auto* attached = new BView(BRect(0, 0, 7, 7), "attached", B_FOLLOW_ALL_SIDES, 0);
    window->AddChild(attached);
    window->Show();
    BView loose(BRect(0, 0, 7, 7), "loose", B_FOLLOW_ALL_SIDES, 0);
    auto bitmap = PatternBitmap(8, 8);
    loose.DrawBitmap(bitmap.get());  // no window: nothing, no crash
    // 20001 x 20001 pixels of four bytes come to about 1.6 billion bytes. The bitmap exists but
    // has no memory behind it, which the next line makes sure of.
    BBitmap noBits(BRect(0, 0, 20000, 20000), B_RGBA32);
    ASSERT_EQ(noBits.Bits(), nullptr);
    ASSERT_TRUE(window->Lock());
    attached->DrawBitmap(&noBits);
    attached->DrawBitmap(nullptr);
    window->Unlock();
    zplatform::WindowPicture picture;
    ASSERT_TRUE(FindPicture("no draw", &picture));
    // The picture is still all zeros, so neither the bitmap without bits nor the null pointer left
    // a mark.
    EXPECT_EQ(picture.pixels, std::vector<uint8>(8 * 8 * 4, 0));
    window->PostMessage(B_QUIT_REQUESTED);
    ASSERT_TRUE(log->WaitDestroyed());
}

TEST(Window, ResizingKeepsTheLeftTopOfThePictureAndBlackensTheRest)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 9, 9), "kept", 0, log);
    auto* view = new BView(BRect(0, 0, 9, 9), "view", B_FOLLOW_ALL_SIDES, 0);
    window->AddChild(view);
    window->Show();
    auto bitmap = PatternBitmap(10, 10);
    ASSERT_TRUE(window->Lock());
    view->DrawBitmap(bitmap.get());
    window->Unlock();
    // Narrower and taller at once, so one call covers both the cut columns and the new rows.
    // Nothing is drawn afterwards: what the picture shows must have been carried over.
    window->ResizeTo(4, 14);  // 5 x 15
    zplatform::WindowPicture picture;
    ASSERT_TRUE(FindPicture("kept", &picture));
    ASSERT_EQ(picture.width, 5);
    ASSERT_EQ(picture.height, 15);
    // The row length changes from 10 to 5, so rows have to be copied one by one: picture pixel (0,
    // 1) must be word 10 of the bitmap, not word 5.
    const uint32* words = static_cast<const uint32*>(bitmap->Bits());
    for (int32 y = 0; y < 15; y++) {
        for (int32 x = 0; x < 5; x++)
            ASSERT_EQ(PixelAt(picture, x, y), y < 10 ? words[y * 10 + x] : 0u) << x << "," << y;
    }
    window->PostMessage(B_QUIT_REQUESTED);
    ASSERT_TRUE(log->WaitDestroyed());
}

// The closing hook gets the last picture on the window's thread, and the
// window then leaves the copies.
struct HookRecord {
    // Guards the fields below, which the hook writes on the window's thread and the test reads on
    // its own.
    std::mutex lock;
    std::vector<zplatform::WindowPicture> pictures;
    std::vector<thread_id> threads;
    bool listedDuringHook = false;
};

// The cookie is the HookRecord given to SetWindowClosingHook, which must live until the hook can
// no longer run. The picture is copied, and the calling thread is noted beside it.
void RecordClosing(const zplatform::WindowPicture& picture, void* cookie)
{
    auto* record = static_cast<HookRecord*>(cookie);
    // Still listed while its hook runs: an empty list means every hook ran.
    zplatform::WindowPicture listed;
    // This takes a snapshot from inside the hook, so the hook must not run under a plain lock that
    // SnapshotWindows also needs. It is done before the record is locked, which keeps the two
    // locks apart.
    bool stillListed = FindPicture(picture.title, &listed);
    std::lock_guard<std::mutex> guard(record->lock);
    record->listedDuringHook = stillListed;
    record->pictures.push_back(picture);
    record->threads.push_back(find_thread(nullptr));
}

TEST(Window, PostedQuitDeletesWindowAndViewsOnItsThreadAfterTheClosingHook)
{
    HookRecord record;
    zplatform::SetWindowClosingHook(RecordClosing, &record);
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 3, 1), "closing", B_NOT_CLOSABLE, log);
    // This view covers the whole 4 x 2 window, so the final picture can be compared with the
    // bitmap byte for byte.
    window->AddChild(new LoggingView(BRect(0, 0, 3, 1), "first", B_FOLLOW_ALL_SIDES, log));
    window->AddChild(new LoggingView(BRect(0, 0, 1, 1), "second", B_FOLLOW_NONE, log));
    window->Show();
    // Read now because the window can no longer be asked once the quit request is posted.
    const thread_id windowThread = window->Thread();
    auto bitmap = PatternBitmap(4, 2, 9);
    ASSERT_TRUE(window->Lock());
    window->ChildAt(0)->DrawBitmap(bitmap.get());
    window->Unlock();

    window->PostMessage(B_QUIT_REQUESTED);
    // The subclass goes first, the views with the BWindow part after it:
    // the thread's end says all is done.
    ASSERT_EQ(wait_for_thread(windowThread, nullptr), B_OK);
    // Taken out only after the thread has ended, so the closing window still finds it, and before
    // `record` goes out of scope. Windows of later tests then do not reach a dead record.
    zplatform::SetWindowClosingHook(nullptr, nullptr);

    {
        std::lock_guard<std::mutex> guard(log->lock);
        EXPECT_EQ(log->destroyedOn, windowThread);
        std::vector<std::string> deleted;
        // Add appends to both vectors under one lock, so hookThreads[i] is the thread of hooks[i].
        // Other hook lines are passed over.
        for (size_t i = 0; i < log->hooks.size(); i++) {
            if (log->hooks[i].rfind("view deleted", 0) == 0) {
                deleted.push_back(log->hooks[i]);
                EXPECT_EQ(log->hookThreads[i], windowThread);
            }
        }
        // Views are deleted in the order in which they were added.
        EXPECT_EQ(deleted, (std::vector<std::string>{"view deleted first", "view deleted second"}));
    }
    std::lock_guard<std::mutex> guard(record.lock);
    ASSERT_EQ(record.pictures.size(), 1u);
    EXPECT_EQ(record.threads[0], windowThread);
    EXPECT_EQ(record.pictures[0].title, "closing");
    EXPECT_TRUE(record.listedDuringHook);
    ASSERT_EQ(record.pictures[0].width, 4);
    ASSERT_EQ(record.pictures[0].height, 2);
    EXPECT_EQ(0, memcmp(record.pictures[0].pixels.data(), bitmap->Bits(), 4 * 2 * 4));
    zplatform::WindowPicture gone;
    EXPECT_FALSE(FindPicture("closing", &gone));
}

// A window whose QuitRequested says no stays.
class StubbornWindow : public LoggingWindow {
public:
    using LoggingWindow::LoggingWindow;
    // Both are atomic because the window's thread uses them while the test's thread sets or reads
    // them without the window's lock.
    std::atomic<bool> allow{false};
    std::atomic<int> asked{0};
    // Called on the window's thread for each B_QUIT_REQUESTED. False keeps the window running,
    // true lets it be deleted.
    bool QuitRequested() override
    {
        asked++;
        return allow.load();
    }
};

TEST(Window, QuitRequestedDecides)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new StubbornWindow(BRect(0, 0, 9, 9), "stubborn", 0, log);
    window->Show();
    window->PostMessage(B_QUIT_REQUESTED);
    // A message after the refused request is handled: the window still runs.
    window->MoveTo(5, 5);
    ASSERT_TRUE(log->WaitHooks(1));
    // Messages are handled in order, so the request had been asked and refused before the move
    // hook was logged.
    EXPECT_EQ(window->asked.load(), 1);
    EXPECT_TRUE(window->Lock());
    window->Unlock();
    // Set before the second request is posted; the other way round the window could refuse again,
    // and the wait below would run out.
    window->allow = true;
    window->PostMessage(B_QUIT_REQUESTED);
    ASSERT_TRUE(log->WaitDestroyed());
}

TEST(Window, LockThroughTheOldPointerOfAQuitWindowFailsFromAnyThread)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 9, 9), "old pointer", B_NOT_CLOSABLE, log);
    window->AddChild(new BView(BRect(0, 0, 9, 9), "view", B_FOLLOW_ALL_SIDES, 0));
    window->Show();
    ASSERT_TRUE(window->Lock());
    EXPECT_TRUE(window->IsLocked());
    EXPECT_EQ(window->CountLocks(), 1);
    // Another thread cannot have it meanwhile.
    std::thread([&] { EXPECT_EQ(window->LockWithTimeout(1000), B_TIMED_OUT); }).join();
    window->Unlock();

    // Quit requested from another thread, as a node's control thread does.
    std::thread([&] { EXPECT_EQ(window->PostMessage(B_QUIT_REQUESTED), B_OK); }).join();
    ASSERT_TRUE(log->WaitDestroyed());

    BWindow* old = window;
    // The window is destroyed, and a caller that kept its pointer is to be refused: false from
    // Lock and B_BAD_VALUE from LockWithTimeout. B_TIMED_OUT, as above, means a living window that
    // another thread holds.
    EXPECT_FALSE(old->Lock());
    EXPECT_EQ(old->LockWithTimeout(0), B_BAD_VALUE);
    // Fresh threads that never held this lock must get the same answer as the one that did.
    for (int i = 0; i < 4; i++)
        std::thread([old] { EXPECT_FALSE(old->Lock()); }).join();
}

// A thread that waits for the lock while the window quits gets false, not
// the lock of a window that is gone.
class HoldingWindow : public LoggingWindow {
public:
    using LoggingWindow::LoggingWindow;
    // `gate` guards `open`, and `opened` wakes the handler. `holding` goes the other way and tells
    // the test that the handler has been reached.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> holding{false};
    // Keeps the window's thread inside a message. A looper holds its lock while it handles one, so
    // other threads that call Lock wait until the test opens the gate and Quit ends the window.
    void MessageReceived(BMessage* message) override
    {
        if (message->what != kHold)
            return;
        holding = true;
        std::unique_lock<std::mutex> guard(gate);
        // The condition is checked before sleeping and after each wake-up, so a gate opened early
        // or a stray wake-up does no harm.
        opened.wait(guard, [&] { return open; });
        Quit();
    }
};

TEST(Window, AWaiterForTheLockFailsWhenTheWindowQuitsMeanwhile)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new HoldingWindow(BRect(0, 0, 9, 9), "waiter", 0, log);
    window->Show();
    window->PostMessage(kHold);
    EXPECT_TRUE(WaitUntil([&] { return window->holding.load(); })) << "the window never took the message";
    // A refusal adds 1 and a lock adds 100, so the sum tells them apart: 3 is three refusals,
    // while one lock and two refusals would be 102.
    std::atomic<int> results{0};
    std::vector<std::thread> waiters;
    // Kernel thread ids, which is what ThreadState looks up. They start at 0, which stands for a
    // waiter that has not begun.
    std::vector<std::atomic<pid_t>> ids(3);
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([window, &results, &ids, i] {
            ids[i] = pid_t(syscall(SYS_gettid));
            if (window->Lock()) {
                results += 100;  // must not happen: the window is going
                window->Unlock();
            } else {
                results += 1;
            }
        });
    }
    // Each waiter is inside Lock and asleep there: the window quits under
    // waiting threads, not before they come.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& id : ids) {
            if (id.load() == 0 || ThreadState(id.load()) != 'S')
                return false;
        }
        return true;
    })) << "the waiters never waited";
    {
        // Notified under the lock: once released, the window may be gone.
        std::lock_guard<std::mutex> guard(window->gate);
        window->open = true;
        window->opened.notify_all();
    }
    // Joined before the sum is read, so that each waiter has added its share.
    for (auto& t : waiters)
        t.join();
    ASSERT_TRUE(log->WaitDestroyed());
    EXPECT_EQ(results.load(), 3);
}

TEST(Window, QuitFromAnotherThreadWaitsUntilTheWindowIsGone)
{
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 9, 9), "quit call", 0, log);
    window->Show();
    ASSERT_TRUE(window->Lock());  // the usual way: locked, then Quit
    window->Quit();
    // The log is read at once, without WaitDestroyed: Quit itself must return only after the
    // destructor has run. No Unlock follows it, since there is no window left to unlock.
    std::lock_guard<std::mutex> guard(log->lock);
    EXPECT_TRUE(log->destroyed);

    // A window that never ran goes at once on the calling thread.
    auto log2 = std::make_shared<WindowLog>();
    auto* never = new LoggingWindow(BRect(0, 0, 9, 9), "never shown", 0, log2);
    // Without Show there is no thread to wait for, so the destructor runs inside this call.
    never->Quit();
    std::lock_guard<std::mutex> guard2(log2->lock);
    EXPECT_TRUE(log2->destroyed);
    EXPECT_FALSE(never->Lock());
}

TEST(Window, SnapshotsAreCopiesInTheOrderWindowsWereMade)
{
    auto logA = std::make_shared<WindowLog>();
    auto logB = std::make_shared<WindowLog>();
    auto* a = new LoggingWindow(BRect(0, 0, 1, 1), "order a", 0, logA);
    // Neither window is shown, yet both must be listed. The frame (0, 0)-(2, 0) is 3 pixels wide
    // and 1 high.
    auto* b = new LoggingWindow(BRect(0, 0, 2, 0), "order b", 0, logB);
    std::vector<std::string> titles;
    // Filtered by prefix, so that a window left by another test does not upset the comparison.
    for (auto& p : zplatform::SnapshotWindows()) {
        if (p.title.rfind("order ", 0) == 0)
            titles.push_back(p.title + " " + std::to_string(p.width) + "x" + std::to_string(p.height));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"order a 2x2", "order b 3x1"}));
    a->Quit();
    b->Quit();
}

}  // namespace
