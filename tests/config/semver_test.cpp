/*
 * Checks parse_semantic_version against one table of accepted strings and one of refused strings.
 * Each accepted string must parse to the expected major, minor, patch, pre-release and build
 * parts, and must print back unchanged through to_string, so parsing and printing are tested
 * together as a round trip.
 */
#include "config/semver.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelvo::config {
namespace {

TEST(SemanticVersion, ParsesValidVersions) {
    struct Case {
        const char* text;
        SemanticVersion expected;
    };
    // Pre-release and build parts are split on dots into identifier lists, and hyphens stay inside
    // an identifier, as "x-y-z" and "--" show. The last case is the largest value a std::uint64_t
    // holds.
    const Case cases[] = {
        {"0.1.0", {0, 1, 0, {}, {}}},
        {"10.20.30", {10, 20, 30, {}, {}}},
        {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
        {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
        {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
        {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
        {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
        // Build identifiers may have leading zeros; "-" may appear inside the build part.
        {"1.0.0+001.a-b", {1, 0, 0, {}, {"001", "a-b"}}},
        {"1.0.0-rc.1+build-1", {1, 0, 0, {"rc", "1"}, {"build-1"}}},
        {"18446744073709551615.0.0", {std::numeric_limits<std::uint64_t>::max(), 0, 0, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_semantic_version(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
        // Printing must give back the input byte for byte, so every accepted case is written in
        // the form the printer produces.
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

TEST(SemanticVersion, RefusesInvalidVersions) {
    // The refused strings cover a missing or extra core number, leading zeros in core numbers, any
    // prefix or surrounding space, an empty part after '-' or '+', a character outside the
    // identifier set, a second '+', and one past the 64-bit maximum.
    const char* cases[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "1..3",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "-1.2.3",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-01",        // numeric pre-release identifier with a leading zero
        "1.2.3-alpha..1",  // empty identifier
        "1.2.3-alpha_1",
        "1.2.3+build!",
        "1.2.3+a+b",
        "18446744073709551616.0.0",  // one past the largest number
        "1.2.x",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Only ok() is checked here; the error text is not compared.
        EXPECT_FALSE(parse_semantic_version(text).ok());
    }
}

}  // namespace
}  // namespace kelvo::config
