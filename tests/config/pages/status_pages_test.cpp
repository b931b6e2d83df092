// The six status pages and what all seven HTML pages share.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "config/constants.h"
#include "page_files.h"

namespace kelvo::config {
namespace {

using testing::count;
using testing::read_dist;
using testing::split_lines;

// All seven pages, including the setup page, must follow the same byte rules and share the same
// head lines.
constexpr std::string_view k_html_pages[] = {
    "starting.html",    "scanner-starting.html", "engine-failed.html", "engine-unavailable.html",
    "engine-lost.html", "offline.html",          "index.html",
};

TEST(HtmlPages, FollowTheByteRulesAndHoldNothingActive) {
    // Looks for an on... attribute inside any tag, in any letter case.
    const std::regex event_handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
    // Attributes that would load a resource from the page.
    const std::regex resource(R"(\s(src|srcset|data|poster|background)\s*=)", std::regex::icase);
    for (std::string_view name : k_html_pages) {
        SCOPED_TRACE(name);
        const std::string page = read_dist(name);
        ASSERT_FALSE(page.empty());
        EXPECT_TRUE(utf8::is_valid(page));
        // The page must not begin with the UTF-8 byte order mark.
        EXPECT_FALSE(page.starts_with("\xEF\xBB\xBF"));
        EXPECT_EQ(page.find('\r'), std::string::npos);
        // Because the page has no final LF, the last element from split_lines is the closing line
        // rather than an empty string.
        EXPECT_NE(page.back(), '\n');  // the last line has no line end
        const std::vector<std::string> lines = split_lines(page);
        EXPECT_EQ(lines[0], R"(<!DOCTYPE html><html lang="ar" dir="rtl"><head>)");
        EXPECT_EQ(lines[1], R"(<meta charset="utf-8">)");
        EXPECT_EQ(lines[2],
                  R"(<meta name="viewport" content="width=device-width, initial-scale=1">)");
        // The stylesheet may be linked by a relative path or from the root.
        EXPECT_TRUE(lines[4] == R"(<link rel="stylesheet" href="tokens.css">)" ||
                    lines[4] == R"(<link rel="stylesheet" href="/tokens.css">)");
        EXPECT_TRUE(
            lines[5].starts_with("<style nonce=\"" + std::string(style_nonce_placeholder) + "\">"));
        EXPECT_EQ(lines.back(), "</body></html>");
        // The style nonce placeholder appears only once, on the style tag, and no script nonce
        // appears at all.
        EXPECT_EQ(count(page, style_nonce_placeholder), 1u);
        EXPECT_EQ(count(page, script_nonce_placeholder), 0u);
        EXPECT_EQ(count(page, "<style"), 1u);
        EXPECT_EQ(count(page, "<link"), 1u);
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("javascript:"), std::string::npos);
        EXPECT_EQ(page.find(" style="), std::string::npos);
        // Self-closing "/>" syntax is not allowed anywhere in the page.
        EXPECT_EQ(page.find("/>"), std::string::npos);
        EXPECT_FALSE(std::regex_search(page, event_handler));
        EXPECT_FALSE(std::regex_search(page, resource));
    }
}

// variant selects the frame ("shell" or "host") and gives the prefix of the h1 id. content lists
// the lines between the heading and "</main>".
struct StatusPage {
    std::string_view file;
    std::string_view variant;
    std::string_view heading;
    std::vector<std::string> content;
};

// Both engine start-failure pages share this next-step text.
const std::string_view k_next =
    "أغلق البرنامج وافتحه من جديد. إن تكرّر العطل فأبلغ الدعم بأن محرّك الفحص لا يبدأ.";

// starting.html has one empty content line. scanner-starting.html has an empty lead line and an
// empty host-next paragraph.
const StatusPage k_status_pages[] = {
    {"starting.html", "shell", "جارٍ فتح كلفو", {""}},
    {"scanner-starting.html", "host", "جارٍ تشغيل محرّك الفحص", {"", R"(<p id="host-next"></p>)"}},
    {"engine-failed.html",
     "host",
     "تعذّر تشغيل محرّك الفحص",
     {R"(<p id="host-lead">لم يستجب محرّك الفحص خلال عشر ثوانٍ. لم يُقرأ أي ملف ولم يُرسل شيء.</p>)",
      "<p id=\"host-next\">" + std::string(k_next) + "</p>"}},
    {"engine-unavailable.html",
     "host",
     "تعذّر تشغيل محرّك الفحص",
     {R"(<p id="host-lead">لم يبدأ محرّك الفحص على هذا الجهاز. لم يُقرأ أي ملف ولم يُرسل شيء.</p>)",
      "<p id=\"host-next\">" + std::string(k_next) + "</p>"}},
    {"engine-lost.html",
     "host",
     "انقطع الاتصال بمحرّك الفحص",
     {R"(<p id="host-lead">انقطع الاتصال بمحرّك الفحص أثناء العمل؛ أغلق البرنامج وافتحه من جديد.</p>)",
      R"(<p id="host-next"></p>)"}},
    {"offline.html",
     "shell",
     "لا اتصال — سيعود التطبيق عندما تعود الشبكة",
     {R"(<p><a id="shell-retry" href="starting.html">أعد المحاولة</a></p>)"}},
};

// A status page, line by line: the frame's lines and where the page's own texts stand.
struct Frame {
    std::vector<std::string> lines;  // with the title, heading and content lines blanked out
    // The line just above the heading.
    std::string seal;
};

Frame frame_of(const StatusPage& expected) {
    const std::vector<std::string> lines = split_lines(read_dist(expected.file));
    // The shell frame has 12 style-rule lines and the host frame has 9.
    const std::size_t style_lines = expected.variant == "shell" ? 12 : 9;
    // 6 head lines, the style rules, "</style>", "</head>", "<body><main>", the seal, the heading,
    // the content lines, "</main>", "</body></html>".
    const std::size_t heading_at = 6 + style_lines + 4;
    EXPECT_EQ(lines.size(), heading_at + 1 + expected.content.size() + 2);
    // On a length mismatch an empty frame is returned, so the caller's assertion stops before the
    // lines are indexed.
    if (lines.size() != heading_at + 1 + expected.content.size() + 2) {
        return {};
    }
    EXPECT_EQ(lines[3], "<title>" + std::string(expected.heading) + "</title>");
    EXPECT_EQ(lines[heading_at], "<h1 id=\"" + std::string(expected.variant) + "-title\">" +
                                     std::string(expected.heading) + "</h1>");
    for (std::size_t i = 0; i < expected.content.size(); ++i) {
        EXPECT_EQ(lines[heading_at + 1 + i], expected.content[i]);
    }
    EXPECT_EQ(lines[6 + style_lines], "</style>");
    EXPECT_EQ(lines[6 + style_lines + 1], "</head>");
    EXPECT_EQ(lines[6 + style_lines + 2], "<body><main>");
    EXPECT_EQ(lines[lines.size() - 2], "</main>");
    Frame frame;
    frame.seal = lines[heading_at - 1];
    // The frame keeps every line before the heading, seal included, with the title blanked. Pages
    // of the same variant must then match line for line.
    frame.lines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(heading_at));
    frame.lines[3].clear();
    return frame;
}

