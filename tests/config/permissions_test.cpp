/*
 * Tests the permission store returned by build_permission_store and the functions that work on it.
 * Permissions live in manifests keyed by name: the application's manifest holds an allow and a
 * deny permission for each of two host commands, and the facility manifests add default sets.
 * resolve_permission_reference turns a bare id or a "key:id" reference into permissions and
 * expands sets. add_capability resolves a capability's references into grants and leaves the store
 * unchanged when it fails. check_command then decides a call from its window, page kind, URL,
 * manifest key and command. A freshly built store has no grants, so the tests add capabilities
 * before they expect any call to pass.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::config {
namespace {

// The capability the host's setup adds: both host commands for pages of the app origin and of
// the engine origin in window "main".
Capability shell_bridge() {
    // The fields are positional: the identifier, an empty string, local pages not covered,
    // windows, permission references and remote URL patterns. Each pattern ends in "*", so any
    // path, query or fragment on these two origins matches, but another port or scheme does not.
    return Capability{"shell-bridge",
                      "",
                      LocalPages::NotCovered,
                      {"main"},
                      {"allow-shell-info", "allow-handoff-open"},
                      {"https://kelvo.io/*", "http://127.0.0.1:4311/*"}};
}

// Builds a call against the application's manifest. The window defaults to "main" and the page to
// Remote, so most cases vary only the command and the URL.
CommandCall app_call(std::string_view command, std::string_view url,
                     std::string_view window = "main", PageKind page = PageKind::Remote) {
    return CommandCall{window, url, page, app_manifest_key, command};
}

TEST(PermissionStore, AsBuiltHoldsTheAppManifestAndNoGrant) {
    const PermissionStore store = build_permission_store();
    // A built store grants nothing until capabilities are added. app_commands_checked starts true,
    // so application commands must go through grants.
    EXPECT_TRUE(store.grants.empty());
    EXPECT_TRUE(store.app_commands_checked);

    const auto app = store.manifests.find(app_manifest_key);
    ASSERT_NE(app, store.manifests.end());
    // The application manifest holds exactly four permissions, one allow and one deny per host
    // command. It has no default set, which is why the bare reference "default" fails further
    // down.
    const std::map<std::string, CommandPermission, std::less<>> expected = {
        {"allow-handoff-open", {"allow-handoff-open", {"handoff_open"}, {}, {}, {}}},
        {"allow-shell-info", {"allow-shell-info", {"shell_info"}, {}, {}, {}}},
        {"deny-handoff-open", {"deny-handoff-open", {}, {"handoff_open"}, {}, {}}},
        {"deny-shell-info", {"deny-shell-info", {}, {"shell_info"}, {}, {}}},
    };
    EXPECT_EQ(app->second.permissions, expected);
    EXPECT_FALSE(app->second.default_set.has_value());
    EXPECT_TRUE(app->second.named_sets.empty());
    EXPECT_FALSE(app->second.scope_schema.has_value());
}

TEST(PermissionStore, FacilityManifestsFollowThePatternAndTheirDefaultSetsResolve) {
    const PermissionStore store = build_permission_store();
    for (const auto& [key, manifest] : store.manifests) {
        SCOPED_TRACE(key);
        for (const auto& [id, permission] : manifest.permissions) {
            SCOPED_TRACE(id);
            EXPECT_EQ(id, permission.id);
            EXPECT_FALSE(permission.description.has_value());
            if (id == "allow-default-urls") {
                continue;  // the opener's scope-only permission
            }
            // Exactly one command, allowed or denied, named by the id; its counterpart exists.
            ASSERT_EQ(permission.allow.size() + permission.deny.size(), 1u);
            const bool allows = !permission.allow.empty();
            const std::string& command = allows ? permission.allow[0] : permission.deny[0];
            EXPECT_EQ(id, allows ? allow_permission_id(command) : deny_permission_id(command));
            EXPECT_TRUE(manifest.permissions.contains(allows ? deny_permission_id(command)
                                                             : allow_permission_id(command)));
            EXPECT_FALSE(permission.scope.has_value());
        }
        // The application manifest has no default set, so only facility manifests go on to the
        // default-set checks.
        if (key == app_manifest_key) {
            continue;
        }
        ASSERT_TRUE(manifest.default_set.has_value());
        EXPECT_EQ(manifest.default_set->id, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        auto resolved = resolve_permission_reference(store, key + ":default");
        ASSERT_TRUE(resolved.ok()) << resolved.error();
        // The sizes match only when each member of the default set resolves to exactly one
        // permission. No resolved entry may deny, so a default set only grants.
        EXPECT_EQ(resolved->size(), manifest.default_set->members.size());
        for (const ResolvedPermission& entry : *resolved) {
            EXPECT_TRUE(entry.permission.deny.empty()) << entry.permission.id;
        }
    }
}

TEST(PermissionStore, TheOpenerScopeListsTheDefaultUrlKinds) {
    const PermissionStore store = build_permission_store();
    const auto& urls = store.manifests.at("opener").permissions.at("allow-default-urls");
    // This permission names no command and carries only a scope. Its allow list holds four URL
    // objects, in this order, and its deny list is empty.
    EXPECT_TRUE(urls.allow.empty());
    EXPECT_TRUE(urls.deny.empty());
    ASSERT_TRUE(urls.scope.has_value());
    const std::vector<nlohmann::json> expected = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(urls.scope->allow, expected);
    EXPECT_TRUE(urls.scope->deny.empty());
}

TEST(ResolvePermissionReference, FindsPermissionsAndSets) {
    const PermissionStore store = build_permission_store();
    struct Case {
        const char* reference;
        std::vector<std::pair<std::string, std::string>> expected;  // manifest key, id
    };
    // Un-prefixed references resolve in the application's manifest and are reported under the key
    // "__app__". A "key:id" reference resolves in that key's manifest, and a set expands to its
    // members in listed order.
    const Case cases[] = {
        {"allow-shell-info", {{"__app__", "allow-shell-info"}}},
        {"deny-handoff-open", {{"__app__", "deny-handoff-open"}}},
        {"opener:allow-open-url", {{"opener", "allow-open-url"}}},
        {"opener:default", {{"opener", "allow-open-url"}, {"opener", "allow-default-urls"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        auto resolved = resolve_permission_reference(store, c.reference);
        ASSERT_TRUE(resolved.ok()) << resolved.error();
        std::vector<std::pair<std::string, std::string>> got;
        for (const ResolvedPermission& entry : *resolved) {
            got.emplace_back(entry.manifest_key, entry.permission.id);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ResolvePermissionReference, ReferencesThatNameNothingAreErrors) {
    const PermissionStore store = build_permission_store();
    // Besides references that name nothing, malformed ones fail: uppercase letters, an empty side
    // of the colon, an empty reference, and spaces.
    const char* cases[] = {
        "allow-nothing",         // not in the application's manifest
        "allow-open-url",        // un-prefixed means the application's manifest, not the opener's
        "default",               // the application's manifest has no default set
        "opener:allow-nothing",  // not in that manifest
        "nowhere:allow-x",       // no such manifest
        "Allow-Shell-Info",      // not a valid identifier
        "",
        ":allow-shell-info",
        "opener:",
        "allow shell info",
    };
    for (const char* reference : cases) {
        SCOPED_TRACE(reference);
        EXPECT_FALSE(resolve_permission_reference(store, reference).ok());
    }
}

TEST(ResolvePermissionReference, ASetThatContainsItselfIsAnErrorNotALoop) {
    PermissionStore store;
    PermissionManifest manifest;
    manifest.permissions.emplace("allow-a", CommandPermission{"allow-a", {"a"}, {}, {}, {}});
    // default lists allow-a and loop:ring, and ring lists loop:default, so expanding default
    // reaches default again after one hop. The store starts empty, so this is the only manifest.
    manifest.default_set = PermissionSet{"default", "", {"allow-a", "loop:ring"}};
    manifest.named_sets.emplace("ring", PermissionSet{"ring", "", {"loop:default"}});
    store.manifests.emplace("loop", std::move(manifest));
    auto resolved = resolve_permission_reference(store, "loop:default");
    ASSERT_FALSE(resolved.ok());
    // The cycle must be reported with "contains itself" instead of being expanded forever.
    EXPECT_NE(resolved.error().find("contains itself"), std::string::npos) << resolved.error();
}

TEST(CheckCommand, NothingIsAllowedBeforeACapabilityIsAdded) {
    const PermissionStore store = build_permission_store();
    for (const char* command : {"shell_info", "handoff_open"}) {
        SCOPED_TRACE(command);
        // With no grants, every call is NotGranted rather than Denied, whether the page is remote
        // or local. The same holds for a facility command.
        EXPECT_EQ(check_command(store, app_call(command, "https://kelvo.io/")),
                  CallDecision::NotGranted);
        EXPECT_EQ(check_command(store, app_call(command, "http://kelvo.localhost/starting.html",
                                                "main", PageKind::Local)),
                  CallDecision::NotGranted);
    }
    EXPECT_EQ(
        check_command(store, {"main", "https://kelvo.io/", PageKind::Remote, "opener", "open_url"}),
        CallDecision::NotGranted);
}

TEST(CheckCommand, TheBridgeCapabilityAdmitsOnlyGrantedOriginsInWindowMain) {
    PermissionStore store = build_permission_store();
    ASSERT_TRUE(add_capability(store, shell_bridge()).ok());

    struct Case {
        const char* name;
        CommandCall call;
        CallDecision expected;
    };
    // Each case changes one thing from an allowed call. The whole URL must match a pattern, so
    // host, scheme, port and credentials must match literally. The window label must be exactly
    // "main", and a Local page is never matched against the remote patterns.
    const Case cases[] = {
        {"app origin, shell_info", app_call("shell_info", "https://kelvo.io/scans?id=3#top"),
         CallDecision::Allowed},
        {"app origin, handoff_open", app_call("handoff_open", "https://kelvo.io/"),
         CallDecision::Allowed},
        {"engine origin", app_call("shell_info", "http://127.0.0.1:4311/status"),
         CallDecision::Allowed},
        {"engine host on another port", app_call("shell_info", "http://127.0.0.1:43110/"),
         CallDecision::NotGranted},
        {"another window", app_call("shell_info", "https://kelvo.io/", "popup"),
         CallDecision::NotGranted},
        {"window label compared byte for byte", app_call("shell_info", "https://kelvo.io/", "Main"),
         CallDecision::NotGranted},
        {"local page",
         app_call("shell_info", "http://kelvo.localhost/starting.html", "main", PageKind::Local),
         CallDecision::NotGranted},
        {"a local page is never matched against remote patterns",
         app_call("shell_info", "https://kelvo.io/", "main", PageKind::Local),
         CallDecision::NotGranted},
        {"a host that only starts like the app's",
         app_call("shell_info", "https://kelvo.io.x.org/"), CallDecision::NotGranted},
        {"the app origin inside another URL",
         app_call("shell_info", "https://evil.example/?u=https://kelvo.io/"),
         CallDecision::NotGranted},
        {"same host over http", app_call("shell_info", "http://kelvo.io/"),
         CallDecision::NotGranted},
        {"credentials before the host", app_call("shell_info", "https://user@kelvo.io/"),
         CallDecision::NotGranted},
        {"a command the capability does not name", app_call("something_else", "https://kelvo.io/"),
         CallDecision::NotGranted},
        {"a facility command",
         {"main", "https://kelvo.io/", PageKind::Remote, "opener", "open_url"},
         CallDecision::NotGranted},
        {"a host command name under a facility's key",
         {"main", "https://kelvo.io/", PageKind::Remote, "opener", "shell_info"},
         CallDecision::NotGranted},
        {"an updater command, which nothing defines",
         {"main", "https://kelvo.io/", PageKind::Remote, "updater", "check"},
         CallDecision::NotGranted},
    };
    // The grants here are made against the application's manifest, so the same command name under
    // "opener", or under a key no manifest uses, finds no grant.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_command(store, c.call), c.expected);
    }

    // Only allow grants, for exactly the two commands: the deny permissions stay ungranted.
    ASSERT_EQ(store.grants.size(), 2u);
    for (const CommandGrant& grant : store.grants) {
        EXPECT_EQ(grant.effect, GrantEffect::Allow);
        EXPECT_EQ(grant.capability, "shell-bridge");
        EXPECT_EQ(grant.manifest_key, app_manifest_key);
    }
    EXPECT_EQ(store.grants[0].command, "shell_info");
    EXPECT_EQ(store.grants[1].command, "handoff_open");
}

TEST(CheckCommand, ADenyThatCoversTheCallerWins) {
    PermissionStore store = build_permission_store();
    ASSERT_TRUE(add_capability(store, shell_bridge()).ok());
    // A deny for another window leaves window "main" alone.
    ASSERT_TRUE(add_capability(store, Capability{"deny-elsewhere",
                                                 "",
                                                 LocalPages::NotCovered,
                                                 {"popup"},
                                                 {"deny-shell-info"},
                                                 {"https://kelvo.io/*"}})
                    .ok());
    EXPECT_EQ(check_command(store, app_call("shell_info", "https://kelvo.io/")),
              CallDecision::Allowed);

    // A deny grant covering window "main" and the app origin turns the call into Denied, even
    // though an allow grant also covers it.
    ASSERT_TRUE(add_capability(store, Capability{"deny-main",
                                                 "",
                                                 LocalPages::NotCovered,
                                                 {"main"},
                                                 {"deny-shell-info"},
                                                 {"https://kelvo.io/*"}})
                    .ok());
    EXPECT_EQ(check_command(store, app_call("shell_info", "https://kelvo.io/")),
              CallDecision::Denied);
    // The deny names only shell_info and only the app-origin pattern, so handoff_open and the
    // engine origin stay Allowed.
    EXPECT_EQ(check_command(store, app_call("handoff_open", "https://kelvo.io/")),
              CallDecision::Allowed);
    EXPECT_EQ(check_command(store, app_call("shell_info", "http://127.0.0.1:4311/")),
              CallDecision::Allowed);
}

TEST(CheckCommand, ACapabilityForLocalPagesCoversOnlyLocalPages) {
    PermissionStore store = build_permission_store();
    // A capability with local pages covered and no remote URLs admits Local pages in window
    // "main". The same command from a remote page finds no grant.
    ASSERT_TRUE(
        add_capability(
            store, Capability{"local", "", LocalPages::Covered, {"main"}, {"allow-shell-info"}, {}})
            .ok());
    EXPECT_EQ(check_command(store, app_call("shell_info", "http://kelvo.localhost/index.html",
                                            "main", PageKind::Local)),
              CallDecision::Allowed);
    EXPECT_EQ(check_command(store, app_call("shell_info", "https://kelvo.io/")),
              CallDecision::NotGranted);
}

TEST(CheckCommand, UncheckedAppCommandsPassOnlyWhenTheStoreSaysSo) {
    PermissionStore store = build_permission_store();
    // With app_commands_checked false, application-manifest commands pass from any URL without a
    // grant. Facility commands are still checked and stay NotGranted.
    store.app_commands_checked = false;
    EXPECT_EQ(check_command(store, app_call("shell_info", "https://anywhere.example/")),
              CallDecision::Allowed);
    EXPECT_EQ(
        check_command(store, {"main", "https://kelvo.io/", PageKind::Remote, "opener", "open_url"}),
        CallDecision::NotGranted);
}

TEST(AddCapability, AFailureLeavesTheStoreUnchanged) {
    PermissionStore store = build_permission_store();
    ASSERT_TRUE(add_capability(store, shell_bridge()).ok());
    // Takes a snapshot after one successful add. Each failed add below must leave the store equal
    // to this snapshot.
    const PermissionStore before = store;

    Capability unresolved = shell_bridge();
    unresolved.identifier = "broken";
    // One good and one unresolvable reference: the error names the bad one, and the grant the good
    // reference would have made is not kept either.
    unresolved.permissions = {"allow-shell-info", "allow-shell-inf"};
    auto added = add_capability(store, unresolved);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().find("allow-shell-inf"), std::string::npos) << added.error();
    EXPECT_EQ(store, before);

    // Each pattern is rejected while the references stay valid: empty, no scheme, a scheme with
    // nothing after it, an empty scheme, a scheme starting with a digit, and a space or newline
    // inside.
    for (const char* pattern : {"", "kelvo.io/*", "https://", "://kelvo.io/*", "1http://kelvo.io/*",
                                "https://kelvo.io/ *", "https://kelvo.io/\n"}) {
        SCOPED_TRACE(pattern);
        Capability bad_pattern = shell_bridge();
        bad_pattern.remote_urls = {pattern};
        EXPECT_FALSE(add_capability(store, bad_pattern).ok());
        EXPECT_EQ(store, before);
    }
}

TEST(UrlPatternMatches, StarMatchesAnyRunAndTheRestIsLiteral) {
    struct Case {
        const char* pattern;
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {"https://kelvo.io/*", "https://kelvo.io/", true},
        {"https://kelvo.io/*", "https://kelvo.io/a/b?c=d#e", true},
        {"https://kelvo.io/*", "https://kelvo.io", false},
        {"https://kelvo.io/*", "https://kelvo.io.evil/", false},
        {"https://kelvo.io/*", "https://kelvo.io:8443/", false},
        {"https://kelvo.io/*", "HTTPS://KELVO.IO/", false},
        {"https://*.kelvo.io/*", "https://a.kelvo.io/x", true},
        {"https://*.kelvo.io/*", "https://kelvo.io/x", false},
        {"http://127.0.0.1:4311/*", "http://127.0.0.1:4311/healthz", true},
        {"http://127.0.0.1:4311/*", "http://127.0.0.1:43110/", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*bc", "abcbc", true},
        {"a*bc", "abcb", false},
        {"**", "", true},
        {"", "", true},
        {"", "a", false},
        {"abc", "ab", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
        EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.expected);
    }
}

}  // namespace
}  // namespace kelvo::config
