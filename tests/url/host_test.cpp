#include <gtest/gtest.h>

#include <string>

#include "idna_fallback.h"
#include "url/url.h"

namespace kelvo::url {
namespace {

struct HostCase {
    std::string input;
    bool opaque;
    std::optional<HostType> type;  // empty: failure
    std::string serialized;
};

TEST(Host, Parser) {
    const HostCase cases[] = {
        // Domains: ASCII is lower-cased, percent escapes are decoded first.
        {"Kelvo.IO", false, HostType::Domain, "kelvo.io"},
        {"ex%41mple.com", false, HostType::Domain, "example.com"},
        {"kelvo.io.", false, HostType::Domain, "kelvo.io."},
        {"xn--ZCA.de", false, HostType::Domain, "xn--zca.de"},
        {"fa\xC3\x9F.example", false, HostType::Domain, "xn--fa-hia.example"},
        {"\xE2\x98\x95.example", false, HostType::Domain, "xn--53h.example"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2.com", false, HostType::Domain, "ab.com"},  // full-width
        {"a\xE3\x80\x82"
         "b",
         false, HostType::Domain, "a.b"},  // ideographic full stop
        {"exa mple", false, std::nullopt, ""},
        {"exa%23mple", false, std::nullopt, ""},  // '#' once decoded
        {"%zz", false, std::nullopt, ""},         // '%' is forbidden in a domain
        {"a\xE2\x80\x8C"
         "b",
         false, std::nullopt, ""},                    // ZWNJ outside its context
        {"xn--a.\xC3\x9F", false, std::nullopt, ""},  // invalid Punycode next to Unicode
        {"\xC2\xAD", false, std::nullopt, ""},        // maps to nothing
        // IPv4, every number form, and the "ends in a number" rule.
        {"127.0.0.1", false, HostType::IPv4, "127.0.0.1"},
        {"127.1", false, HostType::IPv4, "127.0.0.1"},
        {"0x7F.0.0.1", false, HostType::IPv4, "127.0.0.1"},
        {"0177.0.0.01", false, HostType::IPv4, "127.0.0.1"},
        {"2130706433", false, HostType::IPv4, "127.0.0.1"},
        {"0x", false, HostType::IPv4, "0.0.0.0"},
        {"4294967295", false, HostType::IPv4, "255.255.255.255"},
        {"1.2.3.4.", false, HostType::IPv4, "1.2.3.4"},
        {"0x00000000000000000000001", false, HostType::IPv4, "0.0.0.1"},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1", false, HostType::IPv4, "127.0.0.1"},
        {"4294967296", false, std::nullopt, ""},
        {"1.2.3.256", false, std::nullopt, ""},
        {"256.1.1", false, std::nullopt, ""},
        {"1.2.3.4..", false, HostType::Domain, "1.2.3.4.."},
        {"09", false, std::nullopt, ""},
        {"foo.09", false, std::nullopt, ""},
        {"foo.0x", false, std::nullopt, ""},
        {"1.2.3.4..", false, HostType::Domain, "1.2.3.4.."},
        {"foo.09a", false, HostType::Domain, "foo.09a"},
        {"0x1g", false, HostType::Domain, "0x1g"},
        // IPv6, compressed on output; with brackets in either mode.
        {"[0:0:0:0:0:0:0:1]", false, HostType::IPv6, "[::1]"},
        {"[1:0:0:2:0:0:0:3]", false, HostType::IPv6, "[1:0:0:2::3]"},
        {"[1:0:2:0:3:0:4:0]", false, HostType::IPv6, "[1:0:2:0:3:0:4:0]"},
        {"[::]", false, HostType::IPv6, "[::]"},
        {"[::ffff:1.2.3.4]", true, HostType::IPv6, "[::ffff:102:304]"},
        {"[ABCD:EF01::0001]", false, HostType::IPv6, "[abcd:ef01::1]"},
        {"[::1", false, std::nullopt, ""},
        {"[1::2::3]", false, std::nullopt, ""},
        {"[:1]", false, std::nullopt, ""},
        {"[1:2:3:4:5:6:7]", false, std::nullopt, ""},
        {"[::1.2.3]", false, std::nullopt, ""},
        {"[::01.2.3.4]", false, std::nullopt, ""},
        {"[%3A%3A1]", false, std::nullopt, ""},
        // Opaque hosts keep their case and percent-encode what is not ASCII.
        {"OPEN", true, HostType::Opaque, "OPEN"},
        {"ex%41mple", true, HostType::Opaque, "ex%41mple"},
        {"caf\xC3\xA9", true, HostType::Opaque, "caf%C3%A9"},
        {"127.1", true, HostType::Opaque, "127.1"},
        {"", true, HostType::Empty, ""},
        {"a b", true, std::nullopt, ""},
        {"a<b", true, std::nullopt, ""},
        {"a^b", true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + (c.opaque ? " (opaque)" : ""));
        const auto host = parse_host(c.input, c.opaque);
        if (const char* reason = testing::idn_to_ascii_difference(c.input)) {
            // Must still differ, so that the list never keeps a case that passes.
            EXPECT_FALSE(host && c.type && host->serialized == c.serialized) << reason;
            continue;
        }
        if (!c.type) {
            EXPECT_FALSE(host) << "parsed as " << host->serialized;
            continue;
        }
        ASSERT_TRUE(host);
        EXPECT_EQ(host->type, *c.type);
        EXPECT_EQ(host->serialized, c.serialized);
    }
}

TEST(Host, DomainToAscii) {
    EXPECT_EQ(domain_to_ascii("EXAMPLE.com"), "example.com");
    // ASCII is only lower-cased: labels that are not valid Punycode pass as written.
    EXPECT_EQ(domain_to_ascii("xn--a"), "xn--a");
    EXPECT_EQ(domain_to_ascii("-x.y-"), "-x.y-");
    EXPECT_EQ(domain_to_ascii("a..b"), "a..b");
    EXPECT_EQ(domain_to_ascii("B\xC3\xBC\x63her.example"), "xn--bcher-kva.example");
    EXPECT_FALSE(domain_to_ascii(""));
    EXPECT_FALSE(domain_to_ascii("a%b"));
    EXPECT_FALSE(domain_to_ascii("a\x7F"));
    EXPECT_FALSE(domain_to_ascii("xn--te\xC5\xA1la"));  // Punycode label holding Unicode
}

}  // namespace
}  // namespace kelvo::url
