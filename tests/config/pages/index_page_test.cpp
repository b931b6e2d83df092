// The static setup-screen page.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "page_files.h"

namespace kelvo::config {
namespace {

using testing::read_dist;
using testing::split_lines;

// Yields every non-overlapping match, left to right. Each smatch points into text, so the string
// must outlive the returned vector; callers pass fixture members or locals that live through the
// loop.
std::vector<std::smatch> all_matches(const std::string& text, const std::regex& pattern) {
    return {std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()};
}

// The attributes of one start tag, in order.
std::vector<std::pair<std::string, std::string>> attributes(const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> out;
    // Only double-quoted attributes with lowercase, hyphenated names that follow whitespace are
    // captured. A bare attribute written without ="" would be skipped, so the form test needs
    // disabled="" and checked="" spelled out. For example, <input type="checkbox" disabled="">
    // gives {type, checkbox} then {disabled, ""}.
    for (const std::smatch& m : all_matches(tag, std::regex(R"(\s([a-z-]+)="([^"]*)\")"))) {
        out.emplace_back(m[1], m[2]);
    }
    return out;
}

// Each test reads index.html afresh and splits it at LF, so tests can address a line by its index.
class IndexPage : public ::testing::Test {
protected:
    void SetUp() override {
        page = read_dist("index.html");
        lines = split_lines(page);
    }
    std::string page;
    std::vector<std::string> lines;
};

TEST_F(IndexPage, StyleBlockHolds39RulesOneALine) {
    ASSERT_GT(lines.size(), 45u);
    EXPECT_EQ(lines[3], "<title>إعداد فاحص المستندات</title>");
    // A rule is a selector, " { ", one or more declarations that each end in ";" and are joined by
    // single spaces, then " }". For example, ":root { color-scheme: light; }" matches with
    // selector ":root" and one declaration.
    const std::regex rule(R"(([^{}]+) \{ ((?:[^;{}]+;)(?: [^;{}]+;)*) \})");
    const std::string opening = lines[5].substr(0, lines[5].find('>') + 1);
    EXPECT_EQ(lines[5].substr(opening.size()), ":root { color-scheme: light; }");
    std::size_t rules = 0;
    // Each line from 5 onward must be exactly one rule. The line that ends in "</style>" holds the
    // last rule, so both the first and the last lines count toward the total.
    for (std::size_t i = 5; i < lines.size(); ++i) {
        std::string line = i == 5 ? lines[i].substr(opening.size()) : lines[i];
        const bool last = line.ends_with("</style>");
        if (last) {
            // The closing tag is removed before matching, because the rule pattern would not
            // accept it.
            line.resize(line.size() - std::string_view("</style>").size());
        }
        EXPECT_TRUE(std::regex_match(line, rule)) << line;
        ++rules;
        if (last) {
            EXPECT_EQ(lines[i], ".w03-link { color: inherit; }</style>");
            EXPECT_EQ(lines[i + 1], "</head>");
            break;
        }
    }
    // If "</style>" never appeared, the loop would run to the end of the file and count every
    // remaining line, so this total would be wrong.
    EXPECT_EQ(rules, 39u);
}

TEST_F(IndexPage, BodyLinesInOrder) {
    // If there is no "<body>" line, body equals lines.size(); the next assertion then fails before
    // any line is indexed.
    const std::size_t body =
        static_cast<std::size_t>(std::find(lines.begin(), lines.end(), "<body>") - lines.begin());
    // Counting "<body>" itself, the body is exactly 13 lines: main, the heading, the aside,
    // sections at +4, +5 and +8, blank lines, "</main>" and the closing line.
    ASSERT_EQ(lines.size(), body + 13);
    EXPECT_EQ(lines[body + 1], R"(<main class="w03-app">)");
    EXPECT_EQ(lines[body + 2], R"(<h1 class="w03-h1">إعداد فاحص المستندات</h1>)");
    EXPECT_TRUE(lines[body + 3].starts_with("<aside ") && lines[body + 3].ends_with("</aside>"));
    for (std::size_t i : {body + 4, body + 5, body + 8}) {
        EXPECT_TRUE(lines[i].starts_with("<section ") && lines[i].ends_with("</section>")) << i;
    }
    // The tail is compared against lines[body + 8] itself, so this check leaves that section's
    // content open; only its opening and closing tags were checked in the loop above.
    const std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(body + 6),
                                        lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"", "", lines[body + 8], "", "</main>", "",
                                              "</body></html>"}));
}

TEST_F(IndexPage, IdsAndClasses) {
    std::set<std::string> ids;
    // set::insert returns false for a value that is already present, so any id used twice fails
    // and is named in the message.
    for (const std::smatch& m : all_matches(page, std::regex(R"( id="([^"]+)\")"))) {
        EXPECT_TRUE(ids.insert(m[1]).second) << "repeated id " << m[1];
    }
    // The page holds exactly these 21 ids: none missing and none extra.
    EXPECT_EQ(ids, (std::set<std::string>{
                       "unsigned-banner", "unsigned-label", "unsigned-body", "sources-h",
                       "sources-intro",   "sources-hint",   "sources-form",  "sources-account-only",
                       "apply-sources",   "scope-h",        "scope-list",    "scope-throttle",
                       "notice-h",        "notice-link",    "source-device", "source-drives",
                       "source-mailbox",  "scope-row-0",    "scope-row-1",   "scope-row-2",
                       "scope-row-3"}));

    std::set<std::string> carried;
    // The whole value of each class attribute becomes one set entry. A value listing two classes
    // would appear as one joined string and fail the comparison below.
    for (const std::smatch& m : all_matches(page, std::regex(R"( class="([^"]+)\")"))) {
        carried.insert(m[1]);
    }
    const std::set<std::string> expected_carried = {"w03-app",
                                                    "w03-h1",
                                                    "w03-unsigned",
                                                    "w03-unsigned-label",
                                                    "w03-unsigned-body",
                                                    "w03-section",
                                                    "w03-h2",
                                                    "w03-note",
                                                    "w03-sources",
                                                    "w03-source-off",
                                                    "w03-scope-note",
                                                    "w03-button",
                                                    "w03-scope",
                                                    "w03-scope-row",
                                                    "w03-scope-kind",
                                                    "w03-path",
                                                    "w03-scope-exclusions"};
    EXPECT_EQ(carried, expected_carried);

    // The selectors: each style line up to " { ".
    std::string selectors;
    const std::size_t style_end = page.find("</style>");
    // Walks the style block one line at a time. It starts at "<style", moves to the character
    // after each LF, and stops once a line start passes "</style>".
    for (std::size_t at = page.find("<style"); at < style_end; at = page.find('\n', at) + 1) {
        const std::size_t open = page.find(" { ", at);
        // Each line's text up to " { " is kept. For the first line this also includes the opening
        // style tag.
        selectors += page.substr(at, open - at) + "\n";
    }
    std::set<std::string> styled_only;
    // Every class name used in a selector must carry the w03- prefix. Names that no element in the
    // static markup carries are collected separately.
    for (const std::smatch& m : all_matches(selectors, std::regex(R"(\.([a-z0-9-]+))"))) {
        EXPECT_TRUE(std::string(m[1]).starts_with("w03-")) << m[1];
        if (!expected_carried.contains(m[1])) {
            styled_only.insert(m[1]);
        }
    }
    // These twelve classes are styled but not used by any element in this page's markup.
    EXPECT_EQ(styled_only, (std::set<std::string>{"w03-scope-access", "w03-consent", "w03-counters",
                                                  "w03-counter", "w03-primary", "w03-field",
                                                  "w03-row-actions", "w03-actions", "w03-exclude",
                                                  "w03-small", "w03-error", "w03-link"}));
}

TEST_F(IndexPage, FormSendsTheTickedSourcesAndTheDisabledOnesNothing) {
    // The form's text runs from "<form " up to, but not including, "</form>".
    const std::string form =
        page.substr(page.find("<form "), page.find("</form>") - page.find("<form "));
    EXPECT_TRUE(
        form.starts_with(R"(<form id="sources-form" method="post" action="/scope/sources">)"));
    const std::vector<std::smatch> inputs = all_matches(form, std::regex(R"(<input[^>]*>)"));
    ASSERT_EQ(inputs.size(), 5u);
    std::vector<std::string> sent;
    std::size_t disabled = 0;
    // Boxes fall into three groups. Disabled boxes carry only type and disabled. Checked boxes
    // must be named source and add their value in document order. Any remaining box is checked
    // only for its type. Browsers submit only enabled, checked, named boxes, so sent is what the
    // post carries.
    for (const std::smatch& input : inputs) {
        std::map<std::string, std::string> attrs;
        for (const auto& [name, value] : attributes(input[0])) {
            attrs[name] = value;
        }
        EXPECT_EQ(attrs["type"], "checkbox");
        if (attrs.contains("disabled")) {
            ++disabled;
            // A size of two means a disabled box has no name and no value.
            EXPECT_EQ(attrs.size(), 2u) << input[0];
            EXPECT_EQ(attrs["disabled"], "");
        } else if (attrs.contains("checked")) {
            EXPECT_EQ(attrs["checked"], "");
            EXPECT_EQ(attrs["name"], "source");
            sent.push_back(attrs["value"]);
        }
    }
    // Of the five inputs, two are disabled and two are checked. The one left over is therefore
    // enabled but unchecked.
    EXPECT_EQ(disabled, 2u);
    EXPECT_EQ(sent, (std::vector<std::string>{"device", "mailbox"}));
    // A label holds its box, one space and its text.
    EXPECT_NE(form.find(R"(value="device" checked=""> مجلداتي على هذا الجهاز</label>)"),
              std::string::npos);
    EXPECT_NE(form.find(R"(<button id="apply-sources" class="w03-button" type="submit")"),
              std::string::npos);
}

TEST_F(IndexPage, PlacesListShowsEachPathAsItsLabel) {
    // The groups capture (1) the row digit, (2) the aria-label, (3) data-scope-root, (4) the kind,
    // and (5) the path text shown inside the bdi element.
    const std::regex row(
        R"re(<li id="scope-row-(\d)" class="w03-scope-row" role="listitem" aria-label="([^"]+)" )re"
        R"re(data-scope-root="([^"]+)" data-scope-kind="([a-z_]+)"><span class="w03-scope-kind">)re"
        R"re([^<]+</span><bdi class="w03-path" dir="ltr">([^<]+)</bdi>)re");
    const std::vector<std::smatch> rows = all_matches(page, row);
    ASSERT_EQ(rows.size(), 4u);
    const std::string_view kinds[] = {"local_disk", "mapped_drive", "network_share", "mailbox_pst"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][1].str(), std::to_string(i));
        // The aria-label, the root and the visible path must be the same string, which is why the
        // label is said to be the path.
        EXPECT_EQ(rows[i][2].str(), rows[i][3].str());
        EXPECT_EQ(rows[i][2].str(), rows[i][5].str());
        // The kinds must appear in this fixed order, one per row.
        EXPECT_EQ(rows[i][4].str(), kinds[i]);
    }
    const std::string profile = rows[0][2];
    // The first row is a Documents folder one level below C:\Users.
    EXPECT_TRUE(std::regex_match(profile, std::regex(R"(C:\\Users\\[^\\]+\\Documents)")));
    EXPECT_TRUE(std::string(rows[1][2]).starts_with("Z:\\"));
    // The third row starts with two backslashes, so it is a network share path.
    EXPECT_TRUE(std::string(rows[2][2]).starts_with("\\\\"));
    const std::string pst = rows[3][2];
    // The mail file must sit in the profile folder that holds Documents. For C:\Users\ab\Documents
    // the required prefix is C:\Users\ab\, and the path must end in .pst.
    EXPECT_TRUE(pst.starts_with(profile.substr(0, profile.rfind('\\') + 1)) &&
                pst.ends_with(".pst"))
        << pst;
    // At least one exclusion list opens with its heading span followed by an entry that shows a
    // path.
    EXPECT_NE(page.find(R"(<div class="w03-scope-exclusions"><span>مستثنى من هذا المكان</span><ul>)"
                        R"(<li><bdi class="w03-path" dir="ltr">)"),
              std::string::npos);
}

TEST_F(IndexPage, LinksOnlyToTheEnginePathsAndTheSheet) {
    std::vector<std::string> targets;
    // Collects href and action targets in document order: the stylesheet, then the form action,
    // then the notice link. Any other target makes the vector comparison fail.
    for (const std::smatch& m : all_matches(page, std::regex(R"( (href|action)="([^"]+)\")"))) {
        targets.push_back(m[2]);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/tokens.css", "/scope/sources", "/notice"}));
    EXPECT_NE(
        page.find(R"(<a id="notice-link" class="w03-button" href="/notice">اعرض نص الإشعار</a>)"),
        std::string::npos);
}

}  // namespace
}  // namespace kelvo::config
