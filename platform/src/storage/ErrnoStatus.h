// The platform's status for an errno value.
#pragma once

#include "Errors.h"

#include <cerrno>

namespace zplatform {

// Maps the errno values that have a platform status of their own to it, so that callers return one
// kind of error.
inline status_t StatusForErrno(int error)
{
    switch (error) {
        case 0: return B_OK;
        case ENOENT: return B_ENTRY_NOT_FOUND;
        case EACCES:
        case EPERM: return B_PERMISSION_DENIED;
        case ENOTDIR: return B_NOT_A_DIRECTORY;
        case ENAMETOOLONG: return B_NAME_TOO_LONG;
        case EEXIST: return B_FILE_EXISTS;
        case ENOMEM: return B_NO_MEMORY;
        case EINVAL: return B_BAD_VALUE;
        case EIO: return B_IO_ERROR;
        case EBUSY: return B_BUSY;
        // ENOSPC, for one, is wrapped by B_POSIX_ERROR; negative values become B_ERROR.
        default: return error > 0 ? B_POSIX_ERROR(error) : B_ERROR;
    }
}

}  // namespace zplatform
