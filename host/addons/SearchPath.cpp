/*
 * Builds the ordered list of folders to search for add-ons and finds the folder the program runs
 * from. AddOnSearchFolders uses ProgramFolder and Real to choose between the build tree's folder
 * and the installed one. A folder is listed whether or not it exists, and repeats stay in the
 * list.
 */
#include "addons/SearchPath.h"

#include "addons/AddOnDirectory.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#ifndef ZMEDIA_ADDON_DIR
#define ZMEDIA_ADDON_DIR ""
#endif
#ifndef ZMEDIA_BUILD_BIN_DIR
#define ZMEDIA_BUILD_BIN_DIR ""
#endif
#ifndef ZMEDIA_INSTALLED_ADDON_DIR
// Relative to the program's folder: AddOnSearchFolders joins the two.
#define ZMEDIA_INSTALLED_ADDON_DIR "../lib/zmedia/add-ons"
#endif
#ifndef ZMEDIA_SYSTEM_ADDON_DIR
#define ZMEDIA_SYSTEM_ADDON_DIR ""
#endif

namespace zmedia::host {

namespace {

std::string Real(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

}  // namespace

std::string ProgramFolder()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    std::string path(buffer, size_t(length));
    std::string::size_type slash = path.rfind('/');
    // A program directly below the root gives "/", since an empty result means the folder is
    // unknown.
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::vector<SearchFolder> AddOnSearchFolders(const std::vector<std::string>& extra)
{
    std::vector<SearchFolder> folders;
    for (const std::string& path : extra)
        folders.push_back({path, "--addon-path"});
    if (const char* variable = getenv("ZMEDIA_ADDON_PATH")) {
        std::string list = variable;
        std::string::size_type start = 0;
        // ":/a::/b" gives "/a" and "/b".
        while (start <= list.size()) {
            std::string::size_type colon = list.find(':', start);
            if (colon == std::string::npos)
                colon = list.size();
            // An empty entry names no folder (not the current one).
            if (colon > start)
                folders.push_back({list.substr(start, colon - start), "ZMEDIA_ADDON_PATH"});
            start = colon + 1;
        }
    }
    // The build tree's add-ons belong to the build tree's host only: an
    // installed host must not pick up a build that happens to lie around.
    const std::string program = ProgramFolder();
    const std::string build = Real(ZMEDIA_BUILD_BIN_DIR);
    // Real returns an empty string for a path that does not resolve, so empty values are ruled out
    // before the comparison.
    if (!program.empty() && !build.empty() && Real(program) == build) {
        if (ZMEDIA_ADDON_DIR[0] != '\0')
            folders.push_back({ZMEDIA_ADDON_DIR, "build tree"});
    } else if (!program.empty()) {
        const std::string installed = program + "/" + ZMEDIA_INSTALLED_ADDON_DIR + "/media";
        // Without a resolved form the joined path itself is listed.
        const std::string resolved = Real(installed);
        folders.push_back({resolved.empty() ? installed : resolved, "installed"});
    }
    const std::string user = AddOnDirectory::UserAddOnDirectory();
    if (!user.empty())
        folders.push_back({user + "/media", "user"});
    if (ZMEDIA_SYSTEM_ADDON_DIR[0] != '\0')
        folders.push_back({std::string(ZMEDIA_SYSTEM_ADDON_DIR) + "/media", "system"});
    return folders;
}

}  // namespace zmedia::host
