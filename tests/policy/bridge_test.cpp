/*
 * Tests the builders behind the shell bridge: the capability description with and without an
 * engine origin, configured_origins turning origin texts into serialized tuple origins, and
 * bridge_script embedding those origins as a JSON allow-list in an otherwise fixed script. Scripts
 * are compared with the allow-list cut out, so each case checks both the JSON text and that
 * nothing else in the script depends on the origins.
 */
#include "policy/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/ipc_global.h"

namespace kelvo::policy {
namespace {

const std::string kApp = "https://kelvo.io";
const std::string kEngine = "http://127.0.0.1:47615";

// The script with its allow-list cut out, so two scripts can be compared outside the list.
std::string without_allow_list(const std::string& script, const std::string& list) {
    const auto at = script.find("const allowed = " + list + ";");
    EXPECT_NE(at, std::string::npos) << "allow-list " << list << " not found";
    // Returning the script unchanged makes the later comparison fail as well, alongside the
    // message above.
    if (at == std::string::npos) {
        return script;
    }
    std::string rest = script;
    // 16 is the length of "const allowed = ", so the erase starts right after it: for list "[]"
    // the text becomes "const allowed = ;".
    rest.erase(at + 16, list.size());
    return rest;
}

TEST(BridgeCapability, CoversTheAppAndTheEngineOriginInWindowMainOnly) {
    const CapabilityDescription with_engine = bridge_capability(kApp, kEngine);
    EXPECT_EQ(with_engine.identifier, "shell-bridge");
    EXPECT_EQ(with_engine.description, "");
    EXPECT_FALSE(with_engine.applies_to_local_pages);
    EXPECT_EQ(with_engine.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(with_engine.webviews.empty());
    EXPECT_EQ(with_engine.permissions,
              (std::vector<std::string>{"allow-shell-info", "allow-handoff-open"}));
    EXPECT_EQ(with_engine.remote_urls,
              (std::vector<std::string>{"https://kelvo.io/*", "http://127.0.0.1:47615/*"}));

    CapabilityDescription without_engine = bridge_capability(kApp, std::nullopt);
    EXPECT_EQ(without_engine.remote_urls, std::vector<std::string>{"https://kelvo.io/*"});
    // The two descriptions differ only in remote_urls: after copying those over they must compare
    // equal.
    without_engine.remote_urls = with_engine.remote_urls;
    EXPECT_EQ(without_engine, with_engine);
}

TEST(ConfiguredOrigins, SerializesTupleOriginsInOrderAndSkipsTheRest) {
    EXPECT_EQ(configured_origins({kApp, kEngine}), (std::vector<std::string>{kApp, kEngine}));
    EXPECT_EQ(configured_origins({kApp, std::nullopt}), std::vector<std::string>{kApp});
    EXPECT_EQ(configured_origins({std::nullopt, kEngine}), std::vector<std::string>{kEngine});
    // Whitespace is trimmed, scheme and host lower-cased, userinfo, path, query and fragment
    // dropped, default ports 443 and 80 removed and a non-ASCII host converted to its xn-- form,
    // while a non-default port stays.
    EXPECT_EQ(
        configured_origins({" HTTPS://User:pw@KELVO.io:443/scans?id=3#top ", "http://127.0.0.1:80/",
                            "https://b\xC3\xBC"
                            "cher.example:8443"}),
        (std::vector<std::string>{kApp, "http://127.0.0.1", "https://xn--bcher-kva.example:8443"}));
    // Unparsable texts and opaque origins are left out silently.
    EXPECT_EQ(configured_origins({"", "not a url", "/relative", "about:blank", "file:///C:/app",
                                  "data:text/html,x", "mailto:help@kelvo.io", kApp}),
              std::vector<std::string>{kApp});
    EXPECT_TRUE(configured_origins({}).empty());
}

TEST(BridgeScript, FillsTheAllowListAsCompactJson) {
    struct Case {
        const char* name;
        std::vector<std::string> origins;
        std::string json;
    } cases[] = {
        {"none", {}, "[]"},
        {"app only", {kApp}, R"(["https://kelvo.io"])"},
        {"app and engine", {kApp, kEngine}, R"(["https://kelvo.io","http://127.0.0.1:47615"])"},
        {"escapes", {"a\"b\\c", "\t\n\x01"}, R"(["a\"b\\c","\t\n\u0001"])"},
        {"non-ASCII stays as is",
         {"https://\xC3\xA9t\xC3\xA9.example"},
         "[\"https://\xC3\xA9t\xC3\xA9.example\"]"},
    };
    const std::string empty_script = bridge_script({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = bridge_script(c.origins);
        EXPECT_EQ(without_allow_list(script, c.json), without_allow_list(empty_script, "[]"));
    }
}

// A single origin that is not valid UTF-8 empties the whole list: the valid app origin disappears
// too.
TEST(BridgeScript, TextThatIsNotUtf8GivesAnEmptyAllowList) {
    const std::vector<std::string> origins = {kApp, "https://bad\xFF.example"};
    const std::string script = bridge_script(origins);
    EXPECT_EQ(script, bridge_script({}));
    EXPECT_EQ(script.find("kelvo.io"), std::string::npos);
}

TEST(BridgeScript, KeepsItsHeaderAndCallsTheShellsIpcGlobal) {
    const std::string script = bridge_script({});
    EXPECT_EQ(script.rfind("// shell-host", 0), 0u) << "the script starts with its header comment";
    // The allow-list marker must be replaced in the output, not left in it.
    EXPECT_EQ(script.find(kAllowedOriginsMarker), std::string::npos);
    EXPECT_NE(script.find("window." + std::string(shell::kIpcGlobalName) + ";"), std::string::npos);
    EXPECT_NE(script.find(std::string(kBridgeGlobalName)), std::string::npos);
}

}  // namespace
}  // namespace kelvo::policy
