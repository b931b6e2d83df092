#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::url {
namespace {

struct GetterCase {
    std::string input;
    std::string href;
    std::string protocol;
    std::string username;
    std::string password;
    std::string host;
    std::string hostname;
    std::string port;
    std::string pathname;
    std::string search;
    std::string hash;
};

// The getters cut the one serialized buffer at the right places, for every shape of URL.
TEST(Url, GettersSliceTheSerialization) {
    const GetterCase cases[] = {
        {"HTTPS://User:Pa%20ss@Kelvo.IO:8443/a/../b?q=1#top",
         "https://User:Pa%20ss@kelvo.io:8443/b?q=1#top", "https:", "User", "Pa%20ss",
         "kelvo.io:8443", "kelvo.io", "8443", "/b", "?q=1", "#top"},
        {"http://:secret@h/", "http://:secret@h/", "http:", "", "secret", "h", "h", "", "/", "",
         ""},
        {"http://user@h", "http://user@h/", "http:", "user", "", "h", "h", "", "/", "", ""},
        {"http://[0:0::1]:80/x", "http://[::1]/x", "http:", "", "", "[::1]", "[::1]", "", "/x", "",
         ""},
        {"mailto:Someone@Example.com?subject=hi", "mailto:Someone@Example.com?subject=hi",
         "mailto:", "", "", "", "", "", "Someone@Example.com", "?subject=hi", ""},
        {"file:///C|/dir/file.txt", "file:///C:/dir/file.txt", "file:", "", "", "", "", "",
         "/C:/dir/file.txt", "", ""},
        {"sc:/.//p", "sc:/.//p", "sc:", "", "", "", "", "", "//p", "", ""},
        {"https://h/?#", "https://h/?#", "https:", "", "", "h", "h", "", "/", "", ""},
        {"kelvo://OPEN?path=/scans", "kelvo://OPEN?path=/scans", "kelvo:", "", "", "OPEN", "OPEN",
         "", "", "?path=/scans", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->protocol(), c.protocol);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->hostname(), c.hostname);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->pathname(), c.pathname);
        EXPECT_EQ(url->search(), c.search);
        EXPECT_EQ(url->hash(), c.hash);
        EXPECT_EQ(url->scheme(), c.protocol.substr(0, c.protocol.size() - 1));
    }
}

TEST(Url, RawQueryAndFragmentTellEmptyFromAbsent) {
    const auto none = Url::parse("https://h/p");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->query(), std::nullopt);
    EXPECT_EQ(none->fragment(), std::nullopt);

    const auto empty = Url::parse("https://h/p?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");

    const auto both = Url::parse("https://h/p?a=1&b#frag?x");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->query(), "a=1&b");
    EXPECT_EQ(both->fragment(), "frag?x");
}

TEST(Url, Classification) {
    struct Case {
        std::string input;
        HostType host_type;
        bool special;
        bool opaque_path;
    } cases[] = {
        {"https://kelvo.io/", HostType::Domain, true, false},
        {"http://127.1/", HostType::IPv4, true, false},
        {"http://[::1]/", HostType::IPv6, true, false},
        {"kelvo://open", HostType::Opaque, false, false},
        {"sc:///path", HostType::Empty, false, false},
        {"file:///tmp", HostType::Empty, true, false},
        {"file://localhost/tmp", HostType::Empty, true, false},
        {"mailto:a@b", HostType::None, false, true},
        {"about:blank", HostType::None, false, true},
        {"sc:/path", HostType::None, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host_type(), c.host_type);
        EXPECT_EQ(url->is_special(), c.special);
        EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
    }
}

TEST(Url, Ports) {
    struct Case {
        std::string input;
        std::optional<std::uint16_t> explicit_port;
        std::optional<std::uint16_t> port_or_default;
    } cases[] = {
        {"https://h/", std::nullopt, 443},
        {"https://h:443/", std::nullopt, 443},
        {"https://h:0443/", std::nullopt, 443},
        {"http://h:443/", 443, 443},
        {"ws://h/", std::nullopt, 80},
        {"wss://h:65535/", 65535, 65535},
        {"ftp://h/", std::nullopt, 21},
        {"file:///x", std::nullopt, std::nullopt},
        {"kelvo://open:80", 80, 80},
        {"kelvo://open", std::nullopt, std::nullopt},
        {"http://h:/", std::nullopt, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->port_number(), c.explicit_port);
        EXPECT_EQ(url->port_or_known_default(), c.port_or_default);
    }
    EXPECT_FALSE(Url::parse("http://h:65536/"));
    EXPECT_FALSE(Url::parse("http://h:99999999999999999999/"));
    EXPECT_FALSE(Url::parse("http://h:8o/"));

    EXPECT_EQ(default_port("http"), 80);
    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_EQ(default_port("wss"), 443);
    EXPECT_EQ(default_port("ftp"), 21);
    EXPECT_EQ(default_port("file"), std::nullopt);
    EXPECT_EQ(default_port("HTTP"), std::nullopt);  // schemes are lower case once parsed
    EXPECT_EQ(default_port("gopher"), std::nullopt);
}