TEST(StatusPages, OneFrameInTwoVariantsFilledWithEachPagesTexts) {
    std::map<std::string_view, Frame> variants;
    std::string seal;
    for (const StatusPage& page : k_status_pages) {
        SCOPED_TRACE(page.file);
        const Frame frame = frame_of(page);
        ASSERT_FALSE(frame.lines.empty());
        // The first page's seal becomes the reference, so all six pages must carry the same seal
        // line whichever variant they use.
        if (seal.empty()) {
            seal = frame.seal;
        }
        EXPECT_EQ(frame.seal, seal);
        // The first page of each variant stores its frame; every later page of that variant is
        // compared against it.
        const auto [it, first] = variants.emplace(page.variant, frame);
        if (!first) {
            EXPECT_EQ(frame.lines, it->second.lines);
        }
    }
    // The host variant is the shell variant without the box-sizing and link rules, and with its
    // own heading and paragraph rule.
    const std::vector<std::string>& shell = variants.at("shell").lines;
    const std::vector<std::string>& host = variants.at("host").lines;
    // The first nine lines are shared: six head lines and the first three style rules.
    EXPECT_EQ(std::vector<std::string>(host.begin(), host.begin() + 9),
              std::vector<std::string>(shell.begin(), shell.begin() + 9));
    EXPECT_EQ(shell[9], "*,*::before,*::after{box-sizing:border-box}");
    EXPECT_EQ(host[11],
              "main{max-width:34rem}h1{font-size:1.5rem;margin:0 0 1rem}"
              "p{line-height:1.9;margin:0 0 .75rem}");
}

struct Point {
    double x = 0;
    double y = 0;
};

// The extent of what is drawn, in seal units.
struct Box {
    // The box starts inverted, so the first add sets all four edges. A box that is never given a
    // point stays inverted.
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    void add(Point p) {
        left = std::min(left, p.x), right = std::max(right, p.x);
        top = std::min(top, p.y), bottom = std::max(bottom, p.y);
    }
};

