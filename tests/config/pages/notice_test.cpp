// The Arabic employee notice, kept byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "page_files.h"

namespace kelvo::config {
namespace {

using testing::count;
using testing::read_dist;
using testing::split_lines;

TEST(Notice, TwentySixLinesOfPlainMarkdown) {
    const std::string text = read_dist("notice-ar.md");
    EXPECT_EQ(text.size(), 1813u);
    ASSERT_TRUE(utf8::is_valid(text));
    std::size_t characters = 0;
    char32_t c = 0;
    // next_scalar moves pos past one scalar each time, so this loop counts code points: 1014 of
    // them in 1813 bytes.
    for (std::size_t pos = 0; pos < text.size(); ++characters) {
        utf8::next_scalar(text, pos, c);
    }
    EXPECT_EQ(characters, 1014u);

    std::vector<std::string> lines = split_lines(text);
    // The file ends in LF, so split_lines gives an empty last element, which is dropped here.
    ASSERT_EQ(lines.back(), "");  // the last line ends in LF too
    lines.pop_back();
    ASSERT_EQ(lines.size(), 26u);
    // These are the 1-based numbers of the blank lines; every other line must have text.
    const std::set<std::size_t> empty = {2, 5, 7, 10, 14, 18, 21, 25};
    for (std::size_t n = 1; n <= lines.size(); ++n) {
        const std::string& line = lines[n - 1];
        SCOPED_TRACE(n);
        EXPECT_EQ(line.empty(), empty.contains(n));
        EXPECT_EQ(line.find_first_of("\r\t"), std::string::npos);
        if (!line.empty()) {
            EXPECT_NE(line.front(), ' ');
            EXPECT_NE(line.back(), ' ');
        }
    }
    EXPECT_EQ(lines[0], "# إشعار الموظفين — فحص ملفات الشركة");
    EXPECT_TRUE(lines[2].starts_with("> **") && lines[3].starts_with("> ("));
    for (std::size_t n : {11, 12, 13}) {
        EXPECT_TRUE(lines[n - 1].starts_with("- "));
    }
    EXPECT_TRUE(lines[10].ends_with("،") && lines[11].ends_with("،") && lines[12].ends_with("."));
    EXPECT_NE(lines[7].find("«كلفو»"), std::string::npos);
    EXPECT_EQ(lines[25], "الإدارة");
}

TEST(Notice, KeepsItsMarksDigitsAndPunctuation) {
    const std::string text = read_dist("notice-ar.md");
    // count finds occurrences that do not overlap, byte for byte, so each combining mark is
    // counted as its own UTF-8 sequence.
    const std::pair<std::string_view, std::size_t> expected[] = {
        {"\u2014", 1},                    // em dash, in the heading
        {"\u00ab", 1},    {"\u00bb", 1},  // guillemets around the name
        {"\u060c", 12},                   // Arabic comma
        {"\u064b", 4},                    // fathatan
        {"\u064d", 1},                    // kasratan
        {"\u064f", 10},                   // damma
        {"١٩\u2011٢", 1},                 // Arabic-Indic digits with a non-breaking hyphen
        {"م/19", 1},                      // the decree number in ASCII digits
        {"كلفو", 1},
    };
    for (const auto& [part, times] : expected) {
        EXPECT_EQ(count(text, part), times) << part;
    }
}

}  // namespace
}  // namespace kelvo::config
