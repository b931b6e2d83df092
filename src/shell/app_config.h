// What the shell is built from: the application's identity, its configured windows, the page
// security settings, the default window icon, the origin under which local pages are served and
// the permission gate of the IPC layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/icon.h"

namespace kelvo::shell {

class PermissionGate;

// One configured window. Sizes are logical pixels (multiplied by the display's scale factor on
// screen); width and height are the inner size, the web view's area.
struct WindowConfig {
    std::string label;
    bool create_at_start = true;
    // The first page: an absolute URL, or a path under the local-page origin ("index.html").
    std::string initial_page = "index.html";
    std::string title = "Shell";
    std::optional<std::string> user_agent;

    bool centered = false;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;

    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    bool decorated = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<Icon> window_icon;
};

}  // namespace kelvo::shell