// Adds the ink of one glyph path (absolute M, L, Q, C and Z commands, points written "x,y", in
// font units with y up) drawn at `at` with the seal's 0.12 scale and flipped y. Curves are
// sampled, which finds their extent to well within the tolerances below.
void add_glyph_ink(const std::string& d, Point at, Box& ink) {
    // Scales font units by 0.12, negates y so it points down, and offsets the point by at.
    auto place = [&](Point p) { return Point{at.x + 0.12 * p.x, at.y - 0.12 * p.y}; };
    std::istringstream words(d);
    std::string word;
    char command = 0;
    Point current;
    std::vector<Point> points;
    while (words >> word) {
        // A single-letter word sets the command. It then applies to every following group of
        // points until the next letter, so repeated coordinates after L form further lines.
        if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) {
            command = word[0];
            ASSERT_NE(std::string_view("MLQCZ").find(command), std::string_view::npos) << word;
            continue;
        }
        const std::size_t comma = word.find(',');
        ASSERT_NE(comma, std::string::npos) << word;
        points.push_back({std::stod(word.substr(0, comma)), std::stod(word.substr(comma + 1))});
        // Q needs a control point and an end point, C needs two control points and an end point,
        // and M and L need one point.
        const std::size_t needed = command == 'Q' ? 2 : command == 'C' ? 3 : 1;
        if (points.size() < needed) {
            continue;
        }
        // M moves without drawing ink. L adds its end point 65 times, since p stays points.back().
        // Q and C add 65 samples of the curve from current to the end point, t = 0 to 1 in steps
        // of 1/64.
        for (int step = 0; step <= 64 && command != 'M'; ++step) {
            const double t = step / 64.0;
            const double u = 1 - t;
            Point p = points.back();
            if (command == 'Q') {
                p = {u * u * current.x + 2 * u * t * points[0].x + t * t * points[1].x,
                     u * u * current.y + 2 * u * t * points[0].y + t * t * points[1].y};
            } else if (command == 'C') {
                p = {u * u * u * current.x + 3 * u * u * t * points[0].x +
                         3 * u * t * t * points[1].x + t * t * t * points[2].x,
                     u * u * u * current.y + 3 * u * u * t * points[0].y +
                         3 * u * t * t * points[1].y + t * t * t * points[2].y};
            }
            ink.add(place(p));
        }
        // The segment's end point becomes the start point of the next segment.
        current = points.back();
        points.clear();
    }
}

TEST(StatusPages, SealSpellsTheNameCentredInItsBorders) {
    const std::string page = read_dist("starting.html");
    const std::string seal = split_lines(page)[6 + 12 + 3];
    EXPECT_TRUE(seal.starts_with(
        R"(<svg xmlns="http://www.w3.org/2000/svg" class="brand-seal" viewBox="0 0 283 182" )"
        R"(width="53" height="34" role="img" aria-label="كلفو" focusable="false">)"
        R"(<rect x="3.0" y="3.0" width="277.0" height="176.0" rx="9" fill="none" )"
        R"(stroke="currentColor" stroke-width="6"></rect>)"
        R"(<rect x="16" y="16" width="251.0" height="150.0" rx="4" fill="none" )"
        R"(stroke="currentColor" stroke-width="2"></rect>)"
        R"(<g transform="translate()"));
    EXPECT_TRUE(seal.ends_with("</path></g></g></svg>"));

    std::smatch origin;
    // The outer group's translate, with two decimals, places every glyph. Its fill attribute keeps
    // this pattern from matching the glyph groups.
    ASSERT_TRUE(std::regex_search(
        seal, origin,
        std::regex(
            R"re(<g transform="translate\((\d+\.\d\d),(\d+\.\d\d)\)" fill="currentColor">)re")));
    const double origin_x = std::stod(origin[1]);
    const double origin_y = std::stod(origin[2]);

    const std::regex group(
        R"re(<g transform="translate\((\d+\.\d\d),0\.00\) scale\(0\.12000,-0\.12000\)">)re"
        R"re(<path d="([^"]+)"></path></g>)re");
    Box ink;
    std::vector<double> pens;
    for (auto it = std::sregex_iterator(seal.begin(), seal.end(), group);
         it != std::sregex_iterator(); ++it) {
        // Each glyph is drawn at the outer origin plus its own pen x.
        pens.push_back(std::stod((*it)[1]));
        add_glyph_ink((*it)[2], {origin_x + pens.back(), origin_y}, ink);
    }
    // One group per glyph of the four-letter word, pens left to right; each step is a whole
    // number of font units (0.12 seal units each).
    ASSERT_EQ(pens.size(), 4u);
    EXPECT_EQ(pens[0], 0.0);
    for (std::size_t i = 1; i < pens.size(); ++i) {
        EXPECT_GT(pens[i], pens[i - 1]);
        // Each pen step × 100 must be a multiple of 12. For example, a step of 14.40 gives 1440,
        // which is 120 font units.
        EXPECT_EQ(std::lround((pens[i] - pens[i - 1]) * 100) % 12, 0);
    }
    // The ink is centred within half a unit and stays inside the inner border's stroke.
    EXPECT_NEAR((ink.left + ink.right) / 2, 141.5, 0.5);
    EXPECT_NEAR((ink.top + ink.bottom) / 2, 91.0, 0.5);
    // The inner rect spans 16 to 267 across and 16 to 166 down. Its 2-unit stroke reaches 1 unit
    // inward, so the ink must stay within 17 to 266 and 17 to 165.
    EXPECT_GT(ink.left, 17.0);
    EXPECT_LT(ink.right, 266.0);
    EXPECT_GT(ink.top, 17.0);
    EXPECT_LT(ink.bottom, 165.0);
    // Tall enough to read: the word fills most of the inner frame's height.
    EXPECT_GT(ink.bottom - ink.top, 100.0);
}

}  // namespace
}  // namespace kelvo::config
