// BMessage: typed fields by key, insertion order, lookups that leave their
// output alone on failure, and deep copies.

#include <Message.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Lists each field name once, in index order. The loop ends at the first index for which GetInfo
// fails, so an empty message gives an empty list.
std::vector<std::string> Names(const BMessage& message)
{
    std::vector<std::string> names;
    const char* name = nullptr;
    for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, nullptr) == B_OK; i++)
        names.push_back(name);
    return names;
}

TEST(BMessage, EveryTypeRoundTrips)
{
    BMessage m(make_type_code('t', 'e', 's', 't'));
    ASSERT_EQ(B_OK, m.AddString("string", "text"));
    ASSERT_EQ(B_OK, m.AddBool("bool", true));
    ASSERT_EQ(B_OK, m.AddInt8("int8", -8));
    // The values need the full width of their types: -16000 does not fit in 8 bits, -2000000000
    // not in 16, -9000000000000000000 not in 32, and 1e300 not in a float. A field stored too
    // narrow would come back changed.
    ASSERT_EQ(B_OK, m.AddInt16("int16", -16000));
    ASSERT_EQ(B_OK, m.AddInt32("int32", -2000000000));
    ASSERT_EQ(B_OK, m.AddInt64("int64", -9000000000000000000LL));
    // 0.25 is exact in binary, so the comparison below can use plain equality.
    ASSERT_EQ(B_OK, m.AddFloat("float", 0.25f));
    ASSERT_EQ(B_OK, m.AddDouble("double", 1e300));

    const char* s = nullptr;
    bool b = false;
    int8 i8 = 0;
    int16 i16 = 0;
    int32 i32 = 0;
    int64 i64 = 0;
    float f = 0;
    double d = 0;
    ASSERT_EQ(B_OK, m.FindString("string", &s));
    EXPECT_STREQ("text", s);
    ASSERT_EQ(B_OK, m.FindBool("bool", &b));
    EXPECT_TRUE(b);
    ASSERT_EQ(B_OK, m.FindInt8("int8", &i8));
    EXPECT_EQ(-8, i8);
    ASSERT_EQ(B_OK, m.FindInt16("int16", &i16));
    EXPECT_EQ(-16000, i16);
    ASSERT_EQ(B_OK, m.FindInt32("int32", &i32));
    EXPECT_EQ(-2000000000, i32);
    ASSERT_EQ(B_OK, m.FindInt64("int64", &i64));
    EXPECT_EQ(-9000000000000000000LL, i64);
    ASSERT_EQ(B_OK, m.FindFloat("float", &f));
    EXPECT_EQ(0.25f, f);
    ASSERT_EQ(B_OK, m.FindDouble("double", &d));
    EXPECT_EQ(1e300, d);

    // The types in the order the fields were added above. With B_ANY_TYPE the index counts all
    // fields, so entry i belongs to the i-th add.
    const type_code expected[] = {B_STRING_TYPE, B_BOOL_TYPE,  B_INT8_TYPE,  B_INT16_TYPE,
                                  B_INT32_TYPE,  B_INT64_TYPE, B_FLOAT_TYPE, B_DOUBLE_TYPE};
    for (int32 i = 0; i < 8; i++) {
        const char* name = nullptr;
        type_code type = 0;
        int32 count = 0;
        ASSERT_EQ(B_OK, m.GetInfo(B_ANY_TYPE, i, &name, &type, &count));
        EXPECT_EQ(expected[i], type) << name;
        EXPECT_EQ(1, count) << name;
    }
    EXPECT_EQ(uint32(make_type_code('t', 'e', 's', 't')), m.what);
}

TEST(BMessage, FieldsKeepInsertionOrder)
{
    BMessage m;
    m.AddInt32("b", 1);
    m.AddInt32("a", 2);
    m.AddFloat("c", 3);
    m.AddInt32("b", 4);  // a second value does not move the field
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), Names(m));

    type_code type = 0;
    int32 count = 0;
    ASSERT_EQ(B_OK, m.GetInfo("b", &type, &count));
    EXPECT_EQ(B_INT32_TYPE, type);
    EXPECT_EQ(2, count);
    // CountNames counts names and not values: "b" holds two values but counts once, so "b" and "a"
    // make 2, and "c" brings the total to 3.
    EXPECT_EQ(2, m.CountNames(B_INT32_TYPE));
    EXPECT_EQ(3, m.CountNames(B_ANY_TYPE));

    const char* name = nullptr;
    // With a type given, the index runs over the fields of that type only: "b" is 0 and "a" is 1.
    ASSERT_EQ(B_OK, m.GetInfo(B_INT32_TYPE, 1, &name, &type));
    EXPECT_STREQ("a", name);
    // An index past the last matching field is B_BAD_INDEX, while a type that no field has is
    // B_BAD_TYPE even at index 0.
    EXPECT_EQ(B_BAD_INDEX, m.GetInfo(B_INT32_TYPE, 2, &name, &type));
    EXPECT_EQ(B_BAD_TYPE, m.GetInfo(B_DOUBLE_TYPE, 0, &name, &type));
}

