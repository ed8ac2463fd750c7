// The add-on base class, and the loader that opens add-on files.
#pragma once

#include "Entry.h"
#include "MediaDefs.h"

class BMediaNode;
class BMessage;

// A MIME type string, as add-ons are asked about it: "super/sub" or just
// "super", no white space; Type() is null while InitCheck() fails. Any
// thread, one owner at a time.
class B_EXPORT BMimeType {
public:
    BMimeType();
    explicit BMimeType(const char* type);
    status_t SetTo(const char* type);
    const char* Type() const;
    status_t InitCheck() const;

private:
    char fType[256];
    status_t fInit;
};

struct B_EXPORT media_file_format {
    uint32 capabilities;
    int32 family;
    int32 version;
    char mime_type[64];
    char pretty_name[64];
    char short_name[32];
    char file_extension[8];
    char reserved[88];
};

class B_EXPORT BMediaAddOn {
public:
    explicit BMediaAddOn(image_id image);
    virtual ~BMediaAddOn();

    // Any thread (the host calls these from its own threads).
    virtual status_t InitCheck(const char** outFailureText);
    virtual int32 CountFlavors();
    virtual status_t GetFlavorAt(int32 n, const flavor_info** outInfo);
    virtual BMediaNode* InstantiateNodeFor(const flavor_info* info, BMessage* config, status_t* outError);
    virtual status_t GetConfigurationFor(BMediaNode* yourNode, BMessage* intoMessage);
    virtual bool WantsAutoStart();
    virtual status_t AutoStart(int32 index, BMediaNode** outNode, int32* outInternalID, bool* outHasMore);

    // The platform's answers for add-ons that are not file readers: no
    // file, no type and no file format is theirs (B_ERROR, zero counts,
    // no quality written). Any thread.
    virtual status_t SniffRef(const entry_ref& file, BMimeType* ioMimeType, float* outQuality,
                              int32* outInternalID);
    virtual status_t SniffType(const BMimeType& type, float* outQuality, int32* outInternalID);
    virtual status_t GetFileFormatList(int32 flavorID, media_file_format* outWritableFormats,
                                       int32 numWriteItems, int32* outWriteItems,
                                       media_file_format* outReadableFormats, int32 numReadItems,
                                       int32* outReadItems, void* _reserved);
    virtual status_t SniffTypeKind(const BMimeType& type, uint64 kinds, float* outQuality,
                                   int32* outInternalID, void* _reserved);

    // Any thread. The add-on id is unique in the process, given at construction.
    image_id ImageID();
    media_addon_id AddonID();

private:
    image_id fImage;
    media_addon_id fAddon;
};

// The one symbol every add-on file exports.
typedef BMediaAddOn* (*make_media_addon_func)(image_id image);
#define B_MEDIA_ADDON_ENTRY "make_media_addon"

// Kernel image services over dlopen (RTLD_NOW | RTLD_LOCAL). A program's
// own file is opened as the program itself, never as a second copy. Any thread.
extern "C" {
B_EXPORT image_id load_add_on(const char* path);
B_EXPORT status_t unload_add_on(image_id image);
enum { B_SYMBOL_TYPE_DATA = 1, B_SYMBOL_TYPE_TEXT = 2, B_SYMBOL_TYPE_ANY = 5 };
B_EXPORT status_t get_image_symbol(image_id image, const char* name, int32 symbolType, void** location);
// The last loader error text of this thread (dlerror's), or "".
B_EXPORT const char* add_on_error_text();
}

// Loads an add-on file and calls its entry. On failure returns an error and
// writes one line naming the file and the reason into errorText (without a
// newline). On success the caller owns *outAddOn and unloads *outImage after
// deleting it and every node it made. Any thread.
B_EXPORT status_t load_media_addon(const char* path, BMediaAddOn** outAddOn, image_id* outImage,
                                   char* errorText, size_t errorSize);
