// The permission store: which IPC commands a page may call.
//
// Commands are grouped by manifest: the application's own commands under `app_manifest_key`, each
// shell facility's commands under the facility's name. A manifest's permissions allow or deny
// commands; a run-time capability names permissions and says for which windows and pages they
// hold. Adding a capability resolves its references into grants; every command call is then
// checked against the grants. The store starts with no grant, so nothing may be called until a
// capability is added.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kelvo::config {

// The key under which the application's own manifest is filed. References without a "<key>:"
// prefix name permissions of this manifest.
inline constexpr std::string_view app_manifest_key = "__app__";

// Scope objects of a permission (for example the URLs an opener may open).
struct PermissionScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;

    bool operator==(const PermissionScope&) const = default;
};

struct CommandPermission {
    std::string id;  // kebab-case, unique within its manifest
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::string> description;
    std::optional<PermissionScope> scope;

    bool operator==(const CommandPermission&) const = default;
};

// A named group of permission references. A member without a "<key>:" prefix names a permission
// of the same manifest.
struct PermissionSet {
    std::string id;
    std::string description;
    std::vector<std::string> members;

    bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
    std::map<std::string, CommandPermission, std::less<>> permissions;
    std::optional<PermissionSet> default_set;  // what "<key>:default" names
    std::map<std::string, PermissionSet, std::less<>> named_sets;
    std::optional<nlohmann::json> scope_schema;

    bool operator==(const PermissionManifest&) const = default;
};

// Whether a capability covers pages served under the local-page origin.
enum class LocalPages : std::uint8_t { NotCovered, Covered };

// A capability as the host hands it to the shell while running.
struct Capability {
    std::string identifier;
    std::string description;
    LocalPages local = LocalPages::NotCovered;
    std::vector<std::string> windows;      // window labels, compared byte for byte
    std::vector<std::string> permissions;  // permission references, in order
    // Patterns over the page's serialized URL: "*" stands for any run of characters, everything
    // else matches itself byte for byte ("https://kelvo.io/*" covers every page of that origin).
    std::vector<std::string> remote_urls;

    bool operator==(const Capability&) const = default;
};

enum class GrantEffect : std::uint8_t { Allow, Deny };

// One command that an added capability allows or denies, with the capability's reach.
struct CommandGrant {
    std::string capability;
    std::string manifest_key;
    std::string command;
    GrantEffect effect = GrantEffect::Allow;
    LocalPages local = LocalPages::NotCovered;
    std::vector<std::string> windows;
    std::vector<std::string> remote_urls;

    bool operator==(const CommandGrant&) const = default;
};

struct PermissionStore {
    std::map<std::string, PermissionManifest, std::less<>> manifests;  // sorted by key
    std::vector<CommandGrant> grants;
    // When true, the application's own commands are checked like the shell's.
    bool app_commands_checked = true;

    bool operator==(const PermissionStore&) const = default;
};

// The compiled-in store: the application's manifest with `allow-`/`deny-` permissions for
// `shell_info` and `handoff_open`, the manifests of the shell's facilities that answer pages, no
// grant, and `app_commands_checked` true.
PermissionStore build_permission_store();

// The name of the permission pattern: "allow-" or "deny-" followed by the command name with each
// "_" written as "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// A permission that a reference resolved to, with the key of the manifest it belongs to.
struct ResolvedPermission {
    std::string manifest_key;
    CommandPermission permission;
};

// Resolves one permission reference: "<id>" names a permission of the application's manifest,
// "<key>:<id>" one of manifest <key> (split at the last ":"); an id that names a set of the
// manifest ("default" or a named set) stands for all the set's members. Fails when the text is
// not a valid reference or names nothing.
Result<std::vector<ResolvedPermission>> resolve_permission_reference(const PermissionStore& store,
                                                                     std::string_view reference);

// Resolves every reference of `capability` and, only when all resolve and every remote URL
// pattern is well-formed, appends its grants to `store`. On failure the store is unchanged; the
// caller (the shell, on the host's behalf) treats the failure as fatal.
Result<void> add_capability(PermissionStore& store, const Capability& capability);

// Whether a calling page is served under the local-page origin or comes from anywhere else.
enum class PageKind : std::uint8_t { Local, Remote };

// One command call as the shell's IPC layer sees it.
struct CommandCall {
    std::string_view window_label;
    // The calling page's URL, serialized as the web view reports it (WHATWG href form:
    // lower-case scheme and host, no default port). Matched as text against remote patterns.
    std::string_view page_url;
    PageKind page = PageKind::Remote;
    std::string_view manifest_key;  // `app_manifest_key` for the application's own commands
    std::string_view command;
};

enum class CallDecision : std::uint8_t {
    Allowed,
    NotGranted,  // no grant that covers this window and page allows the command
    Denied,      // a grant that covers this window and page denies the command
};

// The check that runs before a command's handler. Pure: it reads only `store` (whose grants are
// the capabilities added so far) and `call`. A call is allowed when a grant covering the caller
// allows the command and none covering it denies it. A grant covers the caller when the window
// label is one of its windows and either the page is local and the grant covers local pages, or
// the page is remote and its URL matches one of the grant's remote patterns. A command that no
// grant mentions is refused, whether or not a manifest lists it. Application commands pass
// unchecked only when `app_commands_checked` is false.
CallDecision check_command(const PermissionStore& store, const CommandCall& call);

// True when `url` matches `pattern` ("*" matches any run of characters, including none).
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace kelvo::config
