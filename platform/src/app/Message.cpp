// BMessage: named, typed fields, each a list of values of one type, kept in
// the order they were first added.

#include "Message.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// A usable field name is non-empty and at most B_FIELD_NAME_LENGTH bytes long, terminator not
// counted. Only AddData asks this; lookups need just a non-null name, since a name that could
// never be added is simply not found.
bool ValidName(const char* name)
{
    return name != nullptr && name[0] != '\0' && std::strlen(name) <= B_FIELD_NAME_LENGTH;
}

// Reads a fixed-size value; the output is written only on success.
template <typename T>
status_t FindValue(const BMessage& message, const char* name, type_code type, int32 index,
                   T* value)
{
    // Checked here because FindData never sees the caller's pointer, only the local one below.
    if (value == nullptr)
        return B_BAD_VALUE;
    const void* data = nullptr;
    ssize_t size = 0;
    status_t status = message.FindData(name, type, index, &data, &size);
    if (status != B_OK)
        return status;
    // The type code alone does not prove the size: AddData takes any byte count under any type.
    // Without this test the copy below could read past the stored bytes.
    if (size != ssize_t(sizeof(T)))
        return B_BAD_VALUE;
    // Copied bytewise, as the stored bytes are a plain byte array with no promise of alignment for
    // T.
    std::memcpy(value, data, sizeof(T));
    return B_OK;
}

