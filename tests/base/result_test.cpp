/*
 * Tests Result<T>, which holds either a value or an error string. fail(...) converts into a failed
 * Result of any type, a plain value converts into a successful one, and a default-constructed
 * Result<void> is successful.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelvo {
namespace {

// Both returns rely on implicit conversion: fail(...) to a failed Result<int>, the int to a
// successful one.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return fail(std::string("not a digit: ") + c);
    }
    return c - '0';
}

TEST(Result, HoldsValueOrError) {
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit: x");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, MovesOnlyValues) {
    Result<std::unique_ptr<int>> r(std::make_unique<int>(5));
    // Calling value() on an rvalue lets a move-only payload be taken out.
    std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 5);
}

TEST(Result, VoidResult) {
    Result<void> ok;
    EXPECT_TRUE(ok.ok());
    Result<void> bad = fail("nope");
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "nope");
}

}  // namespace
}  // namespace kelvo
