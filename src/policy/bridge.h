// The page bridge: the run-time capability that lets pages of the app origin and of the engine
// origin call the two host commands, and the script that gives exactly those pages their entry
// point, window.__KELVO_SHELL__. Neither alone lets a page act: a call still passes the shell's
// permission check and then each command's own check of the calling page.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::shell {
class AppHandle;
}  // namespace kelvo::shell

namespace kelvo::policy {

inline constexpr std::string_view kBridgeCapabilityId = "shell-bridge";
// The window property the bridge script defines.
inline constexpr std::string_view kBridgeGlobalName = "__KELVO_SHELL__";
// The one place in the script template that `bridge_script` fills in.
inline constexpr std::string_view kAllowedOriginsMarker = "/*KELVO_ALLOWED_ORIGINS*/ []";

// A run-time capability as the host describes it to the shell; setup turns it into the shell's
// capability builder calls. Field meanings are the shell's. Platforms are never restricted.
struct CapabilityDescription {
    std::string identifier;
    std::string description;
    // Pages served under the local-page origin are covered only when this is true.
    bool applies_to_local_pages = false;
    std::vector<std::string> windows;
    // Web views named one by one; a window's own web view is covered through the window.
    std::vector<std::string> webviews;
    // Permission identifiers of the permission manifest, in order.
    std::vector<std::string> permissions;
    // URL patterns in the shell's syntax, in order.
    std::vector<std::string> remote_urls;

    bool operator==(const CapabilityDescription&) const = default;
};

// The capability "shell-bridge": the two command permissions for remote pages of the app origin
// and, when the engine was launched, of the engine origin, in window "main" only.
CapabilityDescription bridge_capability(std::string_view app_origin,
                                        std::optional<std::string_view> scanner_origin);

// Adds the capability "shell-bridge" (`bridge_capability`) to the running application, for the
// rest of the run. The values are fixed, so the shell refusing it is a programming error: panics
// with the shell's error text.
void add_bridge_capability(const shell::AppHandle& app, std::string_view app_origin,
                           std::optional<std::string_view> scanner_origin);

// The origins of the given URL texts, in order, as ASCII serializations. Absent texts, texts that
// do not parse as absolute URLs and opaque origins are left out.
std::vector<std::string> configured_origins(
    std::initializer_list<std::optional<std::string_view>> texts);

// The bridge script for the main window: the script template with its allow-list marker replaced
// by the compact JSON array of `allowed_origins`. When the origins cannot be written as JSON
// (text that is not UTF-8), the allow-list is empty and no page gets the bridge.
std::string bridge_script(std::span<const std::string> allowed_origins);

}  // namespace kelvo::policy
