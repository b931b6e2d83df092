/*
 * Table tests for the URL rules that the navigation, bridge and deep-link code builds on:
 * same-origin comparison, loopback-host detection, classifying a navigation as in-app, external or
 * blocked, joining a checked path onto the app origin, reading path values from a query, and
 * mapping a deep link to an app URL. Classification is checked both through classify_navigation,
 * which parses the origins on each call, and through a NavigationOrigins object holding them, with
 * and without an engine origin; many cases depend on the URL parser's normalisation of hosts and
 * paths.
 */
#include "policy/url_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo::policy {
namespace {

const std::string kApp = "https://kelvo.io";
const std::string kEngine = "http://127.0.0.1:47615";
const std::string kLocal = "http://kelvo.localhost";

// Names the classes in failure messages; "?" covers a value outside the three enumerators.
const char* name_of(NavigationClass c) {
    switch (c) {
        case NavigationClass::InApp:
            return "InApp";
        case NavigationClass::External:
            return "External";
        case NavigationClass::Blocked:
            return "Blocked";
    }
    return "?";
}

// Origins match on scheme, host and port, with a scheme's default port equal to no port, and
// userinfo, path, query and fragment ignored; the origin side may be a full URL. A trailing dot
// makes another host, and IPv6 hosts compare after the parser compresses them. A URL without a
// host, such as mailto, about or file, matches nothing, not even the same text.
TEST(SameOrigin, ComparesSchemeFoldedHostAndPortOrDefault) {
    struct Case {
        const char* url;
        const char* origin;
        bool expected;
    } cases[] = {
        {"https://KELVO.io/a", "https://kelvo.io", true},
        {"https://kelvo.io/scans", "https://kelvo.io:443", true},
        {"https://user:pw@kelvo.io/p?q#f", "https://kelvo.io/other?x#y", true},
        {"http://kelvo.io/", "https://kelvo.io", false},
        {"https://kelvo.io:8443/", "https://kelvo.io", false},
        {"https://kelvo.io/", "https://kelvo.io:8443", false},
        {"https://kelvo.io./", "https://kelvo.io", false},
        {"http://127.0.0.1:47615/x", kEngine.c_str(), true},
        {"http://127.0.0.1:47616/x", kEngine.c_str(), false},
        {"http://127.0.0.1/", kEngine.c_str(), false},
        {"ws://kelvo.io/", "ws://kelvo.io:80", true},
        {"http://[::1]:47615/", "http://[0:0:0:0:0:0:0:1]:47615", true},
        // Hosts of other schemes keep their case in the parser; only A-Z fold here.
        {"kelvo://OPEN/x", "kelvo://open", true},
        {"kelvo://\xC3\x84"
         "b/",
         "kelvo://\xC3\xA4"
         "b",
         false},
        // Without a default port, one explicit port against none differs.
        {"kelvo://open:80/", "kelvo://open", false},
        // No host, on either side.
        {"mailto:a@kelvo.io", "mailto:a@kelvo.io", false},
        {"about:blank", "about:blank", false},
        {"https://kelvo.io/", "mailto:a@kelvo.io", false},
        {"file:///a", "file:///a", false},
        // An origin text that does not parse.
        {"https://kelvo.io/", "", false},
        {"https://kelvo.io/", "kelvo.io", false},
        {"https://kelvo.io/", "https://kel vo.io", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " against " + c.origin);
        const auto url = url::Url::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(same_origin(*url, c.origin), c.expected);
        // The string form must agree with the parsed form on every case.
        EXPECT_EQ(same_origin_str(c.url, c.origin), c.expected);
    }
}

// Texts that fail to parse, a relative path among them, are refused rather than compared.
TEST(SameOrigin, UnparsableUrlTextIsNeverSameOrigin) {
    for (const char* text : {"", "/scans", "plain words", "https://", "http://[::1/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(same_origin_str(text, kApp));
    }
}

// The URL matches when it shares the first origin, or the second one when that is given; the local
// start page matches neither.
TEST(MatchesAllowedOrigins, FirstThenOptionalSecond) {
    struct Case {
        const char* url;
        std::optional<std::string> second;
        bool expected;
    } cases[] = {
        {"https://kelvo.io/scans", kEngine, true},
        {"https://kelvo.io/scans", std::nullopt, true},
        {"http://127.0.0.1:47615/ui", kEngine, true},
        {"http://127.0.0.1:47615/ui", std::nullopt, false},
        {"http://127.0.0.1:47616/ui", kEngine, false},
        {"http://kelvo.localhost/starting.html", kEngine, false},
        {"not a url", kEngine, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // second views the string inside c, which lives for the whole iteration.
        std::optional<std::string_view> second;
        if (c.second) {
            second = *c.second;
        }
        EXPECT_EQ(matches_allowed_origins(c.url, kApp, second), c.expected);
    }
}

TEST(IsLoopbackHost, Table) {
    struct Case {
        const char* host;
        bool expected;
    } cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"localhost.", false},
        {"localhostx", false},
        {"kelvo.localhost", true},
        {"a.b.LOCALHOST", true},
        {".localhost", true},
        {"xlocalhost", false},
        {"::1", true},
        {"[::1]", true},
        {"[::2]", false},
        {"[0:0:0:0:0:0:0:1]", false},
        {"[::ffff:7f00:1]", false},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"127.999.0.1", true},
        {"127.999.999.999", true},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"127.0.0", false},
        {"127.1", false},
        {"127.0.0.1.", false},
        {"127..0.1", false},
        {".127.0.0.1", false},
        {"0127.0.0.1", false},
        {"127.0.0.0001", false},
        {"127.0.0.1.5", false},
        {"127.0.0.a", false},
        {"127.0.0.+1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.expected);
    }
}

