// The file resources of the two filter add-ons, read back from the built
// files, and the reader's answers for files that carry none.
#include "TempDir.h"

#include <Resources.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Each test opens a file through BResources, confirms InitCheck, and only then looks entries up,
// because the later checks mean nothing on a reader that failed. AddOn builds the path of a built
// add-on, and StringResource turns a string lookup into text that can be compared directly. Binary
// entries have their size checked before their bytes are copied or indexed. The last test covers
// the failure side: the status, the message and the emptied state.
std::string AddOn(const char* name)
{
    return std::string(ZMEDIA_TEST_ADDON_DIR) + "/" + name;
}

std::string StringResource(const BResources& resources, type_code type, const char* name)
{
    size_t size = 0;
    const char* data = (const char*)resources.LoadResource(type, name, &size);
    // The size test comes before the index, since size - 1 would wrap at zero. A stored "abc" with
    // its terminator has size 4 and comes back as 3 characters.
    if (data == nullptr || size == 0 || data[size - 1] != '\0')
        return "(missing)";
    return std::string(data, size - 1);
}

TEST(Resources, OffsetCarriesTypeSignatureVersionTypesAndIcons)
{
    BResources resources(AddOn("ZOffset").c_str());
    ASSERT_EQ(B_OK, resources.InitCheck()) << resources.ErrorText();
    // File type, signature, version, supported types and two icons make six.
    EXPECT_EQ(6, resources.CountResources());
    EXPECT_EQ("application/x-vnd.Be-elfexecutable",
              StringResource(resources, B_MIME_STRING_TYPE, B_FILE_TYPE_RESOURCE_NAME));
    EXPECT_EQ("application/x-vnd.orvane.ZMedia.DCOffset",
              StringResource(resources, B_MIME_STRING_TYPE, B_APP_SIGNATURE_RESOURCE_NAME));

    size_t size = 0;
    const void* data = resources.LoadResource(B_VERSION_INFO_TYPE, 1, &size);
    ASSERT_NE(nullptr, data);
    // Must hold before the memcpy below, which reads sizeof(version) bytes from data.
    ASSERT_EQ(sizeof(version_info), size);
    version_info version;
    memcpy(&version, data, sizeof(version));
    EXPECT_EQ(1u, version.major);
    EXPECT_EQ(0u, version.middle);
    EXPECT_EQ(1u, version.minor);
    EXPECT_EQ((uint32)B_APPV_DEVELOPMENT, version.variety);
    EXPECT_EQ(45u, version.internal);
    EXPECT_STREQ("Audio DC Offset", version.short_info);
    EXPECT_STREQ("Audio DC Offset 1.0 Development 1 Build 45", version.long_info);

    EXPECT_TRUE(resources.HasResource(B_MIME_LIST_TYPE, B_SUPPORTED_TYPES_RESOURCE_NAME));
    // A value LoadResource has to overwrite: the entry exists but is empty, so the answer is a
    // non-null pointer with size 0, unlike a missing entry, which gives null.
    size = 99;
    EXPECT_NE(nullptr, resources.LoadResource(B_MIME_LIST_TYPE, B_SUPPORTED_TYPES_RESOURCE_NAME, &size));
    EXPECT_EQ(0u, size);

    struct {
        type_code type;
        const char* name;
        uint32 edge;
    } icons[] = {{B_LARGE_ICON_TYPE, B_LARGE_ICON_RESOURCE_NAME, 32},
                 {B_MINI_ICON_TYPE, B_MINI_ICON_RESOURCE_NAME, 16}};
    for (const auto& icon : icons) {
        SCOPED_TRACE(icon.name);
        const uint8* bytes = (const uint8*)resources.LoadResource(icon.type, icon.name, &size);
        ASSERT_NE(nullptr, bytes);
        // Four bytes per pixel after the header: 4096 for the 32 edge, 1024 for the 16 edge. The
        // pixel reads below rely on this size.
        ASSERT_EQ(sizeof(resource_icon_header) + icon.edge * icon.edge * 4, size);
        resource_icon_header header;
        memcpy(&header, bytes, sizeof(header));
        EXPECT_EQ(icon.edge, header.width);
        EXPECT_EQ(icon.edge, header.height);
        EXPECT_EQ(4u, header.bytes_per_pixel);
        // Artwork, not a blank: opaque tile, transparent corners, and the
        // bright signal colour somewhere.
        const uint8* pixels = bytes + sizeof(header);
        EXPECT_EQ(0, pixels[3]);
        // Byte offset of the middle pixel, row times width plus column: 4 * (16 * 32 + 16) = 2112
        // for the large icon, 544 for the mini one. Adding 3 reaches its alpha byte.
        size_t centre = 4 * ((icon.edge / 2) * icon.edge + icon.edge / 2);
        EXPECT_EQ(255, pixels[centre + 3]);
        bool signal = false;
        for (size_t i = 0; i < icon.edge * icon.edge; i++)
            signal |= pixels[4 * i] > 200 && pixels[4 * i + 2] < 100;
        EXPECT_TRUE(signal);
    }

    // Listing by position and by type agree with the lookups.
    int mimeStrings = 0;
    for (int32 i = 0; i < resources.CountResources(); i++) {
        type_code type;
        int32 id;
        const char* name;
        ASSERT_TRUE(resources.GetResourceInfo(i, &type, &id, &name, &size));
        mimeStrings += type == B_MIME_STRING_TYPE;
        EXPECT_TRUE(resources.HasResource(type, name));
    }
    EXPECT_EQ(2, mimeStrings);
    // Positions run from 0 to count - 1, so the count itself is the first one refused.
    EXPECT_FALSE(resources.GetResourceInfo(resources.CountResources(), nullptr, nullptr, nullptr, nullptr));
    int32 id;
    const char* name;
    // Here the index counts within the type: of the two MIME strings, 1 is the last and 2 is past
    // the end.
    EXPECT_TRUE(resources.GetResourceInfo(B_MIME_STRING_TYPE, 1, &id, &name, &size));
    EXPECT_FALSE(resources.GetResourceInfo(B_MIME_STRING_TYPE, 2, &id, &name, &size));
}

