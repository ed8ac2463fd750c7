// Add-on loading: the one-line errors, and a real add-on file read back.

#include "TempDir.h"

#include <gtest/gtest.h>

#include "MediaAddOn.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets a scratch directory of its own. Write puts files into it, and Load runs the
// loader on a path and checks what a refused load must leave in the out parameters, so Load fits
// only loads that are expected to fail.
class AddOnFiles : public ::testing::Test {
protected:
    // With an empty directory name, Write would create files such as "/short.txt" in the root of
    // the file system. A fatal failure in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::string Write(const char* name, const std::string& contents)
    {
        std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(contents.data(), 1, contents.size(), f);
        std::fclose(f);
        return path;
    }
    // The status and the error line load_media_addon gives for `path`.
    std::pair<status_t, std::string> Load(const std::string& path)
    {
        // Starting values that no refused load may leave behind: finding nullptr and -1 afterwards
        // proves that the loader wrote both, even on failure.
        BMediaAddOn* addOn = reinterpret_cast<BMediaAddOn*>(1);
        image_id image = 99;
        char error[512] = "untouched";
        status_t status = load_media_addon(path.c_str(), &addOn, &image, error, sizeof error);
        EXPECT_EQ(addOn, nullptr);
        EXPECT_EQ(image, -1);
        return {status, error};
    }
    // Must stay declared before dir, whose initializer calls scratch.Path(): members are built in
    // declaration order.
    TempDir scratch;  // removed with the fixture
    std::string dir = scratch.Path();
};

TEST_F(AddOnFiles, FilesThatAreNotAddOnsGiveOneLineNamingFileAndReason)
{
    // The files are written while this table is built, so they exist before the loop. The 6 bytes
    // of short.txt fail on length; the 200 of long.txt get past that and fail on content.
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir + "/missing.so", "no such file"},
        {Write("short.txt", "hello\n"), "not an add-on (file too short)"},
        {Write("long.txt", std::string(200, 'a')), "not an add-on (not an ELF shared object)"},
        {dir, "not a regular file"},
    };
    for (const Case& c : cases) {
        auto [status, text] = Load(c.path);
        EXPECT_LT(status, 0) << c.path;
        EXPECT_EQ(text, "cannot load add-on " + c.path + ": " + c.reason);
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

TEST_F(AddOnFiles, UnreadableFileSaysSo)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    std::string path = Write("locked.so", std::string(100, 'x'));
    // Taken away only after Write has filled the file. Deleting it later depends on the
    // directory's permissions, not on these.
    chmod(path.c_str(), 0);
    auto [status, text] = Load(path);
    EXPECT_EQ(status, B_PERMISSION_DENIED);
    EXPECT_EQ(text, "cannot load add-on " + path + ": cannot read the file (Permission denied)");
}

TEST_F(AddOnFiles, ElfThatTheLoaderRefusesReportsTheLoadersReason)
{
    // A broken shared object: a real ELF header, nothing behind it.
    FILE* f = std::fopen(ZMEDIA_TEST_ADDON, "rb");
    ASSERT_NE(f, nullptr);
    std::string head(64, '\0');
    ASSERT_EQ(std::fread(head.data(), 1, 64, f), 64u);
    std::fclose(f);
    // 128 bytes in all: the genuine header gets the file past the checks that stop short.txt and
    // long.txt, so the refusal has to come from the dynamic loader.
    std::string path = Write("truncated.so", head + std::string(64, '\0'));
    auto [status, text] = Load(path);
    EXPECT_EQ(status, B_NOT_AN_EXECUTABLE);
    std::string prefix = "cannot load add-on " + path + ": not an add-on (";
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    // With no reason, the text would be the prefix and ")", one character more than the prefix;
    // this asks for at least three more.
    EXPECT_GT(text.size(), prefix.size() + 2) << "the loader's reason is missing: " << text;
    EXPECT_EQ(text.back(), ')');
}

// A position-independent executable has the same ELF file type as a shared object, so that field
// alone cannot tell them apart.
TEST(AddOnLoading, ProgramFileIsRefusedWithTheLoadersReason)
{
    const char* program = "/bin/true";  // a position-independent executable on Debian
    if (access(program, R_OK) != 0)
        GTEST_SKIP() << "no " << program;
    BMediaAddOn* addOn = nullptr;
    image_id image = 0;
    char error[512] = "";
    EXPECT_LT(load_media_addon(program, &addOn, &image, error, sizeof error), 0);
    std::string text = error;
    std::string prefix = std::string("cannot load add-on ") + program + ": not an add-on (";
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
}

TEST(AddOnLoading, SharedObjectWithoutTheEntry)
{
    BMediaAddOn* addOn = nullptr;
    image_id image = 0;
    char error[512] = "";
    EXPECT_EQ(load_media_addon(ZMEDIA_TEST_NO_ENTRY, &addOn, &image, error, sizeof error),
              B_MISSING_SYMBOL);
    EXPECT_EQ(std::string(error),
              std::string("cannot load add-on ") + ZMEDIA_TEST_NO_ENTRY + ": no make_media_addon entry");
    EXPECT_EQ(addOn, nullptr);
}

