// Checks of an add-on file's layout that the loader itself leaves out. The
// loader maps every segment the program headers name; a segment that
// reaches past the end of the file (an interrupted copy, a damaged file)
// is mapped all the same and faults with SIGBUS on first touch, inside the
// loader. These checks read the headers with plain reads, never through a
// mapping, and refuse such a file beforehand.
#pragma once

#include "Errors.h"
#include "SupportDefs.h"

#include <cstddef>

// At most this many program headers: real shared objects have about a
// dozen, and a count read from a damaged header must not drive a long
// loop or a large read.
constexpr uint32 B_ADD_ON_MAX_PROGRAM_HEADERS = 256;

// B_OK when `data` (the whole file, `size` bytes) is a 64-bit ELF shared
// object for this machine whose header, program headers, segments and
// section header table all lie within the file, with counts within bounds.
// Otherwise B_NOT_AN_EXECUTABLE and a one-line reason in `reason`
// ("not an ELF shared object", "damaged or truncated: ..."). Any thread.
B_EXPORT status_t check_add_on_image(const void* data, size_t size, char* reason, size_t reasonSize);

// The same checks on an open file, read with pread; B_FILE_ERROR when
// reading fails. Any thread.
B_EXPORT status_t check_add_on_file(int fd, char* reason, size_t reasonSize);
