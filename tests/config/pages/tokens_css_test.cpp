// The design-token sheet: five rules, 105 tokens, and three copies of the 56 colour and shadow
// tokens that must agree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "page_files.h"

namespace kelvo::config {
namespace {

using testing::read_dist;

// One declaration from a style block, holding a name and a value that are each passed through
// squeeze, so " --fs-body : 0.9688rem " is stored as "--fs-body" and "0.9688rem".
struct Declaration {
    std::string name;
    std::string value;
};

// One style block as parse_sheet reads it. Declarations are kept in source order, and later tests
// rely on that order when they compare copies position by position.
struct Rule {
    std::string condition;  // the media rule around it, or empty
    std::string selector;
    std::vector<Declaration> declarations;
};

std::string strip_comments(std::string_view css) {
    std::string out;
    for (std::size_t pos = 0; pos < css.size();) {
        const std::size_t open = css.find("/*", pos);
        out.append(css.substr(pos, open - pos));
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = css.find("*/", open + 2);
        EXPECT_NE(close, std::string_view::npos) << "unclosed comment";
        pos = close == std::string_view::npos ? css.size() : close + 2;
    }
    return out;
}

// White space runs as one space, none at the ends.
std::string squeeze(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Only space, newline and tab count as white space here. A carriage return would stay
        // inside names and values, and WritesEveryValueOut rules it out separately.
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space) {
            // A space is added only after a non-space character, so leading runs vanish and inner
            // runs shrink to one. For example, "  a \n\t b  " gives "a b".
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += c;
        }
    }
    // A trailing run leaves exactly one space, and this removes it.
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// Splits a block body at each ';' and each piece at its first ':', so a value may itself contain
// colons. Every declaration, the last one included, must end in a semicolon. Any non-blank text
// after the final ';' is reported as a failure.
std::vector<Declaration> declarations(std::string_view block) {
    std::vector<Declaration> out;
    std::size_t start = 0;
    for (std::size_t end; (end = block.find(';', start)) != std::string_view::npos;
         start = end + 1) {
        const std::string text = squeeze(block.substr(start, end - start));
        const std::size_t colon = text.find(':');
        // A piece with no colon is reported with its squeezed text.
        EXPECT_NE(colon, std::string::npos) << text;
        out.push_back({squeeze(text.substr(0, colon)), squeeze(text.substr(colon + 1))});
    }
    EXPECT_EQ(squeeze(block.substr(start)), "") << "declaration without a semicolon";
    return out;
}

// The sheet's rules; a media rule must hold exactly one style rule.
std::vector<Rule> parse_sheet(std::string_view css) {
    std::vector<Rule> rules;
    std::size_t pos = 0;
    // Each pass takes the text before the next '{' as the prelude. A prelude starting with "@"
    // becomes the condition, and the text up to the following '{' becomes the selector. For
    // example, "@media screen { :root[data-theme="dark"] { ... } }" gives condition "@media
    // screen" and that selector.
    for (std::size_t open; (open = css.find('{', pos)) != std::string_view::npos;) {
        Rule rule;
        std::string prelude = squeeze(css.substr(pos, open - pos));
        std::size_t body = open + 1;
        if (prelude.starts_with("@")) {
            rule.condition = prelude;
            const std::size_t inner = css.find('{', body);
            prelude = squeeze(css.substr(body, inner - body));
            body = inner + 1;
        }
        rule.selector = prelude;
        // The block ends at the first '}' after the body, so nested blocks are not read.
        const std::size_t close = css.find('}', body);
        rule.declarations = declarations(css.substr(body, close - body));
        pos = close + 1;
        // For an at-rule, the next '}' must close it with only white space in between. This is how
        // a second style rule inside the same media rule is rejected.
        if (!rule.condition.empty()) {
            const std::size_t outer = css.find('}', pos);
            EXPECT_EQ(squeeze(css.substr(pos, outer - pos)), "") << rule.condition;
            pos = outer + 1;
        }
        rules.push_back(std::move(rule));
    }
    // Any non-blank text after the last block is a failure.
    EXPECT_EQ(squeeze(css.substr(pos)), "");
    return rules;
}

// Each test reads the built tokens.css again. It keeps the raw text for byte-level checks and
// parses a copy with comments removed.
class TokensCss : public ::testing::Test {
protected:
    void SetUp() override {
        text = read_dist("tokens.css");
        rules = parse_sheet(strip_comments(text));
        // A fatal assertion in SetUp skips the test body, so every test can index rules[0] through
        // rules[4] without checking the count itself.
        ASSERT_EQ(rules.size(), 5u);
    }

