/*
 * Decides whether some bytes are a plausible 64-bit little-endian ELF shared object for the
 * processor this code is built for, without loading them. Both entry points wrap their input in a
 * Source and pass it to Check, which reads the ELF header, then the program headers, and tests
 * that what they describe lies within the size. Bad content ends in Refuse, which gives
 * B_NOT_AN_EXECUTABLE and a text; a failed read gives B_FILE_ERROR instead.
 */
#include "AddOnImage.h"

#include "Errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr uint16 kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16 kMachine = EM_AARCH64;
#elif defined(__riscv)
constexpr uint16 kMachine = EM_RISCV;
#else
// On other processors an ordinary add-on is refused, since its machine field is not EM_NONE.
constexpr uint16 kMachine = EM_NONE;
#endif

// Where the bytes come from: memory for the fuzzer and the tests, pread
// for files. Returns false when the range cannot be read whole.
struct Source {
    const unsigned char* data = nullptr;
    int fd = -1;
    uint64 size = 0;

    bool Read(uint64 offset, void* into, size_t length) const
    {
        // The offset is tested first so that size - offset cannot wrap. With size 100, offset 90
        // and length 20, 20 > 10 fails the read; offset + length could overflow.
        if (offset > size || length > size - offset)
            return false;
        if (data != nullptr) {
            memcpy(into, data + offset, length);
            return true;
        }
        // pread may deliver less than asked, so the loop goes on from what it has. A result of 0
        // means the file ends before the size taken earlier, and counts as failure.
        size_t done = 0;
        while (done < length) {
            ssize_t got = pread(fd, static_cast<char*>(into) + done, length - done, off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }
};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the fourth on against the format.
status_t Refuse(char* reason, size_t reasonSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Returns the status itself, so that a caller can refuse in one return statement. A long text is
// cut to fit reasonSize, and a null reason only drops the text.
status_t Refuse(char* reason, size_t reasonSize, const char* format, ...)
{
    if (reason != nullptr && reasonSize > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(reason, reasonSize, format, args);
        va_end(args);
    }
    return B_NOT_AN_EXECUTABLE;
}

// a + b, false when it overflows.
bool Add(uint64 a, uint64 b, uint64* sum)
{
    return !__builtin_add_overflow(a, b, sum);
}

status_t Check(const Source& source, char* reason, size_t reasonSize)
{
    const uint64 size = source.size;
    Elf64_Ehdr header;
    // Tested before reading, so that a short file is refused as bad content and not reported as a
    // read error.
    if (size < sizeof header)
        return Refuse(reason, reasonSize, "file too short");
    if (!source.Read(0, &header, sizeof header))
        return B_FILE_ERROR;
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return Refuse(reason, reasonSize, "not an ELF shared object");
    // Later fields are used in the layout and byte order of Elf64_Ehdr with no swapping, so class
    // and data must match before those fields mean anything.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != kMachine)
        return Refuse(reason, reasonSize, "built for another machine (ELF class %u, data %u, machine %u)",
                      unsigned(header.e_ident[EI_CLASS]), unsigned(header.e_ident[EI_DATA]),
                      unsigned(header.e_machine));
    if (header.e_type != ET_DYN)
        return Refuse(reason, reasonSize, "not an ELF shared object");
    if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT)
        return Refuse(reason, reasonSize, "damaged: unknown ELF version %u", unsigned(header.e_version));
    if (header.e_ehsize < sizeof header)
        return Refuse(reason, reasonSize, "damaged: an ELF header of %u bytes", unsigned(header.e_ehsize));

    // The table is read straight into an array of Elf64_Phdr, so the entry size must match
    // exactly.
    if (header.e_phentsize != sizeof(Elf64_Phdr))
        return Refuse(reason, reasonSize, "damaged: program headers of %u bytes", unsigned(header.e_phentsize));
    if (header.e_phnum == 0)
        return Refuse(reason, reasonSize, "damaged: no program headers");
    // Keeps the read below within the fixed array `programs`.
    if (header.e_phnum > B_ADD_ON_MAX_PROGRAM_HEADERS)
        return Refuse(reason, reasonSize, "damaged: %u program headers (at most %u)", unsigned(header.e_phnum),
                      unsigned(B_ADD_ON_MAX_PROGRAM_HEADERS));
    uint64 tableEnd;
    // The 16-bit count keeps the product small, so only the sum can overflow. Three headers of 56
    // bytes at offset 64 end at 232: a 200-byte file is refused.
    if (!Add(header.e_phoff, uint64(header.e_phnum) * sizeof(Elf64_Phdr), &tableEnd) || tableEnd > size)
        return Refuse(reason, reasonSize,
                      "damaged or truncated: the program headers end past the end of the %llu-byte file",
                      (unsigned long long)size);

    Elf64_Phdr programs[B_ADD_ON_MAX_PROGRAM_HEADERS];
    if (!source.Read(header.e_phoff, programs, header.e_phnum * sizeof(Elf64_Phdr)))
        return B_FILE_ERROR;
    int loadable = 0;
    for (uint32 i = 0; i < header.e_phnum; i++) {
        const Elf64_Phdr& program = programs[i];
        uint64 end;
        // The file range is checked for every segment type, the memory rules further down only for
        // PT_LOAD.
        if (!Add(program.p_offset, program.p_filesz, &end) || end > size)
            return Refuse(reason, reasonSize,
                          "damaged or truncated: segment %u ends at byte %llu of a %llu-byte file", unsigned(i),
                          (unsigned long long)(program.p_offset + program.p_filesz), (unsigned long long)size);
        if (program.p_type != PT_LOAD)
            continue;
        loadable++;
        uint64 memoryEnd;
        // Memory may be larger than the file part, as for zeroed data, but never smaller.
        // memoryEnd serves only to detect overflow.
        if (program.p_filesz > program.p_memsz || !Add(program.p_vaddr, program.p_memsz, &memoryEnd))
            return Refuse(reason, reasonSize, "damaged: segment %u does not fit its memory", unsigned(i));
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6 & 5 is
        // 4 and is refused. 0 and 1 ask for no alignment.
        if (program.p_align > 1 && (program.p_align & (program.p_align - 1)) != 0)
            return Refuse(reason, reasonSize, "damaged: segment %u has an alignment of %llu", unsigned(i),
                          (unsigned long long)program.p_align);
    }
    if (loadable == 0)
        return Refuse(reason, reasonSize, "damaged: no loadable segment");

    // The loader does not read the section headers, but a copy cut short
    // loses them first, so their place tells a truncated file early.
    if (header.e_shoff != 0) {
        if (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr))
            return Refuse(reason, reasonSize, "damaged: section headers of %u bytes",
                          unsigned(header.e_shentsize));
        // A count of 0 with a table means the count is kept in the first
        // entry: that entry at least must be there.
        const uint64 count = header.e_shnum != 0 ? header.e_shnum : 1;
        if (!Add(header.e_shoff, count * sizeof(Elf64_Shdr), &tableEnd) || tableEnd > size)
            return Refuse(reason, reasonSize,
                          "damaged or truncated: the section headers end past the end of the %llu-byte file",
                          (unsigned long long)size);
    }
    return B_OK;
}

}  // namespace

