// Limits and small records of the storage services.
#pragma once

#include "SupportDefs.h"

#include <sys/types.h>

#define B_FILE_NAME_LENGTH 256
#define B_PATH_NAME_LENGTH 4096
#define B_ATTR_NAME_LENGTH 256

struct attr_info {
    type_code type;
    off_t size;
};
