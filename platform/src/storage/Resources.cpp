/*
 * Loads an ELF file into memory, finds its resource section and indexes the records in it, so that
 * lookups need no more file access. SetTo does all the parsing: it reads the bytes into fData,
 * locates the section through the ELF headers and fills fEntries with offsets into fData. The
 * query methods then search fEntries in file order, and LoadResource returns addresses inside
 * fData. Those pointers, and the names handed out, therefore last only until the next SetTo or the
 * end of the object. A failed SetTo leaves no entries, only a status and a text.
 */
#include "Resources.h"

#include <elf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole file is read once: add-on files are small, and holding the
// bytes lets LoadResource hand out pointers without further I/O.
bool ReadWholeFile(const char* path, std::vector<uint8>& out, int* outErrno)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *outErrno = errno;
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *outErrno = errno;
        close(fd);
        return false;
    }
    // Only regular files pass, because the buffer below is sized from st_size.
    if (!S_ISREG(info.st_mode)) {
        *outErrno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        close(fd);
        return false;
    }
    out.resize((size_t)info.st_size);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, out.data() + done, out.size() - done);
        // A read interrupted by a signal has moved no data and is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero here means the file ended before the size fstat reported; errno is not set in that
        // case, so EIO stands in.
        if (n <= 0) {
            *outErrno = n < 0 ? errno : EIO;
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    close(fd);
    return true;
}

template <typename T>
bool ReadAt(const std::vector<uint8>& data, uint64 offset, T* out)
{
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow.
    if (offset > data.size() || data.size() - offset < sizeof(T))
        return false;
    // Copying avoids a misaligned access, as offset can be any byte position.
    memcpy(out, data.data() + offset, sizeof(T));
    return true;
}

// A byte range in the file, filled in only when FindSection returns 1.
struct Section {
    uint64 offset;
    uint64 size;
};

// Finds a section by name through the section headers and their string
// table. ELF32 and ELF64 share the logic; only the record types differ.
template <typename Ehdr, typename Shdr>
int FindSection(const std::vector<uint8>& data, const char* wanted, Section* out)
{
    // Returns 1 when the section is found, 0 when there is none, and -1 when the headers do not
    // fit the file; SetTo turns the last two into different errors.
    Ehdr header;
    if (!ReadAt(data, 0, &header))
        return -1;
    if (header.e_shoff == 0 || header.e_shnum == 0 || header.e_shentsize != sizeof(Shdr))
        return 0;
    Shdr names;
    if (header.e_shstrndx >= header.e_shnum ||
        !ReadAt(data, header.e_shoff + (uint64)header.e_shstrndx * sizeof(Shdr), &names))
        return -1;
    // The string table must lie wholly inside the file, since the name comparison below reads from
    // it directly.
    if (names.sh_offset > data.size() || data.size() - names.sh_offset < names.sh_size)
        return -1;
    const size_t wantedLength = strlen(wanted);
    for (uint32 i = 0; i < header.e_shnum; i++) {
        Shdr section;
        if (!ReadAt(data, header.e_shoff + (uint64)i * sizeof(Shdr), &section))
            return -1;
        // A name offset outside the string table rules out this section only; the search goes on.
        if (section.sh_name >= names.sh_size)
            continue;
        const char* name = (const char*)data.data() + names.sh_offset + section.sh_name;
        size_t room = names.sh_size - section.sh_name;
        // The comparison includes the closing null, so a longer name with the same beginning does
        // not match. A wanted name of 4 characters needs at least 5 bytes of room.
        if (room <= wantedLength || memcmp(name, wanted, wantedLength + 1) != 0)
            continue;
        // SHT_NOBITS sections occupy no bytes in the file, so there would be nothing to read
        // records from.
        if (section.sh_type == SHT_NOBITS || section.sh_offset > data.size() ||
            data.size() - section.sh_offset < section.sh_size)
            return -1;
        out->offset = section.sh_offset;
        out->size = section.sh_size;
        return 1;
    }
    return 0;
}

}  // namespace

BResources::BResources() : fInit(B_NO_INIT), fError("no file set")
{
}

BResources::BResources(const char* path) : BResources()
{
    SetTo(path);
}

BResources::~BResources()
{
}

status_t BResources::mFail(status_t error, const char* path, const char* why)
{
    // Entries read before the failure are dropped too, so one damaged record means no resources at
    // all.
    fData.clear();
    fEntries.clear();
    fInit = error;
    fError = std::string(path ? path : "(null)") + ": " + why;
    return error;
}

