// The add-ons a command may use: the registry's findings for the search
// path, and the few files a command names, loaded into this process only
// when it uses them. A file the registry found bad is never loaded.
#pragma once

#include "addons/AddOnRegistry.h"
#include "MediaAddOn.h"

#include <string>
#include <vector>

namespace zmedia::host {

// One add-on file loaded into this process.
struct AddOnFile {
    std::string path;
    BMediaAddOn* addOn = nullptr;
    image_id image = -1;
    std::vector<const flavor_info*> flavors;
};

class AddOnDirectory {
public:
    AddOnDirectory() = default;
    explicit AddOnDirectory(const AddOnRegistry::Options& options) : fRegistry(options) {}
    // Deletes the add-ons and unloads their files: every node they made must
    // be gone by then.
    ~AddOnDirectory();
    AddOnDirectory(const AddOnDirectory&) = delete;
    AddOnDirectory& operator=(const AddOnDirectory&) = delete;

    // The directories searched, in order (AddOnSearchFolders tells which
    // and why). Each is searched with its subdirectories.
    static std::vector<std::string> SearchPath(const std::vector<std::string>& extra);
    static std::string UserAddOnDirectory();

    // Brings the registry up to date for the directories (missing ones are
    // skipped). Loads nothing into this process.
    void Scan(const std::vector<std::string>& directories);
    // Loads one file by path (an element given as a path), once the
    // registry found it good. Null with one line in *error otherwise.
    AddOnFile* LoadFile(const std::string& path, std::string* error);
    // Loads the first file in search order with a flavor of that name.
    // False with *error empty when no good file has it, or with the reason
    // when its file did not load.
    bool FindFlavor(const std::string& name, AddOnFile** outFile, const flavor_info** outFlavor,
                    std::string* error);
    // A bad file whose file name is `name`, and why (the user named the
    // file rather than its flavor, or the flavor is in a file that is bad).
    bool BadFileNamed(const std::string& name, std::string* reason) const;

    const AddOnRegistry& Registry() const { return fRegistry; }

private:
    AddOnFile* mLoad(const AddOnEntry& entry, std::string* error);

    AddOnRegistry fRegistry;
    std::vector<AddOnFile*> fFiles;
};

// The one-line reason for a bad file, as commands say it.
std::string BadAddOnText(const AddOnEntry& entry);

}  // namespace zmedia::host
