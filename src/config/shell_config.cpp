/*
 * Supplies the compiled-in settings of window "main" and the deep-link and updater plug-in
 * sections, plus lookups over a ShellConfig. find_window finds a window by its label, and
 * deep_link_settings reads the deep-link section back into typed settings. It accepts exactly the
 * shape that deep_link_section writes.
 */
#include "config/shell_config.h"

namespace kelvo::config {

MainWindowSettings main_window_settings() {
    // Fields not set below keep their struct defaults, so title, position, maximum sizes, theme,
    // devtools and the other optionals stay empty.
    MainWindowSettings window;
    window.label = "main";
    window.create_at_start = false;
    window.initial_page = "starting.html";

    window.centered = true;
    window.width = 1280;
    window.height = 820;
    window.min_width = 960;
    window.min_height = 640;

    window.resizable = true;
    window.maximizable = true;
    window.minimizable = true;
    window.closable = true;
    window.fullscreen = false;
    window.maximized = false;
    window.visible = true;
    window.focused = true;
    window.focusable = true;
    window.decorated = true;
    window.shadow = true;
    window.transparent = false;
    window.always_on_top = false;
    window.always_on_bottom = false;
    window.skip_taskbar = false;
    window.content_protected = false;

    window.drag_drop = true;
    window.zoom_hotkeys = false;
    window.browser_extensions = false;
    window.https_scheme = false;
    window.javascript_disabled = false;
    window.autofill = true;
    window.incognito = false;
    return window;
}

nlohmann::json deep_link_section() {
    return {{"desktop", {{"schemes", nlohmann::json::array({"kelvo"})}}}};
}

nlohmann::json updater_section() {
    // Carried for completeness; the host has no update facility and reads none of it.
    return {{"active", false}, {"endpoints", nlohmann::json::array()}, {"pubkey", ""}};
}

// The pointer refers into config.windows and stays valid only while that config and its window
// vector are unchanged.
const MainWindowSettings* find_window(const ShellConfig& config, std::string_view label) {
    for (const MainWindowSettings& window : config.windows) {
        if (window.label == label) {
            return &window;
        }
    }
    return nullptr;
}

Result<DeepLinkSettings> deep_link_settings(const ShellConfig& config) {
    DeepLinkSettings settings;
    const auto section = config.plugins.find("deep-link");
    if (section == config.plugins.end()) {
        return settings;
    }
    const nlohmann::json& value = section->second;
    // The conditions are checked from left to right, so each key is known to exist before the next
    // operator[] reads it.
    if (!value.is_object() || !value.contains("desktop") || !value["desktop"].is_object() ||
        !value["desktop"].contains("schemes") || !value["desktop"]["schemes"].is_array()) {
        return fail("the deep-link section has no list at desktop.schemes");
    }
    // An empty list gives no scheme and duplicates are kept, but the first element that is not a
    // string fails the whole read, so no partial list is returned.
    for (const nlohmann::json& scheme : value["desktop"]["schemes"]) {
        if (!scheme.is_string()) {
            return fail("a deep-link scheme is not text");
        }
        settings.desktop_schemes.push_back(scheme.get<std::string>());
    }
    return settings;
}

}  // namespace kelvo::config