status_t BResources::SetTo(const char* path)
{
    fData.clear();
    fEntries.clear();
    if (path == nullptr || *path == '\0')
        return mFail(B_BAD_VALUE, path, "no path given");

    int error = 0;
    // Every open or read failure gets the same status; the actual cause survives only in the error
    // text.
    if (!ReadWholeFile(path, fData, &error))
        return mFail(B_ENTRY_NOT_FOUND, path, strerror(error));

    // The size test comes first because the class and data bytes read next lie within the first
    // EI_NIDENT bytes. It also turns away an empty file, which reads without error.
    if (fData.size() < EI_NIDENT || memcmp(fData.data(), ELFMAG, SELFMAG) != 0)
        return mFail(B_BAD_TYPE, path, "not an ELF file");
    const int elfClass = fData[EI_CLASS];
    const int elfData = fData[EI_DATA];
    const int hostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    // Header fields are used as they lie in memory, with no byte swapping, so the file must match
    // the host's order.
    if (elfData != hostData)
        return mFail(B_BAD_TYPE, path, "ELF file of the other byte order");

    Section section;
    int found;
    if (elfClass == ELFCLASS64)
        found = FindSection<Elf64_Ehdr, Elf64_Shdr>(fData, B_RESOURCE_SECTION_NAME, &section);
    else if (elfClass == ELFCLASS32)
        found = FindSection<Elf32_Ehdr, Elf32_Shdr>(fData, B_RESOURCE_SECTION_NAME, &section);
    else
        return mFail(B_BAD_TYPE, path, "ELF file of an unknown class");
    if (found < 0)
        return mFail(B_BAD_VALUE, path, "damaged ELF section headers");
    if (found == 0)
        return mFail(B_NAME_NOT_FOUND, path, "no resources (no " B_RESOURCE_SECTION_NAME " section)");

    // Records, with zero words of padding allowed between them.
    uint64 at = section.offset;
    // FindSection has checked this range against the file size, so end never passes the end of
    // fData. A tail shorter than 4 bytes is ignored.
    const uint64 end = section.offset + section.size;
    while (at + 4 <= end) {
        uint32 word;
        memcpy(&word, fData.data() + at, 4);
        if (word == 0) {
            at += 4;
            continue;
        }
        resource_record_header header;
        // The loop only guarantees 4 bytes, so room for the whole header is checked before it is
        // copied.
        if (word != B_RESOURCE_RECORD_MAGIC || end - at < sizeof(header))
            return mFail(B_BAD_VALUE, path, "damaged resource record");
        memcpy(&header, fData.data() + at, sizeof(header));
        at += sizeof(header);
        // The size is compared with what is left of the section, and the name must contain a null
        // before it is turned into a string below.
        if (header.size > end - at ||
            memchr(header.name, '\0', sizeof(header.name)) == nullptr)
            return mFail(B_BAD_VALUE, path, "damaged resource record");
        fEntries.push_back(Entry{header.type, header.id, header.name, (size_t)at, header.size});
        at += header.size;
        // Records start at multiples of 4 counted from the start of the file: data ending at 45
        // moves at to 48, while 48 stays. This may step past end, which just stops the loop.
        at = (at + 3) & ~(uint64)3;
    }

    fInit = B_OK;
    fError.clear();
    return B_OK;
}

status_t BResources::InitCheck() const
{
    return fInit;
}

const char* BResources::ErrorText() const
{
    return fError.c_str();
}

int32 BResources::CountResources() const
{
    return (int32)fEntries.size();
}

bool BResources::GetResourceInfo(int32 index, type_code* outType, int32* outID, const char** outName,
                                 size_t* outSize) const
{
    if (index < 0 || (size_t)index >= fEntries.size())
        return false;
    const Entry& entry = fEntries[index];
    if (outType)
        *outType = entry.type;
    if (outID)
        *outID = entry.id;
    if (outName)
        *outName = entry.name.c_str();
    if (outSize)
        *outSize = entry.size;
    return true;
}

bool BResources::GetResourceInfo(type_code type, int32 index, int32* outID, const char** outName,
                                 size_t* outSize) const
{
    if (index < 0)
        return false;
    for (const Entry& entry : fEntries) {
        if (entry.type != type)
            continue;
        // The index counts only entries of this type: with index 1 the first match lowers it to 0
        // and the second is reported.
        if (index-- == 0) {
            if (outID)
                *outID = entry.id;
            if (outName)
                *outName = entry.name.c_str();
            if (outSize)
                *outSize = entry.size;
            return true;
        }
    }
    return false;
}

const BResources::Entry* BResources::mFind(type_code type, int32 id, const char* name) const
{
    for (const Entry& entry : fEntries) {
        if (entry.type != type)
            continue;
        // A name, when given, decides alone and id is ignored. Among duplicates the first in the
        // file wins.
        if (name ? entry.name == name : entry.id == id)
            return &entry;
    }
    return nullptr;
}

bool BResources::HasResource(type_code type, int32 id) const
{
    return mFind(type, id, nullptr) != nullptr;
}

bool BResources::HasResource(type_code type, const char* name) const
{
    // Without the null test, mFind would take the call as a search for id 0.
    return name && mFind(type, 0, name) != nullptr;
}

const void* BResources::LoadResource(type_code type, int32 id, size_t* outSize) const
{
    const Entry* entry = mFind(type, id, nullptr);
    if (!entry)
        return nullptr;
    // The size is written only on success, so a caller's variable keeps its value when nothing is
    // found.
    if (outSize)
        *outSize = entry->size;
    // A zero-length resource still has an address: the end of its header.
    return fData.data() + entry->offset;
}

const void* BResources::LoadResource(type_code type, const char* name, size_t* outSize) const
{
    if (!name)
        return nullptr;
    const Entry* entry = mFind(type, 0, name);
    if (!entry)
        return nullptr;
    if (outSize)
        *outSize = entry->size;
    return fData.data() + entry->offset;
}
