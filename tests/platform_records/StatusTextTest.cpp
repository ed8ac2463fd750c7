// Status texts, and strerror as node code reaches it through the platform
// library.

#include <Errors.h>
#include <OS.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <ostream>
#include <string>
#include <thread>

namespace {

// Every code that Errors.h names (B_NO_ERROR is B_OK).
const status_t kAllCodes[] = {
    B_OK, B_ERROR, B_NO_MEMORY, B_IO_ERROR, B_PERMISSION_DENIED, B_BAD_INDEX, B_BAD_TYPE,
    B_BAD_VALUE, B_MISMATCHED_VALUES, B_NAME_NOT_FOUND, B_NAME_IN_USE, B_TIMED_OUT, B_INTERRUPTED,
    B_WOULD_BLOCK, B_CANCELED, B_NO_INIT, B_BUSY, B_NOT_ALLOWED, B_BAD_SEM_ID, B_NO_MORE_SEMS,
    B_BAD_THREAD_ID, B_NO_MORE_THREADS, B_BAD_THREAD_STATE, B_BAD_TEAM_ID, B_BAD_PORT_ID,
    B_NO_MORE_PORTS, B_BAD_IMAGE_ID, B_NOT_AN_EXECUTABLE, B_MISSING_SYMBOL, B_BAD_REPLY,
    B_BAD_HANDLER, B_MESSAGE_TO_SELF, B_FILE_ERROR, B_FILE_EXISTS, B_ENTRY_NOT_FOUND,
    B_NAME_TOO_LONG, B_NOT_A_DIRECTORY, B_BUFFER_OVERFLOW, B_MEDIA_SYSTEM_FAILURE, B_MEDIA_BAD_NODE,
    B_MEDIA_NODE_BUSY, B_MEDIA_BAD_FORMAT, B_MEDIA_BAD_BUFFER, B_MEDIA_TOO_MANY_NODES,
    B_MEDIA_TOO_MANY_BUFFERS, B_MEDIA_NODE_ALREADY_EXISTS, B_MEDIA_BUFFER_ALREADY_EXISTS,
    B_MEDIA_CANNOT_SEEK, B_MEDIA_CANNOT_CHANGE_RUN_MODE, B_MEDIA_APP_ALREADY_REGISTERED,
    B_MEDIA_APP_NOT_REGISTERED, B_MEDIA_CANNOT_RECLAIM_BUFFERS, B_MEDIA_BUFFERS_NOT_RECLAIMED,
    B_MEDIA_TIME_SOURCE_STOPPED, B_MEDIA_TIME_SOURCE_BUSY, B_MEDIA_BAD_SOURCE,
    B_MEDIA_BAD_DESTINATION, B_MEDIA_ALREADY_CONNECTED, B_MEDIA_NOT_CONNECTED,
    B_MEDIA_BAD_CLIP_FORMAT, B_MEDIA_ADDON_FAILED, B_MEDIA_ADDON_DISABLED,
    B_MEDIA_CHANGE_IN_PROGRESS, B_MEDIA_STALE_CHANGE_COUNT, B_MEDIA_ADDON_RESTRICTED,
    B_MEDIA_NO_HANDLER, B_MEDIA_DUPLICATE_FORMAT, B_MEDIA_REALLOCATION_NOT_ALLOWED,
};

// The text is the exact string expected for the code. It points to a string literal, so rows can
// be copied freely without owning anything.
struct TextCase {
    status_t code;
    const char* text;
};

// Parameter rows print readably, not as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.text;
}

// Holds no state of its own; each row of the suite below reaches the test body through GetParam().
class StatusText : public testing::TestWithParam<TextCase> {};

TEST_P(StatusText, PlatformTextAndStrerrorAgree)
{
    // Both calls are held to the same literal. EXPECT_STREQ compares characters, not addresses, so
    // the two may return different pointers.
    EXPECT_STREQ(GetParam().text, platform_status_text(GetParam().code));
    EXPECT_STREQ(GetParam().text, strerror(GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusText,
                         testing::Values(TextCase{B_OK, "No error"}, TextCase{B_ERROR, "General error"},
                                         TextCase{B_BAD_INDEX, "Bad index"},
                                         TextCase{B_MEDIA_BAD_FORMAT, "Bad media format"},
                                         TextCase{B_MEDIA_BAD_SOURCE, "Bad media source"},
                                         TextCase{B_MEDIA_BAD_DESTINATION, "Bad media destination"},
                                         TextCase{B_TIMED_OUT, "Operation timed out"},
                                         TextCase{B_BAD_PORT_ID, "Bad port ID"}));

TEST(StatusTexts, EveryCodeHasItsOwnText)
{
    // Holds copies of the texts, so duplicates are found by content even when two codes return
    // different pointers.
    std::set<std::string> seen;
    for (status_t code : kAllCodes) {
        const std::string text = platform_status_text(code);
        // This needs its own check: the fallback text carries the number, as in "Unknown error
        // 12345", so codes without a text would still differ from each other and pass the
        // duplicate test below.
        EXPECT_EQ(std::string::npos, text.find("Unknown error")) << std::hex << code;
        // insert() gives false in second when the text is already there. Listing one code twice in
        // kAllCodes, or adding an alias with the same value, fails here too.
        EXPECT_TRUE(seen.insert(text).second) << "duplicate text " << text;
    }
}

TEST(StatusTexts, ErrnoValuesKeepTheCLibraryText)
{
    EXPECT_STREQ("No such file or directory", strerror(ENOENT));
    EXPECT_STREQ("Permission denied", strerror(EACCES));
    // A number nobody names gets the fallback text with the value in decimal, and the platform
    // call below must word it identically.
    EXPECT_STREQ("Unknown error 12345", strerror(12345));
    EXPECT_STREQ("Unknown error 12345", platform_status_text(12345));
    // A negative value that is no platform code is not one of ours either.
    EXPECT_STREQ("Unknown error -5", strerror(-5));
}

TEST(StatusTexts, ThreadsDoNotShareTheFallbackBuffer)
{
    // Kept as a bare pointer on purpose: a copy would hide it if the other thread's call overwrote
    // the buffer.
    const char* mine = strerror(11111);
    std::string theirs;
    // The text is copied into a std::string while the thread still runs, because storage that
    // belongs to a thread ends with it.
    std::thread other([&theirs] { theirs = strerror(22222); });
    // Joining first makes sure the second call has happened before mine is compared, and makes
    // reading theirs free of a race.
    other.join();
    EXPECT_STREQ("Unknown error 11111", mine);
    EXPECT_EQ("Unknown error 22222", theirs);
}

}  // namespace