TEST(AddOnLoading, RealAddOnLoadsAndItsFlavorsAreRead)
{
    BMediaAddOn* addOn = nullptr;
    image_id image = -1;
    // Not empty at first, so the empty string expected below shows that a successful load clears
    // the error text.
    char error[512] = "x";
    ASSERT_EQ(load_media_addon(ZMEDIA_TEST_ADDON, &addOn, &image, error, sizeof error), B_OK) << error;
    ASSERT_NE(addOn, nullptr);
    EXPECT_STREQ(error, "");
    EXPECT_GT(image, 0);
    EXPECT_EQ(addOn->ImageID(), image);
    ASSERT_EQ(addOn->CountFlavors(), 3);
    const char* names[] = {"First", "Second", "Third"};
    for (int32 i = 0; i < 3; i++) {
        const flavor_info* info = nullptr;
        ASSERT_EQ(addOn->GetFlavorAt(i, &info), B_OK);
        EXPECT_STREQ(info->name, names[i]);
        EXPECT_EQ(info->internal_id, i);
    }
    // What the add-on does not override answers with the defaults.
    status_t error2 = B_OK;
    EXPECT_EQ(addOn->InstantiateNodeFor(nullptr, nullptr, &error2), nullptr);
    EXPECT_EQ(error2, B_ERROR);

    void* entry = nullptr;
    EXPECT_EQ(get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_TEXT, &entry), B_OK);
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(get_image_symbol(image, "no_such_symbol", B_SYMBOL_TYPE_TEXT, &entry), B_MISSING_SYMBOL);
    // The object goes before its image: its destructor's code lies in the add-on, and unloading
    // first could leave the delete calling unmapped memory.
    delete addOn;
    EXPECT_EQ(unload_add_on(image), B_OK);
    // The id is dead after the first unload, for a second unload as well as for symbol lookups.
    EXPECT_EQ(unload_add_on(image), B_BAD_IMAGE_ID);
    EXPECT_EQ(get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_TEXT, &entry), B_BAD_IMAGE_ID);
}

TEST(MediaAddOn, DefaultsOfABaseAddOn)
{
    BMediaAddOn addOn(5);
    const char* text = "unset";
    EXPECT_EQ(addOn.InitCheck(&text), B_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(addOn.CountFlavors(), 0);
    const flavor_info* info = nullptr;
    EXPECT_EQ(addOn.GetFlavorAt(0, &info), B_ERROR);
    EXPECT_EQ(addOn.GetConfigurationFor(nullptr, nullptr), B_ERROR);
    EXPECT_FALSE(addOn.WantsAutoStart());
    EXPECT_EQ(addOn.AutoStart(0, nullptr, nullptr, nullptr), B_ERROR);

    // Marker values: a sniff that fails must leave both as they were.
    float quality = -7.0f;
    int32 internal = -7;
    BMimeType type("audio/x-wav");
    entry_ref ref(1, 2, "file.wav");
    EXPECT_EQ(addOn.SniffRef(ref, &type, &quality, &internal), B_ERROR);
    EXPECT_EQ(addOn.SniffType(type, &quality, &internal), B_ERROR);
    EXPECT_EQ(addOn.SniffTypeKind(type, B_BUFFER_PRODUCER, &quality, &internal, nullptr), B_ERROR);
    EXPECT_EQ(quality, -7.0f) << "no quality is written";
    EXPECT_EQ(internal, -7);
    // Unlike the sniff calls, this one does write its results when it fails: both counts go from 5
    // to 0.
    int32 written = 5, read = 5;
    EXPECT_EQ(addOn.GetFileFormatList(0, nullptr, 0, &written, nullptr, 0, &read, nullptr), B_ERROR);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read, 0);

    BMediaAddOn other(6);
    EXPECT_NE(addOn.AddonID(), other.AddonID());
}

TEST(MimeAndRef, ValidationAndCopies)
{
    EXPECT_EQ(BMimeType().InitCheck(), B_NO_INIT);
    for (const char* good : {"audio/x-wav", "application/x-vnd.ZMedia-ZSonogram", "text"})
        EXPECT_EQ(BMimeType(good).InitCheck(), B_OK) << good;
    // An empty string given explicitly is B_BAD_VALUE, while a type made without one is B_NO_INIT.
    for (const char* bad : {"", "/wav", "audio/", "a/b/c", "audio/x wav"}) {
        BMimeType type(bad);
        EXPECT_EQ(type.InitCheck(), B_BAD_VALUE) << bad;
        EXPECT_EQ(type.Type(), nullptr);
    }
    entry_ref a(3, 4, "name");
    entry_ref b(a);
    // Renaming the source shows that the copy holds its own name; a shared pointer would make b
    // read "other" here already.
    a.set_name("other");
    EXPECT_STREQ(b.name, "name");
    b = a;
    EXPECT_STREQ(b.name, "other");
    EXPECT_EQ(b.device, 3);
    EXPECT_EQ(b.directory, 4);
}

}  // namespace
