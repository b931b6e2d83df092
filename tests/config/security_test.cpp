#include "config/security.h"

#include <gtest/gtest.h>

#include <string>

#include "config/constants.h"

namespace kelvo::config {
namespace {

TEST(LocalPagePolicy, IsTheConfiguredTextByteForByte) {
    const std::string expected =
        "default-src 'self' https://kelvo.io http://127.0.0.1:*; "
        "style-src 'self' 'unsafe-inline' https://kelvo.io http://127.0.0.1:*; "
        "img-src 'self' data: https://kelvo.io http://127.0.0.1:*; "
        "connect-src 'self' https://kelvo.io http://127.0.0.1:*";
    EXPECT_EQ(local_page_policy(), expected);
    EXPECT_EQ(local_page_policy().size(), 238u);
    EXPECT_EQ(security_settings().content_security_policy, expected);
}

TEST(LocalPagePolicy, PutsTheAppOriginIntoEveryDirective) {
    const std::string origin = "https://app.example.org";
    const auto directives = local_page_policy_directives(origin);
    ASSERT_EQ(directives.size(), 4u);
    for (const PolicyDirective& directive : directives) {
        SCOPED_TRACE(directive.name);
        ASSERT_GE(directive.sources.size(), 3u);
        EXPECT_EQ(directive.sources.front(), "'self'");
        EXPECT_EQ(directive.sources[directive.sources.size() - 2], origin);
        EXPECT_EQ(directive.sources.back(), "http://127.0.0.1:*");
    }
    // The length grows with the origin, one copy per directive.
    EXPECT_EQ(local_page_policy(origin).size(), 238u + 4 * (origin.size() - 16));
}

TEST(LocalPagePolicy, ParsesBackIntoItsDirectives) {
    EXPECT_EQ(parse_policy(local_page_policy()), local_page_policy_directives(default_app_origin));
    // The round trip reproduces the text exactly, so serialization puts "; " between directives,
    // single spaces between sources, and no trailing semicolon.
    EXPECT_EQ(serialize_policy(parse_policy(local_page_policy())), local_page_policy());
}

TEST(ParsePolicy, TrimsPiecesAndSkipsEmptyOnes) {
    // Splits on ';', trims spaces and tabs, and drops empty pieces such as ";;" and a trailing
    // ";". A directive with no sources is kept with an empty list.
    const auto directives =
        parse_policy("  default-src  'self'\t;;style-src 'self' 'nonce-1' ; img-src;");
    ASSERT_EQ(directives.size(), 3u);
    EXPECT_EQ(directives[0], (PolicyDirective{"default-src", {"'self'"}}));
    EXPECT_EQ(directives[1], (PolicyDirective{"style-src", {"'self'", "'nonce-1'"}}));
    EXPECT_EQ(directives[2], (PolicyDirective{"img-src", {}}));
    EXPECT_TRUE(parse_policy("").empty());
    EXPECT_TRUE(parse_policy(" ; ;").empty());
}

TEST(SecuritySettings, EverythingButThePolicyIsOffOrEmpty) {
    const SecuritySettings settings = security_settings();
    EXPECT_TRUE(settings.compiled_capabilities.empty());
    EXPECT_FALSE(settings.freeze_prototypes);
    EXPECT_EQ(settings.isolation, IsolationMode::None);
    EXPECT_FALSE(settings.file_protocol.enabled);
    EXPECT_TRUE(settings.file_protocol.scope.empty());
    EXPECT_TRUE(settings.extra_headers.empty());
    EXPECT_TRUE(settings.locked_directives.empty());
}

}  // namespace
}  // namespace kelvo::config
