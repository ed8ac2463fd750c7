// The add-on base class with its default answers, and add-on loading over
// dlopen with an image table.

#include "MediaAddOn.h"

#include "AddOnImage.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------- BMimeType

BMimeType::BMimeType() : fInit(B_NO_INIT)
{
    fType[0] = '\0';
}

BMimeType::BMimeType(const char* type) : BMimeType()
{
    SetTo(type);
}

// "supertype/subtype": one slash, neither side empty, no white space or
// control characters.
status_t BMimeType::SetTo(const char* type)
{
    // The old type is dropped before the checks, so a failed SetTo leaves the object invalid
    // rather than holding its former value.
    fType[0] = '\0';
    fInit = B_BAD_VALUE;
    if (!type)
        return fInit;
    size_t length = std::strlen(type);
    // A length equal to the buffer size is refused too, since the terminating NUL needs a byte.
    if (length == 0 || length >= sizeof fType)
        return fInit;
    const char* slash = std::strchr(type, '/');
    // A string without a slash passes, so a bare "audio" is accepted; "/wav", "audio/" and "a/b/c"
    // are refused.
    if (slash == type || (slash && (slash[1] == '\0' || std::strchr(slash + 1, '/'))))
        return fInit;
    for (const char* c = type; *c; c++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        if ((unsigned char)*c <= ' ' || *c == 0x7f)
            return fInit;
    }
    std::memcpy(fType, type, length + 1);
    fInit = B_OK;
    return fInit;
}

const char* BMimeType::Type() const
{
    // An invalid type gives null, not an empty string, so callers must check before using it as
    // text.
    return fInit == B_OK ? fType : nullptr;
}

status_t BMimeType::InitCheck() const
{
    return fInit;
}

// ---------------------------------------------------------------- BMediaAddOn

namespace {
// Shared by all add-ons in the process; the atomic increment gives distinct ids to add-ons built
// on different threads.
std::atomic<media_addon_id> gNextAddonID{1};
}

BMediaAddOn::BMediaAddOn(image_id image) : fImage(image), fAddon(gNextAddonID.fetch_add(1)) {}

BMediaAddOn::~BMediaAddOn() {}

status_t BMediaAddOn::InitCheck(const char** outFailureText)
{
    // The text is a string literal, so the caller must not free it.
    if (outFailureText)
        *outFailureText = "";
    return B_OK;
}

int32 BMediaAddOn::CountFlavors()
{
    return 0;
}

status_t BMediaAddOn::GetFlavorAt(int32 n, const flavor_info** outInfo)
{
    return B_ERROR;
}

BMediaNode* BMediaAddOn::InstantiateNodeFor(const flavor_info* info, BMessage* config,
                                            status_t* outError)
{
    if (outError)
        *outError = B_ERROR;
    return nullptr;
}

status_t BMediaAddOn::GetConfigurationFor(BMediaNode* yourNode, BMessage* intoMessage)
{
    return B_ERROR;
}

bool BMediaAddOn::WantsAutoStart()
{
    return false;
}

// The out parameters are left untouched here and in the sniffing defaults below, so a caller has
// to look at the status before reading them.
status_t BMediaAddOn::AutoStart(int32 index, BMediaNode** outNode, int32* outInternalID,
                                bool* outHasMore)
{
    return B_ERROR;
}

status_t BMediaAddOn::SniffRef(const entry_ref& file, BMimeType* ioMimeType, float* outQuality,
                               int32* outInternalID)
{
    return B_ERROR;
}

status_t BMediaAddOn::SniffType(const BMimeType& type, float* outQuality, int32* outInternalID)
{
    return B_ERROR;
}

// Not a file reader or writer: both lists are empty, and B_ERROR says so.
status_t BMediaAddOn::GetFileFormatList(int32 flavorID, media_file_format* outWritableFormats,
                                        int32 numWriteItems, int32* outWriteItems,
                                        media_file_format* outReadableFormats, int32 numReadItems,
                                        int32* outReadItems, void* _reserved)
{
    if (outWriteItems)
        *outWriteItems = 0;
    if (outReadItems)
        *outReadItems = 0;
    return B_ERROR;
}

