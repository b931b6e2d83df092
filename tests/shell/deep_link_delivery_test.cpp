/*
 * Checks two ways a deep link enters the program. link_from_arguments picks a single link out of a
 * program's argument list. The delivery text is a JSON-style array of URL strings:
 * deep_link_delivery writes it and parse_deep_link_delivery reads it back. Accepted input yields
 * each parsed URL's serialized href. Any malformed or extra content rejects the whole delivery,
 * and the valid members in it are not kept either.
 */
#include "shell/deep_link_delivery.h"

#include <gtest/gtest.h>

namespace kelvo::shell {
namespace {

// Turns the URLs into href strings, so that the results compare with EXPECT_EQ and failures print
// readable text.
std::vector<std::string> hrefs(const std::vector<url::Url>& links) {
    std::vector<std::string> out;
    for (const auto& link : links) {
        out.push_back(link.href());
    }
    return out;
}

// The first argument is the program path and is skipped. Exactly one more argument must follow: it
// is trimmed of spaces, its scheme matches case-insensitively, and it must parse as a URL. Extra
// flags, other schemes or unparsable text give no link.
TEST(DeepLinkArguments, TakesOnlyALoneLinkOfAConfiguredScheme) {
    const std::vector<std::string> schemes{"kelvo"};
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"/opt/kelvo", "kelvo://open?path=/scans"}, "kelvo://open?path=/scans"},
        {{"kelvo.exe", "KELVO://open?path=/x"}, "kelvo://open?path=/x"},
        {{"kelvo", " kelvo://open?path=/x "}, "kelvo://open?path=/x"},
        {{"kelvo"}, nullptr},
        {{}, nullptr},
        {{"kelvo", "kelvo://open?path=/x", "--flag"}, nullptr},
        {{"kelvo", "--flag", "kelvo://open?path=/x"}, nullptr},
        {{"kelvo", "https://kelvo.io/scans"}, nullptr},
        {{"kelvo", "kelvo-other://open"}, nullptr},
        {{"kelvo", "open?path=/x"}, nullptr},
        {{"kelvo", "kelvo://[bad"}, nullptr},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : "(no argument)");
        auto link = link_from_arguments(arguments, schemes);
        if (expected == nullptr) {
            EXPECT_FALSE(link.has_value());
        } else {
            ASSERT_TRUE(link.has_value());
            EXPECT_EQ(link->href(), expected);
        }
    }
    // With no configured schemes, no link is accepted.
    EXPECT_FALSE(link_from_arguments({"kelvo", "kelvo://x"}, {}).has_value());
}

// Spaces, tabs, CR and LF are allowed around and inside the array. Members come back
// re-serialized: in the last case the scheme is lowercased and the space becomes %20.
TEST(DeepLinkDelivery, TakesAWholeArrayOfUrlStrings) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"(["kelvo://open?path=/x"])", {"kelvo://open?path=/x"}},
        {" \r\n\t[ \"kelvo://open?path=/a\" ,\n\"https://kelvo.io/b\" ]\n ",
         {"kelvo://open?path=/a", "https://kelvo.io/b"}},
        {"[]", {}},
        // Members are URLs as parsed: the serialization, not the text as sent.
        {R"(["KELVO://open?path=/a b"])", {"kelvo://open?path=/a%20b"}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto links = parse_deep_link_delivery(text);
        ASSERT_TRUE(links.has_value());
        EXPECT_EQ(hrefs(*links), expected);
    }
}

// Rejected inputs include a non-array, members that are not strings, nested arrays, text or a
// comma after the members, single quotes, comments, other leading bytes and a string byte that is
// not valid UTF-8. In each case the whole delivery is dropped.
TEST(DeepLinkDelivery, DropsAnythingElseWhole) {
    const char* cases[] = {
        "",
        " ",
        "null",
        R"("kelvo://open?path=/x")",
        R"({"url": "kelvo://open?path=/x"})",
        R"([1])",
        R"(["kelvo://open?path=/x", 2])",
        R"(["kelvo://open?path=/x", null])",
        R"([["kelvo://open?path=/x"]])",
        R"(["not a url", "kelvo://open?path=/x"])",
        R"(["kelvo://open?path=/x", "/relative"])",
        R"(["kelvo://open?path=/x"] x)",
        R"(["kelvo://open?path=/x"][])",
        R"(["kelvo://open?path=/x",])",
        R"(['kelvo://open?path=/x'])",
        R"(["kelvo://open?path=/x"] // note)",
        "\xEF\xBB\xBF[\"kelvo://open?path=/x\"]",
        "\v[\"kelvo://open?path=/x\"]",
        "[\"kelvo://open?path=/\xff\"]",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_deep_link_delivery(text).has_value());
    }
    // A NUL byte ends nothing: what follows it is text after the array, or a bad string.
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL. As const char*, the first two texts would stop at the
    // NUL and read as a valid delivery.
    const std::string with_nul[] = {
        "[\"kelvo://open?path=/a\"]\0[\"kelvo://evil\"] trailing"s,
        "[\"kelvo://open?path=/a\"]\0"s,
        "[\"kelvo://open?path=/a\0\"]"s,
        "\0[\"kelvo://open?path=/a\"]"s,
    };
    for (const std::string& text : with_nul) {
        SCOPED_TRACE(text.size());
        EXPECT_FALSE(parse_deep_link_delivery(text).has_value());
    }
}

// The round trip must keep every href. URL parsing turns the quote into %22 but leaves the
// backslash, so the writer escapes it as \\; the non-ASCII bytes come out percent-encoded.
TEST(DeepLinkDelivery, ReadsWhatItWrites) {
    std::vector<url::Url> links;
    for (const char* text : {"kelvo://open?path=/a\"b\\c", "https://kelvo.io/\xD9\x83"}) {
        links.push_back(*url::Url::parse(text));
    }
    const std::string delivery = deep_link_delivery(links);
    EXPECT_EQ(delivery, R"(["kelvo://open?path=/a%22b\\c","https://kelvo.io/%D9%83"])");
    auto back = parse_deep_link_delivery(delivery);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(hrefs(*back), hrefs(links));
}

}  // namespace
}  // namespace kelvo::shell
