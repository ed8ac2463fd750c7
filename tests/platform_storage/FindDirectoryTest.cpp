// Standard folders from the environment.

#include "TempDir.h"

#include <FindDirectory.h>
#include <Path.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Checks find_directory under controlled environment values. A table gives the path expected for
// each mix of HOME and the XDG variables; the other tests cover creating the folder, a file
// standing in its place and a missing HOME. ScopedEnv objects hold the variables, so they must be
// built before the call and live until its result is checked. A null value means the variable is
// unset.
struct FolderCase {
    const char* name;
    const char* home;
    const char* config;
    const char* data;
    directory_which which;
    status_t result;
    const char* path;  // with HOME's value written as ~
};

TEST(FindDirectory, FollowsTheXdgVariablesAndFallsBackToHome)
{
    const FolderCase cases[] = {
        {"settings from XDG", "/h", "/cfg", nullptr, B_USER_SETTINGS_DIRECTORY, B_OK, "/cfg"},
        {"settings below home", "/h", nullptr, nullptr, B_USER_SETTINGS_DIRECTORY, B_OK, "/h/.config"},
        {"relative XDG ignored", "/h", "rel/cfg", nullptr, B_USER_SETTINGS_DIRECTORY, B_OK, "/h/.config"},
        {"empty XDG ignored", "/h", "", nullptr, B_USER_SETTINGS_DIRECTORY, B_OK, "/h/.config"},
        {"add-ons from XDG", "/h", nullptr, "/d", B_USER_ADDONS_DIRECTORY, B_OK, "/d/zmedia/add-ons"},
        {"add-ons below home", "/h", nullptr, nullptr, B_USER_ADDONS_DIRECTORY, B_OK,
         "/h/.local/share/zmedia/add-ons"},
        {"odd characters kept", "/h", "/c f'g$(x);y", nullptr, B_USER_SETTINGS_DIRECTORY, B_OK,
         "/c f'g$(x);y"},
        {"home", "/h", nullptr, nullptr, B_USER_DIRECTORY, B_OK, "/h"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv home("HOME", c.home);
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        ScopedEnv data("XDG_DATA_HOME", c.data);
        BPath path;
        EXPECT_EQ(find_directory(c.which, &path), c.result);
        // The comparison is literal, so a row that falls back to home spells out /h, as in
        // /h/.config.
        EXPECT_STREQ(path.Path(), c.path);
    }
    BPath path;
    EXPECT_EQ(find_directory((directory_which)12345, &path), B_BAD_VALUE);
    EXPECT_EQ(find_directory(B_USER_DIRECTORY, nullptr), B_BAD_VALUE);
}

TEST(FindDirectory, CreatesTheFolderWithItsParentsWhenAsked)
{
    TempDir dir;
    const std::string data = dir / kOddName;
    ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    BPath path;
    ASSERT_EQ(find_directory(B_USER_ADDONS_DIRECTORY, &path, false), B_OK);
    // The first call gives the path with B_OK although no such folder exists, so success alone
    // does not prove a folder is there.
    EXPECT_FALSE(IsDirectory(path.Path()));  // not made unless asked
    ASSERT_EQ(find_directory(B_USER_ADDONS_DIRECTORY, &path, true), B_OK);
    EXPECT_EQ(std::string(path.Path()), data + "/zmedia/add-ons");
    EXPECT_TRUE(IsDirectory(path.Path()));
    struct stat st;
    ASSERT_EQ(stat(path.Path(), &st), 0);
    // The mask drops the file type bits; what remains must be access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(find_directory(B_USER_ADDONS_DIRECTORY, &path, true), B_OK);  // there already

    // The form with a char buffer: 8 bytes cannot hold a path ending in /zmedia/add-ons, so the
    // call must report the overflow.
    char buffer[8];
    EXPECT_EQ(find_directory(B_USER_ADDONS_DIRECTORY, 0, false, buffer, sizeof buffer), B_BUFFER_OVERFLOW);
}

TEST(FindDirectory, AFileInTheWayIsNotAFolder)
{
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // lookup.
    std::ofstream(dir / "file") << "x";
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "file").c_str());
    BPath path;
    EXPECT_EQ(find_directory(B_USER_SETTINGS_DIRECTORY, &path, true), B_NOT_A_DIRECTORY);
    // The failed call leaves the path unset, with no half-valid result to use.
    EXPECT_EQ(path.Path(), nullptr);
    ScopedEnv below("XDG_CONFIG_HOME", (dir / "file/below").c_str());
    // A parent of the wanted folder is a file here. Which error comes back is left open; only
    // success is ruled out.
    EXPECT_NE(find_directory(B_USER_SETTINGS_DIRECTORY, &path, true), B_OK);
}

TEST(FindDirectory, NoHomeAtAllIsNotFoundUnlessTheVariableSaysWhere)
{
    ScopedEnv home("HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "/from/xdg");
    BPath path;
    EXPECT_EQ(find_directory(B_USER_SETTINGS_DIRECTORY, &path), B_OK);
    EXPECT_STREQ(path.Path(), "/from/xdg");
    // Without HOME the password entry's home is used (root has one here).
    ScopedEnv none("XDG_CONFIG_HOME", nullptr);
    // The outcome depends on the account running the test, so both are accepted. The 8 below is
    // the length of "/.config".
    status_t result = find_directory(B_USER_SETTINGS_DIRECTORY, &path);
    if (result == B_OK)
        EXPECT_EQ(std::string(path.Path()).substr(std::string(path.Path()).size() - 8), "/.config");
    else
        EXPECT_EQ(result, B_ENTRY_NOT_FOUND);
}

}  // namespace
