/*
 * Checks the Windows text conversions: WTF-8 round-trips any UTF-16, lone surrogates included,
 * while bytes that are not WTF-8 become U+FFFD. It also checks that strict UTF-8 conversion
 * replaces unpaired surrogates and that system error text gives the wording and the number on one
 * line.
 */
#include "platform/win32/text_win32.h"

#include <gtest/gtest.h>

namespace kelvo::platform::win32 {
namespace {

TEST(Wtf8, CarriesAnyUtf16TextThroughARoundTrip) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string wtf8;
    };
    // A lone surrogate is written as the three bytes of its code unit, e.g. D800 gives ED A0 80,
    // and a reversed pair stays two separate units instead of joining into one character.
    const Case cases[] = {
        {"ascii", L"PATH=C:\\x", "PATH=C:\\x"},
        {"two and three bytes", L"\x0643\x2713", "\xD9\x83\xE2\x9C\x93"},
        {"surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high surrogate",
         L"a\xD800"
         L"b",
         "a\xED\xA0\x80"
         "b"},
        {"lone low surrogate at the end", L"a\xDFFF", "a\xED\xBF\xBF"},
        {"reversed pair", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wtf8_from_wide(c.wide), c.wtf8);
        EXPECT_EQ(wide_from_wtf8(c.wtf8), c.wide);
    }
}

TEST(Wtf8, BytesThatAreNotWtf8BecomeReplacementCharacters) {
    EXPECT_EQ(wide_from_wtf8("a\xFF"
                             "b"),
              L"a\xFFFD"
              L"b");
    // Each byte of the overlong form becomes its own replacement, giving two.
    EXPECT_EQ(wide_from_wtf8("\xC0\xAF"), L"\xFFFD\xFFFD");    // an overlong "/"
    // The cut-short sequence becomes a single replacement, not one for each of its bytes.
    EXPECT_EQ(wide_from_wtf8("x\xE2\x9C"), L"x\xFFFD");        // cut short
    EXPECT_EQ(wide_from_wtf8("\xF4\x90\x80\x80"), L"\xFFFD");  // beyond U+10FFFF
}

TEST(Utf16, UnpairedSurrogatesAreFoundAndReplacedInUtf8) {
    EXPECT_FALSE(has_unpaired_surrogate(L"a\xD83D\xDE00z"));
    EXPECT_TRUE(has_unpaired_surrogate(L"a\xD83D"));
    EXPECT_TRUE(has_unpaired_surrogate(L"\xDE00z"));
    // Unlike wtf8_from_wide, the strict conversion turns D800 into U+FFFD, written EF BF BD.
    EXPECT_EQ(utf8_from_wide(L"a\xD800z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(wide_from_utf8("\xD9\x83\xFF"), L"\x0643\xFFFD");
}

TEST(SystemErrorText, GivesTheSystemWordingAndTheNumber) {
    const std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_NE(text.find(" (os error 2)"), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size());
    // No line end, so the text stays on one line wherever it is embedded.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kelvo::platform::win32