status_t BMediaAddOn::SniffTypeKind(const BMimeType& type, uint64 kinds, float* outQuality,
                                    int32* outInternalID, void* _reserved)
{
    return B_ERROR;
}

image_id BMediaAddOn::ImageID()
{
    return fImage;
}

media_addon_id BMediaAddOn::AddonID()
{
    return fAddon;
}

// ---------------------------------------------------------------- images

namespace {

// Maps the ids handed to callers to dlopen handles. The lock covers both the map and nextID.
struct ImageTable {
    std::mutex lock;
    std::unordered_map<image_id, void*> images;
    // Ids count up from 1 and are not reused after unloading, so a stale id is not found instead
    // of naming a newer image. Negative values stay free for errors.
    image_id nextID = 1;
};

ImageTable& Images()
{
    static ImageTable* table = new ImageTable;  // outlives static destructors
    return *table;
}

// One buffer per thread, so a failed load on one thread does not overwrite the message another is
// about to read. Longer text is cut to fit.
thread_local char tLoadError[512];

void SetError(const char* format, const char* a = "", const char* b = "")
{
    // Formats may take up to two strings; those that take fewer leave the extra arguments unread.
    std::snprintf(tLoadError, sizeof tLoadError, format, a, b);
}

// Why `path` cannot be an add-on, before dlopen gets to say something
// vaguer; B_OK when it looks like a shared object.
status_t CheckFile(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        // errno is saved first because the calls that build the message may change it.
        int error = errno;
        SetError("%s", error == ENOENT ? "no such file" : std::strerror(error));
        return error == ENOENT ? B_ENTRY_NOT_FOUND : B_FILE_ERROR;
    }
    // Checked before opening, since opening a FIFO for reading could block. stat follows symbolic
    // links, so a link to a regular file passes.
    if (!S_ISREG(info.st_mode)) {
        SetError("not a regular file");
        return B_NOT_AN_EXECUTABLE;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        SetError("cannot read the file (%s)", std::strerror(error));
        return error == EACCES ? B_PERMISSION_DENIED : B_FILE_ERROR;
    }
    char reason[256];
    status_t layout = check_add_on_file(fd, reason, sizeof reason);
    close(fd);
    // B_FILE_ERROR is kept apart from the other failures, which are reported as a file that is not
    // an add-on.
    if (layout == B_FILE_ERROR) {
        SetError("%s", reason);
        return B_FILE_ERROR;
    }
    if (layout != B_OK) {
        SetError("not an add-on (%s)", reason);
        return B_NOT_AN_EXECUTABLE;
    }
    return B_OK;
}

// A program that is also an add-on must not load a second copy of itself.
bool IsOwnProgram(const char* path)
{
    char self[PATH_MAX], other[PATH_MAX];
    // realpath resolves links and relative parts, so different spellings of one file compare
    // equal. If either path cannot be resolved the answer is no, and load_add_on opens the path
    // the ordinary way instead of taking the running program's handle.
    if (!realpath("/proc/self/exe", self) || !realpath(path, other))
        return false;
    return std::strcmp(self, other) == 0;
}

}  // namespace

extern "C" image_id load_add_on(const char* path)
{
    // Cleared on entry so that an earlier failure's text does not outlast a successful load.
    tLoadError[0] = '\0';
    if (!path || !*path) {
        SetError("no file name");
        return B_BAD_VALUE;
    }
    status_t check = CheckFile(path);
    if (check != B_OK)
        return check;
    // An add-on's code can still run after its image is let go: a window that
    // a monitor asked to quit deletes itself later, on its own thread, through
    // the add-on's vtable. So the code stays mapped for the life of the process
    // and unloading only forgets the image.
    void* handle = IsOwnProgram(path) ? dlopen(nullptr, RTLD_NOW | RTLD_LOCAL)
                                      : dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        // Reading dlerror also clears it, so the result is kept rather than fetched twice.
        const char* reason = dlerror();
        SetError("not an add-on (%s)", reason ? reason : "the loader refused it");
        return B_NOT_AN_EXECUTABLE;
    }
    ImageTable& t = Images();
    // Taken after dlopen: initialisers in the add-on may themselves load add-ons, which would
    // deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> guard(t.lock);
    image_id id = t.nextID++;
    try {
        t.images.emplace(id, handle);
    } catch (...) {
        // Storing the entry can throw. The handle is closed to undo the dlopen, and the exception
        // becomes a status because callers use a C interface.
        dlclose(handle);
        return B_NO_MEMORY;
    }
    return id;
}

