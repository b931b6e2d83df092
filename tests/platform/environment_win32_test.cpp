// Windows-only behaviour of the environment: UTF-16 values and names without regard to case.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace kelvo::platform {
namespace {

TEST(Win32Environment, AValueWithAnUnpairedSurrogateIsNotUnicode) {
    // Set through the wide API directly, since set_variable takes UTF-8 text and could not express
    // this value.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KELVO_TEST_SURROGATE", L"ok\xDC00"));
    const Variable value = read_variable("KELVO_TEST_SURROGATE");
    // A null value removes the variable, done before the expectations so that a failure leaves
    // nothing behind.
    SetEnvironmentVariableW(L"KELVO_TEST_SURROGATE", nullptr);
    EXPECT_EQ(value.state, Variable::State::NotUnicode);
    EXPECT_EQ(value.text, "");
}

TEST(Win32Environment, NamesMatchWithoutRegardToCase) {
    ASSERT_TRUE(set_variable("KELVO_Test_Case", "\xD9\x83").ok());
    const Variable value = read_variable("kelvo_test_CASE");
    // Removed with a third spelling, so removal must also ignore case; the Unset check below
    // confirms it.
    ASSERT_TRUE(remove_variable("KELVO_TEST_CASE").ok());
    EXPECT_EQ(value.state, Variable::State::Text);
    EXPECT_EQ(value.text, "\xD9\x83");
    EXPECT_EQ(read_variable("KELVO_Test_Case").state, Variable::State::Unset);
}

TEST(Win32Environment, LongValuesAreReadWhole) {
    const std::string long_value(30000, 'v');  // the system allows up to 32767
    ASSERT_TRUE(set_variable("KELVO_TEST_LONG", long_value).ok());
    const Variable value = read_variable("KELVO_TEST_LONG");
    ASSERT_TRUE(remove_variable("KELVO_TEST_LONG").ok());
    // Comparing with == and streaming only the size keeps a failure message from printing 30000
    // characters.
    EXPECT_TRUE(value.text == long_value) << value.text.size() << " characters";
}

TEST(Win32Environment, NamesTheSystemCannotHoldAreRefused) {
    // An empty name and a name containing '=' cannot be stored, so setting them must fail and
    // reading them must give Unset.
    for (const char* name : {"", "A=B"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(set_variable(name, "x").ok());
        EXPECT_EQ(read_variable(name).state, Variable::State::Unset);
    }
}

}  // namespace
}  // namespace kelvo::platform
