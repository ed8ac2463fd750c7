// Typed file resources of a deliverable, laid down at build time in the
// file's own resource section (layout in <Resources.h>, which reads them
// back). Use each macro at namespace scope in one source file of the
// deliverable:
//
//   ZMEDIA_FILE_TYPE("application/x-vnd.Be-elfexecutable");
//   ZMEDIA_APP_SIGNATURE("application/x-vnd.example.Thing");
//   ZMEDIA_APP_FLAGS(B_SINGLE_LAUNCH);
//   ZMEDIA_APP_VERSION(1, 0, 1, B_APPV_BETA, 18, "Thing", "Thing 1.0 Beta 1 Build 18");
//   ZMEDIA_SUPPORTED_TYPES();   // an empty list
//   ZMEDIA_LARGE_ICON(pixels);  // constexpr ZIcon<32>
//   ZMEDIA_MINI_ICON(pixels);   // constexpr ZIcon<16>
//
// Everything is a constant expression, so the records are plain read-only
// data; nothing runs when the file loads.
#pragma once

#include <Resources.h>

#include <cstddef>

namespace zmedia_resources {

template <size_t N>
struct Record {
    resource_record_header header;
    // One word stands in for empty data; the header's size says 0.
    uint8 data[N ? N : 4];
};

template <size_t NameN>
constexpr void SetHeader(resource_record_header& header, type_code type, int32 id,
                         const char (&name)[NameN], size_t size)
{
    static_assert(NameN <= B_RESOURCE_NAME_LENGTH, "resource name too long");
    header.magic = B_RESOURCE_RECORD_MAGIC;
    header.type = type;
    header.id = id;
    header.size = (uint32)size;
    for (size_t i = 0; i < B_RESOURCE_NAME_LENGTH; i++)
        header.name[i] = i < NameN ? name[i] : '\0';
}

// Host byte order, as the reader expects.
constexpr void PutWord(uint8* at, uint32 value)
{
    for (int i = 0; i < 4; i++) {
        const int shift = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 8 * i : 8 * (3 - i);
        at[i] = uint8(value >> shift);
    }
}

template <size_t NameN, size_t N>
constexpr Record<N> String(type_code type, int32 id, const char (&name)[NameN], const char (&value)[N])
{
    Record<N> record{};
    SetHeader(record.header, type, id, name, N);
    for (size_t i = 0; i < N; i++)
        record.data[i] = uint8(value[i]);
    return record;
}

template <size_t NameN>
constexpr Record<4> Word(type_code type, int32 id, const char (&name)[NameN], uint32 value)
{
    Record<4> record{};
    SetHeader(record.header, type, id, name, 4);
    PutWord(record.data, value);
    return record;
}

template <size_t NameN>
constexpr Record<0> Empty(type_code type, int32 id, const char (&name)[NameN])
{
    Record<0> record{};
    SetHeader(record.header, type, id, name, 0);
    return record;
}

template <size_t ShortN, size_t LongN>
constexpr Record<sizeof(version_info)> Version(uint32 major, uint32 middle, uint32 minor,
                                               uint32 variety, uint32 internal,
                                               const char (&shortInfo)[ShortN],
                                               const char (&longInfo)[LongN])
{
    static_assert(ShortN <= 64 && LongN <= 256, "version texts too long");
    static_assert(sizeof(version_info) == 5 * 4 + 64 + 256, "version_info has padding");
    Record<sizeof(version_info)> record{};
    SetHeader(record.header, B_VERSION_INFO_TYPE, 1, B_APP_VERSION_RESOURCE_NAME,
              sizeof(version_info));
    const uint32 words[5] = {major, middle, minor, variety, internal};
    for (int i = 0; i < 5; i++)
        PutWord(record.data + 4 * i, words[i]);
    for (size_t i = 0; i < ShortN; i++)
        record.data[20 + i] = uint8(shortInfo[i]);
    for (size_t i = 0; i < LongN; i++)
        record.data[20 + 64 + i] = uint8(longInfo[i]);
    return record;
}

}  // namespace zmedia_resources

// A square RGBA picture for an icon resource, built by constexpr code.
template <size_t Size>
struct ZIcon {
    uint8 rgba[Size * Size * 4];

    constexpr void Set(size_t x, size_t y, uint8 r, uint8 g, uint8 b, uint8 a)
    {
        uint8* p = rgba + 4 * (y * Size + x);
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }
};

namespace zmedia_resources {

template <size_t Size, size_t NameN>
constexpr Record<sizeof(resource_icon_header) + Size * Size * 4> Icon(type_code type,
                                                                      const char (&name)[NameN],
                                                                      const ZIcon<Size>& icon)
{
    constexpr size_t kSize = sizeof(resource_icon_header) + Size * Size * 4;
    Record<kSize> record{};
    SetHeader(record.header, type, 101, name, kSize);
    PutWord(record.data + 0, Size);
    PutWord(record.data + 4, Size);
    PutWord(record.data + 8, 4);
    for (size_t i = 0; i < Size * Size * 4; i++)
        record.data[sizeof(resource_icon_header) + i] = icon.rgba[i];
    return record;
}

}  // namespace zmedia_resources

#define ZMEDIA_RESOURCE_CAT2(a, b) a##b
#define ZMEDIA_RESOURCE_CAT(a, b) ZMEDIA_RESOURCE_CAT2(a, b)
// `used` keeps a record nobody refers to; the section keeps it in the file.
#define ZMEDIA_RESOURCE(value)                                                                   \
    __attribute__((section(B_RESOURCE_SECTION_NAME), used)) static constexpr auto                \
        ZMEDIA_RESOURCE_CAT(zmediaResource, __COUNTER__) = value

#define ZMEDIA_FILE_TYPE(mime) \
    ZMEDIA_RESOURCE(zmedia_resources::String(B_MIME_STRING_TYPE, 1, B_FILE_TYPE_RESOURCE_NAME, mime))
#define ZMEDIA_APP_SIGNATURE(mime)                                                             \
    ZMEDIA_RESOURCE(                                                                           \
        zmedia_resources::String(B_MIME_STRING_TYPE, 1, B_APP_SIGNATURE_RESOURCE_NAME, mime))
#define ZMEDIA_APP_FLAGS(flags) \
    ZMEDIA_RESOURCE(zmedia_resources::Word(B_APP_FLAGS_TYPE, 1, B_APP_FLAGS_RESOURCE_NAME, flags))
#define ZMEDIA_APP_VERSION(major, middle, minor, variety, internal, shortInfo, longInfo) \
    ZMEDIA_RESOURCE(zmedia_resources::Version(major, middle, minor, variety, internal, \
                                              shortInfo, longInfo))
#define ZMEDIA_SUPPORTED_TYPES() \
    ZMEDIA_RESOURCE(zmedia_resources::Empty(B_MIME_LIST_TYPE, 1, B_SUPPORTED_TYPES_RESOURCE_NAME))
#define ZMEDIA_LARGE_ICON(icon) \
    ZMEDIA_RESOURCE(zmedia_resources::Icon(B_LARGE_ICON_TYPE, B_LARGE_ICON_RESOURCE_NAME, icon))
#define ZMEDIA_MINI_ICON(icon) \
    ZMEDIA_RESOURCE(zmedia_resources::Icon(B_MINI_ICON_TYPE, B_MINI_ICON_RESOURCE_NAME, icon))