// Expected class when an engine origin is configured and when none is.
struct NavigationCase {
    const char* url;
    NavigationClass with_engine;
    NavigationClass without_engine;
};

// Checks both forms: the function that parses the origins at each call and the held origins.
void expect_classes(const NavigationCase& c, std::string_view app = kApp) {
    SCOPED_TRACE(c.url);
    // kLocal is the local-page origin in every call; only the engine varies.
    const NavigationOrigins held_with_engine(app, kEngine, kLocal);
    const NavigationOrigins held_without_engine(app, std::nullopt, kLocal);
    for (const NavigationClass with_engine :
         {classify_navigation(c.url, app, kEngine, kLocal), held_with_engine.classify(c.url)}) {
        EXPECT_EQ(with_engine, c.with_engine)
            << name_of(with_engine) << " instead of " << name_of(c.with_engine);
    }
    for (const NavigationClass without_engine :
         {classify_navigation(c.url, app, std::nullopt, kLocal),
          held_without_engine.classify(c.url)}) {
        EXPECT_EQ(without_engine, c.without_engine)
            << name_of(without_engine) << " instead of " << name_of(c.without_engine);
    }
}

constexpr auto InApp = NavigationClass::InApp;
constexpr auto External = NavigationClass::External;
constexpr auto Blocked = NavigationClass::Blocked;

