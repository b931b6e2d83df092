/*
 * Wraps the system calls the Win32 backend needs for DPI, window sizes, icons and error dialogs.
 * Newer functions of user32, shcore and comctl32 are reached through `system_function`, and each
 * has a fallback to an older call when it is missing or fails. The DPI queries fall back from the
 * window or the monitor to the system's DPI, and from there to 96. `resized_icon` scales RGBA
 * pixels by area averaging weighted by alpha, and `icon_from_rgba` turns such pixels into an
 * HICON.
 */
#include "shell/win32/win32_support.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/win32/text_win32.h"

namespace kelvo::shell::win32 {

using platform::win32::wide_from_utf8;

HINSTANCE this_module() {
    return GetModuleHandleW(nullptr);
}

UINT system_dpi() {
    using Fn = UINT(WINAPI*)();
    // Where GetDpiForSystem is missing, the screen's device context reports the horizontal pixels
    // per logical inch.
    if (auto get = system_function<Fn>(L"user32.dll", "GetDpiForSystem")) {
        return get();
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen != nullptr) {
        ReleaseDC(nullptr, screen);
    }
    // The value is 0 when there is no screen DC or the query fails, and then 96 is used.
    return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

UINT window_dpi(HWND hwnd) {
    using Fn = UINT(WINAPI*)(HWND);
    if (auto get = system_function<Fn>(L"user32.dll", "GetDpiForWindow")) {
        // GetDpiForWindow answers 0 for a handle that is not a window, which falls back to the
        // system's DPI.
        if (UINT dpi = get(hwnd); dpi != 0) {
            return dpi;
        }
    }
    return system_dpi();
}

// The DPI of the monitor the taskbar is on (the primary monitor without a taskbar).
UINT taskbar_dpi() {
    // Without a taskbar window the point (0, 0) is used, which lies on the primary monitor, so
    // `monitor` always names a monitor.
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    HMONITOR monitor = taskbar != nullptr ? MonitorFromWindow(taskbar, MONITOR_DEFAULTTOPRIMARY)
                                          : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    using Fn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // MDT_EFFECTIVE_DPI
    if (auto get = system_function<Fn>(L"shcore.dll", "GetDpiForMonitor")) {
        UINT x = 0;
        UINT y = 0;
        if (SUCCEEDED(get(monitor, 0, &x, &y)) && x != 0) {
            return x;
        }
    }
    return system_dpi();
}

// A system metric at `dpi` (scaled from the system's DPI where the system cannot tell).
int system_metric_for_dpi(int metric, UINT dpi) {
    using Fn = int(WINAPI*)(int, UINT);
    if (auto get = system_function<Fn>(L"user32.dll", "GetSystemMetricsForDpi")) {
        return get(metric, dpi);
    }
    // The fallback scales linearly with rounding: a metric of 16 at a system DPI of 96 becomes 24
    // at a DPI of 144.
    return MulDiv(GetSystemMetrics(metric), static_cast<int>(dpi), static_cast<int>(system_dpi()));
}

DpiAwareness make_process_dpi_aware() {
    // A function-local static is initialised exactly once, even with concurrent callers, so a
    // failed first attempt is never retried. The tiers are tried from per-monitor v2 down to
    // system-wide awareness.
    static const DpiAwareness awareness = [] {
        using ContextFn = BOOL(WINAPI*)(HANDLE);
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (auto set = system_function<ContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
            set != nullptr && set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) {
            return DpiAwareness::PerMonitorV2;
        }
        using AwarenessFn = HRESULT(WINAPI*)(int);
        // PROCESS_PER_MONITOR_DPI_AWARE
        if (auto set = system_function<AwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness");
            set != nullptr && SUCCEEDED(set(2))) {
            return DpiAwareness::PerMonitor;
        }
        using AwareFn = BOOL(WINAPI*)();
        if (auto set = system_function<AwareFn>(L"user32.dll", "SetProcessDPIAware");
            set != nullptr && set()) {
            return DpiAwareness::System;
        }
        return DpiAwareness::Unaware;
    }();
    return awareness;
}

std::int32_t physical_from_logical(double logical, UINT dpi) {
    // For example 100 logical pixels at 144 DPI gives 150, and 10.5 at 96 rounds half away from
    // zero to 11. The clamp maps negatives to 0 and huge values to the int32 maximum, so the cast
    // cannot overflow.
    const double value = std::round(logical * static_cast<double>(dpi) / kDefaultDpi);
    return static_cast<std::int32_t>(
        std::clamp(value, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

SIZE outer_size_for_inner(SIZE inner, DWORD style, DWORD ex_style, bool has_menu, UINT dpi) {
    // The rectangle starts as the client area at the origin, and adjusting it grows it by the
    // frame, caption and menu bar; its new width and height are the outer size.
    RECT rect{0, 0, inner.cx, inner.cy};
    using Fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    auto adjust = system_function<Fn>(L"user32.dll", "AdjustWindowRectExForDpi");
    // When the per-DPI variant is missing or fails, the frame is measured at the system's DPI
    // instead of `dpi`.
    if (adjust == nullptr || !adjust(&rect, style, has_menu ? TRUE : FALSE, ex_style, dpi)) {
        AdjustWindowRectEx(&rect, style, has_menu ? TRUE : FALSE, ex_style);
    }
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

Icon resized_icon(const Icon& icon, std::uint32_t width, std::uint32_t height) {
    // An icon of the requested size is returned as it is.
    if (width == icon.width() && height == icon.height()) {
        return icon;
    }
    // The share of source cell `s` (of `from`) in target cell `t` (of `to`), along one side.
    const auto weights = [](std::uint32_t from, std::uint32_t to) {
        // For each target cell, this lists the source cells it overlaps with their fractions,
        // which add up to 1. From 4 to 3 the scale is 4/3: cell 0 spans [0, 1.333), taking source
        // 0 at 0.75 and source 1 at 0.25. From 2 to 4 the scale is 0.5: cell 1 spans [0.5, 1) and
        // takes source 0 at weight 1.
        std::vector<std::vector<std::pair<std::uint32_t, double>>> result(to);
        const double scale = static_cast<double>(from) / to;
        for (std::uint32_t t = 0; t < to; ++t) {
            const double begin = t * scale;
            const double end = (t + 1) * scale;
            // The walk starts at the source cell holding `begin` and stops at `end`. `s < from`
            // keeps floating-point rounding from stepping past the last source cell.
            for (auto s = static_cast<std::uint32_t>(begin); s < from && s < end; ++s) {
                const double overlap = std::min<double>(s + 1, end) - std::max<double>(s, begin);
                if (overlap > 0) {
                    result[t].emplace_back(s, overlap / scale);
                }
            }
        }
        return result;
    };
    const auto across = weights(icon.width(), width);
    const auto down = weights(icon.height(), height);
    const auto& rgba = icon.rgba();
    // Four bytes a pixel, rows from the top, in the same RGBA order as the source.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const auto& [sy, wy] : down[y]) {
                for (const auto& [sx, wx] : across[x]) {
                    const std::size_t at = (static_cast<std::size_t>(sy) * icon.width() + sx) * 4;
                    const double weight = wx * wy;
                    // Colour is summed premultiplied by alpha times area, so fully transparent
                    // pixels add nothing. Half transparent black and half opaque red average to
                    // pure red at alpha 128 (127.5 rounded).
                    const double alpha = rgba[at + 3] * weight;
                    sum[0] += rgba[at] * alpha;
                    sum[1] += rgba[at + 1] * alpha;
                    sum[2] += rgba[at + 2] * alpha;
                    sum[3] += alpha;
                }
            }
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                // A target pixel with no alpha coverage gets black colour channels.
                out[at + c] = sum[3] > 0 ? static_cast<std::uint8_t>(
                                               std::clamp(std::lround(sum[c] / sum[3]), 0L, 255L))
                                         : 0;
            }
            // Because the weights add up to 1, this is the area-weighted average alpha.
            out[at + 3] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[3]), 0L, 255L));
        }
    }
    return Icon::from_rgba(out, width, height).value();
}

