/*
 * Shows, updates and removes one notification-area entry for a tray model through
 * Shell_NotifyIconW. Each update re-reads the model's visibility, icon and tooltip, builds the
 * icon at the taskbar's small-icon size, then adds or modifies the entry. base fills the fields
 * that identify the entry. m_added tracks whether the shell holds the entry, and m_icon owns the
 * HICON last shown, which is destroyed when it is replaced or at destruction.
 */
#include "shell/win32/win32_tray.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/win32/text_win32.h"
#include "shell/win32/win32_backend.h"
#include "shell/win32/win32_support.h"

namespace kelvo::shell::win32 {

using platform::win32::wide_from_utf8;

Win32Tray::~Win32Tray() {
    if (m_added) {
        NOTIFYICONDATAW data = base();
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (m_icon != nullptr) {
        DestroyIcon(m_icon);
    }
    m_backend.forget(this);
}

Result<void> Win32Tray::update() {
    // An unknown visibility counts as visible; hiding only removes the entry and keeps m_icon.
    if (!m_tray.is_visible().value_or(true)) {
        if (m_added) {
            NOTIFYICONDATAW data = base();
            Shell_NotifyIconW(NIM_DELETE, &data);
            m_added = false;
        }
        return {};
    }
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = Win32Backend::kTrayMessage;
    HICON icon = nullptr;
    if (auto image = m_tray.icon().value_or(std::nullopt)) {
        // At the small-icon size of the taskbar's monitor: the notification area would scale
        // it itself, without regard for its alpha.
        const UINT dpi =
            m_backend.options().taskbar_dpi ? m_backend.options().taskbar_dpi() : taskbar_dpi();
        const auto side = [dpi](int metric) {
            return static_cast<std::uint32_t>(std::max(system_metric_for_dpi(metric, dpi), 1));
        };
        icon = icon_from_rgba(resized_icon(*image, side(SM_CXSMICON), side(SM_CYSMICON)));
    }
    // Without an image, or when conversion fails, the shared stock icon is used; m_icon then stays
    // null, so that icon is never destroyed.
    data.hIcon =
        icon != nullptr ? icon : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    // The tooltip holds at most 127 UTF-16 units; a pair is never cut in half.
    std::wstring tip = wide_from_utf8(m_tray.tooltip().value_or(std::nullopt).value_or(""));
    const std::size_t room = std::size(data.szTip) - 1;
    if (tip.size() > room) {
        tip.resize(room);
        // Example: 130 units are cut to 127; if unit 126 is a high surrogate, its pair is lost, so
        // 126 remain.
        if (IS_HIGH_SURROGATE(tip.back())) {
            tip.pop_back();
        }
    }
    std::copy(tip.begin(), tip.end(), data.szTip);
    data.szTip[tip.size()] = L'\0';

    bool shown = false;
    if (m_added) {
        shown = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    } else if (Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data)) {
        // (Modified where it is there still: the taskbar announces itself again after a change
        // of its DPI, too.)
        shown = true;
        m_added = true;
        // Set only when the entry is first added, not on every modify.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    if (!shown) {
        // The shell did not take the new icon; the previous m_icon stays owned.
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
        return fail("the tray icon cannot be shown in the notification area");
    }
    // The shell now shows the new icon, so the previous one can be destroyed.
    if (m_icon != nullptr) {
        DestroyIcon(m_icon);
    }
    m_icon = icon;
    return {};
}

void Win32Tray::add_again() {
    // Without clearing m_added, update would only modify an entry the new taskbar does not hold.
    m_added = false;
    (void)update();
}

NOTIFYICONDATAW Win32Tray::base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = m_backend.message_window();
    // The window and number identify the entry in every add, modify and delete.
    data.uID = m_number;
    return data;
}

}  // namespace kelvo::shell::win32
