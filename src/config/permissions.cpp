/*
 * Builds the compiled-in permission store and enforces it. `build_permission_store` turns the
 * application's command list and each facility entry into `allow-`/`deny-` permissions, with a
 * default set for facilities. `add_capability` expands each reference through `Resolver`, which
 * recurses into sets and refuses cycles, into flat `CommandGrant` entries. `check_command` then
 * scans those grants for each call, a covering deny beating any allow, with `url_pattern_matches`
 * judging remote page URLs.
 */
#include "config/permissions.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace kelvo::config {
namespace {

// The application's own IPC commands.
constexpr std::array<std::string_view, 2> app_commands = {"handoff_open", "shell_info"};

// The shell's facilities that answer command calls from pages, with the commands they answer and
// the members of their default sets. A facility that starts answering a page command adds it
// here: a command without a permission in the store can never be granted.
struct FacilityManifest {
    std::string_view key;
    std::vector<std::string_view> commands;  // each gets an allow- and a deny- permission
    std::vector<CommandPermission> extra;    // permissions outside that pattern
    std::vector<std::string_view> default_members;
};

// The opener's scope-only permission: the URL kinds an opener grant may open by default.
CommandPermission opener_default_urls() {
    // A permission with only a scope: its allow and deny lists stay empty, so a capability naming
    // it adds no command grant.
    PermissionScope scope;
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        scope.allow.push_back(nlohmann::json{{"url", url}});
    }
    return CommandPermission{"allow-default-urls", {}, {}, {}, std::move(scope)};
}

std::vector<FacilityManifest> facility_manifests() {
    return {
        // The opener's link-click script hands qualifying clicks to `open_url`.
        {"opener", {"open_url"}, {opener_default_urls()}, {"allow-open-url", "allow-default-urls"}},
    };
}

std::string command_to_id_part(std::string_view command) {
    std::string part(command);
    // `shell_info` becomes `shell-info`, so its permissions are `allow-shell-info` and
    // `deny-shell-info`.
    std::replace(part.begin(), part.end(), '_', '-');
    return part;
}

void add_command_permissions(PermissionManifest& manifest, std::string_view command) {
    // The permission id uses the dashed form, but its allow or deny list holds the command name as
    // called, with underscores.
    CommandPermission allow{allow_permission_id(command), {std::string(command)}, {}, {}, {}};
    CommandPermission deny{deny_permission_id(command), {}, {std::string(command)}, {}, {}};
    // `emplace` leaves an existing entry of the same id in place.
    manifest.permissions.emplace(allow.id, std::move(allow));
    manifest.permissions.emplace(deny.id, std::move(deny));
}

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A reference is one or more ":"-separated segments of lower-case letters, digits and "-".
bool is_valid_reference(std::string_view reference) {
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = reference.find(':', start);
        // With no colon left, `colon - start` is huge and `substr` clamps to the end, so the last
        // segment is taken whole. `opener:default` passes; `opener:`, an empty reference and
        // upper-case letters fail.
        const std::string_view segment = reference.substr(start, colon - start);
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_id_char)) {
            return false;
        }
        if (colon == std::string_view::npos) {
            return true;
        }
        start = colon + 1;
    }
}

// Expands one reference depth-first: `open_sets` holds the (manifest key, id) pairs of the sets
// open on the current recursion path, and `out` collects resolved permissions in member order.
struct Resolver {
    const PermissionStore& store;
    std::set<std::pair<std::string, std::string>, std::less<>> open_sets;  // cycle guard
    std::vector<ResolvedPermission> out;

    Result<void> resolve(std::string_view key, std::string_view id, std::string_view reference) {
        const auto manifest = store.manifests.find(key);
        if (manifest == store.manifests.end()) {
            return fail("permission " + std::string(reference) + " names no manifest");
        }
        if (const auto permission = manifest->second.permissions.find(id);
            permission != manifest->second.permissions.end()) {
            out.push_back({std::string(key), permission->second});
            return {};
        }
        const PermissionSet* set = nullptr;
        // "default" names the default set only when the manifest has one; otherwise it is looked
        // up among the named sets like any other id.
        if (id == "default" && manifest->second.default_set) {
            set = &*manifest->second.default_set;
        } else if (const auto named = manifest->second.named_sets.find(id);
                   named != manifest->second.named_sets.end()) {
            set = &named->second;
        }
        if (set == nullptr) {
            return fail("permission " + std::string(reference) + " is not defined");
        }
        // Insertion fails when this set is already open higher up the path, meaning it contains
        // itself directly or through other sets.
        if (!open_sets.emplace(std::string(key), std::string(id)).second) {
            return fail("permission set " + std::string(reference) + " contains itself");
        }
        for (const std::string& member : set->members) {
            // A member without a prefix names a permission of the set's own manifest.
            auto done = member.find(':') == std::string::npos ? resolve(key, member, member)
                                                              : resolve_reference(member);
            // The first failing member ends the expansion; `open_sets` is left as it is because
            // the resolver is discarded after a failure.
            if (!done) {
                return done;
            }
        }
        // Closed again on the way out, so a set reached through two separate branches is expanded
        // twice rather than reported as a cycle, and its permissions appear twice in `out`.
        open_sets.erase({std::string(key), std::string(id)});
        return {};
    }

    Result<void> resolve_reference(std::string_view reference) {
        if (!is_valid_reference(reference)) {
            // Built by appending: GCC 12 at -O3 misreports "'" + std::string(...) (-Wrestrict).
            std::string message = "'";
            message.append(reference).append("' is not a valid permission identifier");
            return fail(std::move(message));
        }
        // Splits at the last colon: `a:b:c` resolves id `c` in manifest `a:b`.
        const std::size_t colon = reference.rfind(':');
        if (colon == std::string_view::npos) {
            // A bare id resolves in the application's manifest; that key contains underscores,
            // which the check above refuses, so it cannot be written as a prefix.
            return resolve(app_manifest_key, reference, reference);
        }
        return resolve(reference.substr(0, colon), reference.substr(colon + 1), reference);
    }
};