// What the host's URL and navigation policy relies on.
TEST(Url, NormalisationThePolicyReliesOn) {
    struct Case {
        std::string input;
        std::string href;
    } cases[] = {
        {"HTTP://127.1:80/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/"},
        {"https://Kelvo.IO./", "https://kelvo.io./"},
        {"KELVO://Open?path=/a", "kelvo://Open?path=/a"},
        {"MAILTO:Someone@Example.com", "mailto:Someone@Example.com"},
        {"https://kelvo.io/a b/<c>", "https://kelvo.io/a%20b/%3Cc%3E"},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(Url, JoinsAgainstABase) {
    const auto base = Url::parse("https://kelvo.io/app/page?x=1#f");
    ASSERT_TRUE(base);
    struct Case {
        std::string input;
        std::string href;
    } cases[] = {
        {"/scans?id=3#top", "https://kelvo.io/scans?id=3#top"},
        {"/a/../b", "https://kelvo.io/b"},
        {"/a b", "https://kelvo.io/a%20b"},
        {"other", "https://kelvo.io/app/other"},
        {"../../..", "https://kelvo.io/"},
        {"?y", "https://kelvo.io/app/page?y"},
        {"#g", "https://kelvo.io/app/page?x=1#g"},
        {"", "https://kelvo.io/app/page?x=1"},
        {"//elsewhere.example/p", "https://elsewhere.example/p"},
        {"\\\\elsewhere.example\\p", "https://elsewhere.example/p"},
        {"http:relative", "http://relative/"},
        {"https:relative", "https://kelvo.io/app/relative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input, &*base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
        const auto via_text = Url::parse(c.input, base->href());
        ASSERT_TRUE(via_text);
        EXPECT_EQ(via_text->href(), c.href);
    }
    // A base that does not parse fails the join, whatever the input.
    EXPECT_FALSE(Url::parse("https://kelvo.io/", "not a url"));
    EXPECT_FALSE(Url::parse("/x", ""));
    // A relative reference needs a base, and an opaque-path base takes only a fragment.
    EXPECT_FALSE(Url::parse("/x"));
    EXPECT_FALSE(Url::parse("x", "mailto:a@b"));
    const auto fragment_only = Url::parse("#f", "mailto:a@b?s");
    ASSERT_TRUE(fragment_only);
    EXPECT_EQ(fragment_only->href(), "mailto:a@b?s#f");
}

// A browser hands the parser text, not bytes: bytes that are not UTF-8 arrive as U+FFFD, before
// any tab or newline is dropped.
TEST(Url, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const auto path = Url::parse(
        "https://h/a\xFF"
        "b");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->pathname(), "/a%EF%BF%BDb");

    // Were the newline dropped first, E2 82 AC would read as U+20AC.
    const auto split = Url::parse("https://h/\xE2\n\x82\xAC");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD");

    // U+FFFD is not allowed in a domain.
    EXPECT_FALSE(
        Url::parse("https://ex\xFF"
                   "ample.com/"));
    EXPECT_FALSE(Url::parse("https://ex%FFample.com/"));
    // An opaque host keeps it, percent-encoded.
    const auto opaque = Url::parse("sc://a\xFF/");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->hostname(), "a%EF%BF%BD");
}

TEST(Url, ControlCharactersAndNul) {
    using namespace std::string_literals;
    const auto url = Url::parse("\0\x1F https://h/a\0b?c\0d#e\0f \x01"s);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://h/a%00b?c%00d#e%00f");
    EXPECT_FALSE(Url::parse("https://a\0b/"s));
    const auto tabs = Url::parse("ht\ttp://h\n/p\ra");
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->href(), "http://h/pa");
}

TEST(Url, FailuresAreValues) {
    const std::string failures[] = {
        "",
        "   ",
        "http://",
        "https://user:pass@/",
        "http://exa mple.com/",
        "http://[::1/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://1.2.3.4.5/",
        "http://256.256.256.256/",
        "http://example.com:port/",
        "sc://exa[mple/",
        "//no-scheme",
    };
    for (const auto& input : failures) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(Url::parse(input));
    }
}

