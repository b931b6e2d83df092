// The Win32 backend's menus: a window's menu bar and a tray icon's menu, made from the shell's
// menu model.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "shell/menu.h"

namespace kelvo::shell::win32 {

// The commands of one native menu: the number each item got and the item it stands for.
struct MenuCommand {
    UINT number;
    std::string id;
    const void* node;
};

class MenuCommands {
public:
    // Appends `entries` to `menu`, numbering their items.
    void append(HMENU menu, const std::vector<MenuEntry>& entries);

    // The item of command `number`, or null.
    const std::string* id_of(UINT number) const;

    // Brings the native items of `item` up to date in `menu`; true when any changed.
    bool refresh(HMENU menu, const MenuItem& item) const;

private:
    std::vector<MenuCommand> m_commands;
    UINT m_next = 1;
};

}  // namespace kelvo::shell::win32
