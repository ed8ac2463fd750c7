// Typed resources of an add-on or program file, read back from the file.
//
// On this system a deliverable carries its resources in an ELF section of
// its own, ".zmedia.rsrc", laid down at build time by
// deliverables/common/ZResources.h. The section is a run of records, each a
// resource_record_header followed by `size` data bytes, then zero padding
// up to the next multiple of 4 (the linker may add more zero words between
// records). Values inside the data are in the file's byte order.
//
// A BResources object belongs to one thread at a time: every method runs on
// the thread that owns it (no lock inside; different objects are
// independent).
#pragma once

#include "SupportDefs.h"
#include "Errors.h"

#include <string>
#include <vector>

#define B_RESOURCE_SECTION_NAME ".zmedia.rsrc"
// First word of every record, in host byte order.
#define B_RESOURCE_RECORD_MAGIC 0x5A527363u  // 'ZRsc'
#define B_RESOURCE_NAME_LENGTH 64

constexpr type_code resource_type_code(char a, char b, char c, char d)
{
    return (type_code(uint8(a)) << 24) | (type_code(uint8(b)) << 16) | (type_code(uint8(c)) << 8) |
           type_code(uint8(d));
}

// Resource types and the names they are stored under.
enum : type_code {
    B_MIME_STRING_TYPE = resource_type_code('M', 'I', 'M', 'S'),   // NUL-terminated MIME string
    B_VERSION_INFO_TYPE = resource_type_code('A', 'P', 'P', 'V'),  // version_info
    B_APP_FLAGS_TYPE = resource_type_code('A', 'P', 'P', 'F'),     // uint32 launch flags
    B_MIME_LIST_TYPE = resource_type_code('M', 'I', 'M', 'L'),     // NUL-terminated strings back to back
    B_LARGE_ICON_TYPE = resource_type_code('I', 'C', 'O', 'N'),    // resource_icon, 32 by 32
    B_MINI_ICON_TYPE = resource_type_code('M', 'I', 'C', 'N'),     // resource_icon, 16 by 16
};

#define B_FILE_TYPE_RESOURCE_NAME "ZMEDIA:TYPE"
#define B_APP_SIGNATURE_RESOURCE_NAME "ZMEDIA:APP_SIG"
#define B_APP_FLAGS_RESOURCE_NAME "ZMEDIA:APP_FLAGS"
#define B_APP_VERSION_RESOURCE_NAME "ZMEDIA:APP_VERSION"
#define B_SUPPORTED_TYPES_RESOURCE_NAME "ZMEDIA:FILE_TYPES"
#define B_LARGE_ICON_RESOURCE_NAME "ZMEDIA:L:STD_ICON"
#define B_MINI_ICON_RESOURCE_NAME "ZMEDIA:M:STD_ICON"

struct resource_record_header {
    uint32 magic;  // B_RESOURCE_RECORD_MAGIC
    type_code type;
    int32 id;
    uint32 size;   // data bytes that follow the header
    char name[B_RESOURCE_NAME_LENGTH];  // NUL-terminated
};

// Varieties of a version resource.
enum {
    B_APPV_DEVELOPMENT = 0,
    B_APPV_ALPHA = 1,
    B_APPV_BETA = 2,
    B_APPV_GAMMA = 3,
    B_APPV_GOLDEN_MASTER = 4,
    B_APPV_FINAL = 5,
};

struct version_info {
    uint32 major;
    uint32 middle;
    uint32 minor;
    uint32 variety;
    uint32 internal;
    char short_info[64];
    char long_info[256];
};

// An icon: a small header, then width * height pixels of four bytes each,
// red, green, blue, alpha in that order, rows from the top.
struct resource_icon_header {
    uint32 width;
    uint32 height;
    uint32 bytes_per_pixel;  // 4
};

// Launch flags of an application.
enum {
    B_SINGLE_LAUNCH = 0x0,
    B_MULTIPLE_LAUNCH = 0x1,
    B_EXCLUSIVE_LAUNCH = 0x2,
    B_BACKGROUND_APP = 0x4,
    B_ARGV_ONLY = 0x8,
};

class B_EXPORT BResources {
public:
    // Owner's thread, as every method below.
    BResources();
    explicit BResources(const char* path);
    ~BResources();

    // Reads the file's resource section. B_ENTRY_NOT_FOUND: no such file or
    // unreadable; B_BAD_TYPE: not an ELF file; B_NAME_NOT_FOUND: an ELF
    // file without the resource section; B_BAD_VALUE: damaged headers or
    // records. ErrorText then names the file and the cause in one line.
    status_t SetTo(const char* path);
    status_t InitCheck() const;
    const char* ErrorText() const;

    int32 CountResources() const;
    // By position in the file (index from 0). false past the end.
    bool GetResourceInfo(int32 index, type_code* outType, int32* outID, const char** outName,
                         size_t* outSize) const;
    // The index-th resource of one type.
    bool GetResourceInfo(type_code type, int32 index, int32* outID, const char** outName,
                         size_t* outSize) const;
    bool HasResource(type_code type, int32 id) const;
    bool HasResource(type_code type, const char* name) const;
    // The data, valid while this object lives and is not SetTo again; null
    // when there is no such resource.
    const void* LoadResource(type_code type, int32 id, size_t* outSize) const;
    const void* LoadResource(type_code type, const char* name, size_t* outSize) const;

private:
    BResources(const BResources&) = delete;
    BResources& operator=(const BResources&) = delete;

    struct Entry {
        type_code type;
        int32 id;
        std::string name;
        size_t offset;
        size_t size;
    };

    status_t mFail(status_t error, const char* path, const char* why);
    const Entry* mFind(type_code type, int32 id, const char* name) const;

    status_t fInit;
    std::string fError;
    std::vector<uint8> fData;
    std::vector<Entry> fEntries;
};