// Large and adversarial inputs parse (or fail) as values; the time they take is measured in
// bench/url_bench.cpp.
TEST(Url, LongInputs) {
    const std::size_t size = 1 << 20;

    const auto path = Url::parse("https://h/" + std::string(size, 'a'));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->pathname().size(), size + 1);

    std::string dots = "https://h/a";
    while (dots.size() < size) {
        dots += "/b/..";
    }
    const auto shortened = Url::parse(dots);
    ASSERT_TRUE(shortened);
    EXPECT_EQ(shortened->pathname(), "/a/");

    std::string at_signs = "https://";
    at_signs.append(size, '@');
    at_signs += "h/";
    const auto userinfo = Url::parse(at_signs);
    ASSERT_TRUE(userinfo);
    EXPECT_EQ(userinfo->username().size(), 3 * (size - 1));

    std::string labels;
    while (labels.size() < size) {
        labels += "label.";
    }
    const auto host = Url::parse("https://" + labels + "com/");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->hostname(), labels + "com");

    EXPECT_FALSE(Url::parse("http://[" + std::string(size, ':') + "]/"));
    EXPECT_FALSE(Url::parse("http://" + std::string(size, '9') + "/"));
    const auto slashes = Url::parse("https:" + std::string(size, '/') + "h");
    ASSERT_TRUE(slashes);
    EXPECT_EQ(slashes->href(), "https://h/");
}

TEST(Url, CopiesAreIndependentValues) {
    auto original = Url::parse("https://kelvo.io/a?b#c");
    ASSERT_TRUE(original);
    const Url copy = *original;
    original = Url::parse("sc:x");
    EXPECT_EQ(copy.href(), "https://kelvo.io/a?b#c");
    EXPECT_EQ(copy.pathname(), "/a");
    EXPECT_EQ(copy.hostname(), "kelvo.io");
    EXPECT_TRUE(copy == *Url::parse("HTTPS://KELVO.IO/a?b#c"));
    EXPECT_FALSE(copy == *original);
}

TEST(Origin, TupleOrigins) {
    struct Case {
        std::string input;
        std::string serialized;
    } cases[] = {
        {"https://user:pw@Kelvo.io:443/a?b#c", "https://kelvo.io"},
        {"http://127.0.0.1:47110/x", "http://127.0.0.1:47110"},
        {"ws://[::1]:80", "ws://[::1]"},
        {"ftp://h:2121/", "ftp://h:2121"},
        {"blob:https://kelvo.io:443/uuid", "https://kelvo.io"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url);
        const Origin origin = url->origin();
        EXPECT_FALSE(origin.is_opaque());
        EXPECT_EQ(origin.serialize(), c.serialized);
    }
    const auto a = Url::parse("https://kelvo.io/a");
    const auto b = Url::parse("https://KELVO.io:443/b?q");
    const auto other_port = Url::parse("https://kelvo.io:8443/a");
    const auto other_scheme = Url::parse("http://kelvo.io/a");
    EXPECT_EQ(a->origin(), b->origin());
    EXPECT_FALSE(a->origin() == other_port->origin());
    EXPECT_FALSE(a->origin() == other_scheme->origin());
    EXPECT_EQ(a->origin(), Origin::tuple("https", "kelvo.io", std::nullopt));
    const Origin tuple = Origin::tuple("http", "127.0.0.1", 8080);
    EXPECT_EQ(tuple.scheme(), "http");
    EXPECT_EQ(tuple.host(), "127.0.0.1");
    EXPECT_EQ(tuple.port(), 8080);
}

TEST(Origin, OpaqueOriginsAreEqualOnlyToThemselves) {
    for (const std::string input : {"kelvo://open", "file:///tmp/x", "about:blank", "data:,x",
                                    "blob:ftp://h/", "blob:not-a-url"}) {
        SCOPED_TRACE(input);
        const auto url = Url::parse(input);
        ASSERT_TRUE(url);
        const Origin first = url->origin();
        EXPECT_TRUE(first.is_opaque());
        EXPECT_EQ(first.serialize(), "null");
        const Origin copy = first;
        EXPECT_EQ(first, copy);
        // Each opaque origin is new: the URL is not same origin with itself.
        EXPECT_FALSE(first == url->origin());
    }
    EXPECT_FALSE(Origin::opaque() == Origin::opaque());
    // An opaque origin never equals a tuple origin, whatever the tuple.
    EXPECT_FALSE(Origin::opaque() == Origin::tuple("", "", std::nullopt));
}

}  // namespace
}  // namespace kelvo::url
