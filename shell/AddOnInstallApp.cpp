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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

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

// A temporary copy left by an installer that was killed half-way: the
// name of an older build, or one whose process is gone. A copy of a
// process still alive is its own (two installs at once) and stays.
bool IsStaleCopy(const std::string& name, const std::string& prefix)
{
    if (name == prefix)
        return true;
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '-')
        return false;
    const std::string digits = name.substr(prefix.size() + 1);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const pid_t owner = pid_t(atol(digits.c_str()));
    return owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH;
}

void RemoveStaleCopies(const std::string& folder, const std::string& prefix)
{
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(directory)) {
        if (IsStaleCopy(entry->d_name, prefix))
            stale.push_back(entry->d_name);
    }
    closedir(directory);
    for (const std::string& name : stale) {
        const std::string path = folder + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fprintf(stderr, "AddOnInstallApp: Cannot remove %s: %s\n", path.c_str(), strerror(errno));
    }
}

// The temporary copy while it is made, for the signal handler: an
// installer stopped half-way (Ctrl-C, kill) takes it with it.
char gTemporary[4096];

void RemoveTemporaryAndDie(int signal)
{
    unlink(gTemporary);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// The copy lands under a temporary name of this process and then takes the
// final one, so that a host that has the earlier copy loaded keeps its file
// intact, and a copy that fails half-way leaves the earlier one in place.
bool Install(const char* source, const char* folder)
{
    BPath sourcePath(source);
    const std::string leaf = sourcePath.Leaf();
    const std::string target = std::string(folder) + "/" + leaf;
    const std::string prefix = "." + leaf + ".installing";
    RemoveStaleCopies(folder, prefix);
    const std::string temporary = std::string(folder) + "/" + prefix + "-" + std::to_string(getpid());
    // A path too long for the handler's buffer is one that cp cannot make
    // either; the stale copies are then the next install's to remove.
    snprintf(gTemporary, sizeof gTemporary, "%s", temporary.size() < sizeof gTemporary ? temporary.c_str() : "");
    const int stops[] = {SIGHUP, SIGINT, SIGTERM};
    struct sigaction previous[3];
    struct sigaction action = {};
    action.sa_handler = &RemoveTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; i++) {
        sigaction(stops[i], nullptr, &previous[i]);
        // Started to ignore it (nohup): it stays ignored.
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(stops[i], &action, nullptr);
    }
    bool installed = zplatform::RunCommand({"cp", "-p", "--", source, temporary}) == 0;
    if (installed && rename(temporary.c_str(), target.c_str()) != 0) {
        fprintf(stderr, "AddOnInstallApp: Cannot rename %s to %s: %s\n", temporary.c_str(), target.c_str(),
                strerror(errno));
        installed = false;
    }
    if (!installed)
        unlink(temporary.c_str());
    for (int i = 0; i < 3; i++)
        sigaction(stops[i], &previous[i], nullptr);
    return installed;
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
