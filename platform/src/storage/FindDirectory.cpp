// Standard folders from the XDG variables, with the home folder as the
// fallback they name.

#include "FindDirectory.h"

#include "ErrnoStatus.h"
#include "Path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zplatform::StatusForErrno;

// Only absolute values count, as the XDG rules say.
bool Variable(const char* name, std::string* value)
{
    const char* text = getenv(name);
    if (text == nullptr || text[0] != '/')
        return false;
    *value = text;
    return true;
}

bool Home(std::string* home)
{
    // HOME wins over the user database, which is asked when HOME is unset or not absolute.
    if (Variable("HOME", home))
        return true;
    struct passwd entry;
    struct passwd* found = nullptr;
    // The strings of the entry, pw_dir among them, lie in this buffer, so the folder is copied out
    // before returning.
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        *home = found->pw_dir;
        return true;
    }
    return false;
}

bool Base(const char* variable, const char* underHome, std::string* out)
{
    // The variable's value is the whole base folder; underHome is added only to the home folder.
    // Without XDG_CACHE_HOME and with home "/home/u", the cache base is "/home/u/.cache".
    if (Variable(variable, out))
        return true;
    std::string home;
    if (!Home(&home))
        return false;
    *out = home + "/" + underHome;
    return true;
}

// mkdir -p, in-process: each missing part with mode 0700.
status_t MakeFolders(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? B_OK : B_NOT_A_DIRECTORY;
    // Starts past the leading slash, so the path must be absolute. "/a/b" makes "/a", then "/a/b".
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(0, slash);
        // EEXIST is fine for a part made earlier or by another process meanwhile; if a plain file
        // is in the way, the next mkdir or the final stat reports it.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return StatusForErrno(errno);
        at = slash + 1;
    }
    if (stat(path.c_str(), &st) != 0)
        return StatusForErrno(errno);
    return S_ISDIR(st.st_mode) ? B_OK : B_NOT_A_DIRECTORY;
}

}  // namespace

// Picks the folder from the environment or its fallback, then stores it in path and, on request,
// creates it. Without create the folder may not exist, even on B_OK.
status_t find_directory(directory_which which, BPath* path, bool create, BVolume* volume)
{
    if (path == nullptr)
        return B_BAD_VALUE;
    std::string folder;
    bool known = false;
    switch (which) {
        case B_USER_DIRECTORY:
            known = Home(&folder);
            break;
        case B_USER_CONFIG_DIRECTORY:
        case B_USER_SETTINGS_DIRECTORY:
            known = Base("XDG_CONFIG_HOME", ".config", &folder);
            break;
        case B_USER_ADDONS_DIRECTORY:
            known = Base("XDG_DATA_HOME", ".local/share", &folder);
            // Appended even when no base was found; the check of known after the switch then drops
            // the string.
            folder += "/zmedia/add-ons";
            break;
        case B_USER_DATA_DIRECTORY:
            known = Base("XDG_DATA_HOME", ".local/share", &folder);
            folder += "/zmedia";
            break;
        case B_USER_CACHE_DIRECTORY:
            known = Base("XDG_CACHE_HOME", ".cache", &folder);
            break;
        case B_SYSTEM_TEMP_DIRECTORY:
            known = Variable("TMPDIR", &folder);
            if (!known) {
                folder = "/tmp";
                known = true;
            }
            break;
        default:
            return B_BAD_VALUE;
    }
    if (!known)
        return B_ENTRY_NOT_FOUND;
    status_t result = path->SetTo(folder.c_str());
    if (result != B_OK)
        return result;
    if (create) {
        result = MakeFolders(path->Path());
        if (result != B_OK) {
            // A caller never gets the path of a folder that could not be made.
            path->Unset();
            return result;
        }
    }
    return B_OK;
}

status_t find_directory(directory_which which, dev_t volume, bool create, char* buffer, int32 length)
{
    if (buffer == nullptr || length <= 0)
        return B_BAD_VALUE;
    BPath path;
    status_t result = find_directory(which, &path, create);
    if (result != B_OK)
        return result;
    // The terminator needs a byte too: "/tmp" fits a length of 5, not of 4. With create set, the
    // folder has been made by the time this fails.
    if (strlen(path.Path()) >= (size_t)length)
        return B_BUFFER_OVERFLOW;
    strcpy(buffer, path.Path());
    return B_OK;
}
