// Every fuzz target on its seed corpus and on every input that broke it
// so far: the regression cases of the fuzzing, run in every build without
// a fuzzer. A target that breaks its property aborts the test.
#include "FuzzTarget.h"

#include "Message.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Target {
    const char* name;  // the folder of its inputs
    int (*function)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"pipeline", ZFuzzPipeline},           {"format_message", ZFuzzFormatMessage},
    {"message_unflatten", ZFuzzMessageUnflatten}, {"addon_image", ZFuzzAddOnImage},
    {"addon_record", ZFuzzAddOnRecord},
};

std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> files;
    DIR* dir = opendir(directory.c_str());
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.')
            files.push_back(directory + "/" + entry->d_name);
    }
    if (dir != nullptr)
        closedir(dir);
    return files;
}

void PrintTo(const Target& target, std::ostream* os)
{
    *os << target.name;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndPastCrashesKeepTheProperty)
{
    const Target& target = GetParam();
    const std::string base = ZMEDIA_FUZZ_DIR;
    const std::vector<std::string> seeds = FilesIn(base + "/corpus/" + target.name);
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
    std::vector<std::string> inputs = seeds;
    for (const std::string& crash : FilesIn(base + "/crashes/" + target.name))
        inputs.push_back(crash);
    for (const std::string& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        std::stringstream bytes;
        bytes << file.rdbuf();
        const std::string input = bytes.str();
        SCOPED_TRACE(path);
        EXPECT_EQ(target.function(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
    // The empty input, which no corpus file needs to stand for.
    EXPECT_EQ(target.function(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// The flat form's refusals, each from a valid form with one fault.
TEST(MessageFlatten, MalformedFormsAreRefusedAndLeaveTheMessageAlone)
{
    BMessage source(0x5a4d5347);
    source.AddString("text", "hello");
    source.AddInt32("number", 42);
    source.AddInt32("number", 43);
    std::string flat(size_t(source.FlattenedSize()), '\0');
    ASSERT_EQ(source.Flatten(flat.data(), ssize_t(flat.size())), B_OK);
    BMessage back;
    ASSERT_EQ(back.Unflatten(flat.data(), ssize_t(flat.size())), B_OK);
    int32 number = 0;
    const char* text = nullptr;
    EXPECT_EQ(back.what, source.what);
    EXPECT_EQ(back.FindInt32("number", 1, &number), B_OK);
    EXPECT_EQ(number, 43);
    EXPECT_EQ(back.FindString("text", &text), B_OK);
    EXPECT_STREQ(text, "hello");

    // Offsets in the form above: magic 0, what 4, field count 8, then the
    // first field: name length 12, name "text" 14, type 18, count 22,
    // value size 26, value 30.
    struct Fault {
        const char* name;
        std::function<void(std::string&)> apply;
    } const faults[] = {
        {"magic", [](std::string& f) { f[0] ^= 1; }},
        {"field_count", [](std::string& f) { f[8] = 100; }},
        {"name_length_zero", [](std::string& f) { f[12] = 0; }},
        {"name_past_end", [](std::string& f) { f[12] = char(0xff); f[13] = 0x7f; }},
        {"name_with_nul", [](std::string& f) { f[15] = '\0'; }},
        {"value_count_zero", [](std::string& f) { f[22] = 0; }},
        {"string_without_nul", [](std::string& f) { f[30 + 5] = 'x'; }},
        {"value_past_end", [](std::string& f) { f[26] = char(0xf0); }},
        {"trailing_byte", [](std::string& f) { f += 'x'; }},
        {"wrong_fixed_size", [](std::string& f) {
             // The int32 field's first value claims 3 bytes.
             const size_t at = f.find("number") + 6 + 8;
             f[at] = 3;
         }},
        {"duplicate_name", [](std::string& f) {
             const size_t at = f.find("number");
             f.replace(at, 6, "text\0\0");
             f[at - 2] = 4;
             f.erase(at + 4, 2);
         }},
    };
    for (const Fault& fault : faults) {
        std::string bad = flat;
        fault.apply(bad);
        BMessage target(0x4b454550);
        target.AddBool("mine", true);
        EXPECT_EQ(target.Unflatten(bad.data(), ssize_t(bad.size())), B_BAD_VALUE) << fault.name;
        EXPECT_EQ(target.what, 0x4b454550u) << fault.name;
        EXPECT_TRUE(target.HasData("mine", B_BOOL_TYPE)) << fault.name;
    }
    for (size_t length = 0; length < flat.size(); length++)
        EXPECT_EQ(back.Unflatten(flat.data(), ssize_t(length)), B_BAD_VALUE) << length;
    EXPECT_EQ(source.Flatten(flat.data(), ssize_t(flat.size()) - 1), B_BUFFER_OVERFLOW);
}

}  // namespace
