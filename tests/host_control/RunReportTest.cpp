// The run report's records, in the test's process: a run that goes on for
// days must not hold its changes and broadcasts in memory, and the report
// made from them must still list every one, in order, in the layout the
// README documents.
#include "core/RunReport.h"

#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace {

using zmedia::host::ReportBroadcast;
using zmedia::host::ReportChange;
using zmedia::host::RunRecords;
using zmedia::host::RunReport;
using Json = nlohmann::ordered_json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsMeasurable = false;  // the sanitizers' allocators keep their own books
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kHeapIsMeasurable = false;
#else
constexpr bool kHeapIsMeasurable = true;
#endif
#else
constexpr bool kHeapIsMeasurable = true;
#endif

ReportChange Change(int64_t i)
{
    ReportChange change;
    change.origin = "ctl";
    change.time = double(i) / 10.0;
    change.frame = i;
    change.node = "ZAmplifier";
    change.parameter = "Factor";
    change.value = "0." + std::to_string(i);
    change.values = {0.5f};
    change.applied = true;
    return change;
}

ReportBroadcast Broadcast(int64_t i)
{
    ReportBroadcast broadcast;
    broadcast.time = double(i);
    broadcast.node = "ZOffset";
    broadcast.parameter = "Offset";
    broadcast.values = {float(i), -float(i)};
    return broadcast;
}

// Bytes in use on the heap, mapped blocks included.
size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string Text(const RunReport& report, bool* ok, std::string* error)
{
    std::string text;
    *ok = zmedia::host::WriteReport(
        report,
        [&](const std::string& piece) {
            text += piece;
            return true;
        },
        error);
    return text;
}

// The bytes of the unnamed files this process holds open in `folder`.
off_t HiddenBytesIn(const std::string& folder)
{
    off_t total = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    while (dirent* entry = readdir(fds)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        const std::string name(target);
        struct stat status;
        if (name.rfind(folder + "/", 0) == 0 && name.find("(deleted)") != std::string::npos &&
            stat(link.c_str(), &status) == 0)
            total += status.st_size;
    }
    closedir(fds);
    return total;
}

// A month of `ctl` changes, scaled down: the records go to a file beside
// the report, not to the heap, and the report still lists each of them.
TEST(RunReportRecords, ALongRunsRecordsStayOffTheHeapAndAllReachTheReport)
{
    TempDir dir;
    auto records = std::make_shared<RunRecords>();
    std::string error;
    ASSERT_TRUE(records->changes.Open(dir / "report.json", &error)) << error;

    constexpr int64_t kCount = 20000;
    size_t recordBytes = 0;
    const size_t heapBefore = HeapInUse();
    for (int64_t i = 0; i < kCount; i++) {
        const std::string record = zmedia::host::ChangeEntry(Change(i));
        recordBytes += record.size() + 1;
        records->changes.Add(record);
    }
    const size_t heapAfter = HeapInUse();
    EXPECT_EQ(records->changes.Count(), kCount);
    ASSERT_GT(recordBytes, size_t(2) << 20) << "too few records to tell the heap from the file";
    if (kHeapIsMeasurable) {
        EXPECT_LT(heapAfter - std::min(heapAfter, heapBefore), size_t(256) << 10)
            << "the records of " << recordBytes << " bytes are held in memory";
    }
    // They are on the disk of the report, in a file that has no name.
    EXPECT_GE(HiddenBytesIn(dir.Path()), off_t(recordBytes - (size_t(64) << 10)));

    RunReport report;
    report.pipeline = "testsrc ! ZAmplifier ! null";
    report.records = records;
    bool ok = false;
    const Json json = Json::parse(Text(report, &ok, &error));
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(json["changes"].size(), size_t(kCount));
    for (int64_t i = 0; i < kCount; i += 997)
        EXPECT_EQ(json["changes"][size_t(i)]["frame"], i) << "out of order";
    EXPECT_EQ(json["changes"].back()["value"], "0." + std::to_string(kCount - 1));
    EXPECT_TRUE(json["broadcasts"].empty());

    // Writing the file leaves nothing beside it but the report.
    ASSERT_TRUE(zmedia::host::WriteReportJson(report, dir / "report.json", &error)) << error;
    DIR* folder = opendir(dir.Path().c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    }
    closedir(folder);
    EXPECT_EQ(names, std::vector<std::string>{"report.json"});
}

