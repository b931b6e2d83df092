/*
 * Tests the UTF-8 helpers. decode_lossy replaces each maximal invalid subpart with U+FFFD, and
 * is_valid agrees with it. append encodes one code point. trim_white_space strips code points that
 * have the White_Space property from both ends, using is_white_space.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::utf8 {
namespace {

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Expected outputs are built from R, so each R marks one replaced subpart.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, DecodeLossyReplacesMaximalSubparts) {
    // A truncated but well-formed prefix counts as one subpart and gives one R, while bytes that
    // can never start or continue a sequence at that point each give their own R, hence three for
    // the three-byte overlong and surrogate cases.
    const LossyCase cases[] = {
        {"ascii", "abc", "abc"},
        {"arabic", "\xD9\x83\xD9\x84", "\xD9\x83\xD9\x84"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"truncated three-byte", "\xE2\x82", R},
        {"truncated then ascii", "\xE2\x82z", R + "z"},
        {"overlong two-byte", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"invalid lead F5", "\xF5", R},
        {"truncated four-byte", "\xF0\x9F\x98", R},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_lossy(c.input), c.expected);
        // Input is valid exactly when lossy decoding leaves it unchanged.
        EXPECT_EQ(is_valid(c.input), c.input == c.expected);
        // Whatever the input, decode_lossy's output must itself be valid.
        EXPECT_TRUE(is_valid(decode_lossy(c.input)));
    }
}

TEST(Utf8, AppendEncodesEachLength) {
    std::string out;
    // These code points cover encoded lengths of one, two, three and four bytes.
    append(out, U'A');
    append(out, 0x00E9);
    append(out, 0x0643);
    append(out, 0x20AC);
    append(out, 0x1F600);
    EXPECT_EQ(out, "A\xC3\xA9\xD9\x83\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, TrimWhiteSpace) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "  C:\\Users\\x  ", "C:\\Users\\x"},
        {"tabs and line ends", "\t\r\nvalue\n", "value"},
        {"no-break space and ideographic space", "\xC2\xA0value\xE3\x80\x80", "value"},
        {"next line U+0085", "\xC2\x85value", "value"},
        {"inner spaces kept", " a b ", "a b"},
        {"only white space", " \t\xE2\x80\x83 ", ""},
        {"zero width space is not White_Space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"left-to-right mark is not White_Space", "x\xE2\x80\x8E", "x\xE2\x80\x8E"},
        {"arabic kept", " \xD9\x83 ", "\xD9\x83"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // trim_white_space returns something that std::string can be built from, so it is copied
        // before the comparison.
        EXPECT_EQ(std::string(trim_white_space(c.input)), c.expected);
    }
}

TEST(Utf8, WhiteSpaceProperty) {
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    // This list holds C0 controls just outside the tab-to-carriage-return range and code points
    // that look blank but lack White_Space.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x41, 0x180E, 0x200B, 0x200E, 0xFEFF}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace kelvo::utf8
