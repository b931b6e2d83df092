// The web-platform-tests URL conformance data, run as tables.
#include <gtest/gtest.h>

#include <string>

#include "idna_fallback.h"
#include "url/idna.h"
#include "url/url.h"
#include "wpt_data.h"

namespace kelvo::url {
namespace {

using testing::read_wpt_json;

std::string show(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<Url> parse_case(const nlohmann::json& test) {
    const std::string input = test["input"];
    if (test["base"].is_null()) {
        return Url::parse(input);
    }
    return Url::parse(input, test["base"].get<std::string>());
}

TEST(UrlWpt, UrlTestData) {
    const auto tests = read_wpt_json("urltestdata.json");
    int checked = 0;
    for (const auto& test : tests) {
        if (!test.is_object()) {
            continue;  // a comment
        }
        SCOPED_TRACE("input " + show(test["input"]) + " base " + show(test["base"]));
        ++checked;
        const auto url = parse_case(test);
        if (const char* reason =
                testing::idn_to_ascii_difference(test["input"].get<std::string>())) {
            EXPECT_FALSE(url && !test.value("failure", false) && url->href() == test["href"])
                << "passes now; remove it from the list (" << reason << ")";
            continue;
        }
        if (test.value("failure", false)) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            // A relative reference that fails alone parses against a base of the kind named.
            const std::string input = test["input"];
            const std::string relative_to = test.value("relativeTo", "");
            if (!relative_to.empty()) {
                EXPECT_TRUE(Url::parse(input, "http://example.org/foo/bar") ||
                            Url::parse(input, "https://example.org/foo/bar"));
            }
            if (relative_to == "any-base") {
                EXPECT_TRUE(Url::parse(input, "sc:opaque"));
            }
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), test["href"]);
        EXPECT_EQ(url->protocol(), test["protocol"]);
        EXPECT_EQ(url->username(), test["username"]);
        EXPECT_EQ(url->password(), test["password"]);
        EXPECT_EQ(url->host(), test["host"]);
        EXPECT_EQ(url->hostname(), test["hostname"]);
        EXPECT_EQ(url->port(), test["port"]);
        EXPECT_EQ(url->pathname(), test["pathname"]);
        EXPECT_EQ(url->search(), test["search"]);
        EXPECT_EQ(url->hash(), test["hash"]);
        if (test.contains("origin")) {
            EXPECT_EQ(url->origin().serialize(), test["origin"]);
        }
        // The serialization parses back to itself.
        const auto again = Url::parse(url->href());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->href(), url->href());
    }
    EXPECT_GT(checked, 800);  // the data was found and read
}

// Parses https://<host>/x: the host it gives, or failure.
std::optional<std::string> host_of(const std::string& host) {
    const auto url = Url::parse("https://" + host + "/x");
    if (!url) {
        return std::nullopt;
    }
    EXPECT_EQ(url->hostname(), url->host());
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + std::string(url->host()) + "/x");
    return std::string(url->host());
}

std::optional<std::string> expected_host(const nlohmann::json& output) {
    if (output.is_null()) {
        return std::nullopt;
    }
    return output.get<std::string>();
}

// Why ICU 72 (Unicode 15.0) cannot pass a case: the data follows a newer IDNA mapping table.
constexpr const char* kGeorgianCapital =
    "U+10A0..U+10C5 (Georgian capital letters): disallowed in the Unicode 15.0 table, mapped to "
    "U+2D00..U+2D25 in newer ones";
constexpr const char* kCapitalSharpS =
    "U+1E9E (capital sharp s): mapped to \"ss\" in the Unicode 15.0 table, to U+00DF in newer "
    "ones";
constexpr const char* kCapitalNowMapped =
    "U+04C0, U+2132 or U+2183 (capitals): disallowed in the Unicode 15.0 table, mapped to their "
    "small letters in newer ones";
constexpr const char* kNowIgnored =
    "U+115F, U+1160, U+17B4, U+180E, U+206B, U+FFA0 or U+1D175: disallowed in the Unicode 15.0 "
    "table, ignored in newer ones";
constexpr const char* kCjkCompatibility =
    "U+2F868, U+2F874, U+2F91F, U+2F95F or U+2F9BF (CJK compatibility ideographs): disallowed in "
    "the Unicode 15.0 table, mapped to unified ideographs in newer ones";