status_t check_add_on_image(const void* data, size_t size, char* reason, size_t reasonSize)
{
    if (reason != nullptr && reasonSize > 0)
        reason[0] = '\0';
    Source source;
    source.data = static_cast<const unsigned char*>(data);
    // Null data counts as empty, so Check refuses it as too short before Read could take the null
    // pointer for a file source.
    source.size = data != nullptr ? size : 0;
    return Check(source, reason, reasonSize);
}

status_t check_add_on_file(int fd, char* reason, size_t reasonSize)
{
    if (reason != nullptr && reasonSize > 0)
        reason[0] = '\0';
    struct stat status;
    if (fstat(fd, &status) != 0) {
        snprintf(reason, reasonSize, "cannot read the file (%s)", strerror(errno));
        return B_FILE_ERROR;
    }
    Source source;
    source.fd = fd;
    // Check measures everything against this size, taken once. The descriptor stays open and its
    // position is unchanged, as pread does not move it.
    source.size = uint64(status.st_size);
    status_t result = Check(source, reason, reasonSize);
    // Check leaves the text empty when a read fails, so it is filled in here.
    if (result == B_FILE_ERROR && reason != nullptr && reasonSize > 0 && reason[0] == '\0')
        snprintf(reason, reasonSize, "cannot read the file (%s)", strerror(errno != 0 ? errno : EIO));
    return result;
}
