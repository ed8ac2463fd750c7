// Every variable a suite's ENVIRONMENT lists is set for each of its tests,
// with its value whole (spaces and '=' included). Run through CTest: the
// executable alone has none of them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

TEST(Environment, EveryDeclaredVariableReachesTheTest)
{
    EXPECT_EQ(Variable("ZMEDIA_TEST_FIRST"), "one");
    EXPECT_EQ(Variable("ZMEDIA_TEST_SECOND"), "two words");
    EXPECT_EQ(Variable("ZMEDIA_TEST_THIRD"), "a=b");
}

}  // namespace
