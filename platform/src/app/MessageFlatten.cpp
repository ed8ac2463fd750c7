// The flat form of a message. Unflatten reads bytes from outside (a file,
// a socket): every count and length is checked against what is left
// before it is used, and a message is built only from a whole, valid form.
#include "Message.h"

#include <cstring>
#include <unordered_set>

namespace {

constexpr uint32 kMagic = 0x5a4d5347;  // "ZMSG"

// The size every value of a fixed-size type has; 0 for the others.
size_t FixedSize(type_code type)
{
    switch (type) {
        case B_BOOL_TYPE:
        case B_INT8_TYPE: return 1;
        case B_INT16_TYPE: return 2;
        case B_INT32_TYPE:
        case B_FLOAT_TYPE: return 4;
        case B_INT64_TYPE:
        case B_DOUBLE_TYPE: return 8;
        case B_RECT_TYPE: return 16;
        default: return 0;
    }
}

struct Writer {
    char* at;
    char* end;
    bool Put(const void* data, size_t length)
    {
        if (length > size_t(end - at))
            return false;
        if (length > 0)
            memcpy(at, data, length);
        at += length;
        return true;
    }
    bool Put32(uint32 value) { return Put(&value, sizeof value); }
};

struct Reader {
    const char* at;
    const char* end;
    size_t Left() const { return size_t(end - at); }
    bool Take(void* data, size_t length)
    {
        if (length > Left())
            return false;
        memcpy(data, at, length);
        at += length;
        return true;
    }
    bool Take32(uint32* value) { return Take(value, sizeof *value); }
    bool Take16(uint16* value) { return Take(value, sizeof *value); }
};

}  // namespace

ssize_t BMessage::FlattenedSize() const
{
    size_t size = 3 * sizeof(uint32);
    for (const Field& field : fFields) {
        size += sizeof(uint16) + field.name.size() + 2 * sizeof(uint32);
        for (const std::vector<uint8>& value : field.values)
            size += sizeof(uint32) + value.size();
    }
    return ssize_t(size);
}

status_t BMessage::Flatten(char* buffer, ssize_t size) const
{
    if (buffer == nullptr || size < 0)
        return B_BAD_VALUE;
    Writer out{buffer, buffer + size};
    bool ok = out.Put32(kMagic) && out.Put32(what) && out.Put32(uint32(fFields.size()));
    for (const Field& field : fFields) {
        const uint16 length = uint16(field.name.size());
        ok = ok && out.Put(&length, sizeof length) && out.Put(field.name.data(), length) &&
             out.Put32(field.type) && out.Put32(uint32(field.values.size()));
        for (const std::vector<uint8>& value : field.values)
            ok = ok && out.Put32(uint32(value.size())) && out.Put(value.data(), value.size());
    }
    return ok ? B_OK : B_BUFFER_OVERFLOW;
}

status_t BMessage::Unflatten(const char* buffer, ssize_t size)
{
    if (buffer == nullptr || size < 0)
        return B_BAD_VALUE;
    Reader in{buffer, buffer + size};
    uint32 magic = 0;
    uint32 newWhat = 0;
    uint32 fieldCount = 0;
    if (!in.Take32(&magic) || magic != kMagic || !in.Take32(&newWhat) || !in.Take32(&fieldCount))
        return B_BAD_VALUE;
    // Each field takes at least its name length, a one-byte name, its type
    // and its count: a count beyond what the bytes can hold is a lie.
    constexpr size_t kSmallestField = sizeof(uint16) + 1 + 2 * sizeof(uint32);
    if (fieldCount > in.Left() / kSmallestField)
        return B_BAD_VALUE;
    std::vector<Field> fields;
    fields.reserve(fieldCount);
    std::unordered_set<std::string> names;
    for (uint32 f = 0; f < fieldCount; f++) {
        uint16 length = 0;
        if (!in.Take16(&length) || length == 0 || length > B_FIELD_NAME_LENGTH || length > in.Left())
            return B_BAD_VALUE;
        std::string name(in.at, length);
        in.at += length;
        if (name.find('\0') != std::string::npos || !names.insert(name).second)
            return B_BAD_VALUE;
        uint32 type = 0;
        uint32 valueCount = 0;
        if (!in.Take32(&type) || type == B_ANY_TYPE || !in.Take32(&valueCount) || valueCount == 0 ||
            valueCount > in.Left() / sizeof(uint32))
            return B_BAD_VALUE;
        Field field{std::move(name), type, {}};
        field.values.reserve(valueCount);
        const size_t fixed = FixedSize(type);
        for (uint32 v = 0; v < valueCount; v++) {
            uint32 bytes = 0;
            if (!in.Take32(&bytes) || bytes > in.Left() || (fixed != 0 && bytes != fixed))
                return B_BAD_VALUE;
            // Strings are read back as C strings: each must end in its NUL.
            if (type == B_STRING_TYPE && (bytes == 0 || in.at[bytes - 1] != '\0'))
                return B_BAD_VALUE;
            field.values.emplace_back(reinterpret_cast<const uint8*>(in.at),
                                      reinterpret_cast<const uint8*>(in.at) + bytes);
            in.at += bytes;
        }
        fields.push_back(std::move(field));
    }
    if (in.Left() != 0)
        return B_BAD_VALUE;
    what = newWhat;
    fFields = std::move(fields);
    return B_OK;
}