constexpr const char* kUnassigned =
    "U+32931 or U+32B9A (CJK Extension J): not assigned in Unicode 15.0";

struct IcuGap {
    std::string_view input;
    const char* reason;
};

// The toascii.json and IdnaTestV2.json cases an IDNA step of Unicode 15.0 (ICU 72 and 73) cannot
// pass, each for the reason given. Every other case passes.
const IcuGap kUnicode15Gaps[] = {
    {"FA\u1e9e.DE", kCapitalSharpS},
    {"FA\u1e9e.de", kCapitalSharpS},
    {"\u1e9e.com", kCapitalSharpS},
    {"\u1e9e.foo.com", kCapitalSharpS},
    {"\U0002f868.com", kCjkCompatibility},
    {"\uf951\U0002f868\U0002f874\U0002f91f\U0002f95f\U0002f9bf", kCjkCompatibility},
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11be-\u1874\u10a0", kGeorgianCapital},
    {"SS.\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"SS\u3002\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"SS\uaaf6\u18a5.\u22b6\u10c1\u10b6", kGeorgianCapital},
    {"SS\uff61\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"Ss.\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"Ss\u3002\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"Ss\uaaf6\u18a5.\u22b6\u10c1\u2d16", kGeorgianCapital},
    {"Ss\uff61\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"\u00df\u3002\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"\u00df\uff61\U000102f3\u10ac\u0fb8", kGeorgianCapital},
    {"\u03a3\u10c5.\u075a", kGeorgianCapital},
    {"\u03a3\u10c5\u3002\u075a", kGeorgianCapital},
    {"\u03c2\u10c5\u3002\u075a", kGeorgianCapital},
    {"\u08bb.\u10a3\U0001e012", kGeorgianCapital},
    {"\u10a1\u755d.<\u0338", kGeorgianCapital},
    {"\u10a1\u755d.\u226e", kGeorgianCapital},
    {"\u10b5.\u06f0<\u0338SS\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0<\u0338Ss\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0\u226eSS\u0745", kGeorgianCapital},
    {"\u10b5.\u06f0\u226eSs\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0<\u0338SS\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0<\u0338Ss\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0<\u0338\u00df\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0\u226eSS\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0\u226eSs\u0745", kGeorgianCapital},
    {"\u10b5\u3002\u06f0\u226e\u00df\u0745", kGeorgianCapital},
    {"\u10b6\u0366.", kGeorgianCapital},
    {"\u10ba.\u03a3", kGeorgianCapital},
    {"\u10ba.\u03c2", kGeorgianCapital},
    {"\u10ba.\u03c3", kGeorgianCapital},
    {"\u10ba\U000102f8.5\ud7f6\u103a", kGeorgianCapital},
    {"\u10ba\U000102f8\U000e0104\u30025\ud7f6\u103a", kGeorgianCapital},
    {"\u10ba\U000102f8\U000e0104\u3002\U0001d7dd\ud7f6\u103a", kGeorgianCapital},
    {"\u10c1\u10b16\u0318.SS\u1b03", kGeorgianCapital},
    {"\u10c1\u10b16\u0318\u3002SS\u1b03", kGeorgianCapital},
    {"\u10c1\u10b16\u0318\u3002\u00df\u1b03", kGeorgianCapital},
    {"\u10c1\u2d116\u0318.Ss\u1b03", kGeorgianCapital},
    {"\u10c1\u2d116\u0318\u3002Ss\u1b03", kGeorgianCapital},
    {"\u2260\u1899\u226f.\uc1a3-\u1874\u10a0", kGeorgianCapital},
    {"\u3002\u3002\u10a3>\u0338", kGeorgianCapital},
    {"\u3002\u3002\u10a3\u226f", kGeorgianCapital},
    {"\u650c\uabed.\u1896-\u10b8", kGeorgianCapital},
    {"\U00010a57.\u10a9\u10b5", kGeorgianCapital},
    {"\U00010a57.\u10a9\u2d15", kGeorgianCapital},
    {"\U0001e903.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e903\U000e016e.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e903\U000e016e\uff0e\u1844\u10ae", kGeorgianCapital},
    {"\U0001e925.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e925\U000e016e.\u1844\u10ae", kGeorgianCapital},
    {"\U0001e925\U000e016e\uff0e\u1844\u10ae", kGeorgianCapital},
    {"\U0001f0b4\u10ab.<\u0338", kGeorgianCapital},
    {"\U0001f0b4\u10ab.\u226e", kGeorgianCapital},
    {"\u06b9.\u1873\u115f", kNowIgnored},
    {"\u06b9\uff0e\u1873\u115f", kNowIgnored},
    {"\u17b4.\u110d\u1170\u11ae-", kNowIgnored},
    {"\u17b4.\ucb87-", kNowIgnored},
    {"\U0001d175\u30029\U0001e008\u4b3a1.", kNowIgnored},
    {"\U0001f57c.\u1160", kNowIgnored},
    {"\U0001f57c\uff0e\uffa0", kNowIgnored},
    {"look\u180eout.net", kNowIgnored},
    {"look\u206bout.net", kNowIgnored},
    {"\u04c0.com", kCapitalNowMapped},
    {"\ua9d0\u04c0\u1baa\u08f6.\u1102\u116f\u11bc", kCapitalNowMapped},
    {"\ua9d0\u04c0\u1baa\u08f6.\ub235", kCapitalNowMapped},
    {"\ua9d0\u04c0\u1baa\u08f6\uff0e\u1102\u116f\u11bc", kCapitalNowMapped},
    {"\ua9d0\u04c0\u1baa\u08f6\uff0e\ub235", kCapitalNowMapped},
    {"\u2183.com", kCapitalNowMapped},
    {"\ua846\u3002\u2183\u0fb5\u1102\u116a\u11c1-", kCapitalNowMapped},
    {"\ua846\u3002\u2183\u0fb5\ub1ae-", kCapitalNowMapped},
    {"\u2132\u17d2.=\u0338", kCapitalNowMapped},
    {"\u2132\u17d2.\u2260", kCapitalNowMapped},
    {"\U0003293120.\u97f3.\ua8661.", kUnassigned},
    {"\U00032b9a9\ua369\u17d3.SS", kUnassigned},
    {"\U00032b9a9\ua369\u17d3.ss", kUnassigned},
};

const char* unicode_15_gap(std::string_view input) {
    for (const auto& gap : kUnicode15Gaps) {
        if (gap.input == input) {
            return gap.reason;
        }
    }
    return nullptr;
}

// Runs one IDNA case: `input` as the host of https://<host>/x, expecting `output`. On an IDNA step
// of Unicode 15.0 a listed case must still fail, so that the list never keeps a case that passes.
void check_idna_case(const std::string& input, const std::string& host,
                     const nlohmann::json& output) {
    SCOPED_TRACE("input " + show(input));
    const auto actual = host_of(host);
    const auto expected = expected_host(output);
    if (idna::unicode_version() == "15.0") {
        if (const char* reason = unicode_15_gap(input)) {
            EXPECT_NE(actual, expected) << "passes now; remove it from the list (" << reason << ")";
            return;
        }
    }
    EXPECT_EQ(actual, expected);
}

// The IDNA data test UTS 46 processing itself; IdnToAscii follows other rules (idna_fallback.h).
constexpr const char* kNotUts46 = "the IDNA step is the system's IdnToAscii, not UTS 46";

TEST(UrlWpt, ToAscii) {
    if (!idna::processes_uts46()) {
        GTEST_SKIP() << kNotUts46;
    }
    const auto tests = read_wpt_json("toascii.json");
    for (const auto& test : tests) {
        if (test.is_object()) {
            check_idna_case(test["input"], test["input"], test["output"]);
        }
    }
}

// Percent-encodes the code points that would end the host, as the IdnaTestV2 runner does.
std::string encode_host_ending_code_points(const std::string& input) {
    std::string out;
    for (char c : input) {
        switch (c) {
            case ':':
                out += "%3A";
                break;
            case '/':
                out += "%2F";
                break;
            case '?':
                out += "%3F";
                break;
            case '#':
                out += "%23";
                break;
            case '\\':
                out += "%5C";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

TEST(UrlWpt, IdnaTestV2) {
    if (!idna::processes_uts46()) {
        GTEST_SKIP() << kNotUts46;
    }
    const auto tests = read_wpt_json("IdnaTestV2.json");
    for (const auto& test : tests) {
        // The empty input cannot be a host: https:///x is https://x/.
        if (!test.is_object() || test["input"] == "") {
            continue;
        }
        const std::string input = test["input"];
        check_idna_case(input, encode_host_ending_code_points(input), test["output"]);
    }
}

}  // namespace
}  // namespace kelvo::url
