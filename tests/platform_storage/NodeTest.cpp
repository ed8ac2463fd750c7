// Typed attributes: on the file's user attributes, or in the sidecar where
// the file system refuses; a write is all there or not at all.

#include "TempDir.h"

#include <Message.h>
#include <Node.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <vector>

namespace {

// Drives the attribute calls of BNode against two stores. The Attributes tests run once on user
// extended attributes and once with the sidecar forced by ZMEDIA_ATTR_SIDECAR; the
// AttributeSidecar tests then cover the fallback for large values, a damaged sidecar and a write
// that fails. Read goes through BNode while RawXattr asks the file system directly, so a test can
// check both what was stored and where.
constexpr type_code kType = 0x52454354;  // 'RECT'

std::vector<uint8> Bytes(const std::string& text)
{
    return std::vector<uint8>(text.begin(), text.end());
}

// Goes past BNode. The first call, with size 0, only returns the length, and the second fetches
// the value. A missing attribute and an empty one both give an empty vector.
std::vector<uint8> RawXattr(const std::string& path, const std::string& name)
{
    ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0)
        return {};
    std::vector<uint8> value((size_t)size);
    getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    return value;
}

// Finds out by setting an attribute, then removes the probe so that the tests start with a clean
// file.
bool UserAttributesWork(const std::string& path)
{
    if (setxattr(path.c_str(), "user.probe", "x", 1, 0) != 0)
        return false;
    removexattr(path.c_str(), "user.probe");
    return true;
}

std::vector<uint8> Read(BNode& node, const char* name, type_code type, off_t offset, size_t length,
                        ssize_t* result)
{
    // The 0xee filler makes bytes the call did not write stand out in a comparison. On success the
    // buffer is cut to the count returned; on an error it comes back as it is, so callers then
    // look at the result instead.
    std::vector<uint8> buffer(length, 0xee);
    *result = node.ReadAttr(name, type, offset, buffer.data(), length);
    if (*result >= 0)
        buffer.resize((size_t)*result);
    return buffer;
}

class Attributes : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The parameter picks the store. Kept in an optional because it is built here, and it
        // holds the variable until the fixture goes.
        fSidecar.emplace("ZMEDIA_ATTR_SIDECAR", GetParam() ? "1" : nullptr);
        fFile = fDir / kOddName;
        std::ofstream(fFile) << "";
        // Only the run on user attributes can be skipped; the sidecar run asks nothing of the file
        // system.
        if (!GetParam() && !UserAttributesWork(fFile))
            GTEST_SKIP() << "no user attributes on " << fDir.Path();
    }
    // The sidecar is a hidden neighbour of the file: settings has .settings.zattr.
    std::string Sidecar() const { return fDir.Path() + "/." + kOddName + ".zattr"; }

    TempDir fDir;
    std::string fFile;
    std::optional<ScopedEnv> fSidecar;
};

