// A typed key/value message. Fields keep their insertion order; each field
// holds values of one type. Any thread (not shared without a lock).
#pragma once

#include "SupportDefs.h"
#include "Errors.h"

#include <memory>
#include <string>
#include <vector>

#define B_FIELD_NAME_LENGTH 255

constexpr type_code make_type_code(char a, char b, char c, char d)
{
    return (type_code(uint8(a)) << 24) | (type_code(uint8(b)) << 16) | (type_code(uint8(c)) << 8) |
           type_code(uint8(d));
}

enum : type_code {
    B_ANY_TYPE = make_type_code('A', 'N', 'Y', 'T'),
    B_BOOL_TYPE = make_type_code('B', 'O', 'O', 'L'),
    B_DOUBLE_TYPE = make_type_code('D', 'B', 'L', 'E'),
    B_FLOAT_TYPE = make_type_code('F', 'L', 'O', 'T'),
    B_INT8_TYPE = make_type_code('B', 'Y', 'T', 'E'),
    B_INT16_TYPE = make_type_code('S', 'H', 'R', 'T'),
    B_INT32_TYPE = make_type_code('L', 'O', 'N', 'G'),
    B_INT64_TYPE = make_type_code('L', 'L', 'N', 'G'),
    B_STRING_TYPE = make_type_code('C', 'S', 'T', 'R'),
    B_RAW_TYPE = make_type_code('R', 'A', 'W', 'T'),
    B_RECT_TYPE = make_type_code('R', 'E', 'C', 'T'),
    B_MIME_TYPE = make_type_code('M', 'I', 'M', 'E'),
    B_MESSAGE_TYPE = make_type_code('M', 'S', 'G', 'G'),
};

class B_EXPORT BMessage {
public:
    uint32 what;

    BMessage();
    explicit BMessage(uint32 what);
    BMessage(const BMessage& other);
    BMessage& operator=(const BMessage& other);
    virtual ~BMessage();

    status_t AddData(const char* name, type_code type, const void* data, ssize_t numBytes,
                     bool isFixedSize = true, int32 count = 1);
    status_t AddString(const char* name, const char* string);
    status_t AddBool(const char* name, bool value);
    status_t AddInt8(const char* name, int8 value);
    status_t AddInt16(const char* name, int16 value);
    status_t AddInt32(const char* name, int32 value);
    status_t AddInt64(const char* name, int64 value);
    status_t AddFloat(const char* name, float value);
    status_t AddDouble(const char* name, double value);

    // Lookups read the index-th value of the named field; a missing name is
    // B_NAME_NOT_FOUND, a field of another type B_BAD_TYPE, a missing index
    // B_BAD_INDEX. The output is untouched on failure.
    status_t FindData(const char* name, type_code type, int32 index, const void** data,
                      ssize_t* numBytes) const;
    status_t FindData(const char* name, type_code type, const void** data, ssize_t* numBytes) const;
    status_t FindString(const char* name, int32 index, const char** string) const;
    status_t FindString(const char* name, const char** string) const;
    status_t FindString(const char* name, std::string* string) const;
    const char* GetString(const char* name, const char* defaultValue) const;
    status_t FindBool(const char* name, bool* value) const;
    status_t FindBool(const char* name, int32 index, bool* value) const;
    status_t FindInt8(const char* name, int8* value) const;
    status_t FindInt8(const char* name, int32 index, int8* value) const;
    status_t FindInt16(const char* name, int16* value) const;
    status_t FindInt16(const char* name, int32 index, int16* value) const;
    status_t FindInt32(const char* name, int32* value) const;
    status_t FindInt32(const char* name, int32 index, int32* value) const;
    status_t FindInt64(const char* name, int64* value) const;
    status_t FindInt64(const char* name, int32 index, int64* value) const;
    status_t FindFloat(const char* name, float* value) const;
    status_t FindFloat(const char* name, int32 index, float* value) const;
    status_t FindDouble(const char* name, double* value) const;
    status_t FindDouble(const char* name, int32 index, double* value) const;

    // Field introspection, in insertion order.
    status_t GetInfo(const char* name, type_code* type, int32* count = nullptr) const;
    status_t GetInfo(type_code type, int32 index, const char** name, type_code* typeFound,
                     int32* count = nullptr) const;
    int32 CountNames(type_code type) const;
    bool HasData(const char* name, type_code type = B_ANY_TYPE, int32 index = 0) const;
    bool IsEmpty() const;
    status_t RemoveName(const char* name);
    status_t MakeEmpty();
    void PrintToStream() const;

    // The message as one block of bytes, for storing or sending it whole
    // (host byte order; what, then each field with its name, type and
    // values). FlattenedSize is what Flatten needs; Flatten returns
    // B_BUFFER_OVERFLOW when `size` is short. Unflatten replaces this
    // message with the one in `buffer`, or leaves it untouched and returns
    // B_BAD_VALUE when the bytes are not a whole, well-formed message.
    // Any thread (not shared without a lock).
    ssize_t FlattenedSize() const;
    status_t Flatten(char* buffer, ssize_t size) const;
    status_t Unflatten(const char* buffer, ssize_t size);

private:
    struct Field {
        std::string name;
        type_code type;
        std::vector<std::vector<uint8>> values;
    };
    Field* mFind(const char* name);
    const Field* mFind(const char* name) const;
    std::vector<Field> fFields;
};
