// Paths, entries and refs.

#include "TempDir.h"

#include <Entry.h>
#include <Path.h>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

// One construction of a BPath and its outcome. A null `path` marks a refused row: only the status
// and a null Path() are checked for it, and `leafPart` is not looked at.
struct PathCase {
    const char* dir;
    const char* leaf;
    bool normalize;
    status_t result;
    const char* path;  // expected Path(), null when unset
    const char* leafPart;
};

TEST(Path, SetToTidiesAndRefusesBadParts)
{
    // Doubled slashes, a trailing slash and "." go even with `normalize` false, but ".." stays
    // until it is true: "/a/b/../c" is kept as it is in one row and becomes "/a/c" in the next. A
    // ".." at the root stays at the root, whose leaf is "" and not null. A leaf may have several
    // parts, but not a leading slash.
    const PathCase cases[] = {
        {"/a/b", nullptr, false, B_OK, "/a/b", "b"},
        {"/a//b/", nullptr, false, B_OK, "/a/b", "b"},
        {"/a/./b", "c", false, B_OK, "/a/b/c", "c"},
        {"/a/b", "c/d", false, B_OK, "/a/b/c/d", "d"},
        {"/a/b/../c", nullptr, false, B_OK, "/a/b/../c", "c"},
        {"/a/b/../c", nullptr, true, B_OK, "/a/c", "c"},
        {"/../..", nullptr, true, B_OK, "/", ""},
        {"/", nullptr, false, B_OK, "/", ""},
        {"/a b/c'd", "$(x);y", false, B_OK, "/a b/c'd/$(x);y", "$(x);y"},
        {"", nullptr, false, B_BAD_VALUE, nullptr, nullptr},
        {nullptr, nullptr, false, B_BAD_VALUE, nullptr, nullptr},
        {"/a", "/b", false, B_BAD_VALUE, nullptr, nullptr},
    };
    for (const PathCase& c : cases) {
        // Some rows hold null for `dir` or `leaf`, and a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " + " + (c.leaf ? c.leaf : "(null)"));
        BPath path(c.dir, c.leaf, c.normalize);
        EXPECT_EQ(path.InitCheck(), c.result);
        if (c.path == nullptr) {
            EXPECT_EQ(path.Path(), nullptr);
            continue;
        }
        EXPECT_STREQ(path.Path(), c.path);
        EXPECT_STREQ(path.Leaf(), c.leafPart);
    }
}

TEST(Path, RelativeIsFromTheCurrentFolderAndAppendAddsParts)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    BPath relative("x/y");
    // The expected text is built from getcwd, so the test does not depend on where it is started.
    EXPECT_EQ(std::string(relative.Path()), std::string(cwd) + "/x/y");

    BPath path("/base");
    EXPECT_EQ(path.Append("media/ZMedia"), B_OK);
    EXPECT_STREQ(path.Path(), "/base/media/ZMedia");
    EXPECT_EQ(path.Append("/abs"), B_BAD_VALUE);
    EXPECT_EQ(path.Append(""), B_BAD_VALUE);
    // The same text as before the two refused appends: a failed Append leaves the path unchanged.
    EXPECT_STREQ(path.Path(), "/base/media/ZMedia");
    BPath parent;
    EXPECT_EQ(path.GetParent(&parent), B_OK);
    EXPECT_STREQ(parent.Path(), "/base/media");
    BPath root("/");
    EXPECT_EQ(root.GetParent(&parent), B_ENTRY_NOT_FOUND);
    BPath unset;
    EXPECT_EQ(unset.Append("x"), B_NO_INIT);
    EXPECT_EQ(unset.Path(), nullptr);
    // 5001 characters with the slash, above Linux's PATH_MAX of 4096.
    std::string tooLong = "/" + std::string(5000, 'a');
    EXPECT_EQ(BPath(tooLong.c_str()).InitCheck(), B_NAME_TOO_LONG);
}

