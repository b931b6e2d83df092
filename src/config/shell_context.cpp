/*
 * Assembles the ShellContext from the given page table and compiled-in constants. This covers the
 * ShellConfig (product facts as text, window "main", security settings, build and packaging
 * fields, plug-in sections), the window icon, the parsed product facts and the permission store.
 * product_info stops the program if the compiled-in version text does not parse.
 */
#include "config/shell_context.h"

#include <utility>

#include "config/constants.h"
#include "config/window_icon.h"

namespace kelvo::config {

ShellContext build_shell_context(LocalPageTable pages) {
    ShellConfig config;
    config.product_name = std::string(product_name);
    config.version = std::string(version_text);
    config.identifier = std::string(identifier);

    config.windows.push_back(main_window_settings());

    config.security = security_settings();

    config.dev_url = "http://127.0.0.1:4310/";
    config.frontend_dir = "../dist";

    config.bundle_active = true;
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
    config.external_binaries = {"binaries/kelvo-scanner-server"};

    // The map starts empty and the two names differ, so both emplace calls insert.
    config.plugins.emplace("deep-link", deep_link_section());
    config.plugins.emplace("updater", updater_section());

    // The window icon borrows the static WINDOW_ICON_RGBA array rather than copying it, and its
    // width and height match that array's size.
    return ShellContext{
        .config = std::move(config),
        .pages = std::move(pages),
        .window_icon = RgbaImage{ImageBytes::borrowed(WINDOW_ICON_RGBA), window_icon_width,
                                 window_icon_height},
        .app_icon = std::nullopt,
        .tray_icon = std::nullopt,
        .product = product_info(),
        .isolation = IsolationMode::None,
        .permissions = build_permission_store(),
        .plugin_scripts = std::nullopt,
    };
}

}  // namespace kelvo::config
