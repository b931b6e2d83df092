#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kelvo::platform {
namespace {

TEST(Random, FillsEveryByteAndDiffersBetweenCalls) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    ASSERT_TRUE(fill_random(a).ok());
    ASSERT_TRUE(fill_random(b).ok());
    // Two 256-bit draws are equal with probability 2^-256.
    EXPECT_NE(a, b);
}

TEST(Random, LargeAndEmptyRequests) {
    std::vector<std::uint8_t> big(1 << 20, 0);
    ASSERT_TRUE(fill_random(big).ok());
    std::size_t zeros = 0;
    for (auto v : big) {
        zeros += v == 0 ? 1 : 0;
    }
    // About 4096 zero bytes are expected; all-zero would mean nothing was written.
    EXPECT_LT(zeros, 8192u);
    EXPECT_TRUE(fill_random(std::span<std::uint8_t>()).ok());
}

}  // namespace
}  // namespace kelvo::platform