TEST_P(Attributes, WrittenDataComesBackWithItsTypeAndOffsets)
{
    BNode node(fFile.c_str());
    ASSERT_EQ(node.InitCheck(), B_OK);
    const std::vector<uint8> data = Bytes("0123456789abcdef");
    EXPECT_EQ(node.WriteAttr("ZSonogram", kType, 0, data.data(), data.size()), 16);

    ssize_t result;
    EXPECT_EQ(Read(node, "ZSonogram", kType, 0, 16, &result), data);
    EXPECT_EQ(result, 16);
    // B_ANY_TYPE accepts the stored type, whatever it is. Offset 4 with length 4 gives the
    // characters 4 to 7.
    EXPECT_EQ(Read(node, "ZSonogram", B_ANY_TYPE, 4, 4, &result), Bytes("4567"));
    // A short read: of the 100 bytes asked for, only 4 are left after offset 12.
    EXPECT_EQ(Read(node, "ZSonogram", kType, 12, 100, &result), Bytes("cdef"));
    // An offset equal to the size is the end of the data, which gives 0 bytes and no error.
    EXPECT_EQ(Read(node, "ZSonogram", kType, 16, 4, &result), Bytes(""));
    EXPECT_EQ(result, 0);
    Read(node, "ZSonogram", B_STRING_TYPE, 0, 16, &result);
    EXPECT_EQ(result, B_BAD_TYPE);
    Read(node, "missing", kType, 0, 16, &result);
    EXPECT_EQ(result, B_ENTRY_NOT_FOUND);
    attr_info info;
    ASSERT_EQ(node.GetAttrInfo("ZSonogram", &info), B_OK);
    EXPECT_EQ(info.type, kType);
    EXPECT_EQ(info.size, 16);

    // Past offset 0 the data kept is changed or extended (zeros in a gap);
    // at offset 0 it is replaced as a whole.
    EXPECT_EQ(node.WriteAttr("ZSonogram", kType, 18, "XY", 2), 2);
    // The value had 16 bytes and the write began at 18, so bytes 16 and 17 became zeros and the
    // size 20. Reading from 14 gives the 6 bytes left.
    EXPECT_EQ(Read(node, "ZSonogram", kType, 14, 10, &result), (std::vector<uint8>{'e', 'f', 0, 0, 'X', 'Y'}));
    // Replacing at offset 0 changes the type as well, and none of the 20 old bytes outlives the 3
    // new ones.
    EXPECT_EQ(node.WriteAttr("ZSonogram", B_STRING_TYPE, 0, "new", 3), 3);
    EXPECT_EQ(Read(node, "ZSonogram", B_STRING_TYPE, 0, 100, &result), Bytes("new"));
    // Null data is accepted when the length is 0. The attribute then exists with no bytes, which
    // differs from B_ENTRY_NOT_FOUND.
    EXPECT_EQ(node.WriteAttr("empty", kType, 0, nullptr, 0), 0);
    EXPECT_EQ(Read(node, "empty", kType, 0, 10, &result), Bytes(""));
    EXPECT_EQ(result, 0);

    // Another node object, as another process would, sees the same.
    BNode other(fFile.c_str());
    EXPECT_EQ(Read(other, "ZSonogram", B_STRING_TYPE, 0, 100, &result), Bytes("new"));
    EXPECT_EQ(other.RemoveAttr("ZSonogram"), B_OK);
    EXPECT_EQ(other.RemoveAttr("ZSonogram"), B_ENTRY_NOT_FOUND);
    // The first node must notice a removal made through the other one.
    Read(node, "ZSonogram", B_ANY_TYPE, 0, 10, &result);
    EXPECT_EQ(result, B_ENTRY_NOT_FOUND);
}

TEST_P(Attributes, WhereTheyLive)
{
    BNode node(fFile.c_str());
    const float frame[4] = {100, 300, 300, 400};
    ASSERT_EQ(node.WriteAttr("ZSonogram", kType, 0, frame, sizeof frame), 16);
    std::vector<uint8> raw = RawXattr(fFile, "user.ZSonogram");
    if (GetParam()) {
        EXPECT_TRUE(raw.empty());
        EXPECT_TRUE(IsFile(Sidecar()));
    } else {
        // The type code first, readable, then the data.
        ASSERT_EQ(raw.size(), 20u);
        // kType is 0x52454354 and its high byte, 0x52 or 'R', is stored first, so the code reads
        // as text whatever the byte order of the machine.
        EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "RECT");
        EXPECT_EQ(memcmp(raw.data() + 4, frame, 16), 0);
        EXPECT_FALSE(IsFile(Sidecar()));
    }
}

