// mkdir -p and cp -p run without a command interpreter, each path one
// argument after "--": no path can become a command or an option.

#include "AddOnInstallApp.h"

#include "ZStateSaveWindow.h"

#include <Alert.h>
#include <AppDefs.h>
#include <Entry.h>
#include <FindDirectory.h>
#include <Path.h>
#include <Process.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

app::app() : BApplication(ZAppSignature) {}

bool app::QuitRequested()
{
    return true;
}

namespace {

bool IsFolder(const char* path)
{
    BEntry entry(path, true);
    return entry.IsDirectory();
}

// The copy lands under a temporary name and then takes the final one, so
// that a host that has the earlier copy loaded keeps its file intact, and
// a copy that fails half-way leaves the earlier one in place.
bool Install(const char* source, const char* folder)
{
    BPath sourcePath(source);
    const std::string leaf = sourcePath.Leaf();
    const std::string target = std::string(folder) + "/" + leaf;
    const std::string temporary = std::string(folder) + "/." + leaf + ".installing";
    if (zplatform::RunCommand({"cp", "-p", "--", source, temporary}) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int AddOnInstallAppMain()
{
    app* application = new app;
    const std::string title = ZStateApplicationName;
    const std::string text =
        title + " is a MediaKit AddOn.\nDo you want to install " + title + " now?";
    BAlert* alert = new BAlert(title.c_str(), text.c_str(), "Yes", "No", nullptr, B_WIDTH_AS_USUAL,
                               B_INFO_ALERT);
    if (alert->Go() == 0) {
        BPath folder;
        if (find_directory(B_USER_ADDONS_DIRECTORY, &folder, true) != B_OK)
            folder.SetTo("/boot/home/config/addons/");
        folder.Append("media/ZMedia");

        // Anything but a folder there (a file of that name) cannot take the
        // copy: as a folder that cannot be made.
        if (!BEntry(folder.Path()).Exists()) {
            if (zplatform::RunCommand({"mkdir", "-p", "--", folder.Path()}) != 0)
                printf("AddOnInstallApp: Cannot create add-on directory %s.\n", folder.Path());
        } else if (!IsFolder(folder.Path())) {
            printf("AddOnInstallApp: Cannot create add-on directory %s.\n", folder.Path());
        }
        if (IsFolder(folder.Path())) {
            app_info info;
            if (application->GetAppInfo(&info) != B_OK)
                exit(-1);
            BEntry entry(&info.ref, false);
            BPath source;
            if (entry.GetPath(&source) == B_OK && !Install(source.Path(), folder.Path()))
                printf("AddOnInstallApp: Could not install %s to %s.\n", source.Path(), folder.Path());
        }
    }
    // The message loop never runs: the request only marks the end.
    application->PostMessage(B_QUIT_REQUESTED);
    return 0;
}