// Unparsable text is blocked; the local origin and the app origin are in-app; the engine origin is
// in-app only when configured; every other loopback address is blocked; http and https elsewhere,
// including another port or plain http on the app host, and mailto are external. Other schemes are
// blocked, except one exact system-preferences URL: its scheme may be in any case, but another
// pane, a fragment or a change of case after the scheme blocks it.
TEST(ClassifyNavigation, Rules) {
    const NavigationCase cases[] = {
        {"", Blocked, Blocked},
        {"not a url", Blocked, Blocked},
        {"/scans", Blocked, Blocked},
        {"http://kelvo.localhost/starting.html", InApp, InApp},
        {"https://kelvo.io/scans?id=3#top", InApp, InApp},
        {"https://kelvo.io:443/", InApp, InApp},
        {"https://user:pw@kelvo.io/", InApp, InApp},
        {"http://127.0.0.1:47615/", InApp, Blocked},
        {"http://127.0.0.1:47616/", Blocked, Blocked},
        {"http://127.0.0.1/", Blocked, Blocked},
        {"http://localhost/", Blocked, Blocked},
        {"http://localhost:47615/", Blocked, Blocked},
        {"https://localhost:3000/", Blocked, Blocked},
        {"http://kelvo.localhost:8080/", Blocked, Blocked},
        {"http://[::1]/", Blocked, Blocked},
        {"https://example.com/", External, External},
        {"http://example.com:8080/x", External, External},
        // Another port of the app's host, or plain http to it, is another origin.
        {"https://kelvo.io:8443/", External, External},
        {"http://kelvo.io/", External, External},
        {"mailto:help@kelvo.io", External, External},
        {"MAILTO:help@kelvo.io", External, External},
        {"file:///C:/Windows/win.ini", Blocked, Blocked},
        {"about:blank", Blocked, Blocked},
        {"data:text/html,<p>x</p>", Blocked, Blocked},
        {"tel:+15555550100", Blocked, Blocked},
        {"javascript:alert(1)", Blocked, Blocked},
        {"ws://example.com/", Blocked, Blocked},
        {"blob:https://kelvo.io/0b6f1a2c", Blocked, Blocked},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders",
         External, External},
        {"X-Apple.SystemPreferences:com.apple.preference.security?Privacy_FilesAndFolders",
         External, External},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", Blocked,
         Blocked},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders#f",
         Blocked, Blocked},
        {"x-apple.systempreferences:COM.apple.preference.security?Privacy_FilesAndFolders", Blocked,
         Blocked},
        {"x-apple.systempreferences:com.apple.preference.security", Blocked, Blocked},
    };
    for (const auto& c : cases) {
        expect_classes(c);
    }
}

// What the URL parser makes of a text decides the class: these need a conformant parser.
TEST(ClassifyNavigation, ParserNormalisesBeforeTheRules) {
    const NavigationCase cases[] = {
        // Backslashes, tabs and newlines in special URLs.
        {"https:\\\\kelvo.io\\scans", InApp, InApp},
        {"https://kel\tvo.io/", InApp, InApp},
        {"https://kelvo.io\n/scans", InApp, InApp},
        {"http:\\\\127.0.0.1:47615\\ui", InApp, Blocked},
        {"  https://example.com/  ", External, External},
        // IPv4 in other spellings becomes 127.0.0.1.
        {"http://0x7f.1/", Blocked, Blocked},
        {"http://127.1/", Blocked, Blocked},
        {"http://0177.0.0.1/", Blocked, Blocked},
        {"http://2130706433/", Blocked, Blocked},
        {"http://127.0.0.1./", Blocked, Blocked},
        {"http://0x7f.1:47615/", InApp, Blocked},
        {"http://127.1:47615/", InApp, Blocked},
        // IPv6 is compressed.
        {"http://[0:0:0:0:0:0:0:1]/", Blocked, Blocked},
        {"http://[::1]:47615/", Blocked, Blocked},
        // A trailing dot stays, and "localhost." is not a loopback host; the IPv4-mapped form of
        // 127.0.0.1 is not one either. Neither loads in the window; both go to the system.
        {"http://LOCALHOST./", External, External},
        {"http://[::ffff:127.0.0.1]/", External, External},
        // Percent-encoded hosts are decoded first.
        {"http://%6C%6Fcalhost/", Blocked, Blocked},
        {"http://127.0.0.%31/", Blocked, Blocked},
        {"https://%6Belvo.io/", InApp, InApp},
        {"http://%31%32%37.0.0.1:47615/", InApp, Blocked},
        {"http://exa%00mple.com/", Blocked, Blocked},
        // International names: upper case and full-width letters map onto the ASCII name.
        {"https://KELVO.IO/", InApp, InApp},
        {"https://\xEF\xBD\x8B\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x96\xEF\xBD\x8F.io/", InApp, InApp},
        {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD"
         "\x8F\xEF\xBD\x93\xEF\xBD\x94/",
         Blocked, Blocked},
        {"https://b\xC3\xBC"
         "cher.example/",
         External, External},
    };
    for (const auto& c : cases) {
        expect_classes(c);
    }
}