HICON icon_from_rgba(const Icon& icon) {
    const LONG width = static_cast<LONG>(icon.width());
    const LONG height = static_cast<LONG>(icon.height());
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = width;
    // With these masks the bytes of a pixel lie in memory as blue, green, red, alpha.
    header.bV5Height = -height;  // rows from the top
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    // CreateDIBSection allocates the pixel memory that `bits` points to, and that memory belongs
    // to the bitmap.
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr || bits == nullptr) {
        if (color != nullptr) {
            DeleteObject(color);
        }
        return nullptr;
    }
    // Icons take straight (not premultiplied) alpha, stored as BGRA.
    const auto& rgba = icon.rgba();
    auto* out = static_cast<std::uint8_t*>(bits);
    // Only whole four-byte pixels are copied, swapping red and blue into the DIB's order.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    // The mask is all zeros: the alpha channel decides.
    std::vector<std::uint8_t> mask_bits(static_cast<std::size_t>((width + 15) / 16 * 2 * height),
                                        0);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, mask_bits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not the icon was
    // made.
    HICON result = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask != nullptr) {
        DeleteObject(mask);
    }
    return result;
}

void show_error_dialog(HWND owner, const std::string& title, const std::string& instruction,
                       const std::string& content, const std::function<void(HWND)>& shown) {
    // The wide strings live until the end of the function because the dialog's configuration only
    // points into them.
    const std::wstring wide_title = wide_from_utf8(title);
    const std::wstring wide_instruction = wide_from_utf8(instruction);
    const std::wstring wide_content = wide_from_utf8(content);
    using Fn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    // Task dialogs come with version 6 of the common controls, which the executable's manifest
    // binds; without it, a message box says the same.
    if (auto dialog = system_function<Fn>(L"comctl32.dll", "TaskDialogIndirect")) {
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = owner;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
        config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
        config.pszWindowTitle = wide_title.c_str();
        config.pszMainIcon = TD_ERROR_ICON;
        config.pszMainInstruction = wide_instruction.c_str();
        config.pszContent = wide_content.c_str();
        // A lambda without captures converts to the plain function pointer the dialog wants, and
        // reaches `shown` through its callback data. An empty `shown` is never called.
        config.pfCallback = [](HWND hwnd, UINT notification, WPARAM, LPARAM,
                               LONG_PTR data) -> HRESULT {
            const auto& tell = *reinterpret_cast<const std::function<void(HWND)>*>(data);
            if (tell && notification == TDN_CREATED) {
                tell(hwnd);
            } else if (tell && notification == TDN_DESTROYED) {
                tell(nullptr);
            }
            return S_OK;
        };
        // The address of `shown` stays valid because TaskDialogIndirect returns only after the
        // dialog is closed.
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(&shown);
        // If the task dialog fails, the message box below is shown instead, and `shown` learns
        // nothing of it.
        if (SUCCEEDED(dialog(&config, nullptr, nullptr, nullptr))) {
            return;
        }
    }
    // A message box has no separate main instruction, so the instruction and the content are
    // joined with a blank line.
    const std::wstring text = wide_instruction + L"\n\n" + wide_content;
    MessageBoxW(owner, text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace kelvo::shell::win32
