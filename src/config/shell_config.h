// The configuration the shell is started from: product facts as text, the one window "main",
// page security, build and packaging settings, and the plug-in sections as JSON values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/security.h"

namespace kelvo::config {

// Sizes and positions are logical pixels: pixels at 100 % display scaling.
struct LogicalPosition {
    double x = 0;
    double y = 0;

    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;

    bool operator==(const LogicalSize&) const = default;
};

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;

    bool operator==(const Color&) const = default;
};

enum class Theme : std::uint8_t { Light, Dark };

// The web view's own scroll bars; no other style is offered.
enum class ScrollBarStyle : std::uint8_t { Default };

// The settings of window "main". An empty optional means "none" or "the shell's default", as
// each field says; width and height are the inner size, without frame and title bar.
struct MainWindowSettings {
    // Identity and creation.
    std::string label;
    bool create_at_start = false;           // the host's setup builds the window itself
    std::string initial_page;               // a file name under the local-page origin
    std::optional<std::string> title;       // empty: the shell's default title
    std::optional<std::string> user_agent;  // empty: the web view's own

    // Placement and size.
    bool centered = false;
    std::optional<LogicalPosition> position;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    // When set, the window is shrunk and moved to stay this far inside the screen's work area.
    std::optional<LogicalSize> prevent_overflow;

    // Window behaviour.
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool decorated = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    std::optional<Theme> theme;  // empty: follows the system
    std::optional<Color> background_color;
    std::vector<std::string> window_effects;  // translucency or material effects by name
    std::optional<std::string> parent;        // label of an owner window
    std::optional<std::string> window_class;  // empty: the shell's default class name

    // Web view.
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool https_scheme = false;  // false: local pages use the http form of the local-page origin
    bool javascript_disabled = false;
    bool autofill = true;
    bool incognito = false;
    std::optional<bool> devtools;               // empty: the shell's default
    std::optional<bool> background_throttling;  // empty: the shell's default
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<std::string> proxy_url;
    std::optional<std::string> browser_args;    // empty: the shell's default arguments
    std::optional<std::string> data_directory;  // empty: the shell's default folder

    bool operator==(const MainWindowSettings&) const = default;
};

// What the deep-link facility registers for the current user.
struct DeepLinkSettings {
    std::vector<std::string> desktop_schemes;

    bool operator==(const DeepLinkSettings&) const = default;
};

using IconList = std::vector<std::string>;
using ExternalBinaryList = std::vector<std::string>;

struct ShellConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<MainWindowSettings> windows;
    SecuritySettings security;
    // Build settings: where the front end's development server runs, and the folder whose files
    // the build compiles into the local page table. The running host reads neither.
    std::string dev_url;
    std::filesystem::path frontend_dir;
    // Packaging settings.
    bool bundle_active = false;
    IconList icons;
    ExternalBinaryList external_binaries;
    // Plug-in sections by name.
    std::map<std::string, nlohmann::json, std::less<>> plugins;

    bool operator==(const ShellConfig&) const = default;
};

// The settings of window "main" as compiled in.
MainWindowSettings main_window_settings();

// The plug-in sections as compiled in.
nlohmann::json deep_link_section();
nlohmann::json updater_section();

// The first configured window whose label is exactly `label`, or null.
const MainWindowSettings* find_window(const ShellConfig& config, std::string_view label);

// Reads the "deep-link" section ({"desktop": {"schemes": [...]}}). No section gives no scheme;
// a section of another shape is an error.
Result<DeepLinkSettings> deep_link_settings(const ShellConfig& config);

}  // namespace kelvo::config