TEST(Resources, AmplifierCarriesOnlyTheFileType)
{
    BResources resources(AddOn("ZAmplifier").c_str());
    ASSERT_EQ(B_OK, resources.InitCheck()) << resources.ErrorText();
    ASSERT_EQ(1, resources.CountResources());
    EXPECT_EQ("application/x-vnd.Be-elfexecutable",
              StringResource(resources, B_MIME_STRING_TYPE, B_FILE_TYPE_RESOURCE_NAME));
    EXPECT_FALSE(resources.HasResource(B_VERSION_INFO_TYPE, 1));
    EXPECT_EQ(nullptr, resources.LoadResource(B_MINI_ICON_TYPE, B_MINI_ICON_RESOURCE_NAME, nullptr));
}

TEST(Resources, FilesWithoutResourcesAreRefusedClearly)
{
    TempDir scratch;
    // With an empty path the files below would land in the root directory.
    ASSERT_FALSE(scratch.Path().empty());
    const std::string& dir = scratch.Path();
    std::string text = dir + "/notes.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens it.
    std::ofstream(text) << "not an ELF file\n";
    std::string truncated = dir + "/truncated";
    {
        // The first 64 bytes of a real add-on still begin like an ELF file, but the content behind
        // them is gone, so B_BAD_VALUE is expected rather than B_BAD_TYPE.
        std::ifstream in(AddOn("ZOffset"), std::ios::binary);
        std::string head(64, '\0');
        in.read(&head[0], 64);
        std::ofstream(truncated, std::ios::binary) << head;
    }

    // A missing file and a directory share one status; only the message fragment in says tells
    // them apart.
    struct Row {
        std::string path;
        status_t status;
        const char* says;
    } rows[] = {
        {dir + "/missing", B_ENTRY_NOT_FOUND, "No such file"},
        {dir, B_ENTRY_NOT_FOUND, "directory"},
        {text, B_BAD_TYPE, "not an ELF file"},
        // An ELF file built without resources: the platform library.
        {std::string(ZMEDIA_TEST_BIN_DIR) + "/../lib/libzplatform.so", B_NAME_NOT_FOUND, "no resources"},
        {truncated, B_BAD_VALUE, "damaged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // A new reader for each row, so no result can come from the row before.
        BResources resources;
        EXPECT_EQ(row.status, resources.SetTo(row.path.c_str()));
        EXPECT_EQ(row.status, resources.InitCheck());
        EXPECT_EQ(0, resources.CountResources());
        std::string error = resources.ErrorText();
        EXPECT_NE(std::string::npos, error.find(row.path)) << error;
        EXPECT_NE(std::string::npos, error.find(row.says)) << error;
    }

    // A failed SetTo forgets what an earlier one read.
    BResources resources(AddOn("ZOffset").c_str());
    // Without a successful first read, the empty state checked below would prove nothing.
    ASSERT_EQ(B_OK, resources.InitCheck());
    EXPECT_EQ(B_BAD_TYPE, resources.SetTo(text.c_str()));
    EXPECT_EQ(0, resources.CountResources());
    EXPECT_FALSE(resources.HasResource(B_MIME_STRING_TYPE, B_FILE_TYPE_RESOURCE_NAME));
}

}  // namespace