// The entries held in memory come first, then the kept ones; the document
// is exactly what a JSON library prints for it with two-space indents, as
// when the report was made in one piece.
TEST(RunReportRecords, TheReportHasTheLayoutOfOneDocument)
{
    TempDir dir;
    ScopedEnv temporary("TMPDIR", dir.Path().c_str());
    auto records = std::make_shared<RunRecords>();
    std::string error;
    // A folder that is not there: the records go to the temporary one.
    ASSERT_TRUE(records->changes.Open(dir / "missing/report.json", &error)) << error;
    ASSERT_TRUE(records->broadcasts.Open(dir / "missing/report.json", &error)) << error;
    for (int64_t i = 2; i < 5; i++)
        records->changes.Add(zmedia::host::ChangeEntry(Change(i)));
    for (int64_t i = 0; i < 2; i++)
        records->broadcasts.Add(zmedia::host::BroadcastEntry(Broadcast(i)));

    struct LayoutCase {
        const char* name;
        bool memory;
        bool kept;
    };
    for (const LayoutCase& c : {LayoutCase{"in memory", true, false}, LayoutCase{"kept", false, true},
                                LayoutCase{"both", true, true}, LayoutCase{"none", false, false}}) {
        RunReport report;
        report.pipeline = "testsrc ! ZOffset Automatic=true ! null";
        report.error = "a \"quoted\"\nline";
        if (c.memory)
            report.changes = {Change(0), Change(1)};
        if (c.kept)
            report.records = records;
        bool ok = false;
        const std::string text = Text(report, &ok, &error);
        ASSERT_TRUE(ok) << c.name << ": " << error;
        const Json json = Json::parse(text);
        EXPECT_EQ(text, json.dump(2) + "\n") << c.name;
        EXPECT_EQ(zmedia::host::ReportJson(report), text) << c.name;
        std::vector<int64_t> frames;
        for (const Json& change : json["changes"])
            frames.push_back(change["frame"].get<int64_t>());
        std::vector<int64_t> expected;
        for (int64_t i = c.memory ? 0 : 2; i < (c.kept ? 5 : c.memory ? 2 : 0); i++)
            expected.push_back(i);
        EXPECT_EQ(frames, expected) << c.name;
        ASSERT_EQ(json["broadcasts"].size(), c.kept ? 2u : 0u) << c.name;
        if (c.kept) {
            EXPECT_EQ(json["broadcasts"][1]["values"], Json::array({1.0, -1.0}));
            EXPECT_EQ(json["broadcasts"][1]["node"], "ZOffset");
        }
        EXPECT_EQ(json["error"], "a \"quoted\"\nline");
        EXPECT_TRUE(json.contains("lateness") && json.contains("accounting") && json.contains("notes")) << c.name;
    }
}

// Records added from several threads at once (the broadcast watcher, the
// control socket, the run loop) are each kept whole.
TEST(RunReportRecords, RecordsFromSeveralThreadsAreKeptWhole)
{
    TempDir dir;
    auto records = std::make_shared<RunRecords>();
    std::string error;
    ASSERT_TRUE(records->broadcasts.Open(dir / "report.json", &error)) << error;
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++)
                records->broadcasts.Add(zmedia::host::BroadcastEntry(Broadcast(t * kEach + i)));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(records->broadcasts.Count(), kThreads * kEach);
    RunReport report;
    report.records = records;
    bool ok = false;
    const Json json = Json::parse(Text(report, &ok, &error));
    ASSERT_TRUE(ok) << error;
    std::vector<bool> seen(kThreads * kEach, false);
    for (const Json& broadcast : json["broadcasts"])
        seen.at(size_t(broadcast["time"].get<double>())) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

// A disk that fills while the run goes: the report is refused with the
// reason, and nothing is left on that disk.
TEST(RunReportRecords, RecordsThatCannotBeKeptFailTheReport)
{
    TempDir dir;
    const std::string full = dir / "full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    {
        auto records = std::make_shared<RunRecords>();
        std::string error;
        ASSERT_TRUE(records->changes.Open(full + "/report.json", &error)) << error;
        for (int64_t i = 0; i < 5000; i++)
            records->changes.Add(zmedia::host::ChangeEntry(Change(i)));
        RunReport report;
        report.records = records;
        EXPECT_FALSE(zmedia::host::WriteReportJson(report, full + "/report.json", &error));
        EXPECT_NE(error.find("cannot write the report"), std::string::npos) << error;
        EXPECT_NE(error.find(strerror(ENOSPC)), std::string::npos) << error;
        bool ok = true;
        Text(report, &ok, &error);
        EXPECT_FALSE(ok) << "a report without the records that were lost";
    }
    DIR* folder = opendir(full.c_str());
    ASSERT_NE(folder, nullptr);
    int left = 0;
    while (dirent* entry = readdir(folder))
        left += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    closedir(folder);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(umount(full.c_str()), 0);
}

}  // namespace
