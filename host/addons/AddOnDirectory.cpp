/*
 * Finds media add-ons, loads them on demand and hands out their flavors. Scan and the lookups go
 * through fRegistry, which knows the files and whether each is good; mLoad then loads a chosen
 * file once and keeps it in fFiles. LoadFile starts from a path, FindFlavor from a flavor name.
 * The directory owns what it loaded, so the pointers it returns end with it.
 */
#include "addons/AddOnDirectory.h"

#include "addons/SearchPath.h"

#include <cstdlib>
#include <cstring>


namespace zmedia::host {

namespace {

std::string BaseName(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string BadAddOnText(const AddOnEntry& entry)
{
    return "cannot load add-on " + entry.path + ": " + entry.record.reason;
}

AddOnDirectory::~AddOnDirectory()
{
    // The add-on object goes before its image is unloaded, because the code of its destructor
    // lives in that image.
    for (AddOnFile* file : fFiles) {
        delete file->addOn;
        if (file->image >= 0)
            unload_add_on(file->image);
        delete file;
    }
}

// XDG_DATA_HOME counts only as an absolute path; otherwise $HOME/.local/share is used. Without a
// usable HOME the result is empty.
std::string AddOnDirectory::UserAddOnDirectory()
{
    std::string data;
    const char* xdg = getenv("XDG_DATA_HOME");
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

void AddOnDirectory::Scan(const std::vector<std::string>& directories)
{
    fRegistry.Scan(directories);
}

// Returns the file already loaded from the same path, if there is one. On failure *error is set
// and nothing is added to fFiles.
AddOnFile* AddOnDirectory::mLoad(const AddOnEntry& entry, std::string* error)
{
    for (AddOnFile* file : fFiles) {
        if (file->path == entry.path)
            return file;
    }
    auto* file = new AddOnFile;
    file->path = entry.path;
    char text[512] = "";
    status_t status = load_media_addon(entry.path.c_str(), &file->addOn, &file->image, text, sizeof text);
    if (status != B_OK || file->addOn == nullptr) {
        *error = text[0] != '\0' ? text : "cannot load add-on " + entry.path + ": " + strerror(status);
        delete file;
        return nullptr;
    }
    // The helper found these bounds kept; the add-on is held to them here
    // too, in case it answers differently the second time.
    int32 count = file->addOn->CountFlavors();
    // A count out of range is treated as no flavors; the file stays loaded.
    if (count < 0 || count > kMaxFlavors)
        count = 0;
    for (int32 i = 0; i < count; i++) {
        const flavor_info* flavor = nullptr;
        // Nameless flavors are left out, so FindFlavor can compare names without a null check.
        if (file->addOn->GetFlavorAt(i, &flavor) == B_OK && flavor != nullptr && flavor->name != nullptr)
            file->flavors.push_back(flavor);
    }
    fFiles.push_back(file);
    return file;
}

AddOnFile* AddOnDirectory::LoadFile(const std::string& path, std::string* error)
{
    const AddOnEntry* entry = fRegistry.Examine(path, error);
    if (entry == nullptr)
        return nullptr;
    if (!entry->record.good) {
        *error = BadAddOnText(*entry);
        return nullptr;
    }
    AddOnFile* file = mLoad(*entry, error);
    if (file != nullptr && file->flavors.empty()) {
        *error = "cannot load add-on " + path + ": it offers no flavor";
        return nullptr;
    }
    return file;
}

// Two kinds of false: with *error empty the registry knows no such flavor, with a text the file
// was found but could not provide it.
bool AddOnDirectory::FindFlavor(const std::string& name, AddOnFile** outFile, const flavor_info** outFlavor,
                                std::string* error)
{
    error->clear();
    int32 index = 0;
    const AddOnEntry* entry = fRegistry.FindFlavor(name, &index);
    if (entry == nullptr)
        return false;
    AddOnFile* file = mLoad(*entry, error);
    if (file == nullptr)
        return false;
    // Searched by name, since skipped flavors can shift positions in this list.
    for (const flavor_info* flavor : file->flavors) {
        if (name == flavor->name) {
            *outFile = file;
            *outFlavor = flavor;
            return true;
        }
    }
    *error = "cannot load add-on " + entry->path + ": it no longer offers the flavor '" + name + "'";
    return false;
}

// Matches the file name without its folder, so "echo.so" finds /a/b/echo.so. The first bad match
// sets *reason; otherwise it is left alone.
bool AddOnDirectory::BadFileNamed(const std::string& name, std::string* reason) const
{
    for (const AddOnEntry* entry : fRegistry.Entries()) {
        if (!entry->record.good && BaseName(entry->path) == name) {
            *reason = BadAddOnText(*entry);
            return true;
        }
    }
    return false;
}

}  // namespace zmedia::host
