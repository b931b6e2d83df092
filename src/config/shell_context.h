// Everything compiled into the host, built once at start-up and handed whole to the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/local_page_table.h"
#include "config/permissions.h"
#include "config/product.h"
#include "config/rgba_image.h"
#include "config/security.h"
#include "config/shell_config.h"

namespace kelvo::config {

struct ShellContext {
    ShellConfig config;
    LocalPageTable pages;
    RgbaImage window_icon;  // also the tray icon; borrows WINDOW_ICON_RGBA
    std::optional<std::vector<std::uint8_t>> app_icon;  // none
    std::optional<RgbaImage> tray_icon;                 // none: the tray takes the window icon
    ProductInfo product;
    IsolationMode isolation = IsolationMode::None;
    PermissionStore permissions;  // beside the configuration, not inside it
    std::optional<std::vector<std::string>> plugin_scripts;  // none
};

// Builds the context from the page table (moved in unchanged) and compiled-in data only: no file,
// environment, command line, thread, lock or global state. Panics only on a programming error
// (a compiled-in text that does not parse).
ShellContext build_shell_context(LocalPageTable pages);

}  // namespace kelvo::config
