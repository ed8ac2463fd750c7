// The host's rooms as the sources stand: every source in a room, and a
// room's files include only their own room and the rooms below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Bottom up.
const std::vector<std::string> kRooms = {"core", "elements", "addons", "services", "graph", "batch", "cli"};

const fs::path kHost = fs::path(ZMEDIA_TEST_SOURCE_DIR) / "host";

// Both tests ignore files with any other extension, and the match is case-sensitive.
bool IsSource(const fs::path& path)
{
    return path.extension() == ".cpp" || path.extension() == ".h";
}

// The index in kRooms is the rank, so core is 0 and cli is 6; -1 marks a name that is not a room.
int Rank(const std::string& room)
{
    auto it = std::find(kRooms.begin(), kRooms.end(), room);
    return it == kRooms.end() ? -1 : int(it - kRooms.begin());
}

TEST(HostLayout, EverySourceStandsInARoom)
{
    // Stops here on a missing directory, since the iterator below would throw.
    ASSERT_TRUE(fs::is_directory(kHost)) << kHost;
    int sources = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kHost)) {
        if (!entry.is_regular_file() || !IsSource(entry.path()))
            continue;
        sources++;
        const fs::path relative = fs::relative(entry.path(), kHost);
        // "graph/A.cpp" has two parts; a file loose in host has one, and one in a subfolder of a
        // room has three or more.
        EXPECT_EQ(std::distance(relative.begin(), relative.end()), 2) << relative << " is not directly in a room";
        EXPECT_GE(Rank(relative.begin()->string()), 0) << relative << " is in no known room";
    }
    EXPECT_GT(sources, 0);
}

TEST(HostLayout, IncludesPointOnlyDown)
{
    // Captures the first directory of a quoted include; angle brackets and paths without a slash
    // don't match.
    const std::regex include(R"(^\s*#\s*include\s*"([a-z]+)/[^"]+")");
    int seen = 0;
    for (const std::string& room : kRooms) {
        // Not recursive: deeper files are left to the test above to reject.
        for (const fs::directory_entry& entry : fs::directory_iterator(kHost / room)) {
            if (!IsSource(entry.path()))
                continue;
            std::ifstream in(entry.path());
            std::string line;
            int number = 0;
            while (std::getline(in, line)) {
                number++;
                std::smatch match;
                if (!std::regex_search(line, match, include) || Rank(match[1]) < 0)
                    continue;
                seen++;
                // Equal ranks pass, so a room may include itself: graph (4) may include services
                // (3) but not batch (5).
                EXPECT_LE(Rank(match[1]), Rank(room))
                    << room << "/" << entry.path().filename().string() << ":" << number << " includes a higher room: "
                    << line;
            }
        }
    }
    // Fails if no include was matched, when the loop would have checked nothing.
    EXPECT_GT(seen, 0);
}

}  // namespace
