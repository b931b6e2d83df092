/*
 * Builds and reads the menu tree behind the public handles. Each handle pairs the shared AppCore
 * with a shared MenuNode, and every creation, read and change is wrapped in a closure passed to
 * core->call. Creation fails with kLoopClosed once the core's phase is Ended, while reads and
 * changes make no phase check. Submenu and Menu take their children's nodes before the call, so
 * one node can sit under several parents. Item changes update the node first and then tell the
 * backend through menu_item_changed.
 */
#include "shell/menu.h"

#include <utility>

#include "shell/app.h"
#include "shell/detail/core.h"

namespace kelvo::shell {

using detail::AppCore;
using detail::kLoopClosed;
using detail::MenuNode;

namespace {

// Keeps entry order and copies only the node pointers, whichever alternative each entry holds. An
// item put in two menus is therefore one node in both, and a later set_text on it is seen through
// either.
std::vector<std::shared_ptr<MenuNode>> nodes_of(const std::vector<MenuEntry>& items) {
    std::vector<std::shared_ptr<MenuNode>> nodes;
    nodes.reserve(items.size());
    for (const auto& item : items) {
        nodes.push_back(std::visit([](const auto& entry) { return entry.node(); }, item));
    }
    return nodes;
}

// Searches depth first in child order. A submenu listed earlier is searched fully before its later
// siblings, so children [Submenu{Item "a"}, Item "a"] yield the nested item. Only Item nodes can
// match, never a separator or a submenu.
std::optional<std::shared_ptr<MenuNode>> find_item(const MenuNode& node, const std::string& id) {
    for (const auto& child : node.children) {
        if (child->kind == MenuNode::Kind::Item && child->id == id) {
            return child;
        }
        if (child->kind == MenuNode::Kind::Submenu) {
            if (auto found = find_item(*child, id)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Result<MenuItem> MenuItem::create(const AppHandle& app, std::string id, std::string text,
                                  bool enabled) {
    // The closure takes its own shared reference to the core, and the id and text are moved into
    // it, so nothing it uses belongs to the caller's frame.
    auto core = app.m_core;
    return core->call<MenuItem>(
        [core, id = std::move(id), text = std::move(text), enabled]() -> Result<MenuItem> {
            // The phase is checked inside the closure, where the core's state is read, rather than
            // before the call.
            if (core->phase() == AppCore::Phase::Ended) {
                return fail(kLoopClosed);
            }
            return core->item_handle(core->new_node(MenuNode::Kind::Item, id, text, enabled));
        });
}

// This file has no setter for the id, so it is read directly and needs no core->call.
const std::string& MenuItem::id() const {
    return m_node->id;
}

Result<std::string> MenuItem::text() const {
    // The node is copied into the closure so the read happens inside core->call, like the writes
    // in set_text and set_enabled.
    auto node = m_node;
    return m_core->call<std::string>([node]() -> Result<std::string> { return node->text; });
}

Result<void> MenuItem::set_text(std::string text) const {
    auto core = m_core;
    // The closure holds a copy of the whole handle, because menu_item_changed takes the item and
    // not just its node.
    auto item = *this;
    return core->call<void>([core, item, text = std::move(text)]() -> Result<void> {
        // The node is updated before the backend is told, so the backend reads the new text.
        item.m_node->text = text;
        core->backend().menu_item_changed(item);
        return {};
    });
}

Result<bool> MenuItem::is_enabled() const {
    auto node = m_node;
    return m_core->call<bool>([node]() -> Result<bool> { return node->enabled; });
}

Result<void> MenuItem::set_enabled(bool enabled) const {
    auto core = m_core;
    auto item = *this;
    return core->call<void>([core, item, enabled]() -> Result<void> {
        item.m_node->enabled = enabled;
        core->backend().menu_item_changed(item);
        return {};
    });
}

Result<Separator> Separator::create(const AppHandle& app) {
    auto core = app.m_core;
    return core->call<Separator>([core]() -> Result<Separator> {
        if (core->phase() == AppCore::Phase::Ended) {
            return fail(kLoopClosed);
        }
        // A separator gets no core, only a node with empty id and text and an enabled state of
        // true.
        return Separator(core->new_node(MenuNode::Kind::Separator, "", "", true));
    });
}

Result<Submenu> Submenu::create(const AppHandle& app, std::string text, bool enabled,
                                std::vector<MenuEntry> items) {
    auto core = app.m_core;
    // The child nodes are gathered on the calling thread, before the call. This step reads only
    // the entries' node pointers.
    auto children = nodes_of(items);
    return core->call<Submenu>([core, text = std::move(text), enabled,
                                children = std::move(children)]() -> Result<Submenu> {
        if (core->phase() == AppCore::Phase::Ended) {
            return fail(kLoopClosed);
        }
        auto node = core->new_node(MenuNode::Kind::Submenu, "", text, enabled);
        // The children are attached only after the phase check has passed and a node exists, so a
        // refused Submenu::create builds nothing.
        node->children = children;
        return Submenu(core, node);
    });
}

Result<std::string> Submenu::text() const {
    auto node = m_node;
    return m_core->call<std::string>([node]() -> Result<std::string> { return node->text; });
}

Result<bool> Submenu::is_enabled() const {
    auto node = m_node;
    return m_core->call<bool>([node]() -> Result<bool> { return node->enabled; });
}

Result<std::vector<MenuEntry>> Submenu::items() const {
    auto core = m_core;
    auto node = m_node;
    return core->call<std::vector<MenuEntry>>(
        [core, node]() -> Result<std::vector<MenuEntry>> { return core->entries_of(*node); });
}

Result<Menu> Menu::create(const AppHandle& app, std::vector<MenuEntry> items) {
    auto core = app.m_core;
    auto children = nodes_of(items);
    return core->call<Menu>([core, children = std::move(children)]() -> Result<Menu> {
        if (core->phase() == AppCore::Phase::Ended) {
            return fail(kLoopClosed);
        }
        auto node = core->new_node(MenuNode::Kind::Menu, "", "", true);
        node->children = children;
        // As in MenuItem::create, the handle comes from the core (menu_handle) rather than the
        // private constructor used by Submenu.
        return core->menu_handle(node);
    });
}

Result<std::vector<MenuEntry>> Menu::items() const {
    auto core = m_core;
    auto node = m_node;
    return core->call<std::vector<MenuEntry>>(
        [core, node]() -> Result<std::vector<MenuEntry>> { return core->entries_of(*node); });
}

Result<std::optional<MenuItem>> Menu::find(const std::string& id) const {
    auto core = m_core;
    auto node = m_node;
    return core->call<std::optional<MenuItem>>(
        [core, node, id]() -> Result<std::optional<MenuItem>> {
            // Returns the first match in find_item's order, even when several items share the id.
            if (auto found = find_item(*node, id)) {
                return std::optional<MenuItem>(core->item_handle(*found));
            }
            // An empty optional inside a successful result means no such item, which is distinct
            // from a failed call.
            return std::optional<MenuItem>();
        });
}

}  // namespace kelvo::shell
