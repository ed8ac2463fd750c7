// The add-on registry under add-ons that are broken on purpose: each is
// listed as bad with its reason, never loaded by a run, and the good
// add-ons keep working beside it. Also the cache (unchanged files are not
// examined again, changed ones are), the mark on repeated flavor names,
// 'info NAME' against a file of that name, and the layout checks that
// stand before every load.
#include "ZmediaChild.h"

#include "AddOnImage.h"

#include <elf.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using zmedia_test::ChildOptions;
using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

// Both folders come from macros set by the build. No command below passes kGood, yet the tests
// expect ZAmplifier and ZOffset in it to be found, so the tool must reach that folder without an
// option.
const std::string kBroken = ZMEDIA_TEST_BROKEN_ADDON_DIR;
const std::string kGood = ZMEDIA_TEST_ADDON_DIR;

// Gives every test its own empty ADD folder and runs the tool on it as a child process, so an
// add-on that crashes or blocks cannot take the test program with it. A test fills the folder with
// Copy or Place, sets fLimit if an add-on blocks, and only then calls List or RunWith, since both
// read fLimit at the time of the call.
class RegistryTest : public zmedia_test::ZmediaFixture {
protected:
    void SetUp() override
    {
        // The base comes first, because fDir is its member and the ADD folder is made inside it.
        ZmediaFixture::SetUp();
        fAdd = fDir + "/add";
        // mkdir also fails if the folder is already there, so a test never starts with leftover
        // add-ons. A fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(mkdir(fAdd.c_str(), 0755), 0);
    }

    // Writes the first `length` bytes of `from` to `to`, or all of them by default. An existing
    // target is overwritten in place and keeps its inode. A failed ASSERT leaves only this helper;
    // the calling test goes on, with the failure recorded.
    void Copy(const std::string& from, const std::string& to, size_t length = std::string::npos)
    {
        std::string bytes = ReadWholeFile(from);
        ASSERT_FALSE(bytes.empty()) << from;
        if (length != std::string::npos)
            bytes.resize(length);
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a child process can open it.
        std::ofstream(to, std::ios::binary) << bytes;
        chmod(to.c_str(), 0755);
    }

    // Puts the add-on `name` of the broken set, or a truncated copy of a
    // good one ("truncated_1000", "truncated_half"), into the ADD folder.
    std::string Place(const std::string& name)
    {
        // The case's name is also the file's name in ADD, so the tests can build the expected
        // message from fAdd and the name alone.
        const std::string to = fAdd + "/" + name;
        // 1000 bytes still hold the 64-byte ELF header and the start of the program headers, so
        // the refusal comes from a segment that ends past the cut and not from a file too short to
        // read.
        if (name == "truncated_1000")
            Copy(kGood + "/ZAmplifier", to, 1000);
        else if (name == "truncated_half")
            Copy(kGood + "/ZAmplifier", to, ReadWholeFile(kGood + "/ZAmplifier").size() / 2);
        else
            Copy(kBroken + "/" + name, to);
        return to;
    }

    // Lists with the ADD folder, then the time limit if one is set, then the extra arguments. It
    // takes no ChildOptions: a test that needs an environment or a working folder calls Zmedia
    // itself.
    ChildResult List(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"list", "--addon-path", fAdd};
        args.insert(args.end(), fLimit.begin(), fLimit.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return Zmedia(args);
    }

    // The whole pipeline goes in as one last argument, spaces and '!' included, with no shell
    // between. The two quiet options matter to the callers that count the lines in err.
    ChildResult RunWith(const std::string& pipeline, const ChildOptions& options = {})
    {
        std::vector<std::string> args = {"run", "--addon-path", fAdd, "--no-progress", "-q"};
        args.insert(args.end(), fLimit.begin(), fLimit.end());
        args.push_back(pipeline);
        return Zmedia(args, options);
    }

    std::string fAdd;
    // The examination's time limit, for the add-ons that block: only they
    // need it (the others show their fault without the option).
    std::vector<std::string> fLimit;
};

