/*
 * Finds add-on files, loads them and answers lookups by flavor or file name. Scan walks each root
 * directory once and hands every regular file to mLoad, which LoadFile also uses for a single
 * path. mLoad keeps one record per real path in fFiles, for failures as well as successes, and the
 * lookups read that list in load order. The records belong to the directory object, so pointers
 * handed out end with it.
 */
#include "AddOnDirectory.h"

#include "SearchPath.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>


namespace zmedia::host {

namespace {

constexpr int kMaxDepth = 6;

std::string RealPath(const std::string& path)
{
    // When the path can't be resolved it comes back unchanged, so missing files are compared by
    // spelling.
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr)
        return path;
    return buffer;
}

std::string BaseName(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AddOnDirectory::~AddOnDirectory()
{
    for (AddOnFile* file : fFiles) {
        // The add-on goes before its image, because its destructor's code lives in that image.
        delete file->addOn;
        if (file->image >= 0)
            unload_add_on(file->image);
        delete file;
    }
}

std::string AddOnDirectory::UserAddOnDirectory()
{
    std::string data;
    const char* xdg = getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored. With HOME=/home/u the result is
    // /home/u/.local/share/zmedia/add-ons; with neither variable usable it is empty.
    if (xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] == '\0')
            return {};
        data = std::string(home) + "/.local/share";
    }
    return data + "/zmedia/add-ons";
}

std::vector<std::string> AddOnDirectory::SearchPath(const std::vector<std::string>& extra)
{
    std::vector<std::string> path;
    for (const SearchFolder& folder : AddOnSearchFolders(extra))
        path.push_back(folder.path);
    return path;
}

AddOnFile* AddOnDirectory::mLoad(const std::string& path)
{
    std::string real = RealPath(path);
    // Two spellings or links to one file give the same record. A file that failed is found here
    // too, so it isn't tried again.
    for (AddOnFile* file : fFiles) {
        if (RealPath(file->path) == real)
            return file;
    }
    auto* file = new AddOnFile;
    file->path = path;
    char error[512] = "";
    status_t status = load_media_addon(path.c_str(), &file->addOn, &file->image, error, sizeof error);
    if (status != B_OK || file->addOn == nullptr) {
        file->addOn = nullptr;
        file->error = error[0] != '\0' ? error : path + ": " + strerror(status);
    } else {
        int32 count = file->addOn->CountFlavors();
        for (int32 i = 0; i < count; i++) {
            const flavor_info* flavor = nullptr;
            if (file->addOn->GetFlavorAt(i, &flavor) == B_OK && flavor != nullptr)
                file->flavors.push_back(flavor);
        }
    }
    // Stored on both outcomes: FailedFileNamed depends on finding the failures here.
    fFiles.push_back(file);
    return file;
}

void AddOnDirectory::mScanDirectory(const std::string& directory, int depth)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        // Hidden entries are temporaries and editor files, never add-ons.
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting keeps load order, and so which duplicate flavor wins, the
    // same on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        struct stat status;
        if (stat(path.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            // The root is depth 0, so directories six levels below it are still read, but none
            // deeper. As stat follows links, this also ends link cycles.
            if (depth < kMaxDepth)
                mScanDirectory(path, depth + 1);
        } else if (S_ISREG(status.st_mode)) {
            mLoad(path);
        }
    }
}

void AddOnDirectory::Scan(const std::vector<std::string>& directories)
{
    for (const std::string& directory : directories) {
        std::string real = RealPath(directory);
        if (std::find(fSeen.begin(), fSeen.end(), real) != fSeen.end())
            continue;
        fSeen.push_back(real);
        mScanDirectory(directory, 0);
    }
}

AddOnFile* AddOnDirectory::LoadFile(const std::string& path, std::string* error)
{
    AddOnFile* file = mLoad(path);
    if (file->addOn == nullptr) {
        *error = file->error;
        return nullptr;
    }
    return file;
}

bool AddOnDirectory::FindFlavor(const std::string& name, AddOnFile** outFile,
                                const flavor_info** outFlavor) const
{
    for (AddOnFile* file : fFiles) {
        for (const flavor_info* flavor : file->flavors) {
            // The first match wins, so a flavor loaded earlier hides later ones of the same name.
            // The outputs stay untouched when nothing matches.
            if (flavor->name != nullptr && name == flavor->name) {
                *outFile = file;
                *outFlavor = flavor;
                return true;
            }
        }
    }
    return false;
}

const AddOnFile* AddOnDirectory::FailedFileNamed(const std::string& name) const
{
    for (const AddOnFile* file : fFiles) {
        if (file->addOn == nullptr && BaseName(file->path) == name)
            return file;
    }
    return nullptr;
}

}  // namespace zmedia::host
