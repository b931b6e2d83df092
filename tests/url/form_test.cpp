/*
 * Tests parse_form_urlencoded, which splits a form body into ordered name and value pairs, and
 * percent_decode, which turns valid %XX escapes into raw bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "url/url.h"

namespace kelvo::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The bytes the parser puts in place of a decoded name or value that is not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(FormUrlencoded, Parser) {
    const struct {
        std::string input;
        // Empty pieces between '&' are skipped, a piece without '=' gets an empty value, only the
        // first '=' splits, '+' becomes a space before escapes are decoded (so %2B stays '+'),
        // invalid escapes are kept as written, and repeated pairs all stay in order.
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"=", {{"", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%2B=%2b%20", {{"+", "+ "}}},
        {"%70ath=%2Fscans%3Fid%3D3", {{"path", "/scans?id=3"}}},
        {"a=%zz%4", {{"a", "%zz%4"}}},
        {"a=%FF", {{"a", kReplacement}}},
        {"a=\xC3", {{"a", kReplacement}}},
        {"%E2%82%AC=%e2%82%ac", {{"\xE2\x82\xAC", "\xE2\x82\xAC"}}},
        {"path=/a&path=/a", {{"path", "/a"}, {"path", "/a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_form_urlencoded(c.input), c.expected);
    }
}

TEST(FormUrlencoded, PercentDecodeLeavesInvalidEscapes) {
    // "%25" decodes to a single '%' that is not read again as the start of another escape.
    EXPECT_EQ(percent_decode("%25%s%1G"), "%%s%1G");
    EXPECT_EQ(percent_decode("\xE2\x80\xBD%25%2E"), "\xE2\x80\xBD%.");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    EXPECT_EQ(percent_decode("%ff+"), "\xFF+");  // bytes, and no plus-to-space
}

}  // namespace
}  // namespace kelvo::url