// "<scheme>://<something>", the scheme starting with a letter and made of letters, digits, "+",
// "-" and "."; no white space or control characters anywhere.
bool is_well_formed_pattern(std::string_view pattern) {
    if (std::any_of(pattern.begin(), pattern.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return false;
    }
    const std::size_t separator = pattern.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator + 3 == pattern.size()) {
        return false;
    }
    const std::string_view scheme = pattern.substr(0, separator);
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return is_alpha(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), [&](char c) {
               return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

bool grant_covers(const CommandGrant& grant, const CommandCall& call) {
    if (std::find(grant.windows.begin(), grant.windows.end(), call.window_label) ==
        grant.windows.end()) {
        return false;
    }
    // Once the window label matches, local pages are judged only by the grant's local flag and
    // remote pages only by its patterns.
    if (call.page == PageKind::Local) {
        return grant.local == LocalPages::Covered;
    }
    return std::any_of(
        grant.remote_urls.begin(), grant.remote_urls.end(),
        [&](const std::string& pattern) { return url_pattern_matches(pattern, call.page_url); });
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
    return "allow-" + command_to_id_part(command);
}

std::string deny_permission_id(std::string_view command) {
    return "deny-" + command_to_id_part(command);
}

PermissionStore build_permission_store() {
    PermissionStore store;

    PermissionManifest app;
    for (std::string_view command : app_commands) {
        add_command_permissions(app, command);
    }
    store.manifests.emplace(std::string(app_manifest_key), std::move(app));

    for (const FacilityManifest& facility : facility_manifests()) {
        PermissionManifest manifest;
        for (std::string_view command : facility.commands) {
            add_command_permissions(manifest, command);
        }
        for (const CommandPermission& permission : facility.extra) {
            manifest.permissions.emplace(permission.id, permission);
        }
        // Only facility manifests get a default set; the application's manifest has none.
        manifest.default_set = PermissionSet{
            "default", "", {facility.default_members.begin(), facility.default_members.end()}};
        store.manifests.emplace(std::string(facility.key), std::move(manifest));
    }

    store.app_commands_checked = true;
    return store;
}

Result<std::vector<ResolvedPermission>> resolve_permission_reference(const PermissionStore& store,
                                                                     std::string_view reference) {
    // A fresh resolver per reference, so no set stays open from an earlier call.
    Resolver resolver{store, {}, {}};
    if (auto done = resolver.resolve_reference(reference); !done) {
        return fail(done.error());
    }
    return std::move(resolver.out);
}

Result<void> add_capability(PermissionStore& store, const Capability& capability) {
    // Patterns are checked first, and grants are gathered locally and appended only after every
    // reference resolves, so any failure leaves `store` untouched.
    for (const std::string& pattern : capability.remote_urls) {
        if (!is_well_formed_pattern(pattern)) {
            return fail("capability " + capability.identifier + ": remote URL pattern '" + pattern +
                        "' cannot be parsed");
        }
    }
    std::vector<CommandGrant> grants;
    for (const std::string& reference : capability.permissions) {
        auto resolved = resolve_permission_reference(store, reference);
        if (!resolved) {
            return fail("capability " + capability.identifier + ": " + resolved.error());
        }
        for (const ResolvedPermission& entry : *resolved) {
            // Each grant copies the capability's reach (local flag, windows, remote patterns), so
            // calls are checked per grant without looking up the capability.
            const auto add = [&](const std::string& command, GrantEffect effect) {
                grants.push_back({capability.identifier, entry.manifest_key, command, effect,
                                  capability.local, capability.windows, capability.remote_urls});
            };
            for (const std::string& command : entry.permission.allow) {
                add(command, GrantEffect::Allow);
            }
            for (const std::string& command : entry.permission.deny) {
                add(command, GrantEffect::Deny);
            }
        }
    }
    store.grants.insert(store.grants.end(), std::make_move_iterator(grants.begin()),
                        std::make_move_iterator(grants.end()));
    return {};
}

CallDecision check_command(const PermissionStore& store, const CommandCall& call) {
    // Application commands skip the grant scan only when the flag is false;
    // `build_permission_store` sets it true.
    if (call.manifest_key == app_manifest_key && !store.app_commands_checked) {
        return CallDecision::Allowed;
    }
    bool allowed = false;
    // Every grant is scanned: a covering deny returns at once, while an allow only records itself,
    // so a deny wins whatever order the capabilities were added in.
    for (const CommandGrant& grant : store.grants) {
        if (grant.manifest_key != call.manifest_key || grant.command != call.command ||
            !grant_covers(grant, call)) {
            continue;
        }
        if (grant.effect == GrantEffect::Deny) {
            return CallDecision::Denied;
        }
        allowed = true;
    }
    return allowed ? CallDecision::Allowed : CallDecision::NotGranted;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    // Greedy matching with one backtrack point: the last "*" seen absorbs one more character
    // whenever the literal part after it fails. Linear in practice, quadratic at worst.
    std::size_t p = 0;
    std::size_t u = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (u < url.size()) {
        // A star records itself and the URL position where it starts, at first matching nothing.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = u;
        } else if (p < pattern.size() && pattern[p] == url[u]) {
            ++p;
            ++u;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a star, the star takes one more URL character and the pattern
            // after it restarts: for `*a` against `ba`, `a` first fails on `b`, then the star
            // takes `b` and `a` matches.
            p = star + 1;
            u = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so `abc*` matches `abc` and `*` matches an empty URL.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace kelvo::config