TEST(BMessage, FirstValueByDefaultAndByIndex)
{
    BMessage m;
    m.AddInt32("v", 10);
    m.AddInt32("v", 20);
    int32 value = 0;
    // The form without an index reads the first value.
    ASSERT_EQ(B_OK, m.FindInt32("v", &value));
    EXPECT_EQ(10, value);
    ASSERT_EQ(B_OK, m.FindInt32("v", 1, &value));
    EXPECT_EQ(20, value);
}

// A lookup that has to fail. The status is the one FindInt32 gives, and the test derives the
// 64-bit result from it. The label becomes the test's name, so it may hold only letters, digits
// and underscores.
struct FailureCase {
    const char* label;
    const char* name;
    int32 index;
    status_t status;
};

// Parameter rows print readably, not as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.label;
}

class MessageLookupFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(MessageLookupFailure, LeavesOutputUntouched)
{
    BMessage m;
    m.AddInt32("int", 5);
    m.AddFloat("float", 1.5f);
    m.AddString("text", "t");
    const FailureCase& c = GetParam();

    // The start value matches no stored value, so any write to the output on failure is seen.
    int32 i32 = -77;
    EXPECT_EQ(c.status, m.FindInt32(c.name, c.index, &i32));
    EXPECT_EQ(-77, i32);

    int64 i64 = -77;
    // "int" holds 32-bit values, so a 64-bit lookup fails on the type. That holds for index 1 and
    // -1 as well, because the type is checked before the index. The other rows give the same
    // status for both widths.
    EXPECT_EQ(c.name == std::string("int") ? B_BAD_TYPE : c.status, m.FindInt64(c.name, c.index, &i64));
    EXPECT_EQ(-77, i64);

    const char* text = "untouched";
    std::string str = "untouched";
    // The "text" row is left out here, since its string lookups would succeed.
    if (std::string(c.name) != "text") {
        EXPECT_NE(B_OK, m.FindString(c.name, c.index, &text));
        // This form takes no index, and still fails for the rows with a bad index because "int" is
        // not a string field.
        EXPECT_NE(B_OK, m.FindString(c.name, &str));
        EXPECT_STREQ("untouched", text);
        EXPECT_EQ("untouched", str);
        EXPECT_STREQ("fallback", m.GetString(c.name, "fallback"));
    }
}

