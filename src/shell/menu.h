// Menus: items with an id, a text and an enabled state; separators; submenus; menus that hold
// them. A menu becomes the application-wide menu (`AppHandle::set_menu`, shown as every window's
// menu bar) or a tray icon's menu (`TrayIconBuilder::menu`).
//
// Handles are cheap copies that may be used from any thread: on the main thread they act at once,
// from another thread they carry the operation to the main thread and wait until it was applied.
// When the user picks an item, every application-wide menu handler receives a `MenuEvent` with
// the item's id, on the main thread, in the order the handlers were added. Two items may share an
// id (the same command in the menu bar and in the tray); the event carries only the id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kelvo::shell {

class AppHandle;

namespace detail {
class AppCore;
struct MenuNode;
}  // namespace detail

struct MenuEvent {
    std::string id;
};

using MenuEventHandler = std::function<void(AppHandle& app, const MenuEvent& event)>;

class MenuItem {
public:
    // A new item. Fails only when the application has ended.
    static Result<MenuItem> create(const AppHandle& app, std::string id, std::string text,
                                   bool enabled);

    const std::string& id() const;
    Result<std::string> text() const;
    Result<void> set_text(std::string text) const;
    Result<bool> is_enabled() const;
    Result<void> set_enabled(bool enabled) const;

    const std::shared_ptr<detail::MenuNode>& node() const { return m_node; }

private:
    friend class detail::AppCore;
    MenuItem(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::MenuNode> node)
        : m_core(std::move(core)), m_node(std::move(node)) {}
    std::shared_ptr<detail::AppCore> m_core;
    std::shared_ptr<detail::MenuNode> m_node;
};

class Separator {
public:
    static Result<Separator> create(const AppHandle& app);
    const std::shared_ptr<detail::MenuNode>& node() const { return m_node; }

private:
    friend class detail::AppCore;
    explicit Separator(std::shared_ptr<detail::MenuNode> node) : m_node(std::move(node)) {}
    std::shared_ptr<detail::MenuNode> m_node;
};

class Submenu;
using MenuEntry = std::variant<MenuItem, Separator, Submenu>;

class Submenu {
public:
    // A submenu titled `text` holding `items` in this order.
    static Result<Submenu> create(const AppHandle& app, std::string text, bool enabled,
                                  std::vector<MenuEntry> items);

    Result<std::string> text() const;
    Result<bool> is_enabled() const;
    Result<std::vector<MenuEntry>> items() const;
    const std::shared_ptr<detail::MenuNode>& node() const { return m_node; }

private:
    friend class detail::AppCore;
    Submenu(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::MenuNode> node)
        : m_core(std::move(core)), m_node(std::move(node)) {}
    std::shared_ptr<detail::AppCore> m_core;
    std::shared_ptr<detail::MenuNode> m_node;
};

class Menu {
public:
    static Result<Menu> create(const AppHandle& app, std::vector<MenuEntry> items);

    Result<std::vector<MenuEntry>> items() const;
    // The first item (searching submenus too) with this id.
    Result<std::optional<MenuItem>> find(const std::string& id) const;
    const std::shared_ptr<detail::MenuNode>& node() const { return m_node; }

    friend bool operator==(const Menu& a, const Menu& b) { return a.m_node == b.m_node; }

private:
    friend class detail::AppCore;
    Menu(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::MenuNode> node)
        : m_core(std::move(core)), m_node(std::move(node)) {}
    std::shared_ptr<detail::AppCore> m_core;
    std::shared_ptr<detail::MenuNode> m_node;
};

}  // namespace kelvo::shell
