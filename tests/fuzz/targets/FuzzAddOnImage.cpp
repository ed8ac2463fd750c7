// The layout checks that stand before every load of an add-on file: any
// bytes, read from memory and from a file, get the same answer, and a
// refusal always says why.
#include "FuzzTarget.h"

#include "AddOnImage.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

int ZFuzzAddOnImage(const uint8_t* data, size_t size)
{
    char reason[256];
    const status_t memory = check_add_on_image(data, size, reason, sizeof reason);
    ZFUZZ_CHECK(memory == B_OK || memory == B_NOT_AN_EXECUTABLE);
    ZFUZZ_CHECK(memory == B_OK ? reason[0] == '\0' : reason[0] != '\0');
    ZFUZZ_CHECK(memchr(reason, '\0', sizeof reason) != nullptr);

    int fd = memfd_create("zmedia-fuzz-image", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == ssize_t(size)) {
        char fromFile[256];
        const status_t file = check_add_on_file(fd, fromFile, sizeof fromFile);
        ZFUZZ_CHECK(file == memory);
        ZFUZZ_CHECK(strcmp(fromFile, reason) == 0);
    }
    close(fd);
    return 0;
}

ZFUZZ_ENTRY(ZFuzzAddOnImage)