// A name that exists with another type gives B_BAD_TYPE, not B_NAME_NOT_FOUND. Only "int" passes
// both name and type, so only its rows reach the index check.
INSTANTIATE_TEST_SUITE_P(Cases, MessageLookupFailure,
                         testing::Values(FailureCase{"Missing", "missing", 0, B_NAME_NOT_FOUND},
                                         FailureCase{"OtherType", "float", 0, B_BAD_TYPE},
                                         FailureCase{"StringField", "text", 0, B_BAD_TYPE},
                                         FailureCase{"IndexPastEnd", "int", 1, B_BAD_INDEX},
                                         FailureCase{"NegativeIndex", "int", -1, B_BAD_INDEX}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(BMessage, AddingAnotherTypeToANameFails)
{
    BMessage m;
    // The first value fixes the type of the field. The refused adds below change neither that type
    // nor the count of one.
    ASSERT_EQ(B_OK, m.AddFloat("rate", 44100));
    EXPECT_EQ(B_BAD_TYPE, m.AddInt32("rate", 1));
    EXPECT_EQ(B_BAD_TYPE, m.AddString("rate", "x"));
    type_code type = 0;
    int32 count = 0;
    ASSERT_EQ(B_OK, m.GetInfo("rate", &type, &count));
    EXPECT_EQ(B_FLOAT_TYPE, type);
    EXPECT_EQ(1, count);
}

TEST(BMessage, RejectsBadArguments)
{
    BMessage m;
    EXPECT_EQ(B_BAD_VALUE, m.AddInt32(nullptr, 1));
    EXPECT_EQ(B_BAD_VALUE, m.AddInt32("", 1));
    EXPECT_EQ(B_BAD_VALUE, m.AddString("s", nullptr));
    EXPECT_EQ(B_BAD_VALUE, m.AddData("d", B_RAW_TYPE, nullptr, 4));
    // B_FIELD_NAME_LENGTH is itself still allowed and one character more is not, so the two calls
    // mark the exact limit.
    EXPECT_EQ(B_BAD_VALUE, m.AddData(std::string(B_FIELD_NAME_LENGTH + 1, 'n').c_str(), B_INT32_TYPE,
                                     "abcd", 4));
    EXPECT_EQ(B_OK, m.AddData(std::string(B_FIELD_NAME_LENGTH, 'n').c_str(), B_INT32_TYPE, "abcd", 4));
    // Only the name of the longest allowed length was stored. The refused adds left no empty
    // fields behind.
    EXPECT_EQ(1, m.CountNames(B_ANY_TYPE));

    // A value of the wrong size for its type is refused on lookup.
    ASSERT_EQ(B_OK, m.AddData("short", B_INT32_TYPE, "ab", 2));
    int32 value = 3;
    EXPECT_EQ(B_BAD_VALUE, m.FindInt32("short", &value));
    EXPECT_EQ(3, value);
    // So is a string without its terminator.
    ASSERT_EQ(B_OK, m.AddData("raw", B_STRING_TYPE, "abc", 3));
    const char* text = nullptr;
    EXPECT_EQ(B_BAD_VALUE, m.FindString("raw", &text));
    EXPECT_EQ(nullptr, text);
}

TEST(BMessage, RawDataAndAnyType)
{
    BMessage m;
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(B_OK, m.AddData("blob", B_RAW_TYPE, bytes, sizeof bytes));
    const void* data = nullptr;
    ssize_t size = 0;
    // B_ANY_TYPE finds the field whatever its type, and the size comes back in bytes.
    ASSERT_EQ(B_OK, m.FindData("blob", B_ANY_TYPE, &data, &size));
    ASSERT_EQ(ssize_t(sizeof bytes), size);
    EXPECT_EQ(0, std::memcmp(bytes, data, sizeof bytes));
    EXPECT_TRUE(m.HasData("blob"));
    EXPECT_TRUE(m.HasData("blob", B_RAW_TYPE));
    EXPECT_FALSE(m.HasData("blob", B_INT32_TYPE));
    // The field has one value, so index 1 is already past the end.
    EXPECT_FALSE(m.HasData("blob", B_RAW_TYPE, 1));
    // B_ANY_TYPE only selects on lookup; a stored value needs a real type.
    EXPECT_EQ(B_BAD_VALUE, m.AddData("other", B_ANY_TYPE, bytes, 1));
}

TEST(BMessage, CopiesAreDeep)
{
    BMessage a(make_type_code('a', 'b', 'c', 'd'));
    a.AddString("name", "first");
    a.AddInt32("n", 1);
    // Copy construction and assignment are both covered, and the loop below holds them to the same
    // results.
    BMessage b(a);
    BMessage c;
    c = a;
    // The original changes only after both copies exist. Shared storage would show up as a missing
    // "name" or as two values under "n".
    a.RemoveName("name");
    a.AddInt32("n", 2);

    for (const BMessage* copy : {&b, &c}) {
        EXPECT_EQ(uint32(make_type_code('a', 'b', 'c', 'd')), copy->what);
        EXPECT_STREQ("first", copy->GetString("name", nullptr));
        int32 count = 0;
        // A null type output is allowed when only the count is wanted.
        ASSERT_EQ(B_OK, copy->GetInfo("n", nullptr, &count));
        EXPECT_EQ(1, count);
    }
}

TEST(BMessage, RemoveAndEmpty)
{
    BMessage m;
    EXPECT_TRUE(m.IsEmpty());
    m.AddInt32("a", 1);
    m.AddInt32("b", 2);
    EXPECT_FALSE(m.IsEmpty());
    EXPECT_EQ(B_OK, m.RemoveName("a"));
    EXPECT_EQ(B_NAME_NOT_FOUND, m.RemoveName("a"));
    EXPECT_EQ((std::vector<std::string>{"b"}), Names(m));
    // A removed name can come back with another type.
    EXPECT_EQ(B_OK, m.AddFloat("a", 1));
    // A name that was removed and added again goes to the end and does not get its old place back.
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), Names(m));
    EXPECT_EQ(B_OK, m.MakeEmpty());
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(B_NAME_NOT_FOUND, m.GetInfo("b", nullptr));
}

TEST(BMessage, PrintToStreamShowsEveryValue)
{
    BMessage m(make_type_code('d', 'e', 'm', 'o'));
    m.AddString("label", "hi");
    m.AddInt32("count", 3);
    m.AddInt32("count", 4);
    m.AddFloat("rate", 0.5f);
    // Flushed before capturing, so text still in the buffer from earlier does not end up in the
    // captured output. The flush after printing makes sure all of the message is there to be read.
    fflush(stdout);
    testing::internal::CaptureStdout();
    m.PrintToStream();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Fields print in insertion order with one line per value, so "count" appears with index 0 and
    // 1. The message code and the field types print as four characters.
    EXPECT_EQ("BMessage('demo') {\n"
              "    label[0], type = 'CSTR', \"hi\"\n"
              "    count[0], type = 'LONG', 3\n"
              "    count[1], type = 'LONG', 4\n"
              "    rate[0], type = 'FLOT', 0.5\n"
              "}\n",
              out);
}

}  // namespace
