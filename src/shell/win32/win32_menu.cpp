/*
 * Builds native menus from the shell's menu model and remembers, for each item it adds, the
 * command number it gave it, the item's id and its model node. A WM_COMMAND number is later turned
 * back into an id through that record, and an item changed in the model is found again by its node
 * and rewritten in place.
 */
#include "shell/win32/win32_menu.h"

#include "platform/win32/text_win32.h"

namespace kelvo::shell::win32 {

using platform::win32::wide_from_utf8;

namespace {

// Menu texts: "&" would mark a mnemonic.
std::wstring menu_text(const std::string& text) {
    // Each "&" is doubled, so "Save & Quit" becomes "Save && Quit" and the menu shows a plain "&"
    // instead of underlining the next letter.
    std::wstring wide = wide_from_utf8(text);
    std::wstring escaped;
    for (wchar_t c : wide) {
        if (c == L'&') {
            escaped += L'&';
        }
        escaped += c;
    }
    return escaped;
}

}  // namespace

void MenuCommands::append(HMENU menu, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
        // Items are numbered from 1 upwards, so 0 never names an item.
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            // WM_COMMAND carries 16 bits of a menu command.
            if (m_next > 0xFFFF) {
                continue;
            }
            const UINT number = m_next++;
            // The node pointer is what `refresh` matches on; the id is what `id_of` returns.
            m_commands.push_back({number, item->id(), item->node().get()});
            AppendMenuW(menu,
                        MF_STRING | (item->is_enabled().value_or(false) ? MF_ENABLED : MF_GRAYED),
                        number, menu_text(item->text().value_or("")).c_str());
        } else if (std::holds_alternative<Separator>(entry)) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else if (const auto* submenu = std::get_if<Submenu>(&entry)) {
            HMENU popup = CreatePopupMenu();
            // The recursion shares the one counter, so numbers stay unique across nested submenus.
            append(popup, submenu->items().value_or(std::vector<MenuEntry>{}));
            AppendMenuW(
                menu, MF_POPUP | (submenu->is_enabled().value_or(false) ? MF_ENABLED : MF_GRAYED),
                reinterpret_cast<UINT_PTR>(popup), menu_text(submenu->text().value_or("")).c_str());
        }
    }
}

const std::string* MenuCommands::id_of(UINT number) const {
    // The counter only rises, so at most one command has a given number.
    for (const auto& command : m_commands) {
        if (command.number == number) {
            return &command.id;
        }
    }
    return nullptr;
}

bool MenuCommands::refresh(HMENU menu, const MenuItem& item) const {
    bool changed = false;
    // Every command of the item's node is rewritten, for instance an item appended twice;
    // MF_BYCOMMAND also finds commands inside submenus of `menu`.
    for (const auto& command : m_commands) {
        if (command.node != item.node().get()) {
            continue;
        }
        const UINT state = item.is_enabled().value_or(false) ? MF_ENABLED : MF_GRAYED;
        ModifyMenuW(menu, command.number, MF_BYCOMMAND | MF_STRING | state, command.number,
                    menu_text(item.text().value_or("")).c_str());
        changed = true;
    }
    return changed;
}

}  // namespace kelvo::shell::win32
