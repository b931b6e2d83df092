/*
 * Tests make_nonce and complete_policy against random sources whose output is known in advance.
 * make_nonce reads eight bytes from a RandomSource and writes them as a little-endian unsigned
 * decimal number. complete_policy puts a fresh nonce into each nonce placeholder of the page it is
 * given, changing the page in place. It adds each nonce and each inline hash to the matching
 * directive, and creates script-src or style-src with 'self' when that directive is missing. It
 * returns the finished header text, or the source's error when a draw fails.
 */
#include "shell/local_pages/content_security_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace kelvo::shell {
namespace {

// Hands out 1, 2, 3, ... as little-endian 64-bit numbers.
RandomSource counting_source() {
    // The counter lives in a shared_ptr, so every copy of the returned function advances the same
    // count and the draws stay 1, 2, 3 across copies.
    auto next = std::make_shared<std::uint64_t>(0);
    return [next](std::span<std::uint8_t> out) -> Result<void> {
        ++*next;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Only the first eight bytes carry the count, least significant first; any further
            // bytes are zero. For example, the third call asked for eight bytes writes
            // 3,0,0,0,0,0,0,0, which reads back as 3.
            out[i] = i < 8 ? static_cast<std::uint8_t>(*next >> (8 * i)) : 0;
        }
        return {};
    };
}

RandomSource fixed_source(std::array<std::uint8_t, 8> bytes) {
    return [bytes](std::span<std::uint8_t> out) -> Result<void> {
        // Copies at most eight bytes, so a request for more leaves the rest of out as it was.
        std::memcpy(out.data(), bytes.data(), std::min(out.size(), bytes.size()));
        return {};
    };
}

TEST(MakeNonce, EightBytesInDecimal) {
    struct Case {
        std::array<std::uint8_t, 8> bytes;
        std::string_view nonce;
    };
    // The last byte is the most significant: {0,1,...} gives 1 × 256 = 256, 0x80 in the top byte
    // gives 2^63, and all 0xff gives 2^64 − 1, the largest value, with no sign.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 1, 0, 0, 0, 0, 0, 0}, "256"},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, "9223372036854775808"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        Result<std::string> nonce = make_nonce(fixed_source(c.bytes));
        ASSERT_TRUE(nonce.ok());
        EXPECT_EQ(*nonce, c.nonce);
    }
}

TEST(CompletePolicy, EachPlaceholderGetsItsOwnNonceInOrder) {
    const std::vector<config::PolicyDirective> policy = config::parse_policy(
        "default-src 'self'; style-src 'self' 'unsafe-inline' http://127.0.0.1:*");
    std::string page = "<style nonce=\"" + std::string(config::style_nonce_placeholder) +
                       "\">a{}</style><style nonce=\"" +
                       std::string(config::style_nonce_placeholder) + "\">b{}</style>";
    // With no hashes and the counting source, the first placeholder in the page gets nonce 1 and
    // the second gets nonce 2.
    Result<std::string> header = complete_policy(policy, page, {}, counting_source());
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(page, R"(<style nonce="1">a{}</style><style nonce="2">b{}</style>)");
    // The nonces are appended after the configured sources of style-src, in placeholder order, and
    // 'unsafe-inline' is kept.
    EXPECT_EQ(*header,
              "default-src 'self'; style-src 'self' 'unsafe-inline' http://127.0.0.1:* "
              "'nonce-1' 'nonce-2'");
}

TEST(CompletePolicy, ScriptsFirstThenStylesAndMissingDirectivesAreAdded) {
    const std::vector<config::PolicyDirective> policy =
        config::parse_policy("default-src https://kelvo.io");
    // The style placeholder comes first in the text, yet it gets the second nonce.
    std::string page = std::string(config::style_nonce_placeholder) + " " +
                       std::string(config::script_nonce_placeholder);
    const config::InlineHash hashes[] = {
        {config::InlineKind::Style, "'sha256-style'"},
        {config::InlineKind::Script, "'sha256-script'"},
    };
    Result<std::string> header = complete_policy(policy, page, hashes, counting_source());
    ASSERT_TRUE(header.ok());
    // The script placeholder was replaced first, so it holds the first nonce.
    EXPECT_EQ(page, "2 1");
    // default-src gets nothing. The two missing directives are appended script-src first, each as
    // 'self', then its nonce, then the hashes of its own kind.
    EXPECT_EQ(*header,
              "default-src https://kelvo.io; script-src 'self' 'nonce-1' 'sha256-script'; "
              "style-src 'self' 'nonce-2' 'sha256-style'");
}

TEST(CompletePolicy, HashesAloneExtendTheDirectiveAndSelfIsAddedOnce) {
    const std::vector<config::PolicyDirective> policy =
        config::parse_policy("style-src https://kelvo.io; script-src 'self'");
    std::string page = "<p>no inline blocks</p>";
    const config::InlineHash hashes[] = {
        {config::InlineKind::Style, "'sha256-a'"},
        {config::InlineKind::Style, "'sha256-b'"},
        {config::InlineKind::Script, "'sha256-c'"},
    };
    // The page has no placeholder, so the random source is never drawn from and only the hashes
    // change the header.
    Result<std::string> header = complete_policy(policy, page, hashes, counting_source());
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(page, "<p>no inline blocks</p>");
    // style-src lacked 'self' and gains it before its hashes; script-src already had it and does
    // not get a second one.
    EXPECT_EQ(*header,
              "style-src https://kelvo.io 'self' 'sha256-a' 'sha256-b'; "
              "script-src 'self' 'sha256-c'");
}

TEST(CompletePolicy, NothingToAddLeavesThePolicyAsConfigured) {
    const std::string text = "default-src 'self' https://kelvo.io; img-src 'self' data:";
    std::string page = "<p>plain</p>";
    Result<std::string> header =
        complete_policy(config::parse_policy(text), page, {}, counting_source());
    ASSERT_TRUE(header.ok());
    // Parsing and completing with nothing to add gives back the configured text exactly,
    // separators included.
    EXPECT_EQ(*header, text);
    EXPECT_EQ(page, "<p>plain</p>");
}

TEST(CompletePolicy, FailsWhenTheRandomSourceFails) {
    std::string page(config::style_nonce_placeholder);
    Result<std::string> header =
        complete_policy(config::parse_policy("style-src 'self'"), page, {},
                        [](std::span<std::uint8_t>) -> Result<void> { return fail("no entropy"); });
    ASSERT_FALSE(header.ok());
    EXPECT_NE(header.error().find("no entropy"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::shell
