// The application object and what the platform tells about it.

#include "Application.h"

#include "Resources.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

BApplication* be_app = nullptr;

namespace {
std::mutex gAppLock;
}

app_info::app_info() : thread(-1), team(-1), port(-1), flags(0)
{
    signature[0] = '\0';
}

app_info::~app_info() {}

BApplication::BApplication(const char* signature) : BApplication(signature, nullptr) {}

BApplication::BApplication(const char* signature, status_t* error)
    : BLooper(signature ? signature : "application", B_NORMAL_PRIORITY),
      fInit(B_OK),
      fMainThread(find_thread(nullptr))
{
    snprintf(fSignature, sizeof fSignature, "%s", signature ? signature : "");
    if (signature == nullptr || strncasecmp(signature, "application/", 12) != 0)
        fInit = B_BAD_VALUE;
    {
        std::lock_guard<std::mutex> guard(gAppLock);
        if (be_app != nullptr)
            fInit = B_BAD_VALUE;
        else if (fInit == B_OK)
            be_app = this;
    }
    if (error)
        *error = fInit;
}

BApplication::~BApplication()
{
    std::lock_guard<std::mutex> guard(gAppLock);
    if (be_app == this)
        be_app = nullptr;
}

status_t BApplication::GetAppInfo(app_info* info) const
{
    if (info == nullptr)
        return B_BAD_VALUE;
    // The kernel's name for the file it started: for an add-on run as a
    // program that is the add-on file itself.
    char path[B_PATH_NAME_LENGTH];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return B_ENTRY_NOT_FOUND;
    path[length] = '\0';
    // A file replaced or removed since it started shows as "... (deleted)".
    if (access(path, F_OK) != 0)
        return B_ENTRY_NOT_FOUND;
    entry_ref ref;
    if (get_ref_for_path(path, &ref) != B_OK)
        return B_ENTRY_NOT_FOUND;

    info->ref = ref;
    info->thread = fMainThread;
    info->team = (team_id)getpid();
    info->port = Port();
    snprintf(info->signature, sizeof info->signature, "%s", fSignature);
    info->flags = B_SINGLE_LAUNCH;
    BResources resources(path);
    size_t size = 0;
    const void* flags = resources.LoadResource(B_APP_FLAGS_TYPE, B_APP_FLAGS_RESOURCE_NAME, &size);
    if (flags != nullptr && size >= sizeof(uint32))
        memcpy(&info->flags, flags, sizeof(uint32));
    return B_OK;
}