TEST_P(Attributes, ABadCallChangesNothing)
{
    BNode node(fFile.c_str());
    ASSERT_EQ(node.WriteAttr("kept", kType, 0, "abcd", 4), 4);
    EXPECT_EQ(node.WriteAttr("", kType, 0, "x", 1), B_BAD_VALUE);
    EXPECT_EQ(node.WriteAttr(nullptr, kType, 0, "x", 1), B_BAD_VALUE);
    EXPECT_EQ(node.WriteAttr("kept", kType, -1, "x", 1), B_BAD_VALUE);
    EXPECT_EQ(node.WriteAttr("kept", kType, 0, nullptr, 1), B_BAD_VALUE);
    // Linux allows at most 255 bytes in an attribute name, so 300 is too long.
    EXPECT_EQ(node.WriteAttr(std::string(300, 'n').c_str(), kType, 0, "x", 1), B_BAD_VALUE);
    ssize_t result;
    // Several of the refused calls named this attribute, and its value must have survived them.
    EXPECT_EQ(Read(node, "kept", kType, 0, 10, &result), Bytes("abcd"));
    Read(node, "kept", kType, -5, 10, &result);
    EXPECT_EQ(result, B_BAD_VALUE);

    BNode unset;
    EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
    EXPECT_EQ(unset.WriteAttr("x", kType, 0, "x", 1), B_NO_INIT);
    BNode missing((fDir / "missing").c_str());
    EXPECT_EQ(missing.InitCheck(), B_ENTRY_NOT_FOUND);
    // A node that failed to initialize answers later calls with that same error, even for a read
    // of no bytes.
    EXPECT_EQ(missing.ReadAttr("x", kType, 0, nullptr, 0), B_ENTRY_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Storage, Attributes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sidecar" : "UserXattr"; });

TEST(AttributeSidecar, TakesWhatTheFileSystemRefusesAndKeepsTheRest)
{
    TempDir dir;
    const std::string file = dir / "settings";
    std::ofstream(file) << "";
    // Without user attributes the small value would not stay on the file, and the split between
    // the two stores could not be seen.
    if (!UserAttributesWork(file))
        GTEST_SKIP() << "no user attributes here";
    BNode node(file.c_str());
    ASSERT_EQ(node.WriteAttr("small", kType, 0, "tiny", 4), 4);
    // Larger than any file system keeps in one attribute (E2BIG, ENOSPC).
    std::vector<uint8> big(100 * 1024);
    // A changing pattern lets the comparison notice lost or moved bytes. The cast wraps: index 37
    // gives 259, stored as 3.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8(i * 7);
    ASSERT_EQ(node.WriteAttr("big", kType, 0, big.data(), big.size()), (ssize_t)big.size());
    EXPECT_TRUE(RawXattr(file, "user.big").empty());
    EXPECT_TRUE(IsFile(dir / ".settings.zattr"));
    ssize_t result;
    EXPECT_EQ(Read(node, "big", kType, 0, big.size() + 10, &result), big);
    // The two values now live in different stores, yet the same call reads both.
    EXPECT_EQ(Read(node, "small", kType, 0, 10, &result), Bytes("tiny"));

    // Once small enough again it moves back, and the sidecar goes.
    ASSERT_EQ(node.WriteAttr("big", kType, 0, "fits", 4), 4);
    // Four bytes of type code and the four of "fits".
    EXPECT_EQ(RawXattr(file, "user.big").size(), 8u);
    EXPECT_FALSE(IsFile(dir / ".settings.zattr"));
    EXPECT_EQ(Read(node, "big", kType, 0, 10, &result), Bytes("fits"));
}

TEST(AttributeSidecar, ADamagedSidecarIsReportedAndNeverOverwritten)
{
    TempDir dir;
    const std::string file = dir / "settings";
    std::ofstream(file) << "";
    std::ofstream(dir / ".settings.zattr") << "not a sidecar";
    ScopedEnv sidecar("ZMEDIA_ATTR_SIDECAR", "1");
    BNode node(file.c_str());
    // Even a new attribute is refused, because storing it would mean replacing a file whose
    // contents cannot be read.
    EXPECT_EQ(node.WriteAttr("x", kType, 0, "abcd", 4), B_IO_ERROR);
    ssize_t result;
    Read(node, "x", kType, 0, 4, &result);
    EXPECT_EQ(result, B_IO_ERROR);
    std::ifstream in(dir / ".settings.zattr");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "not a sidecar");
}

TEST(AttributeSidecar, AFailedWriteLeavesTheOldValueWhole)
{
    TempDir dir;
    const std::string file = dir / "settings";
    std::ofstream(file) << "";
    ScopedEnv sidecar("ZMEDIA_ATTR_SIDECAR", "1");
    {
        BNode node(file.c_str());
        ASSERT_EQ(node.WriteAttr("frame", kType, 0, "0123456789abcdef", 16), 16);
    }
    // A child whose files may not grow past 64 bytes: the new sidecar cannot
    // be written whole, as on a full disk.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Growing a file past the limit raises SIGXFSZ, which would end the child. Ignored, it
        // turns into a failed write that WriteAttr can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<uint8> large(1000, 'L');
        BNode node(file.c_str());
        ssize_t result = node.WriteAttr("frame", kType, 0, large.data(), large.size());
        // _exit runs no exit handlers and flushes no stdio buffers copied from the parent. The
        // status is 0 when the write reported an error, the outcome wanted here.
        _exit(result < 0 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not report its failure";
    BNode node(file.c_str());
    ssize_t result;
    EXPECT_EQ(Read(node, "frame", kType, 0, 100, &result), Bytes("0123456789abcdef"));
    // No temporary left behind.
    int entries = 0;
    // Hidden names count too, so a leftover temporary would raise the total above 2.
    if (DIR* folder = opendir(dir.Path().c_str())) {
        while (struct dirent* entry = readdir(folder))
            entries += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
        closedir(folder);
    }
    EXPECT_EQ(entries, 2);  // settings and its sidecar
}

}  // namespace