    // The custom properties of rule `i` after its leading color-scheme.
    std::vector<Declaration> tokens(std::size_t i) const {
        // Drops the first declaration without checking it, so this is meant only for rules 0 to 3,
        // which FiveRulesInOrder shows start with color-scheme. The reduced-motion rule has no
        // color-scheme and is read through its declarations directly.
        const std::vector<Declaration>& all = rules[i].declarations;
        return {all.begin() + 1, all.end()};
    }

    // Maps rule 0's tokens by name. A repeated name would keep only its last value, which is why
    // the distinct-name count is checked separately.
    std::map<std::string, std::string> light() const {
        std::map<std::string, std::string> values;
        for (const Declaration& d : tokens(0)) {
            values[d.name] = d.value;
        }
        return values;
    }

    std::string text;
    std::vector<Rule> rules;
};

// Names are returned in declaration order with duplicates kept, so comparing two such vectors
// checks order as well as membership.
std::vector<std::string> names(const std::vector<Declaration>& declarations) {
    std::vector<std::string> out;
    for (const Declaration& d : declarations) {
        out.push_back(d.name);
    }
    return out;
}

TEST_F(TokensCss, FiveRulesInOrder) {
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"", ":root"},
        {"@media screen and (prefers-color-scheme: dark)",
         R"(:root[data-theme-choice]:not([data-theme="light"]))"},
        {"@media screen", R"(:root[data-theme="dark"])"},
        {"", ".m-sheetpage"},
        {"@media (prefers-reduced-motion: reduce)", ":root"},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        // The trace numbers rules from 1, the way the comments below do, so "rule 1" is rules[0].
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(rules[i].condition, expected[i].first);
        EXPECT_EQ(rules[i].selector, expected[i].second);
    }
    // The first four rules each open with color-scheme. The reduced-motion rule is left out
    // because it holds only timings.
    const std::string_view schemes[] = {"light", "dark", "dark", "light"};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_FALSE(rules[i].declarations.empty());
        EXPECT_EQ(rules[i].declarations[0].name, "color-scheme");
        EXPECT_EQ(rules[i].declarations[0].value, schemes[i]);
    }
}

TEST_F(TokensCss, TheDarkAndPrintCopiesAgreeWithTheLightRule) {
    const std::vector<Declaration> all = tokens(0);
    // Rule 1 holds 105 custom properties, all distinct and all starting with "--".
    ASSERT_EQ(all.size(), 105u);
    const std::vector<std::string> all_names = names(all);
    EXPECT_EQ(std::set<std::string>(all_names.begin(), all_names.end()).size(), 105u);
    for (const std::string& name : all_names) {
        EXPECT_TRUE(name.starts_with("--")) << name;
    }

    const std::vector<Declaration> dark = tokens(1);
    const std::vector<Declaration> forced_dark = tokens(2);
    const std::vector<Declaration> sheet = tokens(3);
    // The three later copies each hold 56 tokens with the same names in the same order, compared
    // as whole vectors.
    ASSERT_EQ(dark.size(), 56u);
    EXPECT_EQ(names(forced_dark), names(dark));
    EXPECT_EQ(names(sheet), names(dark));

    // The same relative order as in rule 1.
    std::vector<std::string> in_rule_1;
    const std::vector<std::string> dark_names = names(dark);
    // Keeps rule 1's names that also appear in the dark copy, in rule 1's order. Equality then
    // means the copy lists them in that same order: for all=[a,b,c] and dark=[c,a], the filter
    // gives [a,c] and the check fails.
    std::copy_if(all_names.begin(), all_names.end(), std::back_inserter(in_rule_1),
                 [&](const std::string& n) {
                     return std::find(dark_names.begin(), dark_names.end(), n) != dark_names.end();
                 });
    EXPECT_EQ(in_rule_1, dark_names);

    const std::map<std::string, std::string> light_values = light();
    // For each token, the two dark copies agree, the .m-sheetpage copy repeats the light value,
    // and the dark value differs from the light one. map::at throws when a dark token is missing
    // from rule 1, and gtest reports that throw as a failure.
    for (std::size_t i = 0; i < dark.size(); ++i) {
        SCOPED_TRACE(dark[i].name);
        EXPECT_EQ(forced_dark[i].value, dark[i].value);
        EXPECT_EQ(sheet[i].value, light_values.at(dark[i].name));
        EXPECT_NE(dark[i].value, light_values.at(dark[i].name));
    }

    // The 49 tokens without a dark value are the theme-independent groups.
    const std::string_view plain_prefixes[] = {
        "--space-", "--radius-", "--fs-",       "--lh-",  "--track-",   "--motion-", "--ease",
        "--gutter", "--measure", "--max-width", "--rail", "--hairline", "--font-"};
    // Counts the tokens that have no dark copy, 105 - 56 = 49, and requires each to start with a
    // listed prefix. "--ease" has no trailing hyphen, so it also covers a token named exactly
    // "--ease".
    std::size_t plain = 0;
    for (const std::string& name : all_names) {
        if (std::find(dark_names.begin(), dark_names.end(), name) != dark_names.end()) {
            continue;
        }
        ++plain;
        EXPECT_TRUE(std::any_of(std::begin(plain_prefixes), std::end(plain_prefixes),
                                [&](std::string_view p) { return name.starts_with(p); }))
            << name;
    }
    EXPECT_EQ(plain, 49u);
}

