// A tray icon of the Win32 backend: an icon in the notification area whose messages go to the
// event loop's hidden window; its menu is made from the model each time it opens.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include "shell/backend.h"
#include "shell/tray.h"

namespace kelvo::shell::win32 {

class Win32Backend;

class Win32Tray final : public NativeTray {
public:
    Win32Tray(Win32Backend& backend, TrayIcon tray, UINT number)
        : m_backend(backend), m_tray(std::move(tray)), m_number(number) {}

    ~Win32Tray() override;

    const TrayIcon& handle() const { return m_tray; }

    Result<void> update() override;

    HICON icon() const { return m_icon; }

    // The taskbar came back (Explorer restarted): the icon is added anew.
    void add_again();

private:
    NOTIFYICONDATAW base() const;

    Win32Backend& m_backend;
    TrayIcon m_tray;
    const UINT m_number;
    bool m_added = false;
    HICON m_icon = nullptr;
};

}  // namespace kelvo::shell::win32
