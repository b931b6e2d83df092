// The ICU implementation of the IDNA step: the system's ICU is found when the first international
// name comes, and it gives the same answer in pieces as in one call.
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
    "\u05D0",
    "\u05D0\u05D1",
    "\u0627\u0661",   // Arabic letter, Arabic-Indic digit
    "a\u05D0",        // left-to-right then right-to-left
    "xn--4db",        // U+05D0 in Punycode
    "X\u00ADn--4db",  // the same once the soft hyphen is dropped
    "B\u00FCcher",
    "",          // an empty label
    "a\u200Cb",  // ZWNJ without its context
    "\u0301a",   // leading combining mark
    "xn--a",     // invalid Punycode
    "\uFF0Ex",   // a full-width full stop inside the piece
};

TEST(IdnaIcu, TheSystemsIcuIsLoadedForTheFirstInternationalName) {
    EXPECT_EQ(to_ascii("B\u00FCcher.example"), "xn--bcher-kva.example");
    EXPECT_EQ(to_ascii("\u05D0.com"), "xn--4db.com");
    EXPECT_EQ(to_ascii("a\u200Cb"), std::nullopt);  // an error, not a missing library
    EXPECT_TRUE(processes_uts46());
}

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
    for (const std::string domain : {"\u00FC.", "\u00FC..", "a..\u05D0", "..\u00FC.a."}) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(to_ascii_in_pieces(domain, 1), to_ascii(domain));
    }
    EXPECT_GT(compared, 8000);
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
        domain += "b\u00FCcher.";
        expected += "xn--bcher-kva.";
    }
    EXPECT_EQ(to_ascii(domain), expected);
    // A Bidi domain name: the right-to-left label at the end makes the "1a" at the start fail.
    EXPECT_FALSE(to_ascii("1a." + domain + "\u05D0"));
    EXPECT_TRUE(to_ascii("a." + domain + "\u05D0"));
}

}  // namespace
}  // namespace kelvo::url::idna
