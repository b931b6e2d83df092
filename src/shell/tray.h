// Tray icons (notification-area icons) with an id, an RGBA icon, a tooltip and a menu.
//
// `TrayIcon` handles may be used from any thread: from another thread the operation is carried to
// the main thread and the caller waits until it was applied. The tray's menu handler is added to
// the application-wide menu handlers when the tray is built, after those added before it, so every
// handler sees the events of every menu.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/icon.h"
#include "shell/menu.h"

namespace kelvo::shell {

namespace detail {
class AppCore;
struct TrayCore;
}  // namespace detail

class TrayIcon {
public:
    const std::string& id() const;
    AppHandle app() const;

    Result<std::optional<std::string>> tooltip() const;
    Result<void> set_tooltip(std::optional<std::string> tooltip) const;
    Result<std::optional<Icon>> icon() const;
    Result<void> set_icon(std::optional<Icon> icon) const;
    Result<std::optional<Menu>> menu() const;
    Result<void> set_menu(std::optional<Menu> menu) const;
    Result<bool> shows_menu_on_left_click() const;
    Result<void> set_show_menu_on_left_click(bool on) const;
    Result<bool> is_visible() const;
    Result<void> set_visible(bool visible) const;

private:
    friend class detail::AppCore;
    TrayIcon(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::TrayCore> tray)
        : m_core(std::move(core)), m_tray(std::move(tray)) {}
    std::shared_ptr<detail::AppCore> m_core;
    std::shared_ptr<detail::TrayCore> m_tray;
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) : m_id(std::move(id)) {}

    TrayIconBuilder& icon(Icon icon);
    TrayIconBuilder& tooltip(std::string tooltip);
    TrayIconBuilder& menu(Menu menu);
    // Whether a left click opens the menu too (a right click always does).
    TrayIconBuilder& show_menu_on_left_click(bool on);
    TrayIconBuilder& on_menu_event(MenuEventHandler handler);

    // Fails when a tray with this id exists, or the platform cannot show the tray.
    Result<TrayIcon> build(const AppHandle& app);

private:
    std::string m_id;
    std::optional<Icon> m_icon;
    std::optional<std::string> m_tooltip;
    std::optional<Menu> m_menu;
    bool m_menu_on_left_click = true;
    MenuEventHandler m_handler;
};

}  // namespace kelvo::shell
