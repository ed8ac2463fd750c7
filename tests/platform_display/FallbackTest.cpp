// Where no window can reach a display, windows are off-screen and work all
// the same: the host asked for it (ZMEDIA_HEADLESS=1 beside a DISPLAY), or
// the display named cannot be reached. Built twice, once per environment.

#include "../platform_desktop/WindowTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(OffScreen, WindowsKeepTheirPixelsWithoutTheDisplay)
{
    // Before the first window, which decides.
#ifdef ZMEDIA_TEST_HEADLESS
    setenv("ZMEDIA_HEADLESS", "1", 1);
    setenv("DISPLAY", ":0", 1);
#else
    unsetenv("ZMEDIA_HEADLESS");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DISPLAY", "/nonexistent/socket:5", 1);
#endif
    EXPECT_FALSE(zplatform::WindowsOnDisplay());
    auto log = std::make_shared<WindowLog>();
    auto* window = new LoggingWindow(BRect(0, 0, 15, 7), "fallback", B_NOT_CLOSABLE, log);
    auto* view = new BView(window->Bounds(), "view", B_FOLLOW_ALL_SIDES, 0);
    window->AddChild(view);
    window->Show();
    auto bitmap = PatternBitmap(16, 8);
    ASSERT_TRUE(window->Lock());
    view->DrawBitmap(bitmap.get());
    window->Unlock();
    zplatform::WindowPicture picture;
    ASSERT_TRUE(FindPicture("fallback", &picture));
    EXPECT_EQ(0, memcmp(picture.pixels.data(), bitmap->Bits(), 16 * 8 * 4));
    thread_id thread = window->Thread();
    window->PostMessage(B_QUIT_REQUESTED);
    EXPECT_EQ(wait_for_thread(thread, nullptr), B_OK);
    EXPECT_FALSE(window->Lock());
}

}  // namespace