// The app origin's non-ASCII host is compared in its xn-- form, so the punycode spelling and an
// upper-case spelling of the same name both match.
TEST(ClassifyNavigation, InternationalAppOriginMatchesItsAsciiForm) {
    const std::string app =
        "https://b\xC3\xBC"
        "cher.example";
    expect_classes({"https://xn--bcher-kva.example/scans", InApp, InApp}, app);
    expect_classes({"https://B\xC3\x9C"
                    "CHER.example/",
                    InApp, InApp},
                   app);
    expect_classes({"https://kelvo.io/", External, External}, app);
}

// An app origin that fails to parse matches no URL, while the engine and local-origin rules keep
// working: the app host becomes external, the engine stays in-app only with an engine and the
// local page stays in-app.
TEST(ClassifyNavigation, AnOriginThatDoesNotParseMatchesNothing) {
    expect_classes({"https://kelvo.io/", External, External}, "kelvo.io");
    expect_classes({"http://127.0.0.1:47615/", InApp, Blocked}, "");
    expect_classes({"http://kelvo.localhost/offline.html", InApp, InApp}, "not an origin");
}

TEST(ResolveAppPath, ChecksThePathAndJoinsIt) {
    // long_ok is exactly kMaxAppPathBytes bytes, a slash plus that many minus one letters;
    // too_long is one byte more and is refused.
    const std::string long_ok = "/" + std::string(kMaxAppPathBytes - 1, 'a');
    const std::string too_long = long_ok + "a";
    // A path must start with a single slash and contain no backslash, no C0 control or DEL, no C1
    // control (U+0080 to U+009F) and only valid UTF-8. Accepted paths are resolved against the
    // origin: dot segments, escaped or not, are removed and cannot climb above the root, spaces
    // and non-ASCII are percent-encoded, and query and fragment are kept.
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"root", "/", kApp + "/"},
        {"query and fragment", "/scans?id=3#top", kApp + "/scans?id=3#top"},
        {"dot segments", "/a/../b", kApp + "/b"},
        {"escaped dot segments", "/%2e%2E/x", kApp + "/x"},
        {"above the root", "/../../etc/passwd", kApp + "/etc/passwd"},
        {"space", "/a b", kApp + "/a%20b"},
        {"non-ASCII", "/\xD9\x83", kApp + "/%D9%83"},
        {"at sign", "/@evil.example", kApp + "/@evil.example"},
        {"no leading slash", "scans", std::nullopt},
        {"protocol-relative", "//evil.example/x", std::nullopt},
        {"backslash", "/a\\b", std::nullopt},
        {"leading slash then backslash", "/\\evil.example", std::nullopt},
        {"tab", "/a\tb", std::nullopt},
        {"line feed", "/a\nb", std::nullopt},
        {"carriage return", "/a\rb", std::nullopt},
        {"NUL", std::string("/a\0b", 4), std::nullopt},
        {"DEL", "/a\x7F", std::nullopt},
        {"C1 control NEL", "/a\xC2\x85", std::nullopt},
        {"last C1 control", "/a\xC2\x9F", std::nullopt},
        {"first after C1", "/a\xC2\xA0", kApp + "/a%C2%A0"},
        {"not UTF-8", "/a\xFF", std::nullopt},
        {"2048 bytes", long_ok, kApp + long_ok},
        {"2049 bytes", too_long, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_app_path(kApp, c.path), c.expected);
    }
}

