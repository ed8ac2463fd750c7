// Windows that keep their frame in the deliverable's settings file.

#include "TempDir.h"

#include <AppDefs.h>
#include <Message.h>
#include <OS.h>
#include <WindowPictures.h>
#include <ZStateSaveWindow.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/xattr.h>

// Checks that a ZStateSaveWindow keeps its frame from one run to the next. A new window takes the
// frame saved under its title, or the one it was given, and stores its current frame when it
// quits. The tests make windows, quit them and then read the attribute directly or through ZState.
// The fixture points XDG_CONFIG_HOME at a temporary folder, which must happen before a window is
// made because the constructor already looks for the settings.
const char ZStateApplicationName[] = "ZSonogram";

namespace {

// 200 wide and 100 high, taken as right minus left and bottom minus top; later sums rest on this.
const BRect kDefault(100, 300, 300, 400);

ZStateSaveWindow* NewWindow(BRect frame = kDefault, const char* title = "ZSonogram")
{
    return new ZStateSaveWindow(frame, title, B_DOCUMENT_WINDOW, B_NOT_CLOSABLE, B_CURRENT_WORKSPACE);
}

// Quits the window the way the monitors do and waits until it is gone.
void QuitAndWait(ZStateSaveWindow* window)
{
    window->Show();
    // Read before the quit is posted, because the window may be gone once it has handled the
    // message. Callers must not use the window afterwards either.
    thread_id thread = window->Thread();
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_EQ(window->PostMessage(B_QUIT_REQUESTED), B_OK);
    ASSERT_EQ(wait_for_thread(thread, nullptr), B_OK);
}

// The four floats of the attribute as the OS call gives them.
bool StoredFrame(const std::string& file, const char* title, BRect* frame)
{
    // Larger than the 20 bytes expected, so that a somewhat longer attribute is still measured and
    // then refused by the size check.
    uint8 raw[64];
    ssize_t size = getxattr(file.c_str(), (std::string("user.") + title).c_str(), raw, sizeof raw);
    if (size != 20 || memcmp(raw, "RECT", 4) != 0)
        return false;
    float values[4];
    for (int i = 0; i < 4; i++) {
        uint32 word = 0;
        // Built byte by byte so the result does not depend on the host's byte order: 1.0f is
        // stored as 00 00 80 3f and gives 0x3f800000. The memcpy then moves the bits without
        // converting the value.
        for (int b = 0; b < 4; b++)
            word |= uint32(raw[4 + 4 * i + b]) << (8 * b);  // little-endian
        memcpy(&values[i], &word, 4);
    }
    *frame = BRect(values[0], values[1], values[2], values[3]);
    return true;
}

class WindowState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the parent exists at this point, so the first window has to make the whole chain of
        // folders.
        fSettings = fDir / kOddName;
        fConfig.emplace("XDG_CONFIG_HOME", fSettings.c_str());
        fFile = fSettings + "/ZSonogram/WindowStates";
    }
    TempDir fDir;
    std::string fSettings, fFile;
    std::optional<ScopedEnv> fConfig;
};

