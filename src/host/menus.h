// The window's menu bar and the tray icon, built once by setup after the main window exists.
//
// The menu bar holds one submenu, "كلفو", with the items "go-app" and "go-scanner". The tray's
// menu holds "go-app", "go-scanner", a separator, "pause", "resume", "open" and "quit"; "pause"
// and "resume" start disabled and only the tray status poller changes them. Every menu event of
// either menu reaches `engine::handle_app_menu` first and `engine::handle_tray_menu` second, each
// acting on its own ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "shell/app.h"
#include "shell/geometry.h"
#include "shell/icon.h"
#include "shell/menu.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace kelvo::host {

// The tray icon's id.
inline constexpr std::string_view kTrayId = "kelvo";

// Creates the menu bar, makes it the application-wide menu (shown on `window`), gives `window`
// back the inner height it had without a menu bar, and adds `handle_app_menu` as a menu handler.
// Fails with the shell's error when an item, the submenu or the menu cannot be made or set, or the
// handler cannot be added; reading or restoring the inner size never fails it.
Result<void> build_menu_bar(const shell::AppHandle& app, const shell::Window& window);

// The submenu "كلفو", enabled, holding `go_app` and `go_scanner` in this order.
Result<shell::Submenu> build_product_submenu(const shell::AppHandle& app, shell::MenuItem go_app,
                                             shell::MenuItem go_scanner);

// Gives `window` back the inner height `measured` had, after a menu bar took some of it. Nothing
// happens when the measurement failed or the window is maximized (or that cannot be told). At most
// two resize requests: the first asks for the measured height plus the shortfall, the second
// corrects the first by what is still missing. Stops at the first failure, when nothing is
// missing, or when a height would fall outside 1 to 4294967295. Never logs.
void restore_inner_height(const shell::Window& window, const Result<shell::PhysicalSize>& measured);

// What setup keeps of the tray for the tray status poller.
struct TrayHandles {
    shell::TrayIcon tray;
    shell::MenuItem pause_item;
    shell::MenuItem resume_item;
};

// The icon, or the error text "the tray icon is not bundled".
Result<shell::Icon> tray_icon_missing_error(const std::optional<shell::Icon>& icon);

// A tray builder with the id "kelvo".
shell::TrayIconBuilder new_tray_icon_builder();

// Builds the tray icon: a copy of the application's default window icon, the tooltip
// "كلفو — في انتظار الفحص", the seven-entry menu, the menu on a left click too, and
// `handle_tray_menu` with `engine_port` as its menu handler (added after `handle_app_menu`). Fails
// with the shell's error, or with "the tray icon is not bundled" when the application has no
// default window icon.
Result<TrayHandles> build_tray(const shell::AppHandle& app, std::uint16_t engine_port);

}  // namespace kelvo::host