// Only the base's origin is used: its path, query and fragment are dropped. A base that fails to
// parse or has no host gives nothing, whatever the path.
TEST(ResolveAppPath, BaseMustParseAndHaveAHost) {
    EXPECT_EQ(resolve_app_path("https://kelvo.io/deep/page?q#f", "/x"), kApp + "/x");
    EXPECT_EQ(resolve_app_path(kEngine, "/ui"), kEngine + "/ui");
    for (const char* base : {"", "kelvo.io", "mailto:help@kelvo.io", "file:///C:/app"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(resolve_app_path(base, "/scans"), std::nullopt);
        EXPECT_EQ(resolve_app_path(base, "/"), std::nullopt);
    }
}

// The query is split on &, and each name is decoded and compared case-sensitively with path; a
// pair without = gives an empty value. Values are form-decoded: + becomes a space, percent escapes
// are decoded and bytes that are not UTF-8 become U+FFFD. "path+=" decodes its name to "path " and
// so does not count.
TEST(PathQueryValues, DecodedPathValuesInOrder) {
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"path=/a", {"/a"}},
        {"path=/a&path=/b", {"/a", "/b"}},
        {"x=1&&path=/a&y", {"/a"}},
        {"PATH=/a&Path=/b", {}},
        {"%70ath=/a", {"/a"}},
        {"path", {""}},
        {"path=", {""}},
        {"path=a+b%20c=d", {"a b c=d"}},
        {"path=%2Fscans%3Fid%3D3", {"/scans?id=3"}},
        {"path=%FF", {"\xEF\xBF\xBD"}},
        {"path+=/a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(path_query_values(c.query), c.expected);
    }
}

// Accepted: scheme kelvo in any case, host exactly open as written (an upper-case or
// percent-encoded host is refused), an empty or / path, and exactly one path value, a repeated
// equal value being refused too; port, userinfo, other parameters and the fragment are ignored.
// The value must then pass resolve_app_path, which supplies the joined app URL.
TEST(DeepLinkTarget, MapsOnlyKelvoOpenLinksWithOnePath) {
    struct Case {
        const char* link;
        std::optional<std::string> expected;
    } cases[] = {
        {"kelvo://open?path=/scans", kApp + "/scans"},
        {"kelvo://open?path=%2Fscans%3Fid%3D3", kApp + "/scans?id=3"},
        {"kelvo://open?path=/a+b", kApp + "/a%20b"},
        {"kelvo://open?path=/a&x=1#f", kApp + "/a"},
        {"kelvo://open/?path=/x", kApp + "/x"},
        {"KELVO://open?path=/a", kApp + "/a"},
        {"kelvo://open:99?path=/a", kApp + "/a"},
        {"kelvo://user:pw@open?path=/a", kApp + "/a"},
        {"kelvo://open?PATH=/b&path=/a", kApp + "/a"},
        {"kelvo://open?path=/a/../b", kApp + "/b"},
        {"kelvo://open", std::nullopt},
        {"kelvo://open?", std::nullopt},
        {"kelvo://open?path=", std::nullopt},
        {"kelvo://open?path=/a&path=/a", std::nullopt},
        {"kelvo://open?path=/a&path=/b", std::nullopt},
        {"kelvo://close?path=/a", std::nullopt},
        {"kelvo://OPEN?path=/a", std::nullopt},
        {"kelvo://%6Fpen?path=/a", std::nullopt},
        {"kelvo://open/x?path=/y", std::nullopt},
        {"kelvo://open//?path=/y", std::nullopt},
        {"kelvo:open?path=/a", std::nullopt},
        {"kelvo:///?path=/a", std::nullopt},
        {"https://open?path=/a", std::nullopt},
        {"kelvox://open?path=/a", std::nullopt},
        {"kelvo://open?path=scans", std::nullopt},
        {"kelvo://open?path=%2F%2Fevil.example", std::nullopt},
        {"kelvo://open?path=/a%5Cb", std::nullopt},
        {"kelvo://open?path=/a%09b", std::nullopt},
        {"kelvo://open?path=/a%C2%85", std::nullopt},
        {"not a link", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(deep_link_target(c.link, kApp), c.expected);
    }
    // An app origin that fails to parse yields no target even for a valid link.
    EXPECT_EQ(deep_link_target("kelvo://open?path=/scans", "not an origin"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::policy
