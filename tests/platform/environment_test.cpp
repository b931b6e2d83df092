/*
 * Checks the portable environment calls against the live process environment and against an
 * EnvironmentBlock copy. The cases cover setting, reading and removing a variable, the states a
 * read reports, and a block that keeps its entries in insertion order with names compared as the
 * platform compares them.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

TEST(Environment, ReadsSetAndRemovedVariables) {
    // Leading and trailing spaces, non-ASCII bytes and '=' in the value show that nothing is
    // trimmed, re-encoded or split.
    ASSERT_TRUE(set_variable("KELVO_TEST_VALUE", "  \xD8\xA7 x=y ").ok());
    Variable set = read_variable("KELVO_TEST_VALUE");
    EXPECT_EQ(set.state, Variable::State::Text);
    EXPECT_EQ(set.text, "  \xD8\xA7 x=y ");

    // An empty value must still read as Text, not as Unset.
    ASSERT_TRUE(set_variable("KELVO_TEST_VALUE", "").ok());
    Variable empty = read_variable("KELVO_TEST_VALUE");
    EXPECT_EQ(empty.state, Variable::State::Text);
    EXPECT_EQ(empty.text, "");

    ASSERT_TRUE(remove_variable("KELVO_TEST_VALUE").ok());
    EXPECT_EQ(read_variable("KELVO_TEST_VALUE").state, Variable::State::Unset);
    // Removing a variable that is already absent is no error.
    EXPECT_TRUE(remove_variable("KELVO_TEST_VALUE").ok());
}

TEST(Environment, CurrentBlockHoldsTheProcessVariables) {
    ASSERT_TRUE(set_variable("KELVO_TEST_BLOCK", "a=b").ok());
    EnvironmentBlock block = EnvironmentBlock::current();
    // Removing the variable after current() shows that the block is a snapshot, not a live view.
    ASSERT_TRUE(remove_variable("KELVO_TEST_BLOCK").ok());
    const std::string* value = block.find("KELVO_TEST_BLOCK");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, "a=b");
}

TEST(EnvironmentBlock, SetReplacesInPlaceAndRemoveDropsEveryEntry) {
    EnvironmentBlock block;
    block.set("A", "1");
    block.set("B", "2");
    block.set("C", "3");
    block.set("B", "two");
    block.remove("A");
    block.remove("NOT_THERE");
    // B keeps the position of its first set, and removing an absent name changes nothing.
    EXPECT_EQ(block.entries(), (std::vector<EnvironmentEntry>{{"B", "two"}, {"C", "3"}}));
    EXPECT_EQ(block.find("A"), nullptr);
}

TEST(EnvironmentBlock, NamesCompareAsThePlatformCompares) {
    EnvironmentBlock block;
    block.set("Path", "x");
    block.set("PATH", "y");
    // Windows keeps one variable whatever its case; POSIX keeps two.
    EXPECT_EQ(block.entries().size(), same_variable_name("Path", "PATH") ? 1u : 2u);
    EXPECT_EQ(*block.find("PATH"), "y");
}

}  // namespace
}  // namespace kelvo::platform