// Turns a type code into four printable characters, highest byte first: 0x52454354 gives "RECT",
// and 0x00000041 gives "...A". Bytes outside printable ASCII become dots, so the result always has
// four characters and a terminator.
void TypeText(type_code type, char out[5])
{
    for (int i = 0; i < 4; i++) {
        const char c = char((type >> (24 - 8 * i)) & 0xff);
        out[i] = (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    out[4] = '\0';
}

}  // namespace

BMessage::BMessage() : what(0) {}

BMessage::BMessage(uint32 inWhat) : what(inWhat) {}

// The copy has its own fields and bytes, so it stays valid after the original is changed or
// deleted. BLooper::PostMessage relies on this when it queues a copy of the caller's message.
BMessage::BMessage(const BMessage& other) = default;

BMessage& BMessage::operator=(const BMessage& other) = default;

BMessage::~BMessage() = default;

// Linear search by exact, case-sensitive name. The name must not be null, as comparing a
// std::string with a null pointer is undefined; callers check first.
BMessage::Field* BMessage::mFind(const char* name)
{
    for (Field& field : fFields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

const BMessage::Field* BMessage::mFind(const char* name) const
{
    for (const Field& field : fFields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

// Appends one value to the named field, creating the field on first use. All refusals come before
// any change, so a failed call leaves the message as it was. Zero bytes are accepted, even with
// null data, and count as a value of their own.
status_t BMessage::AddData(const char* name, type_code type, const void* data, ssize_t numBytes,
                           bool isFixedSize, int32 count)
{
    // B_ANY_TYPE is the wildcard of the lookups, so no field may be stored under it.
    if (!ValidName(name) || type == B_ANY_TYPE || numBytes < 0 ||
        (data == nullptr && numBytes > 0))
        return B_BAD_VALUE;

    Field* field = mFind(name);
    // A field holds values of one type only; a second type under the same name is refused rather
    // than replacing the first.
    if (field != nullptr && field->type != type)
        return B_BAD_TYPE;

    const uint8* bytes = static_cast<const uint8*>(data);
    // The bytes are copied before the field list is touched, so data may point into this same
    // message, and a failed allocation here leaves no field without values.
    std::vector<uint8> value(bytes, bytes + numBytes);
    if (field == nullptr) {
        fFields.push_back(Field{name, type, {}});
        // The pointer is taken after the insertion, and names the field just put at the end, which
        // keeps the order of first adding.
        field = &fFields.back();
    }
    field->values.push_back(std::move(value));
    return B_OK;
}

status_t BMessage::AddString(const char* name, const char* string)
{
    if (string == nullptr)
        return B_BAD_VALUE;
    // The terminator is stored as part of the value, so "abc" takes 4 bytes and "" takes 1.
    // FindString refuses a value that lacks it.
    return AddData(name, B_STRING_TYPE, string, ssize_t(std::strlen(string) + 1), false);
}

status_t BMessage::AddBool(const char* name, bool value)
{
    return AddData(name, B_BOOL_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt8(const char* name, int8 value)
{
    return AddData(name, B_INT8_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt16(const char* name, int16 value)
{
    return AddData(name, B_INT16_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt32(const char* name, int32 value)
{
    return AddData(name, B_INT32_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt64(const char* name, int64 value)
{
    return AddData(name, B_INT64_TYPE, &value, sizeof value);
}

status_t BMessage::AddFloat(const char* name, float value)
{
    return AddData(name, B_FLOAT_TYPE, &value, sizeof value);
}

status_t BMessage::AddDouble(const char* name, double value)
{
    return AddData(name, B_DOUBLE_TYPE, &value, sizeof value);
}

// Lends a pointer to the message's own bytes instead of copying them; it must not be used after
// the field is removed or the message emptied or destroyed. Name, type and index are tested in
// that order, and the outputs are written only on success. For a zero-length value the result is
// B_OK, but the pointer may be null.
status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data,
                            ssize_t* numBytes) const
{
    if (name == nullptr || data == nullptr)
        return B_BAD_VALUE;
    const Field* field = mFind(name);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (type != B_ANY_TYPE && field->type != type)
        return B_BAD_TYPE;
    // With three values the valid indexes are 0 to 2. The negative test comes first because the
    // cast would turn -1 into a huge number.
    if (index < 0 || size_t(index) >= field->values.size())
        return B_BAD_INDEX;
    const std::vector<uint8>& value = field->values[size_t(index)];
    *data = value.data();
    if (numBytes != nullptr)
        *numBytes = ssize_t(value.size());
    return B_OK;
}

status_t BMessage::FindData(const char* name, type_code type, const void** data,
                            ssize_t* numBytes) const
{
    return FindData(name, type, 0, data, numBytes);
}

status_t BMessage::FindString(const char* name, int32 index, const char** string) const
{
    if (string == nullptr)
        return B_BAD_VALUE;
    const void* data = nullptr;
    ssize_t size = 0;
    status_t status = FindData(name, B_STRING_TYPE, index, &data, &size);
    if (status != B_OK)
        return status;
    // Strings added through AddData may lack their terminator.
    if (size <= 0 || static_cast<const char*>(data)[size - 1] != '\0')
        return B_BAD_VALUE;
    *string = static_cast<const char*>(data);
    return B_OK;
}

status_t BMessage::FindString(const char* name, const char** string) const
{
    return FindString(name, 0, string);
}

// Copies the text, so the result outlives the message. On failure the caller's string keeps its
// old content; on success the copy ends at the first NUL, even if the value holds more bytes.
status_t BMessage::FindString(const char* name, std::string* string) const
{
    if (string == nullptr)
        return B_BAD_VALUE;
    const char* text = nullptr;
    status_t status = FindString(name, 0, &text);
    if (status == B_OK)
        string->assign(text);
    return status;
}

// The default is returned for every failure, a wrong type or missing terminator included, not just
// for an absent name. A found text still belongs to the message.
const char* BMessage::GetString(const char* name, const char* defaultValue) const
{
    const char* text = nullptr;
    return FindString(name, 0, &text) == B_OK ? text : defaultValue;
}

status_t BMessage::FindBool(const char* name, bool* value) const
{
    return FindBool(name, 0, value);
}

status_t BMessage::FindBool(const char* name, int32 index, bool* value) const
{
    if (value == nullptr)
        return B_BAD_VALUE;
    // Read as a byte: data added through AddData may hold any byte value.
    uint8 byte = 0;
    status_t status = FindValue(*this, name, B_BOOL_TYPE, index, &byte);
    if (status == B_OK)
        *value = byte != 0;
    return status;
}

// The numeric getters convert nothing: an int8 field asked for as int32 gives B_BAD_TYPE, even
// though the value would fit.
status_t BMessage::FindInt8(const char* name, int8* value) const
{
    return FindValue(*this, name, B_INT8_TYPE, 0, value);
}

status_t BMessage::FindInt8(const char* name, int32 index, int8* value) const
{
    return FindValue(*this, name, B_INT8_TYPE, index, value);
}

status_t BMessage::FindInt16(const char* name, int16* value) const
{
    return FindValue(*this, name, B_INT16_TYPE, 0, value);
}

status_t BMessage::FindInt16(const char* name, int32 index, int16* value) const
{
    return FindValue(*this, name, B_INT16_TYPE, index, value);
}

status_t BMessage::FindInt32(const char* name, int32* value) const
{
    return FindValue(*this, name, B_INT32_TYPE, 0, value);
}

status_t BMessage::FindInt32(const char* name, int32 index, int32* value) const
{
    return FindValue(*this, name, B_INT32_TYPE, index, value);
}

status_t BMessage::FindInt64(const char* name, int64* value) const
{
    return FindValue(*this, name, B_INT64_TYPE, 0, value);
}

status_t BMessage::FindInt64(const char* name, int32 index, int64* value) const
{
    return FindValue(*this, name, B_INT64_TYPE, index, value);
}

status_t BMessage::FindFloat(const char* name, float* value) const
{
    return FindValue(*this, name, B_FLOAT_TYPE, 0, value);
}

status_t BMessage::FindFloat(const char* name, int32 index, float* value) const
{
    return FindValue(*this, name, B_FLOAT_TYPE, index, value);
}

status_t BMessage::FindDouble(const char* name, double* value) const
{
    return FindValue(*this, name, B_DOUBLE_TYPE, 0, value);
}

status_t BMessage::FindDouble(const char* name, int32 index, double* value) const
{
    return FindValue(*this, name, B_DOUBLE_TYPE, index, value);
}

status_t BMessage::GetInfo(const char* name, type_code* type, int32* count) const
{
    if (name == nullptr)
        return B_BAD_VALUE;
    const Field* field = mFind(name);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (type != nullptr)
        *type = field->type;
    if (count != nullptr)
        *count = int32(field->values.size());
    return B_OK;
}

// Walks the fields in order of first adding and counts only those that match the type. With fields
// of type int32, string, int32, asking for int32 at index 1 finds the third field. The name handed
// out points into the message.
status_t BMessage::GetInfo(type_code type, int32 index, const char** name, type_code* typeFound,
                           int32* count) const
{
    if (index < 0)
        return B_BAD_INDEX;
    int32 seen = 0;
    for (const Field& field : fFields) {
        if (type != B_ANY_TYPE && field.type != type)
            continue;
        // The counter steps on each match, whether or not it is the one wanted, so after the loop
        // it tells whether the type occurred at all.
        if (seen++ == index) {
            if (name != nullptr)
                *name = field.name.c_str();
            if (typeFound != nullptr)
                *typeFound = field.type;
            if (count != nullptr)
                *count = int32(field.values.size());
            return B_OK;
        }
    }
    // No match at all is B_BAD_TYPE, so an empty message gives that even for B_ANY_TYPE; too few
    // matches is B_BAD_INDEX.
    return seen == 0 ? B_BAD_TYPE : B_BAD_INDEX;
}

// Counts fields, not values: one field with five values counts once. Indexes from 0 to this count
// minus one are valid for GetInfo with the same type.
int32 BMessage::CountNames(type_code type) const
{
    int32 count = 0;
    for (const Field& field : fFields) {
        if (type == B_ANY_TYPE || field.type == type)
            count++;
    }
    return count;
}

bool BMessage::HasData(const char* name, type_code type, int32 index) const
{
    // FindData insists on a place for the pointer, though only its status matters here.
    const void* data = nullptr;
    return FindData(name, type, index, &data, nullptr) == B_OK;
}

bool BMessage::IsEmpty() const
{
    return fFields.empty();
}

status_t BMessage::RemoveName(const char* name)
{
    if (name == nullptr)
        return B_BAD_VALUE;
    for (auto it = fFields.begin(); it != fFields.end(); ++it) {
        if (it->name == name) {
            // Erasing invalidates the iterator, so the loop must end here. One removal is enough,
            // because AddData never makes a second field of the same name.
            fFields.erase(it);
            return B_OK;
        }
    }
    return B_NAME_NOT_FOUND;
}

// Drops the fields only; the what code stays.
status_t BMessage::MakeEmpty()
{
    fFields.clear();
    return B_OK;
}

void BMessage::PrintToStream() const
{
    char whatText[5];
    TypeText(what, whatText);
    std::printf("BMessage('%s') {\n", whatText);
    for (const Field& field : fFields) {
        char typeText[5];
        TypeText(field.type, typeText);
        for (size_t i = 0; i < field.values.size(); i++) {
            const std::vector<uint8>& v = field.values[i];
            std::printf("    %s[%zu], type = '%s', ", field.name.c_str(), i, typeText);
            // The argument only picks the type: its value is overwritten with the stored bytes. It
            // reads sizeof sample bytes unchecked, so each branch below compares the size before
            // calling it.
            auto as = [&v](auto sample) {
                std::memcpy(&sample, v.data(), sizeof sample);
                return sample;
            };
            // A value whose size or terminator does not fit its type falls through to the last
            // branch, which prints just its byte count.
            if (field.type == B_STRING_TYPE && !v.empty() && v.back() == '\0')
                std::printf("\"%s\"\n", reinterpret_cast<const char*>(v.data()));
            else if (field.type == B_BOOL_TYPE && v.size() == sizeof(bool))
                std::printf("%s\n", as(uint8()) != 0 ? "true" : "false");
            else if (field.type == B_INT8_TYPE && v.size() == 1)
                std::printf("%d\n", int(as(int8())));
            else if (field.type == B_INT16_TYPE && v.size() == 2)
                std::printf("%d\n", int(as(int16())));
            else if (field.type == B_INT32_TYPE && v.size() == 4)
                std::printf("%" PRId32 "\n", as(int32()));
            else if (field.type == B_INT64_TYPE && v.size() == 8)
                std::printf("%" PRId64 "\n", as(int64()));
            else if (field.type == B_FLOAT_TYPE && v.size() == sizeof(float))
                std::printf("%g\n", double(as(float())));
            else if (field.type == B_DOUBLE_TYPE && v.size() == sizeof(double))
                std::printf("%g\n", as(double()));
            else
                std::printf("%zu bytes\n", v.size());
        }
    }
    std::printf("}\n");
}
