// Finding and loading add-on files: the directories searched, the files
// that loaded with their flavors, and those that did not with the loader's
// one-line reason.
#pragma once

#include "MediaAddOn.h"

#include <string>
#include <vector>

namespace zmedia::host {

struct AddOnFile {
    std::string path;
    BMediaAddOn* addOn = nullptr;  // null when loading failed
    image_id image = -1;
    std::string error;             // the loader's line when loading failed
    std::vector<const flavor_info*> flavors;
};

class AddOnDirectory {
public:
    AddOnDirectory() = default;
    // Deletes the add-ons and unloads their files: every node they made must
    // be gone by then.
    ~AddOnDirectory();
    AddOnDirectory(const AddOnDirectory&) = delete;
    AddOnDirectory& operator=(const AddOnDirectory&) = delete;

    // The directories searched, in order (AddOnSearchFolders tells which
    // and why). Each is searched with its subdirectories.
    static std::vector<std::string> SearchPath(const std::vector<std::string>& extra);
    static std::string UserAddOnDirectory();

    // Loads every file below the given directories (missing directories are
    // skipped). Load failures are kept, not fatal.
    void Scan(const std::vector<std::string>& directories);
    // Loads one file by path (an element given as a path). Null on failure,
    // with the loader's line in *error.
    AddOnFile* LoadFile(const std::string& path, std::string* error);

    const std::vector<AddOnFile*>& Files() const { return fFiles; }
    // The first flavor of that name, in search order.
    bool FindFlavor(const std::string& name, AddOnFile** outFile, const flavor_info** outFlavor) const;
    // A file that failed to load and whose file name is `name`.
    const AddOnFile* FailedFileNamed(const std::string& name) const;

private:
    AddOnFile* mLoad(const std::string& path);
    void mScanDirectory(const std::string& directory, int depth);

    std::vector<AddOnFile*> fFiles;
    std::vector<std::string> fSeen;  // real paths, so a file loads once
};

}  // namespace zmedia::host
