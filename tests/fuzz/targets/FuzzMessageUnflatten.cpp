// A message read from bytes: refused whole or taken whole, and what is
// taken flattens back to the same bytes and reads without harm.
#include "FuzzTarget.h"

#include "Message.h"

#include <cstring>
#include <string>
#include <vector>

int ZFuzzMessageUnflatten(const uint8_t* data, size_t size)
{
    BMessage message(0x1234);
    message.AddInt32("kept", 7);
    const char* bytes = reinterpret_cast<const char*>(data);
    if (message.Unflatten(bytes, ssize_t(size)) != B_OK) {
        // Refused: untouched.
        int32 kept = 0;
        ZFUZZ_CHECK(message.what == 0x1234);
        ZFUZZ_CHECK(message.FindInt32("kept", &kept) == B_OK && kept == 7);
        return 0;
    }
    const ssize_t flatSize = message.FlattenedSize();
    ZFUZZ_CHECK(flatSize == ssize_t(size));
    std::vector<char> flat(size_t(flatSize) + 1);
    ZFUZZ_CHECK(message.Flatten(flat.data(), flatSize) == B_OK);
    ZFUZZ_CHECK(memcmp(flat.data(), bytes, size) == 0);
    if (flatSize > 0)
        ZFUZZ_CHECK(message.Flatten(flat.data(), flatSize - 1) == B_BUFFER_OVERFLOW);
    // Every field reads back with its own type, strings as C strings.
    const char* name = nullptr;
    type_code type = 0;
    int32 count = 0;
    for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; i++) {
        for (int32 v = 0; v < count; v++) {
            const void* value = nullptr;
            ssize_t length = 0;
            ZFUZZ_CHECK(message.FindData(name, type, v, &value, &length) == B_OK);
            if (type == B_STRING_TYPE) {
                const char* text = nullptr;
                ZFUZZ_CHECK(message.FindString(name, v, &text) == B_OK);
                ZFUZZ_CHECK(strlen(text) < size_t(length));
            }
        }
    }
    BMessage copy(message);
    ZFUZZ_CHECK(copy.FlattenedSize() == flatSize);
    return 0;
}

ZFUZZ_ENTRY(ZFuzzMessageUnflatten)