// `reason` is searched for as a part of the output, so it may stop where the rest depends on the
// build, as in "segment 0 ends at byte ". Both pointers must outlive the test run; string literals
// do.
struct BrokenCase {
    const char* name;    // the file in ADD
    const char* reason;  // what 'list' says of it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BrokenCase. Without it a failing case would be printed as the raw bytes of two pointers.
void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds the parameter to RegistryTest instead of deriving from TestWithParam, so that the TEST_F
// and TEST_P tests share one set of helpers.
class BrokenAddOnTest : public RegistryTest, public ::testing::WithParamInterface<BrokenCase> {};

// Takes one bad add-on through list, run and info. The tool must survive it, report the reason
// wherever the add-on is asked for, and serve the good add-ons as if it were not there.
TEST_P(BrokenAddOnTest, IsListedAsBadWhileTheGoodAddOnsWork)
{
    const BrokenCase& c = GetParam();
    const std::string path = Place(c.name);
    // The reason itself tells which add-ons block. The "1" here must agree with the "within 1 s"
    // in those reasons, since the tool prints the limit it was given.
    if (std::string(c.reason).find("did not finish") != std::string::npos)
        fLimit = {"--addon-timeout", "1"};

    ChildResult list = List();
    ASSERT_FALSE(list.timedOut);
    ASSERT_EQ(list.status, 0) << list.err;
    // The position is kept so that the search for the line starts at this heading; the same text
    // earlier in the listing would not count.
    const std::string::size_type section = list.out.find("Failed to load:\n");
    ASSERT_NE(section, std::string::npos) << list.out;
    const std::string line = "  cannot load add-on " + path + ": " + c.reason;
    EXPECT_NE(list.out.find(line, section), std::string::npos) << "no '" << line << "' in:\n" << list.out;
    EXPECT_NE(list.out.find("flavor: ZAmplifier"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1 bad"), std::string::npos) << list.out;

    // Runs that do not name it, and those that do: one clear line, no crash.
    for (const char* pipeline : {"testsrc seconds=0.2 ! ZAmplifier Factor=2 ! null", "testsrc seconds=0.2 ! null"}) {
        ChildResult run = RunWith(pipeline);
        EXPECT_FALSE(run.timedOut) << pipeline;
        EXPECT_EQ(run.status, 0) << pipeline << ": " << run.err;
    }
    ChildResult info = Zmedia({"info", "--addon-path", fAdd, "ZAmplifier"});
    EXPECT_EQ(info.status, 0) << info.err;

    // By bare name and by full path the run must fail with status 1, not hang or die by a signal,
    // and print the reason. Exactly one newline in err means one message and nothing beside it.
    for (const std::string& named : {std::string(c.name), path}) {
        ChildResult run = RunWith("testsrc seconds=0.2 ! " + named + " ! null");
        EXPECT_FALSE(run.timedOut) << named;
        EXPECT_EQ(run.status, 1) << named;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << named << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // Here the add-on is given by path alone, without --addon-path. The limit goes in right after
    // the command, giving for a blocking add-on: info --addon-timeout 1 PATH. With an empty fLimit
    // nothing is inserted.
    std::vector<std::string> infoArgs = {"info", path};
    infoArgs.insert(infoArgs.begin() + 1, fLimit.begin(), fLimit.end());
    ChildResult byPath = Zmedia(infoArgs);
    EXPECT_FALSE(byPath.timedOut);
    EXPECT_EQ(byPath.status, 1);
    EXPECT_NE(byPath.err.find(c.reason), std::string::npos) << byPath.err;
}

// The reasons follow from the faults: 2147483647 is the INT32_MAX that CountFlavors returns for
// the huge count, and the liar counts 2 while GetFlavorAt(1) answers B_ERROR, hence "no flavor 1".
// The lambda makes each file name the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenAddOnTest,
    ::testing::Values(
        BrokenCase{"truncated_1000", "not an add-on (damaged or truncated: segment 0 ends at byte "},
        BrokenCase{"truncated_half", "not an add-on (damaged or truncated: "},
        BrokenCase{"ZBroken_entry_crash", "crashed (SIGSEGV) in make_media_addon"},
        BrokenCase{"ZBroken_entry_abort", "aborted (SIGABRT) in make_media_addon"},
        BrokenCase{"ZBroken_entry_block", "did not finish within 1 s in make_media_addon"},
        BrokenCase{"ZBroken_entry_exit", "exited with status 0 in make_media_addon, before the examination ended"},
        BrokenCase{"ZBroken_entry_throw", "threw an exception: the broken add-on's entry gave up"},
        BrokenCase{"ZBroken_static_crash", "crashed (SIGSEGV) while loading (its static constructors)"},
        BrokenCase{"ZBroken_static_abort", "aborted (SIGABRT) while loading (its static constructors)"},
        BrokenCase{"ZBroken_static_block", "did not finish within 1 s while loading (its static constructors)"},
        BrokenCase{"ZBroken_static_exit",
                   "exited with status 0 while loading (its static constructors), before the examination ended"},
        BrokenCase{"ZBroken_huge_count", "claims 2147483647 flavors (at most 256 are taken)"},
        BrokenCase{"ZBroken_null_name", "flavor 0 has no name"},
        BrokenCase{"ZBroken_liar", "claims 2 flavors but has no flavor 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// All of them in one folder, examined side by side.
TEST_F(RegistryTest, EveryBrokenAddOnAtOnce)
{
    // Mixes damaged files, crashes, early exits, lying records and two add-ons that block, one in
    // its entry and one in a static constructor. The expected total of bad ones is taken from the
    // size of this list, so a name added here needs no other change.
    const std::vector<std::string> names = {"truncated_half",      "ZBroken_entry_crash", "ZBroken_entry_block",
                                            "ZBroken_static_exit", "ZBroken_huge_count",  "ZBroken_null_name",
                                            "ZBroken_static_block"};
    for (const std::string& name : names)
        Place(name);
    // Needed for the two blocking add-ons; it is set before List, which copies it into the
    // arguments.
    fLimit = {"--addon-timeout", "1"};
    ChildResult list = List();
    ASSERT_EQ(list.status, 0) << list.err;
    for (const std::string& name : names)
        EXPECT_NE(list.out.find("cannot load add-on " + fAdd + "/" + name + ": "), std::string::npos) << name;
    EXPECT_NE(list.out.find(std::to_string(names.size()) + " bad"), std::string::npos) << list.out;
    // None of the bad add-ons is named, so the run must succeed with two good ones although seven
    // bad files lie in the folder it searches.
    ChildResult run = RunWith("testsrc seconds=0.2 ! ZAmplifier ! ZOffset ! null");
    EXPECT_EQ(run.status, 0) << run.err;
}

// What an add-on says of itself (its flavor's name and info) reaches the
// terminal quoted: an escape sequence in it is shown, not obeyed. The record
// is edited in the cache, which list takes as the add-on's own.
TEST_F(RegistryTest, ListQuotesControlCharactersTheAddOnGives)
{
    const std::string path = fAdd + "/ZCopy";
    Copy(kGood + "/ZAmplifier", path);
    // This first listing examines the copy and writes the cache that is edited below.
    ASSERT_EQ(List().status, 0);
    const std::string cache = fCache + "/zmedia/add-ons";
    std::string text = ReadWholeFile(cache);
    // The good folder holds a ZAmplifier too, so the search starts at the record of this very
    // path; otherwise the wrong record could be edited.
    const std::string::size_type at = text.find("file\t" + path + "\t");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string::size_type flavor = text.find("flavor\tZAmplifier\tAudio Amplifier", at);
    ASSERT_NE(flavor, std::string::npos) << text;
    // The doubled backslashes put the cache's own escapes into the file as plain text, for example
    // the four characters \x1b. Reading the cache turns them into the real control bytes, and list
    // must then show them as \e, \a and \n. Only the start of the info is replaced, so its " -- "
    // and the rest remain for the last check.
    text.replace(flavor, strlen("flavor\tZAmplifier\tAudio Amplifier"),
                 "flavor\tZAmp\\x1b[2Jlifier\tAudio\\x07\\x0aAmplifier");
    std::ofstream(cache, std::ios::binary) << text;

    ChildResult list = List();
    ASSERT_EQ(list.status, 0) << list.err;
    // First no raw control byte may be in the output, then the quoted forms must appear in each
    // place that shows them: the table at the top, the flavor line and the info line.
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find('\x07'), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Audio\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  ZAmp\\e[2Jlifier "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  flavor: ZAmp\\e[2Jlifier\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("    info: Audio\\a\\nAmplifier -- "), std::string::npos) << list.out;
}

// ---- the cache ----

// The cache is text; a record edited in it shows in the listing for as
// long as the file stays as it was, which tells that it was not examined
// again. Any change to the file brings a new examination.
TEST_F(RegistryTest, UnchangedFilesAreTakenFromTheCacheAndChangedOnesExaminedAgain)
{
    const std::string path = fAdd + "/ZCopy";
    Copy(kGood + "/ZAmplifier", path);
    ChildResult first = List();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(path + "\n  flavor: ZAmplifier"), std::string::npos) << first.out;

    const std::string cache = fCache + "/zmedia/add-ons";
    std::string text = ReadWholeFile(cache);
    const std::string::size_type at = text.find("file\t" + path + "\t");
    ASSERT_NE(at, std::string::npos) << text;
    // Searched from this file's record on, so that the verdict changed is the copy's and not that
    // of an earlier add-on.
    const std::string::size_type good = text.find("good\n", at);
    ASSERT_NE(good, std::string::npos);
    // 5 is the length of "good\n", newline included; the new text brings its own newline, so the
    // lines after it stay whole.
    text.replace(good, 5, "bad\tmarked in the cache\n");
    std::ofstream(cache, std::ios::binary) << text;

    // The add-on is still good, so the invented reason can only have come from the cache.
    ChildResult second = List();
    EXPECT_NE(second.out.find("cannot load add-on " + path + ": marked in the cache"), std::string::npos)
        << second.out;

    // Cut short in place: same inode, new size and times.
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    // The false mark must be gone and the real damage reported: the new size and times make the
    // cached record stale even though path and inode are the same.
    ChildResult third = List();
    EXPECT_EQ(third.out.find("marked in the cache"), std::string::npos) << third.out;
    EXPECT_NE(third.out.find("cannot load add-on " + path + ": not an add-on (damaged or truncated"),
              std::string::npos)
        << third.out;

    // Repaired: good again.
    Copy(kGood + "/ZAmplifier", path);
    // A bad verdict must not stick either: once the file's content is restored, it is examined
    // again and its flavor is back.
    ChildResult fourth = List();
    EXPECT_NE(fourth.out.find(path + "\n  flavor: ZAmplifier"), std::string::npos) << fourth.out;
}

// One way to spoil the cache; `damage` edits the text in place, and `name` only labels a failure.
struct DamagedCacheCase {
    const char* name;
    std::function<void(std::string*)> damage;
};

TEST_F(RegistryTest, DamagedOrForeignCacheIsExaminedAfresh)
{
    Copy(kGood + "/ZAmplifier", fAdd + "/ZCopy");
    ASSERT_EQ(List().status, 0);
    const std::string cache = fCache + "/zmedia/add-ons";
    const std::string original = ReadWholeFile(cache);
    ASSERT_FALSE(original.empty());
    // The offsets skip the keys: "examiner\t" is 9 characters, so the first character of its value
    // changes, and "flavor\t" is 7, so an escape is inserted at the start of the name. The binary
    // case gives its length, 7, because it begins with a zero byte that would otherwise end the
    // string at once.
    const DamagedCacheCase cases[] = {
        {"cut_short", [](std::string* t) { t->resize(t->size() / 2); }},
        {"another_build", [](std::string* t) { t->replace(t->find("examiner\t") + 9, 1, "x"); }},
        {"bad_escape", [](std::string* t) { t->replace(t->find("flavor\t") + 7, 0, "\\q"); }},
        {"empty", [](std::string* t) { t->clear(); }},
        {"binary", [](std::string* t) { *t = std::string("\0\1\2\xff\n\t\n", 7); }},
    };
    for (const DamagedCacheCase& c : cases) {
        // Each case starts from the original text, so the damages do not add up.
        std::string text = original;
        c.damage(&text);
        std::ofstream(cache, std::ios::binary) << text;
        ChildResult list = List();
        EXPECT_EQ(list.status, 0) << c.name << ": " << list.err;
        EXPECT_NE(list.out.find(fAdd + "/ZCopy\n  flavor: ZAmplifier"), std::string::npos) << c.name << list.out;
        // Comparing the whole file asks for more than a working listing: the same add-ons must
        // give the same bytes again, so nothing that changes from one examination to the next may
        // be written to the cache.
        EXPECT_EQ(ReadWholeFile(cache), original) << c.name << ": the cache is written again";
    }
}

// ---- what a command loads ----

TEST_F(RegistryTest, RunLoadsOnlyTheAddOnsItNames)
{
    // This add-on appends its process id to the file named in ZMEDIA_TEST_LOAD_MARK whenever it is
    // loaded, so an empty or absent file proves that no process loaded it.
    Place("ZBroken_load_mark");
    const std::string mark = fDir + "/loaded";
    ChildOptions options;
    options.environment = {"ZMEDIA_TEST_LOAD_MARK=" + mark};
    ASSERT_EQ(Zmedia({"list", "--addon-path", fAdd}, options).status, 0);
    EXPECT_FALSE(ReadWholeFile(mark).empty()) << "the examination loads it (in a helper)";
    // The mark is only ever appended to, so the examination's entry has to go before the runs are
    // judged.
    remove(mark.c_str());

    ChildResult other = RunWith("testsrc seconds=0.2 ! ZAmplifier ! null", options);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(ReadWholeFile(mark), "") << "a run that does not name it loaded it";

    // Named, it is loaded in the run's own process (it makes no node).
    ChildResult named = RunWith("testsrc seconds=0.2 ! ZBroken_load_mark ! null", options);
    // The run fails because the add-on gives no node, but that comes after loading, so the mark
    // must be there in spite of status 1.
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find("cannot create node"), std::string::npos) << named.err;
    EXPECT_NE(ReadWholeFile(mark), "");
}

TEST_F(RegistryTest, RepeatedFlavorNamesShowWhichOneRunTakes)
{
    // Same file name and same flavor in both folders: the one given with --addon-path is expected
    // to win over the good folder's.
    Copy(kGood + "/ZAmplifier", fAdd + "/ZAmplifier");
    ChildResult list = List();
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(fAdd + "/ZAmplifier\n  flavor: ZAmplifier (taken by run)\n"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find(kGood + "/ZAmplifier\n  flavor: ZAmplifier (not taken: run takes " + fAdd +
                            "/ZAmplifier)\n"),
              std::string::npos)
        << list.out;
    // A name found once carries no mark.
    EXPECT_NE(list.out.find("flavor: ZOffset\n"), std::string::npos) << list.out;
    // The elements table at the top says it too, on the line of the one not taken.
    const std::string table = list.out.substr(0, list.out.find("\n\n"));
    // The newline right after the path shows that the add-on taken has no mark in the table,
    // unlike in its flavor line below.
    EXPECT_NE(table.find(" " + fAdd + "/ZAmplifier\n"), std::string::npos) << table;
    EXPECT_NE(table.find(" " + kGood + "/ZAmplifier (not taken: run takes " + fAdd + "/ZAmplifier)\n"),
              std::string::npos)
        << table;
}

TEST_F(RegistryTest, InfoTakesANameAsAPathOnlyWithASlash)
{
    // A folder and a file that carry add-on names, in the current folder.
    ASSERT_EQ(mkdir(Work("ZOffset").c_str(), 0755), 0);
    // Were a bare name tried as a path in the current folder, info would meet this text file, or
    // the folder above, and fail instead of finding the add-on.
    std::ofstream(Work("ZAmplifier")) << "not an add-on\n";
    ChildOptions here;
    here.workingDirectory = fWork;
    for (const char* name : {"ZOffset", "ZAmplifier"}) {
        ChildResult info = Zmedia({"info", name}, here);
        EXPECT_EQ(info.status, 0) << name << ": " << info.err;
        EXPECT_NE(info.out.find("file: " + kGood + "/" + name), std::string::npos) << info.out;
    }
    // With a slash the same two names are paths, and each is refused for what it is: a file that
    // is no add-on, and a folder.
    ChildResult path = Zmedia({"info", "./ZAmplifier"}, here);
    EXPECT_EQ(path.status, 1);
    EXPECT_NE(path.err.find("./ZAmplifier: not an add-on"), std::string::npos) << path.err;
    ChildResult folder = Zmedia({"info", "./ZOffset"}, here);
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("not a regular file"), std::string::npos) << folder.err;
}

// ---- the layout checks before every load ----

std::string GoodImage()
{
    return ReadWholeFile(kGood + "/ZAmplifier");
}

// Gives a typed view into the image's own bytes, so writing through it damages the image. It
// checks no bounds, and the pointer is void once the string is resized.
template <typename T>
T* At(std::string& image, size_t offset)
{
    return reinterpret_cast<T*>(image.data() + offset);
}

// One damage done to a fresh copy of a good image, and a part of the reason expected for it.
struct ImageCase {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* reason;
};

TEST(AddOnImage, DamagedImagesAreRefusedWithTheirReason)
{
    const std::string good = GoodImage();
    ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));
    auto header = [](std::string& image) { return At<Elf64_Ehdr>(image, 0); };
    // Reads the table's offset from the image at each call. With the table at 64 and entries of 56
    // bytes, entry 2 is at 64 + 2 * 56 = 176. A case that changes e_phoff must not use this
    // afterwards.
    auto program = [&](std::string& image, int i) {
        return At<Elf64_Phdr>(image, header(image)->e_phoff + size_t(i) * sizeof(Elf64_Phdr));
    };
    // The segment cases need a segment that is really loaded, so they look for the first PT_LOAD;
    // entry 0 is only the answer if there is none.
    auto firstLoad = [&](std::string& image) {
        for (int i = 0; i < header(image)->e_phnum; i++) {
            if (program(image, i)->p_type == PT_LOAD)
                return program(image, i);
        }
        return program(image, 0);
    };
    // Each case spoils one thing and leaves the rest valid, so the reason can be tied to it. The
    // wrapping cases aim at overflow: with e_phoff at UINT64_MAX - 16, adding one 56-byte entry
    // gives 39, which looks well inside the file. Others miss by little: a table 8 bytes before
    // the end has no room for one entry, and p_memsz is one less than p_filesz. An alignment of
    // 3000 is not a power of two.
    const ImageCase cases[] = {
        {"header_only", [](std::string& i) { i.resize(sizeof(Elf64_Ehdr)); }, "damaged or truncated"},
        {"too_short", [](std::string& i) { i.resize(10); }, "file too short"},
        {"not_elf", [](std::string& i) { i[1] = 'X'; }, "not an ELF shared object"},
        {"executable", [&](std::string& i) { header(i)->e_type = ET_EXEC; }, "not an ELF shared object"},
        {"32_bit", [](std::string& i) { i[EI_CLASS] = ELFCLASS32; }, "built for another machine"},
        {"big_endian", [](std::string& i) { i[EI_DATA] = ELFDATA2MSB; }, "built for another machine"},
        {"other_machine", [&](std::string& i) { header(i)->e_machine = EM_ARM; }, "built for another machine"},
        {"no_program_headers", [&](std::string& i) { header(i)->e_phnum = 0; }, "no program headers"},
        {"extended_count", [&](std::string& i) { header(i)->e_phnum = PN_XNUM; }, "65535 program headers"},
        {"header_size", [&](std::string& i) { header(i)->e_phentsize = 32; }, "program headers of 32 bytes"},
        {"table_past_end", [&](std::string& i) { header(i)->e_phoff = i.size() - 8; }, "program headers end past"},
        {"table_offset_wraps", [&](std::string& i) { header(i)->e_phoff = UINT64_MAX - 16; },
         "program headers end past"},
        {"segment_past_end", [&](std::string& i) { firstLoad(i)->p_filesz = i.size() + 1; }, "ends at byte"},
        {"segment_offset_wraps", [&](std::string& i) { firstLoad(i)->p_offset = UINT64_MAX; }, "damaged or truncated"},
        {"file_larger_than_memory",
         [&](std::string& i) { firstLoad(i)->p_memsz = firstLoad(i)->p_filesz - 1; },
         "does not fit its memory"},
        {"odd_alignment", [&](std::string& i) { firstLoad(i)->p_align = 3000; }, "alignment of 3000"},
        {"no_loadable_segment",
         [&](std::string& i) {
             // Every PT_LOAD has to be changed, as a single one left would still be loadable. The
             // table itself stays well formed.
             for (int p = 0; p < header(i)->e_phnum; p++) {
                 if (program(i, p)->p_type == PT_LOAD)
                     program(i, p)->p_type = PT_NOTE;
             }
         },
         "no loadable segment"},
        {"section_table_past_end", [&](std::string& i) { header(i)->e_shoff = i.size(); }, "section headers end past"},
        {"section_entry_size", [&](std::string& i) { header(i)->e_shentsize = 10; }, "section headers of 10 bytes"},
        {"bad_version", [&](std::string& i) { header(i)->e_version = 7; }, "unknown ELF version"},
    };
    char reason[256];
    // The undamaged image must pass first; otherwise the refusals below would say nothing about
    // the damage.
    ASSERT_EQ(check_add_on_image(good.data(), good.size(), reason, sizeof reason), B_OK) << reason;
    for (const ImageCase& c : cases) {
        std::string image = good;
        c.damage(image);
        // Cleared so that a refusal that writes no reason cannot pass with the text of the case
        // before.
        reason[0] = '\0';
        EXPECT_EQ(check_add_on_image(image.data(), image.size(), reason, sizeof reason), B_NOT_AN_EXECUTABLE)
            << c.name;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
}

// Every cut of a real add-on, as an interrupted copy leaves it, is refused
// before the loader maps it.
TEST(AddOnImage, EveryTruncationIsRefused)
{
    const std::string good = GoodImage();
    char reason[256];
    // The step grows with the length: every length up to 16, then 18, and about 1/16 further each
    // time, such as 101 bytes at 1600. Short cuts, where the headers end, are tried closely, and a
    // large file still takes few rounds. The full length is never reached, as it would be
    // accepted.
    for (size_t length = 0; length < good.size(); length += 1 + length / 16) {
        EXPECT_NE(check_add_on_image(good.data(), length, reason, sizeof reason), B_OK) << length;
    }
    // No bytes at all, with a null pointer, must be refused and not read.
    EXPECT_NE(check_add_on_image(nullptr, 0, reason, sizeof reason), B_OK);
}

TEST(AddOnImage, FileCheckReadsWhatTheMemoryCheckSees)
{
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // X's; unlink needs that name later.
    char pattern[] = "/tmp/zmedia-image-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    const std::string good = GoodImage();
    const std::string half = good.substr(0, good.size() / 2);
    // The file offset is left at the end of what was written. The check gets the descriptor like
    // that, so it must not depend on the offset to find the header.
    ASSERT_EQ(write(fd, half.data(), half.size()), ssize_t(half.size()));
    char fromFile[256], fromMemory[256];
    EXPECT_EQ(check_add_on_file(fd, fromFile, sizeof fromFile), B_NOT_AN_EXECUTABLE);
    EXPECT_EQ(check_add_on_image(half.data(), half.size(), fromMemory, sizeof fromMemory), B_NOT_AN_EXECUTABLE);
    // The same half image must give the same words both ways, so a message does not depend on
    // whether the add-on was checked as a file or in memory.
    EXPECT_STREQ(fromFile, fromMemory);
    close(fd);
    unlink(pattern);
}

}  // namespace