extern "C" status_t unload_add_on(image_id image)
{
    void* handle;
    {
        ImageTable& t = Images();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.images.find(image);
        if (it == t.images.end())
            return B_BAD_IMAGE_ID;
        handle = it->second;
        // Erased before dlclose, so a second unload of the same id gets B_BAD_IMAGE_ID and the
        // handle is closed once. The lock is released before the loader runs.
        t.images.erase(it);
    }
    // Loading one path twice yields two ids, while the loader counts references; each unload gives
    // back one of them.
    return dlclose(handle) == 0 ? B_OK : B_ERROR;
}

extern "C" status_t get_image_symbol(image_id image, const char* name, int32 symbolType,
                                     void** location)
{
    if (!name || !location)
        return B_BAD_VALUE;
    void* handle;
    {
        ImageTable& t = Images();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.images.find(image);
        if (it == t.images.end())
            return B_BAD_IMAGE_ID;
        handle = it->second;
    }
    // Discards any older loader message, so the text read below belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    // A symbol whose address is null counts as missing, and location is then left unwritten.
    if (!symbol) {
        const char* reason = dlerror();
        SetError("%s", reason ? reason : "no such symbol");
        return B_MISSING_SYMBOL;
    }
    *location = symbol;
    return B_OK;
}

extern "C" const char* add_on_error_text()
{
    // Points into the calling thread's buffer; copy the text before that thread loads again or
    // fails a lookup.
    return tLoadError;
}

status_t load_media_addon(const char* path, BMediaAddOn** outAddOn, image_id* outImage,
                          char* errorText, size_t errorSize)
{
    // Writes the message if the caller gave a buffer, then returns the status unchanged, so each
    // failure can be a single return.
    auto fail = [&](status_t status, const char* reason) {
        if (errorText && errorSize > 0)
            std::snprintf(errorText, errorSize, "cannot load add-on %s: %s", path ? path : "(null)",
                          reason);
        return status;
    };
    // Preset before anything can fail, so the caller finds null and -1 on every error path.
    if (outAddOn)
        *outAddOn = nullptr;
    if (outImage)
        *outImage = -1;
    if (!outAddOn)
        return fail(B_BAD_VALUE, "no place for the add-on");

    image_id image = load_add_on(path);
    // load_add_on returns ids from 1 up, so a negative value is a status and is passed on as it
    // is.
    if (image < 0)
        return fail(image, add_on_error_text());
    void* entry = nullptr;
    if (get_image_symbol(image, B_MEDIA_ADDON_ENTRY, B_SYMBOL_TYPE_TEXT, &entry) != B_OK) {
        // Each failure after loading has to unload the image, because the caller gets no id with
        // which to do it.
        unload_add_on(image);
        return fail(B_MISSING_SYMBOL, "no " B_MEDIA_ADDON_ENTRY " entry");
    }
    // The entry receives its image id, the value that BMediaAddOn's constructor expects.
    BMediaAddOn* addOn = reinterpret_cast<make_media_addon_func>(entry)(image);
    if (!addOn) {
        unload_add_on(image);
        return fail(B_MEDIA_ADDON_FAILED, B_MEDIA_ADDON_ENTRY " returned no add-on");
    }
    *outAddOn = addOn;
    if (outImage)
        *outImage = image;
    if (errorText && errorSize > 0)
        errorText[0] = '\0';
    return B_OK;
}