TEST_F(WindowState, FirstRunMakesFolderAndFileThenTheFrameIsStoredAndComesBack)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(fDir.Path().c_str()), 0);  // where a shell would have left PWNED
    testing::internal::CaptureStdout();
    ZStateSaveWindow* window = NewWindow();
    // The capture reads what reached the file descriptor, so text still held by stdio has to be
    // flushed first.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(IsDirectory(fSettings + "/ZSonogram"));
    ASSERT_TRUE(IsFile(fFile));
    struct stat st;
    ASSERT_EQ(stat(fFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(window->Frame(), kDefault);  // nothing saved yet
    BRect none;
    EXPECT_FALSE(StoredFrame(fFile, "ZSonogram", &none));

    window->MoveTo(50, 60);
    // Width and height are differences: 50 + 250 gives the right edge 300, and 60 + 120 the bottom
    // 180.
    window->ResizeTo(250, 120);
    QuitAndWait(window);
    BRect stored;
    ASSERT_TRUE(StoredFrame(fFile, "ZSonogram", &stored));
    EXPECT_EQ(stored, BRect(50, 60, 300, 180));
    ASSERT_EQ(stat(fFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // all in the attribute

    ZStateSaveWindow* again = NewWindow();
    EXPECT_EQ(again->Frame(), BRect(50, 60, 300, 180));
    // The same size moved to the origin.
    EXPECT_EQ(again->Bounds(), BRect(0, 0, 250, 120));
    // Another title is another attribute of the same file.
    ZStateSaveWindow* other = NewWindow(BRect(1, 2, 3, 4), "Other");
    EXPECT_EQ(other->Frame(), BRect(1, 2, 3, 4));
    QuitAndWait(other);
    QuitAndWait(again);
    ASSERT_TRUE(StoredFrame(fFile, "Other", &stored));
    EXPECT_EQ(stored, BRect(1, 2, 3, 4));
    // Leaves the temporary folder, so that later tests do not run from a folder that has been
    // removed.
    EXPECT_EQ(chdir(cwd), 0);
    for (const char* pwned : {"PWNED", "PWNED2", "PWNED3"})
        EXPECT_FALSE(IsFile(fDir / pwned)) << pwned;
}

TEST_F(WindowState, ASavedRectangleComesBackUnchanged)
{
    const BRect cases[] = {
        BRect(-5000, -4000, -4800, -3900),  // off screen
        BRect(10, 20, 5, 8),                // negative size
        BRect(0.5f, 0.25f, 100.5f, 50.25f), // fractions
        BRect(20000, 20000, 20200, 20100),  // far off
    };
    for (const BRect& saved : cases) {
        SCOPED_TRACE(saved.left);
        {
            // Uses the same names as the window, so the window made below finds this value.
            ZState<BRect> state("ZSonogram", B_RECT_TYPE, "WindowStates", "ZSonogram");
            ASSERT_EQ(state.Put(saved), B_OK);
            EXPECT_EQ(state.Get(kDefault), saved);
        }
        ZStateSaveWindow* window = NewWindow();
        // No correction is made, even for 10, 20, 5, 8 with its width of -5 and height of -12.
        EXPECT_EQ(window->Frame(), saved);
        // Quitting stores the frame a second time, so the check that follows covers the window's
        // own writing too.
        QuitAndWait(window);
        BRect stored;
        ASSERT_TRUE(StoredFrame(fFile, "ZSonogram", &stored));
        EXPECT_EQ(stored, saved);
    }
}

// A host waits for the list of window pictures to be empty before it ends:
// by then every window has stored its frame.
TEST_F(WindowState, AWindowGoneFromThePicturesHasStoredItsFrame)
{
    ZStateSaveWindow* window = NewWindow();
    window->MoveTo(11, 12);
    window->Show();
    // The thread is not waited for here; the list of pictures alone has to tell when the frame is
    // stored.
    window->PostMessage(B_QUIT_REQUESTED);
    auto listed = [] {
        for (const auto& picture : zplatform::SnapshotWindows())
            if (picture.title == "ZSonogram")
                return true;
        return false;
    };
    // At most 5000 turns of 1000 microseconds, about 5 seconds, and fewer once the window is gone.
    for (int i = 0; i < 5000 && listed(); i++)
        snooze(1000);
    ASSERT_FALSE(listed());
    BRect stored;
    ASSERT_TRUE(StoredFrame(fFile, "ZSonogram", &stored));
    // MoveTo keeps the default size: 11 + 200 is 211 and 12 + 100 is 112.
    EXPECT_EQ(stored, BRect(11, 12, 211, 112));
}

TEST_F(WindowState, TheSidecarServesWhereAttributesAreRefused)
{
    // Stays in force to the end of the test, so the second window reads from the sidecar as well.
    ScopedEnv sidecar("ZMEDIA_ATTR_SIDECAR", "1");
    ZStateSaveWindow* window = NewWindow();
    window->MoveTo(7, 8);
    QuitAndWait(window);
    BRect stored;
    EXPECT_FALSE(StoredFrame(fFile, "ZSonogram", &stored));
    EXPECT_TRUE(IsFile(fSettings + "/ZSonogram/.WindowStates.zattr"));
    ZStateSaveWindow* again = NewWindow();
    EXPECT_EQ(again->Frame(), BRect(7, 8, 207, 108));
    QuitAndWait(again);
}

TEST_F(WindowState, AShortAttributeCountsAsAbsent)
{
    ZStateSaveWindow* window = NewWindow();
    // This first window is needed to create the file that the node opens.
    QuitAndWait(window);
    BNode node(fFile.c_str());
    // A rectangle takes 16 bytes. With 8 of them Get must give its default, not a partly filled
    // rectangle.
    ASSERT_EQ(node.WriteAttr("ZSonogram", B_RECT_TYPE, 0, "12345678", 8), 8);
    ZState<BRect> state("ZSonogram", B_RECT_TYPE, "WindowStates", "ZSonogram");
    EXPECT_EQ(state.Get(BRect(1, 1, 2, 2)), BRect(1, 1, 2, 2));
    // Of another type: absent too.
    ASSERT_EQ(node.WriteAttr("ZSonogram", B_STRING_TYPE, 0, "0123456789abcdef", 16), 16);
    // The length is right this time, so the type alone makes the value absent.
    EXPECT_EQ(state.Get(BRect(1, 1, 2, 2)), BRect(1, 1, 2, 2));
}

struct FailureCase {
    const char* name;
    // Prepares the disk after XDG_CONFIG_HOME is set and before the window is made.
    std::function<void(const std::string& settings)> arrange;
    const char* path;  // PATH for the programs, null: unchanged
    // A plain function pointer is enough, since the lambdas that build the text capture nothing.
    std::string (*expected)(const std::string& settings);
};

TEST_F(WindowState, EveryFailureLineAndTheStateStillAnswers)
{
    const FailureCase cases[] = {
        {"no programs to make folder and file",
         [](const std::string&) {}, "/nonexistent",
         [](const std::string& s) {
             // Each failed step prints its line and the next is still tried, so three lines come
             // out in this order.
             return "ZStateSaveWindow: Cannot create settings directory " + s + "/ZSonogram.\n" +
                    "ZStateSaveWindow: Cannot create settings file " + s + "/ZSonogram/WindowStates.\n" +
                    "ZStateSaveWindow: Cannot save state in " + s + "/ZSonogram/WindowStates: Entry not found\n";
         }},
        {"a file where the folder should be",
         [](const std::string& s) {
             // An ofstream makes no folders, so the one that holds the file has to be made first.
             mkdir(s.c_str(), 0700);
             std::ofstream(s + "/ZSonogram") << "x";
         },
         nullptr,
         [](const std::string& s) {
             // No line about the folder is expected here; the first complaint is about the file
             // inside it.
             return "ZStateSaveWindow: Cannot create settings file " + s + "/ZSonogram/WindowStates.\n" +
                    "ZStateSaveWindow: Cannot save state in " + s + "/ZSonogram/WindowStates: Not a directory\n";
         }},
        {"no settings folder at all: silent",
         [](const std::string& s) {
             std::ofstream(s) << "x";  // the settings folder is a file
         },
         nullptr, [](const std::string&) { return std::string(); }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string settings = dir / kOddName;
        ScopedEnv config("XDG_CONFIG_HOME", settings.c_str());
        c.arrange(settings);
        // Stays empty when the case leaves PATH alone. Otherwise it is set after arrange and lasts
        // until the end of this turn.
        std::optional<ScopedEnv> path;
        if (c.path)
            path.emplace("PATH", c.path);
        testing::internal::CaptureStdout();
        ZStateSaveWindow* window = NewWindow();
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected(settings));
        EXPECT_EQ(window->Frame(), kDefault);
        {
            ZState<BRect> state("ZSonogram", B_RECT_TYPE, "WindowStates", "ZSonogram");
            EXPECT_EQ(state.Put(BRect(1, 2, 3, 4)), B_ERROR);
            // The rectangle from the failed Put must not be remembered in memory; Get gives the
            // default.
            EXPECT_EQ(state.Get(kDefault), kDefault);
        }
        // Pushes out whatever the calls above printed before the next capture begins, or it would
        // be counted as output of the quit.
        fflush(stdout);
        testing::internal::CaptureStdout();
        QuitAndWait(window);  // the failed Put at the end is silent
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
