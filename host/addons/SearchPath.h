// Where add-ons are looked for, in order: the --addon-path folders, the
// ZMEDIA_ADDON_PATH folders, the host's own folder (the build tree's when
// the host runs from its build tree, else the one installed beside it),
// the user's folder, then the system folder of the configured prefix.
#pragma once

#include <string>
#include <vector>

namespace zmedia::host {

struct SearchFolder {
    std::string path;
    const char* why;  // "--addon-path", "ZMEDIA_ADDON_PATH", "build tree", "installed", "user", "system"
};

std::vector<SearchFolder> AddOnSearchFolders(const std::vector<std::string>& extra);
// The folder of the running program, symbolic links followed; empty when
// it cannot be told.
std::string ProgramFolder();

}  // namespace zmedia::host
