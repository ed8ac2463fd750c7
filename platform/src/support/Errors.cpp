// Texts for the platform's status codes, and a strerror that knows them.
//
// Node code prints status results with strerror(status), as it would on the
// platform it was written for. The library therefore defines strerror
// itself: it comes before the C library in every process that links it, so
// the platform's codes get their own texts while errno values keep the C
// library's.

#include "Errors.h"

#include <cerrno>
#include <cstring>

namespace {

struct StatusText {
    status_t code;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {B_OK, "No error"},
    {B_ERROR, "General error"},

    {B_NO_MEMORY, "Out of memory"},
    {B_IO_ERROR, "I/O error"},
    {B_PERMISSION_DENIED, "Permission denied"},
    {B_BAD_INDEX, "Bad index"},
    {B_BAD_TYPE, "Bad type"},
    {B_BAD_VALUE, "Bad value"},
    {B_MISMATCHED_VALUES, "Mismatched values"},
    {B_NAME_NOT_FOUND, "Name not found"},
    {B_NAME_IN_USE, "Name in use"},
    {B_TIMED_OUT, "Operation timed out"},
    {B_INTERRUPTED, "Interrupted"},
    {B_WOULD_BLOCK, "Operation would block"},
    {B_CANCELED, "Operation canceled"},
    {B_NO_INIT, "Not initialized"},
    {B_BUSY, "Device or resource busy"},
    {B_NOT_ALLOWED, "Operation not allowed"},

    {B_BAD_SEM_ID, "Bad semaphore ID"},
    {B_NO_MORE_SEMS, "No more semaphores"},
    {B_BAD_THREAD_ID, "Bad thread ID"},
    {B_NO_MORE_THREADS, "No more threads"},
    {B_BAD_THREAD_STATE, "Thread is inappropriate state"},
    {B_BAD_TEAM_ID, "Operation on invalid team"},
    {B_BAD_PORT_ID, "Bad port ID"},
    {B_NO_MORE_PORTS, "No more ports available"},
    {B_BAD_IMAGE_ID, "Bad image ID"},
    {B_NOT_AN_EXECUTABLE, "Not an executable"},
    {B_MISSING_SYMBOL, "Missing symbol"},

    {B_BAD_REPLY, "Bad reply"},
    {B_BAD_HANDLER, "Bad handler"},
    {B_MESSAGE_TO_SELF, "Message sent to self"},

    {B_FILE_ERROR, "File error"},
    {B_FILE_EXISTS, "File exists"},
    {B_ENTRY_NOT_FOUND, "Entry not found"},
    {B_NAME_TOO_LONG, "Name too long"},
    {B_NOT_A_DIRECTORY, "Not a directory"},
    {B_BUFFER_OVERFLOW, "Buffer overflow"},

    {B_MEDIA_SYSTEM_FAILURE, "Media system failure"},
    {B_MEDIA_BAD_NODE, "Bad media node"},
    {B_MEDIA_NODE_BUSY, "Media node busy"},
    {B_MEDIA_BAD_FORMAT, "Bad media format"},
    {B_MEDIA_BAD_BUFFER, "Bad media buffer"},
    {B_MEDIA_TOO_MANY_NODES, "Too many media nodes"},
    {B_MEDIA_TOO_MANY_BUFFERS, "Too many media buffers"},
    {B_MEDIA_NODE_ALREADY_EXISTS, "Media node already exists"},
    {B_MEDIA_BUFFER_ALREADY_EXISTS, "Media buffer already exists"},
    {B_MEDIA_CANNOT_SEEK, "Media node cannot seek"},
    {B_MEDIA_CANNOT_CHANGE_RUN_MODE, "Cannot change run mode"},
    {B_MEDIA_APP_ALREADY_REGISTERED, "Application already registered"},
    {B_MEDIA_APP_NOT_REGISTERED, "Application not registered"},
    {B_MEDIA_CANNOT_RECLAIM_BUFFERS, "Cannot reclaim buffers"},
    {B_MEDIA_BUFFERS_NOT_RECLAIMED, "Buffers not reclaimed"},
    {B_MEDIA_TIME_SOURCE_STOPPED, "Time source stopped"},
    {B_MEDIA_TIME_SOURCE_BUSY, "Time source busy"},
    {B_MEDIA_BAD_SOURCE, "Bad media source"},
    {B_MEDIA_BAD_DESTINATION, "Bad media destination"},
    {B_MEDIA_ALREADY_CONNECTED, "Media endpoint already connected"},
    {B_MEDIA_NOT_CONNECTED, "Media endpoint not connected"},
    {B_MEDIA_BAD_CLIP_FORMAT, "Bad clipping format"},
    {B_MEDIA_ADDON_FAILED, "Media add-on failed"},
    {B_MEDIA_ADDON_DISABLED, "Media add-on disabled"},
    {B_MEDIA_CHANGE_IN_PROGRESS, "Media change in progress"},
    {B_MEDIA_STALE_CHANGE_COUNT, "Stale media change count"},
    {B_MEDIA_ADDON_RESTRICTED, "Media add-on restricted"},
    {B_MEDIA_NO_HANDLER, "No media handler"},
    {B_MEDIA_DUPLICATE_FORMAT, "Duplicate media format"},
    {B_MEDIA_REALLOCATION_NOT_ALLOWED, "Media reallocation not allowed"},
};

const char* FindPlatformText(status_t code)
{
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == code)
            return entry.text;
    }
    return nullptr;
}

// The C library's own text, without touching its shared static buffer, so
// that two threads formatting errors at once do not overwrite each other.
char* CLibraryText(int code)
{
    thread_local char buffer[128];
    // GNU strerror_r: returns either buffer or a static string of its own.
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

extern "C" const char* platform_status_text(status_t code)
{
    if (const char* text = FindPlatformText(code))
        return text;
    if (code >= B_POSIX_ERROR_BASE && code < B_POSIX_ERROR_BASE + 0x1000)
        return CLibraryText(code - B_POSIX_ERROR_BASE);
    return CLibraryText(code);
}

extern "C" char* strerror(int code) noexcept
{
    // The C interface hands out a mutable pointer; callers never write to it.
    return const_cast<char*>(platform_status_text(code));
}