TEST_F(TokensCss, ReducedMotionReplacesTheFourTimings) {
    // Reads declarations directly, since this rule has no color-scheme for tokens() to drop. Both
    // the names and their order are fixed.
    const std::vector<Declaration>& reduced = rules[4].declarations;
    ASSERT_EQ(reduced.size(), 4u);
    const std::pair<std::string_view, std::string_view> expected[] = {{"--motion-fast", "1ms"},
                                                                      {"--motion-base", "1ms"},
                                                                      {"--motion-slow", "1ms"},
                                                                      {"--motion-spin", "0s"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reduced[i].name, expected[i].first);
        EXPECT_EQ(reduced[i].value, expected[i].second);
    }
}

TEST_F(TokensCss, ValuesAsWrittenOut) {
    // Values are compared after squeeze, so the expected strings use single spaces. Letter case
    // inside values is kept and compared, as "#3A466E" shows.
    const std::map<std::string, std::string> values = light();
    std::map<std::string, std::string> dark_values;
    for (const Declaration& d : tokens(1)) {
        dark_values[d.name] = d.value;
    }
    EXPECT_EQ(values.at("--paper"), "#f5f4ef");
    EXPECT_EQ(dark_values.at("--paper"), "#1b2440");
    EXPECT_EQ(values.at("--space-0"), "0");
    EXPECT_EQ(values.at("--radius-none"), "0");
    EXPECT_EQ(values.at("--fs-body"), "0.9688rem");
    EXPECT_EQ(values.at("--film-shadow"), "rgba(27, 36, 64, 0.1)");
    EXPECT_EQ(dark_values.at("--shadow-hairline"), "0 1px 0 0 #3A466E");
    EXPECT_EQ(values.at("--shadow-raise"),
              "0 16px 40px -16px rgba(25, 24, 20, 0.28), 0 2px 6px -2px rgba(25, 24, 20, 0.12)");
    EXPECT_EQ(values.at("--fs-display"), "clamp(2rem, 1.35rem + 2.1vw, 2.75rem)");
    EXPECT_EQ(values.at("--font-fallback"),
              R"("IBM Plex Sans Arabic", ui-sans-serif, system-ui, sans-serif)");
    // Each brand stack names one face of the brand family first, then IBM Plex Sans Arabic.
    const std::pair<std::string_view, std::string_view> stacks[] = {
        {"--font-ui",
         R"(, "IBM Plex Sans Arabic", ui-sans-serif, system-ui, "Segoe UI", sans-serif)"},
        {"--font-display", R"(, "IBM Plex Sans Arabic", ui-serif, Georgia, serif)"},
        {"--font-text", R"(, "IBM Plex Sans Arabic", ui-serif, Georgia, serif)"}};
    for (const auto& [name, tail] : stacks) {
        const std::string& value = values.at(std::string(name));
        // Only the opening quote and the tail are fixed. The face between them is not checked.
        EXPECT_TRUE(value.starts_with('"')) << value;
        EXPECT_TRUE(value.ends_with(tail)) << value;
    }
}

TEST_F(TokensCss, WritesEveryValueOutAndLoadsNothing) {
    // The UTF-8 and carriage-return checks run on the raw text, comments included. The banned
    // strings are searched only in the comment-free code, so comments may mention them. No "var("
    // means every value is written out literally.
    EXPECT_TRUE(utf8::is_valid(text));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::string code = strip_comments(text);
    for (std::string_view banned :
         {"!important", "@import", "@font-face", "@charset", "@supports", "url(", "var("}) {
        EXPECT_EQ(code.find(banned), std::string::npos) << banned;
    }
}

}  // namespace
}  // namespace kelvo::config
