/*
 * Builds the page bridge's two parts: the capability the shell receives, and the script that
 * carries the origin allow-list. The marker's offset in the script template is found at compile
 * time and checked by static_asserts, so `bridge_script` splices at a fixed offset without
 * searching at run time. `configured_origins` reduces URL texts to origin strings, which are the
 * kind of list `bridge_script` takes. `add_bridge_capability` maps `bridge_capability`'s
 * description onto the shell's own capability type.
 */
#include "policy/bridge.h"

#include <nlohmann/json.hpp>

#include "base/panic.h"
#include "bridge_script_template.h"
#include "shell/app.h"
#include "url/url.h"

namespace kelvo::policy {

namespace {

// The template carries the marker exactly once; anything else would leave the allow-list empty
// or fill in a second, unintended place.
constexpr std::size_t kMarkerAt = kBridgeScriptTemplate.find(kAllowedOriginsMarker);
static_assert(kMarkerAt != std::string_view::npos, "the bridge script lost its allow-list marker");
// Searching from one past the first hit finds any second copy, even one overlapping the first.
static_assert(kBridgeScriptTemplate.find(kAllowedOriginsMarker, kMarkerAt + 1) ==
                  std::string_view::npos,
              "the bridge script holds its allow-list marker twice");

std::string allow_list_json(std::span<const std::string> origins) {
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& origin : origins) {
            list.push_back(origin);
        }
        // dump() with no indent writes a compact array, escaping quotes and backslashes so each
        // origin stays one string literal inside the script. It is dump() that throws on text that
        // is not UTF-8.
        return list.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written; an empty list keeps every page bridgeless.
        return "[]";
    }
}

}  // namespace

CapabilityDescription bridge_capability(std::string_view app_origin,
                                        std::optional<std::string_view> scanner_origin) {
    CapabilityDescription capability;
    capability.identifier = std::string(kBridgeCapabilityId);
    capability.applies_to_local_pages = false;
    capability.windows = {"main"};
    capability.permissions = {"allow-shell-info", "allow-handoff-open"};
    capability.remote_urls.push_back(std::string(app_origin) + "/*");
    if (scanner_origin) {
        capability.remote_urls.push_back(std::string(*scanner_origin) + "/*");
    }
    return capability;
}

void add_bridge_capability(const shell::AppHandle& app, std::string_view app_origin,
                           std::optional<std::string_view> scanner_origin) {
    CapabilityDescription description = bridge_capability(app_origin, scanner_origin);
    config::Capability capability;
    capability.identifier = std::move(description.identifier);
    capability.description = std::move(description.description);
    // The shell takes an enum where the description holds a bool.
    capability.local = description.applies_to_local_pages ? config::LocalPages::Covered
                                                          : config::LocalPages::NotCovered;
    capability.windows = std::move(description.windows);
    capability.permissions = std::move(description.permissions);
    capability.remote_urls = std::move(description.remote_urls);
    // add_capability returns a result whose error() carries the shell's text, which goes into the
    // panic message.
    if (auto added = app.add_capability(capability); !added) {
        panic("the capability \"" + capability.identifier +
              "\" could not be added: " + added.error());
    }
}

std::vector<std::string> configured_origins(
    std::initializer_list<std::optional<std::string_view>> texts) {
    std::vector<std::string> origins;
    for (const auto& text : texts) {
        if (!text) {
            continue;
        }
        // Texts that fail to parse are dropped one by one, so one bad entry does not empty the
        // whole list.
        const auto parsed = url::Url::parse(*text);
        if (!parsed) {
            continue;
        }
        const url::Origin origin = parsed->origin();
        // An opaque origin has no scheme, host and port to compare, so it could never match a page
        // and is left out.
        if (origin.is_opaque()) {
            continue;
        }
        // Only the origin is kept, so a path or query in the configured text never reaches the
        // allow-list.
        origins.push_back(origin.serialize());
    }
    return origins;
}

std::string bridge_script(std::span<const std::string> allowed_origins) {
    const std::string list = allow_list_json(allowed_origins);
    std::string script;
    // Enough for the whole template plus the list; the marker itself is dropped, so this is a
    // slight overestimate.
    script.reserve(kBridgeScriptTemplate.size() + list.size());
    script.append(kBridgeScriptTemplate.substr(0, kMarkerAt));
    script.append(list);
    // The whole marker, its placeholder "[]" included, is replaced, so the script holds exactly
    // one array.
    script.append(kBridgeScriptTemplate.substr(kMarkerAt + kAllowedOriginsMarker.size()));
    return script;
}

}  // namespace kelvo::policy