// Parents at every depth, the root's own entries included: a path one
// level below the root has the root as its parent.
TEST(Path, GetParentAtEveryDepth)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    // The expected texts are std::string because the relative rows compute theirs from the current
    // folder. An empty `parentLeaf` also stands for a parent that is the root.
    struct ParentCase {
        const char* path;
        status_t result;
        std::string parent;  // empty when there is none
        std::string parentLeaf;
    };
    // For a relative "x" the parent is the current folder itself: in "/srv/work" the last slash is
    // at 4, so the leaf is substr(5), "work". The root is handled apart for "x/y", since here +
    // "/x" would give "//x" there.
    const ParentCase cases[] = {
        {"/", B_ENTRY_NOT_FOUND, "", ""},
        {"//", B_ENTRY_NOT_FOUND, "", ""},
        {"/a", B_OK, "/", ""},
        {"/a/", B_OK, "/", ""},
        {"//a//", B_OK, "/", ""},
        {"/a/b", B_OK, "/a", "a"},
        {"/a/b/", B_OK, "/a", "a"},
        {"/a/b/c", B_OK, "/a/b", "b"},
        {"x", B_OK, here, here == "/" ? "" : here.substr(here.rfind('/') + 1)},
        {"x/", B_OK, here, here == "/" ? "" : here.substr(here.rfind('/') + 1)},
        {"x/y", B_OK, here == "/" ? "/x" : here + "/x", "x"},
    };
    for (const ParentCase& c : cases) {
        SCOPED_TRACE(c.path);
        BPath path(c.path);
        ASSERT_EQ(path.InitCheck(), B_OK);
        BPath parent;
        EXPECT_EQ(path.GetParent(&parent), c.result);
        if (c.result != B_OK)
            continue;
        // Ends the test before a std::string is built from a null Path().
        ASSERT_EQ(parent.InitCheck(), B_OK);
        EXPECT_EQ(std::string(parent.Path()), c.parent);
        EXPECT_EQ(std::string(parent.Leaf()), c.parentLeaf);
    }
    BPath path("/a");
    // "/a" does have a parent, so only the null destination can cause this error; the unset path
    // below gets a valid destination for the same reason.
    EXPECT_EQ(path.GetParent(nullptr), B_BAD_VALUE);
    BPath unset;
    BPath parent;
    EXPECT_EQ(unset.GetParent(&parent), B_NO_INIT);
}

// An entry right below the root has a ref (its folder is the root) that
// resolves back to it.
TEST(Entry, AnEntryRightBelowTheRootHasARef)
{
    entry_ref ref;
    ASSERT_EQ(get_ref_for_path("/tmp", &ref), B_OK);
    EXPECT_STREQ(ref.name, "tmp");
    BEntry entry(&ref);
    ASSERT_EQ(entry.InitCheck(), B_OK);
    EXPECT_TRUE(entry.Exists());
    BPath back;
    ASSERT_EQ(entry.GetPath(&back), B_OK);
    EXPECT_STREQ(back.Path(), "/tmp");
    // The root has no folder above it that a ref could name it in.
    EXPECT_EQ(get_ref_for_path("/", &ref), B_ENTRY_NOT_FOUND);
}

TEST(Entry, ExistsWithoutFollowingLinksAndRefsResolveBack)
{
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    // symlink() does not check its target, so this succeeds although "nowhere" is never made.
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);

    BEntry file((dir / "file").c_str());
    EXPECT_EQ(file.InitCheck(), B_OK);
    EXPECT_TRUE(file.Exists());
    EXPECT_TRUE(file.IsFile());
    BEntry missing((dir / "missing").c_str());
    EXPECT_EQ(missing.InitCheck(), B_OK);  // the folder is there
    EXPECT_FALSE(missing.Exists());
    BEntry dangling((dir / "dangling").c_str());
    EXPECT_TRUE(dangling.Exists());  // the link itself
    EXPECT_TRUE(dangling.IsSymLink());
    BEntry noFolder((dir / "no/such").c_str());
    // Unlike "missing", whose folder exists, this one lacks the folder "no" as well, so
    // initialization itself fails.
    EXPECT_EQ(noFolder.InitCheck(), B_ENTRY_NOT_FOUND);
    EXPECT_FALSE(noFolder.Exists());

    // A ref names the link, not its target, unless asked to traverse.
    entry_ref ref;
    ASSERT_EQ(get_ref_for_path((dir / "link").c_str(), &ref), B_OK);
    EXPECT_STREQ(ref.name, "link");
    BEntry fromRef(&ref);
    BPath path;
    ASSERT_EQ(fromRef.GetPath(&path), B_OK);
    EXPECT_EQ(std::string(path.Path()), dir / "link");
    // The same ref as above, now followed: "link" becomes "file".
    BEntry traversed(&ref, true);
    ASSERT_EQ(traversed.GetPath(&path), B_OK);
    // Traversing should give a fully resolved path, so the expected one comes from realpath, which
    // also resolves links in the folders above. Called with null it allocates the result, hence
    // the free().
    char* real = realpath((dir / "file").c_str(), nullptr);
    EXPECT_STREQ(path.Path(), real);
    free(real);

    // A ref whose folder was replaced by another of the same name is stale
    // (the old one still exists elsewhere, so the inode differs).
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // "x" is never created: a ref needs only its folder to exist.
    ASSERT_EQ(get_ref_for_path((dir / "sub/x").c_str(), &ref), B_OK);
    EXPECT_EQ(BEntry(&ref).InitCheck(), B_OK);
    ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // The very ref accepted before the rename. The folder's path reads the same as then, so only
    // its identity can tell the two apart.
    EXPECT_EQ(BEntry(&ref).InitCheck(), B_ENTRY_NOT_FOUND);
    // The cast picks the constructor that takes a ref; a bare nullptr would fit the one for path
    // strings too.
    EXPECT_EQ(BEntry((const entry_ref*)nullptr).InitCheck(), B_BAD_VALUE);
}

}  // namespace
