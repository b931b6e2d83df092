// The ICU implementation of the IDNA step gives the same answer in pieces as in one call.
#include "url/idna_icu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/idna.h"
#include "wpt_data.h"

namespace kelvo::url::idna {
namespace {

// Labels that exercise what crosses label boundaries: right-to-left labels (Hebrew, Arabic, an
// Arabic-Indic digit, Hebrew in Punycode), labels that break the Bidi rule in a Bidi domain name
// ("1a", "a\u05D0"), and labels with errors of their own.
const std::vector<std::string> kLabels = {
    "a",
    "1a",
    "\xD7\x90",          // U+05D0
    "\xD7\x90\xD7\x91",  // U+05D0 U+05D1
    "\xD8\xA7\xD9\xA1",  // U+0627 U+0661
    "a\xD7\x90",         // left-to-right then right-to-left
    "xn--4db",           // U+05D0 in Punycode
    "B\xC3\xBC\x63her",  // U+00FC
    "",                  // an empty label
    "a\xE2\x80\x8C"
    "b",  // ZWNJ without context
    "\xCC\x81"
    "a",      // leading combining mark
    "xn--a",  // invalid Punycode
    "\xEF\xBC\x8E"
    "x",  // a full-width full stop inside the piece
};

TEST(IdnaIcu, PiecesGiveTheWholeAnswer) {
    int compared = 0;
    for (const auto& a : kLabels) {
        for (const auto& b : kLabels) {
            for (const auto& c : kLabels) {
                const std::string domain = a + "." + b + "." + c;
                const auto whole = to_ascii(domain);
                for (std::size_t piece : {1, 4, 12}) {
                    SCOPED_TRACE(domain + " in pieces of " + std::to_string(piece));
                    EXPECT_EQ(to_ascii_in_pieces(domain, piece), whole);
                    ++compared;
                }
            }
        }
    }
    // Trailing and doubled dots at the cut.
    for (const std::string domain : {"\xC3\xBC.", "\xC3\xBC..", "a..\xD7\x90", "..\xC3\xBC.a."}) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(to_ascii_in_pieces(domain, 1), to_ascii(domain));
    }
    EXPECT_GT(compared, 6000);
}

TEST(IdnaIcu, PiecesAgreeOnTheConformanceData) {
    const auto tests = testing::read_wpt_json("IdnaTestV2.json");
    for (const auto& test : tests) {
        if (!test.is_object()) {
            continue;
        }
        const std::string input = test["input"];
        SCOPED_TRACE(input);
        EXPECT_EQ(to_ascii_in_pieces(input, 1), to_ascii(input));
    }
}

// A long domain of many international labels converts, and the same as label by label.
TEST(IdnaIcu, LongDomains) {
    std::string domain;
    std::string expected;
    while (domain.size() < 30000) {
        domain += "b\xC3\xBC\x63her.";
        expected += "xn--bcher-kva.";
    }
    EXPECT_EQ(to_ascii(domain), expected);
    // A Bidi domain name: the right-to-left label at the end makes the "1a" at the start fail.
    EXPECT_FALSE(to_ascii("1a." + domain + "\xD7\x90"));
    EXPECT_TRUE(to_ascii("a." + domain + "\xD7\x90"));
}

}  // namespace
}  // namespace kelvo::url::idna
