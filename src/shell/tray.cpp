/*
 * Implements the tray handle and its builder on a shared TrayCore record that is read and changed
 * only inside lambdas given to AppCore::call. Getters copy one field out. Setters change the field
 * and then have the native tray update, failing once the native tray is gone. The builder gathers
 * its settings into a fresh TrayCore and has the core add it, together with the menu handler,
 * which yields the TrayIcon.
 */
#include "shell/tray.h"

#include <utility>

#include "shell/app.h"
#include "shell/detail/core.h"

namespace kelvo::shell {

using detail::AppCore;
using detail::TrayCore;

namespace {

// Reads a field of the tray on the main thread.
template <typename T, typename Get>
Result<T> read(const std::shared_ptr<AppCore>& core, const std::shared_ptr<TrayCore>& tray,
               Get get) {
    // The shared tray pointer is captured, which keeps the record alive until the call has run the
    // lambda.
    return core->call<T>([tray, get = std::move(get)]() -> Result<T> { return get(*tray); });
}

// Changes the tray on the main thread and has the native tray follow.
template <typename Change>
Result<void> change(const std::shared_ptr<AppCore>& core, const std::shared_ptr<TrayCore>& tray,
                    Change apply) {
    return core->call<void>([tray, apply = std::move(apply)]() -> Result<void> {
        // Only setters check this: getters keep answering from the record after the native tray is
        // gone.
        if (!tray->native) {
            return fail("the tray icon is gone");
        }
        apply(*tray);
        // The field has already changed when the native update runs, so an update failure leaves
        // the record holding the new value.
        return tray->native->update();
    });
}

}  // namespace

const std::string& TrayIcon::id() const {
    // Read directly, not through AppCore::call; no TrayIcon method changes the id after build.
    return m_tray->id;
}

AppHandle TrayIcon::app() const {
    return AppHandle(m_core);
}

Result<std::optional<std::string>> TrayIcon::tooltip() const {
    return read<std::optional<std::string>>(m_core, m_tray,
                                            [](const TrayCore& t) { return t.tooltip; });
}

Result<void> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
    // The lambda's call operator is const, so the captured tooltip is copied into the record, not
    // moved.
    return change(m_core, m_tray,
                  [tooltip = std::move(tooltip)](TrayCore& t) { t.tooltip = tooltip; });
}

Result<std::optional<Icon>> TrayIcon::icon() const {
    return read<std::optional<Icon>>(m_core, m_tray, [](const TrayCore& t) { return t.icon; });
}

Result<void> TrayIcon::set_icon(std::optional<Icon> icon) const {
    return change(m_core, m_tray, [icon = std::move(icon)](TrayCore& t) { t.icon = icon; });
}

Result<std::optional<Menu>> TrayIcon::menu() const {
    return read<std::optional<Menu>>(m_core, m_tray, [](const TrayCore& t) { return t.menu; });
}

Result<void> TrayIcon::set_menu(std::optional<Menu> menu) const {
    return change(m_core, m_tray, [menu = std::move(menu)](TrayCore& t) { t.menu = menu; });
}

Result<bool> TrayIcon::shows_menu_on_left_click() const {
    return read<bool>(m_core, m_tray, [](const TrayCore& t) { return t.menu_on_left_click; });
}

Result<void> TrayIcon::set_show_menu_on_left_click(bool on) const {
    return change(m_core, m_tray, [on](TrayCore& t) { t.menu_on_left_click = on; });
}

Result<bool> TrayIcon::is_visible() const {
    return read<bool>(m_core, m_tray, [](const TrayCore& t) { return t.visible; });
}

Result<void> TrayIcon::set_visible(bool visible) const {
    return change(m_core, m_tray, [visible](TrayCore& t) { t.visible = visible; });
}

TrayIconBuilder& TrayIconBuilder::icon(Icon icon) {
    m_icon = std::move(icon);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string tooltip) {
    m_tooltip = std::move(tooltip);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
    m_menu = std::move(menu);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) {
    m_menu_on_left_click = on;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
    m_handler = std::move(handler);
    return *this;
}

Result<TrayIcon> TrayIconBuilder::build(const AppHandle& app) {
    // The settings are copied, not moved, so the builder keeps them after build.
    auto tray = std::make_shared<TrayCore>();
    tray->id = m_id;
    tray->icon = m_icon;
    tray->tooltip = m_tooltip;
    tray->menu = m_menu;
    tray->menu_on_left_click = m_menu_on_left_click;
    auto core = app.m_core;
    // The failures that build's contract names, a duplicate id or a tray the platform cannot show,
    // come from add_tray.
    return core->call<TrayIcon>(
        [core, tray, handler = m_handler] { return core->add_tray(tray, handler); });
}

}  // namespace kelvo::shell
