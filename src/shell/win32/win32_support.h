// What the Win32 backend's loop, windows and tray share: the system's DPI and metrics, icons
// from pixels, and the error dialog.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "shell/icon.h"

namespace kelvo::shell::win32 {

inline constexpr UINT kDefaultDpi = USER_DEFAULT_SCREEN_DPI;

// How far the process could declare itself DPI aware.
enum class DpiAwareness { PerMonitorV2, PerMonitor, System, Unaware };

// Declares the process DPI aware as far as the system allows (once per process; later calls
// report the first result).
DpiAwareness make_process_dpi_aware();

// An icon for windows and the tray from straight-alpha RGBA pixels (32-bit DIB with alpha);
// null when the system refuses. The caller destroys it.
HICON icon_from_rgba(const Icon& icon);

// `icon` at `width` x `height`: each pixel the average of the source area it covers, weighted by
// alpha, so that transparent pixels lend no colour to the edges.
Icon resized_icon(const Icon& icon, std::uint32_t width, std::uint32_t height);

// `logical` pixels at `dpi` (96 is 100 %).
std::int32_t physical_from_logical(double logical, UINT dpi);

// The outer size of a window whose client area is `inner`, for its styles, menu bar and DPI.
SIZE outer_size_for_inner(SIZE inner, DWORD style, DWORD ex_style, bool has_menu, UINT dpi);

// Shows an error in a task dialog (a message box where task dialogs are missing) and waits
// until the user closes it. `shown` learns the task dialog's window when it appears, and null
// when it goes.
void show_error_dialog(HWND owner, const std::string& title, const std::string& instruction,
                       const std::string& content,
                       const std::function<void(HWND)>& shown = nullptr);

// This program's module.
HINSTANCE this_module();

// A function of a system DLL that older systems lack, or null.
template <typename Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    HMODULE module = GetModuleHandleW(dll);
    if (module == nullptr) {
        module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The system's DPI (96 where it cannot tell).
UINT system_dpi();
// The DPI of the monitor `hwnd` is on, where the system can tell; else the system's.
UINT window_dpi(HWND hwnd);
// The DPI of the monitor the taskbar is on (the primary monitor without a taskbar).
UINT taskbar_dpi();
// A system metric at `dpi` (scaled from the system's DPI where the system cannot tell).
int system_metric_for_dpi(int metric, UINT dpi);

}  // namespace kelvo::shell::win32
