/*
 * Builds the main window's menu bar and the tray icon from the shell's menu types; each builder
 * stops at the first shell error it meets and returns it. The menu bar's step places
 * `app.set_menu` between an inner-size reading and `restore_inner_height`, so the window keeps the
 * height it had before the bar appeared. The tray menu uses the same "go-app" and "go-scanner" ids
 * as the bar, and its builder returns the "pause" and "resume" items to setup together with the
 * tray. The app menu handler is registered here, before the tray's handler.
 */
#include "host/menus.h"

#include <string>
#include <utility>
#include <vector>

#include "config/constants.h"
#include "engine/menu_handlers.h"
#include "engine/tray_status.h"

namespace kelvo::host {

namespace {

// The texts of the menu entries.
constexpr std::string_view kGoScannerText = "الماسح";
constexpr std::string_view kPauseText = "أوقف الفحص مؤقتًا";
constexpr std::string_view kResumeText = "استأنف الفحص";
constexpr std::string_view kOpenText = "افتح النافذة";
constexpr std::string_view kQuitText = "إنهاء";

// The most a requested inner height may be: the largest 32-bit size.
constexpr std::int64_t kMaxInnerHeight = 4294967295;

// Every entry goes through this helper, which copies the id and the text into owned strings for
// the shell.
Result<shell::MenuItem> item(const shell::AppHandle& app, std::string_view id,
                             std::string_view text, bool enabled) {
    return shell::MenuItem::create(app, std::string(id), std::string(text), enabled);
}

}  // namespace

Result<shell::Submenu> build_product_submenu(const shell::AppHandle& app, shell::MenuItem go_app,
                                             shell::MenuItem go_scanner) {
    return shell::Submenu::create(app, std::string(config::arabic_product_name), true,
                                  {std::move(go_app), std::move(go_scanner)});
}

Result<void> build_menu_bar(const shell::AppHandle& app, const shell::Window& window) {
    // Items are made in menu order, and the first failure returns before anything is set on the
    // app.
    auto go_app = item(app, "go-app", config::arabic_product_name, true);
    if (!go_app) {
        return fail(go_app.error());
    }
    auto go_scanner = item(app, "go-scanner", kGoScannerText, true);
    if (!go_scanner) {
        return fail(go_scanner.error());
    }
    auto submenu =
        build_product_submenu(app, std::move(go_app).value(), std::move(go_scanner).value());
    if (!submenu) {
        return fail(submenu.error());
    }
    auto menu = shell::Menu::create(app, {std::move(submenu).value()});
    if (!menu) {
        return fail(menu.error());
    }
    // Measured before the menu bar takes its share of the window.
    Result<shell::PhysicalSize> measured = window.inner_size();
    // The menu replaced (there is none yet) is dropped here.
    if (auto replaced = app.set_menu(std::move(menu).value()); !replaced) {
        return fail(replaced.error());
    }
    // This runs after `set_menu` because only then has the bar taken its share. A failed
    // measurement passes through and makes the call do nothing.
    restore_inner_height(window, measured);
    // Registering the handler is the last step, so a failure here leaves the new menu already set.
    return app.on_menu_event(engine::handle_app_menu);
}

void restore_inner_height(const shell::Window& window,
                          const Result<shell::PhysicalSize>& measured) {
    if (!measured) {
        return;
    }
    auto maximized = window.is_maximized();
    if (!maximized || maximized.value()) {
        return;
    }
    const std::int64_t wanted = measured->height;
    std::int64_t requested = wanted;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto current = window.inner_size();
        if (!current) {
            return;
        }
        if (current->height == measured->height) {
            return;
        }
        // Each request adds what is still missing to the last request. For example, if the
        // measured height is 800 and the window shows 760 after the bar, the first request is 800
        // + 40 = 840. If the window then reports 810, the second request is 840 + (800 − 810) =
        // 830.
        const std::int64_t next = requested + (wanted - std::int64_t{current->height});
        // The bounds are checked in 64 bits, so a negative or oversized sum is caught before the
        // cast to 32 bits below.
        if (next < 1 || next > kMaxInnerHeight) {
            return;
        }
        // The width is the measured one, not the current one.
        if (!window.set_inner_size({measured->width, static_cast<std::uint32_t>(next)})) {
            return;
        }
        requested = next;
    }
}

Result<shell::Icon> tray_icon_missing_error(const std::optional<shell::Icon>& icon) {
    if (!icon) {
        return fail("the tray icon is not bundled");
    }
    return *icon;
}

shell::TrayIconBuilder new_tray_icon_builder() {
    return shell::TrayIconBuilder(std::string(kTrayId));
}

Result<TrayHandles> build_tray(const shell::AppHandle& app, std::uint16_t engine_port) {
    struct Entry {
        std::string_view id;
        std::string_view text;
        bool enabled;
    };
    // In menu order; the separator stands between the second and the third.
    const Entry entries[] = {
        {"go-app", config::arabic_product_name, true},
        {"go-scanner", kGoScannerText, true},
        {"pause", kPauseText, false},
        {"resume", kResumeText, false},
        {"open", kOpenText, true},
        {"quit", kQuitText, true},
    };
    std::vector<shell::MenuEntry> items;
    std::optional<shell::MenuItem> pause_item;
    std::optional<shell::MenuItem> resume_item;
    for (const Entry& entry : entries) {
        // The separator goes in just before "pause", which puts it after "go-scanner".
        if (entry.id == "pause") {
            auto separator = shell::Separator::create(app);
            if (!separator) {
                return fail(separator.error());
            }
            items.emplace_back(std::move(separator).value());
        }
        auto made = item(app, entry.id, entry.text, entry.enabled);
        if (!made) {
            return fail(made.error());
        }
        // Copies of these two items are kept for the returned handles. The table always holds both
        // ids, so the dereferences at the end always find a value.
        if (entry.id == "pause") {
            pause_item = made.value();
        } else if (entry.id == "resume") {
            resume_item = made.value();
        }
        items.emplace_back(std::move(made).value());
    }
    auto menu = shell::Menu::create(app, std::move(items));
    if (!menu) {
        return fail(menu.error());
    }
    // The icon is checked only after every item and the menu were made.
    auto icon = tray_icon_missing_error(app.default_window_icon());
    if (!icon) {
        return fail(icon.error());
    }
    auto builder = new_tray_icon_builder();
    builder.icon(std::move(icon).value())
        .tooltip(engine::tray_tooltip(engine::TrayStatus::Waiting))
        .menu(std::move(menu).value())
        .show_menu_on_left_click(true)
        .on_menu_event([engine_port](shell::AppHandle& handle, const shell::MenuEvent& event) {
            engine::handle_tray_menu(engine_port, handle, event);
        });
    auto tray = builder.build(app);
    if (!tray) {
        return fail(tray.error());
    }
    return TrayHandles{std::move(tray).value(), std::move(*pause_item), std::move(*resume_item)};
}

}  // namespace kelvo::host
