// The Win32 backend with real windows, menus and tray icons (under Wine: with a display). The
// application runs on a thread of its own, which owns the windows; the test acts through the
// shell's handles and reads the native state with the system's own calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/shell_context.h"
#include "deadline_race.h"
#include "platform/exe_path.h"
#include "platform/win32/text_win32.h"
#include "shell/app.h"
#include "shell/opener.h"
#include "shell/win32/win32_backend.h"
#include "shell/window_state.h"
#include "temp_folder.h"
#include "webview2_fakes.h"
#include "win32_app.h"

namespace kelvo::shell::win32 {
namespace {

using namespace std::chrono_literals;
using platform::win32::utf8_from_wide;
using test_support::eventually;
using test_support::kDeadline;
using test_support::Running;

Win32Options window_only() {
    Win32Options options;
    options.web_views = false;
    options.error_dialogs = false;
    return options;
}

config::MainWindowSettings small_window(std::string label) {
    config::MainWindowSettings settings = config::main_window_settings();
    settings.label = std::move(label);
    settings.width = 640;
    settings.height = 400;
    settings.min_width = 320;
    settings.min_height = 200;
    return settings;
}

SIZE client_size(HWND hwnd) {
    RECT rect{};
    GetClientRect(hwnd, &rect);
    return SIZE{rect.right, rect.bottom};
}

SIZE outer_size(HWND hwnd) {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

std::string menu_string(HMENU menu, UINT position) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
    return utf8_from_wide(text);
}

TEST(Win32EventLoop, RunsPostsFromOtherThreadsInOrderAndTimersByTheirTime) {
    Running running(window_only());
    ASSERT_EQ(running.failure(), "");
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                ASSERT_TRUE(running.app()
                                .run_on_main_thread([&, t, i] {
                                    EXPECT_TRUE(running.app().is_main_thread());
                                    std::lock_guard lock(mutex);
                                    seen.push_back(t * 1000 + i);
                                })
                                .ok());
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    std::vector<std::string> timers;
    ASSERT_TRUE(running.app()
                    .run_on_main_thread_after(150ms,
                                              [&] {
                                                  std::lock_guard lock(mutex);
                                                  timers.push_back("late");
                                              })
                    .ok());
    ASSERT_TRUE(running.app()
                    .run_on_main_thread_after(20ms,
                                              [&] {
                                                  std::lock_guard lock(mutex);
                                                  timers.push_back("early");
                                              })
                    .ok());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 400 && timers.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(timers, (std::vector<std::string>{"early", "late"}));
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int value : seen) {
            if (value / 1000 == t) {
                EXPECT_EQ(value % 1000, last + 1);
                last = value % 1000;
            }
        }
        EXPECT_EQ(last, 99);
    }
}

TEST(Win32EventLoop, RefusesWorkOnceTheRunHasEnded) {
    auto backend = std::make_shared<Win32Backend>(window_only());
    bool ran = false;
    backend->run([&] { backend->quit(); }, [] {});
    EXPECT_FALSE(backend->post([&] { ran = true; }));
    EXPECT_FALSE(backend->post_after(1ms, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(Win32EventLoop, APanicInATaskLeavesTheRun) {
    auto backend = std::make_shared<Win32Backend>(window_only());
    EXPECT_THROW(
        backend->run([&] { backend->post([] { throw std::runtime_error("boom"); }); }, [] {}),
        std::runtime_error);
    EXPECT_FALSE(backend->post([] {}));
}

TEST(Win32Window, OpensAtItsSizeScaledToTheDisplayAndTakesTheMenuBarFromItsClientArea) {
    std::optional<Window> window;
    Running running(window_only(), [&](AppHandle& app) -> Result<void> {
        auto builder = WindowBuilder::from_config(app, small_window("w"));
        if (!builder) {
            return fail(builder.error());
        }
        builder->title("كلفو");
        auto built = builder->build();
        if (!built) {
            return fail(built.error());
        }
        window = *built;
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    ASSERT_TRUE(window);
    HWND hwnd = running.on_main<HWND>([&] { return running.backend->window_handle("w"); });
    ASSERT_NE(hwnd, nullptr);

    const double scale = window->scale_factor().value();
    EXPECT_EQ(scale, GetDpiForWindow(hwnd) / 96.0);
    const auto inner = window->inner_size().value();
    EXPECT_EQ(inner.width, static_cast<std::uint32_t>(std::lround(640 * scale)));
    EXPECT_EQ(inner.height, static_cast<std::uint32_t>(std::lround(400 * scale)));
    EXPECT_EQ(client_size(hwnd).cx, static_cast<LONG>(inner.width));
    EXPECT_EQ(window->title().value(), "كلفو");
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != FALSE; }));

    // Sizes are physical pixels; the configured minimum holds.
    ASSERT_TRUE(window->set_inner_size({700, 500}).ok());
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{700, 500}));
    ASSERT_TRUE(window->set_inner_size({100, 100}).ok());
    EXPECT_EQ(window->inner_size().value(),
              (PhysicalSize{static_cast<std::uint32_t>(std::lround(320 * scale)),
                            static_cast<std::uint32_t>(std::lround(200 * scale))}));
    ASSERT_TRUE(window->set_inner_size({700, 500}).ok());

    // The menu bar: the frame keeps its size, the client area gives up the bar's height.
    const SIZE outer_before = outer_size(hwnd);
    auto go_app = MenuItem::create(running.app(), "go-app", "كلفو", true).value();
    auto scanner = MenuItem::create(running.app(), "go-scanner", "الماسح", false).value();
    auto submenu = Submenu::create(running.app(), "كلفو", true, {go_app, scanner}).value();
    ASSERT_TRUE(running.app().set_menu(Menu::create(running.app(), {submenu}).value()).ok());
    HMENU bar = GetMenu(hwnd);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(outer_size(hwnd).cx, outer_before.cx);
    EXPECT_EQ(outer_size(hwnd).cy, outer_before.cy);
    const auto with_menu = window->inner_size().value();
    EXPECT_LT(with_menu.height, 500u);
    EXPECT_EQ(with_menu.width, 700u);

    ASSERT_EQ(GetMenuItemCount(bar), 1);
    EXPECT_EQ(menu_string(bar, 0), "كلفو");
    HMENU popup = GetSubMenu(bar, 0);
    ASSERT_EQ(GetMenuItemCount(popup), 2);
    EXPECT_EQ(menu_string(popup, 1), "الماسح");
    EXPECT_TRUE(GetMenuState(popup, 1, MF_BYPOSITION) & MF_GRAYED);

    // Changes of an item reach the native menu.
    ASSERT_TRUE(scanner.set_enabled(true).ok());
    ASSERT_TRUE(scanner.set_text("Scanner & more").ok());
    EXPECT_FALSE(GetMenuState(popup, 1, MF_BYPOSITION) & MF_GRAYED);
    EXPECT_EQ(menu_string(popup, 1), "Scanner && more");

    // Restoring the height asks for the measured height plus what the bar took.
    const auto shortfall = 500 - with_menu.height;
    ASSERT_TRUE(window->set_inner_size({700, 500}).ok());
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{700, 500}));
    EXPECT_GT(shortfall, 0u);
}

// A window state saved on a monitor that is gone (far off every monitor there is now) or bigger
// than the screen: the window comes back inside the primary monitor's work area, and the state
// saved at the end is the window's own.
TEST(Win32Window, AWindowSavedOffTheScreenOrBiggerThanItComesBackOnIt) {
    MONITORINFO primary{};
    primary.cbSize = sizeof primary;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary));
    const RECT work = primary.rcWork;
    struct Case {
        const char* name;
        WindowStateRecord saved;
    };
    const Case cases[] = {
        {"far off the screen", {640, 400, 100000, 100000, 100000, 100000}},
        {"bigger than the screen", {5000, 4000, 0, 0, 0, 0}},
        {"far off and bigger", {32768, 32768, -100000, 50000, -100000, 50000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempFolder folder;
        const auto file = folder.path() / ".window-state.json";
        ASSERT_TRUE(write_window_states(file, {{"w", c.saved}}).ok());
        std::optional<Window> window;
        Running running(
            window_only(),
            [&](AppHandle& app) -> Result<void> {
                auto built = WindowBuilder::from_config(app, small_window("w")).value().build();
                if (!built) {
                    return fail(built.error());
                }
                window = *built;
                return {};
            },
            [&](AppBuilder& builder) {
                WindowStateOptions options;
                options.folder = folder.path();
                builder.facility(std::make_shared<WindowStateFacility>(options));
            });
        ASSERT_EQ(running.failure(), "");
        ASSERT_TRUE(window);
        HWND hwnd = running.on_main<HWND>([&] { return running.backend->window_handle("w"); });
        RECT rect{};
        ASSERT_TRUE(GetWindowRect(hwnd, &rect));
        EXPECT_GE(rect.left, work.left);
        EXPECT_GE(rect.top, work.top);
        EXPECT_LE(rect.right, work.right);
        EXPECT_LE(rect.bottom, work.bottom);
        const PhysicalSize inner = window->inner_size().value();
        const PhysicalPosition position = window->outer_position().value();
        EXPECT_EQ(position, (PhysicalPosition{rect.left, rect.top}));
        running.stop();

        const WindowStateRecord saved = read_window_states(file).at("w");
        EXPECT_EQ((PhysicalSize{saved.width, saved.height}), inner);
        EXPECT_EQ((PhysicalPosition{saved.x, saved.y}), position);
    }
}

TEST(Win32Window, PickingAMenuItemReachesTheMenuHandlers) {
    std::mutex mutex;
    std::vector<std::string> picked;
    std::optional<Window> window;
    Running running(
        window_only(),
        [&](AppHandle& app) -> Result<void> {
            window = WindowBuilder::from_config(app, small_window("w")).value().build().value();
            auto item = MenuItem::create(app, "go-app", "A", true).value();
            auto other = MenuItem::create(app, "quit", "Q", true).value();
            auto sub =
                Submenu::create(app, "M", true, {item, Separator::create(app).value(), other})
                    .value();
            (void)app.set_menu(Menu::create(app, {sub}).value());
            return {};
        },
        [&](AppBuilder& builder) { builder.on_window_event([](Window&, const WindowEvent&) {}); });
    ASSERT_EQ(running.failure(), "");
    ASSERT_TRUE(running.app()
                    .on_menu_event([&](AppHandle&, const MenuEvent& event) {
                        std::lock_guard lock(mutex);
                        picked.push_back(event.id);
                    })
                    .ok());
    HWND hwnd = running.on_main<HWND>([&] { return running.backend->window_handle("w"); });
    HMENU popup = GetSubMenu(GetMenu(hwnd), 0);
    ASSERT_EQ(GetMenuItemCount(popup), 3);
    const UINT quit = GetMenuItemID(popup, 2);
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(quit, 0), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !picked.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(picked, std::vector<std::string>{"quit"});
}

TEST(Win32Window, TheCloseButtonAsksTheShellWhichMayRefuse) {
    std::atomic<int> asked{0};
    std::atomic<bool> refuse{true};
    std::atomic<bool> destroyed{false};
    Running running(
        window_only(),
        [&](AppHandle& app) -> Result<void> {
            (void)WindowBuilder::from_config(app, small_window("w")).value().build().value();
            (void)WindowBuilder::from_config(app, small_window("keep")).value().build().value();
            return {};
        },
        [&](AppBuilder& builder) {
            builder.on_window_event([&](Window& w, const WindowEvent& event) {
                if (w.label() != "w") {
                    return;
                }
                if (event.kind() == WindowEvent::Kind::CloseRequested) {
                    ++asked;
                    if (refuse) {
                        event.prevent_close();
                    }
                } else if (event.kind() == WindowEvent::Kind::Destroyed) {
                    destroyed = true;
                }
            });
        });
    ASSERT_EQ(running.failure(), "");
    HWND hwnd = running.on_main<HWND>([&] { return running.backend->window_handle("w"); });
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return asked == 1; }));
    EXPECT_TRUE(IsWindow(hwnd));
    refuse = false;
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(running.app().get_window("w"));
}

TEST(Win32Window, CarriesTheApplicationIconAsItsWindowIcon) {
    Running running(window_only(), [&](AppHandle& app) -> Result<void> {
        (void)WindowBuilder::from_config(app, small_window("w")).value().build().value();
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    HWND hwnd = running.on_main<HWND>([&] { return running.backend->window_handle("w"); });
    auto icon = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = 32;
    header.bmiHeader.biHeight = -32;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(32 * 32 * 4);
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, info.hbmColor, 0, 32, bgra.data(), &header, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    ASSERT_EQ(rows, 32);
    const auto& expected = running.app().default_window_icon();
    ASSERT_TRUE(expected);
    const auto& rgba = expected->rgba();
    std::size_t different = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (bgra[i] != rgba[i + 2] || bgra[i + 1] != rgba[i + 1] || bgra[i + 2] != rgba[i] ||
            bgra[i + 3] != rgba[i + 3]) {
            ++different;
        }
    }
    EXPECT_EQ(different, 0u);
}

TEST(Win32Window, WithoutAWebViewTheWebViewOperationsFail) {
    std::optional<Window> window;
    Running running(window_only(), [&](AppHandle& app) -> Result<void> {
        window = WindowBuilder::from_config(app, small_window("w")).value().build().value();
        return {};
    });
    ASSERT_TRUE(window);
    auto result = window->with_native_webview([](NativeWebview&) { ADD_FAILURE(); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the window has no web view");
    EXPECT_FALSE(window->url().ok());
}

TEST(Win32Tray, ShowsItsMenuOnARightClickAndOnALeftClickWhenAsked) {
    std::mutex mutex;
    std::vector<std::string> picked;
    std::vector<std::vector<std::string>> shown;  // the texts of each menu that opened
    Win32Options options = window_only();
    options.track_popup = [&](HMENU menu, HWND, POINT) -> UINT {
        std::vector<std::string> texts;
        UINT open = 0;
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            std::string text = state & MF_SEPARATOR ? "-" : menu_string(menu, static_cast<UINT>(i));
            if ((state & MF_GRAYED) && !(state & MF_SEPARATOR)) {
                text += " (off)";
            }
            if (text == "open") {
                open = GetMenuItemID(menu, i);
            }
            texts.push_back(text);
        }
        std::lock_guard lock(mutex);
        shown.push_back(texts);
        return open;
    };
    std::optional<TrayIcon> tray;
    Running running(options, [&](AppHandle& app) -> Result<void> {
        auto menu = Menu::create(app, {MenuItem::create(app, "pause", "pause", false).value(),
                                       Separator::create(app).value(),
                                       MenuItem::create(app, "open", "open", true).value()})
                        .value();
        auto built = TrayIconBuilder("kelvo")
                         .icon(*app.default_window_icon())
                         .tooltip("كلفو — في انتظار الفحص")
                         .menu(menu)
                         .show_menu_on_left_click(false)
                         .on_menu_event([&](AppHandle&, const MenuEvent& event) {
                             std::lock_guard lock(mutex);
                             picked.push_back(event.id);
                         })
                         .build(app);
        if (!built) {
            return fail(built.error());
        }
        tray = *built;
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    ASSERT_TRUE(tray);
    HWND owner = running.backend->message_window();
    const UINT number =
        running.on_main<UINT>([&] { return *running.backend->tray_number("kelvo"); });

    // A left click opens nothing while the menu is for right clicks only.
    PostMessageW(owner, Win32Backend::kTrayMessage, MAKEWPARAM(10, 10),
                 MAKELPARAM(NIN_SELECT, number));
    PostMessageW(owner, Win32Backend::kTrayMessage, MAKEWPARAM(10, 10),
                 MAKELPARAM(WM_CONTEXTMENU, number));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !picked.empty();
    }));
    ASSERT_TRUE(tray->set_show_menu_on_left_click(true).ok());
    ASSERT_TRUE(tray->set_tooltip(std::string("كلفو — يفحص")).ok());
    PostMessageW(owner, Win32Backend::kTrayMessage, MAKEWPARAM(10, 10),
                 MAKELPARAM(NIN_SELECT, number));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return picked.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(picked, (std::vector<std::string>{"open", "open"}));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (std::vector<std::string>{"pause (off)", "-", "open"}));
}

TEST(Win32WebView, AMissingLoaderIsAnErrorOfTheWindow) {
    Win32Options options;
    options.error_dialogs = false;
    options.loader_path = L"C:\\nowhere\\WebView2Loader.dll";
    std::string error;
    Running running(options, [&](AppHandle& app) -> Result<void> {
        auto built = WindowBuilder::from_config(app, small_window("w")).value().build();
        if (!built) {
            error = built.error();
        }
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    EXPECT_EQ(error.rfind(
                  "the WebView2 loader cannot be loaded from C:\\nowhere\\WebView2Loader.dll: ", 0),
              0u)
        << error;
    EXPECT_FALSE(running.app().get_window("w"));
}

// The window that shows the error dialog of this process, once it appears.
HWND find_dialog(const std::wstring& title) {
    HWND found = nullptr;
    eventually([&] {
        found = FindWindowW(L"#32770", title.c_str());
        return found != nullptr;
    });
    return found;
}

TEST(Win32WebView, AMissingRuntimeIsReportedInADialogAndTheWindowFails) {
    // The loader ships beside this program, as beside kelvo.exe; where no runtime is installed
    // (Wine), the loader refuses at once and never calls back.
    Win32Options options;
    options.engine_deadline = 60s;
    std::string error;
    std::atomic<bool> dialog_seen{false};
    std::thread closer([&] {
        if (HWND dialog = find_dialog(L"dialog-test")) {
            dialog_seen = true;
            PostMessageW(dialog, WM_CLOSE, 0, 0);
        }
    });
    bool made = false;
    Running running(options, [&](AppHandle& app) -> Result<void> {
        auto settings = small_window("w");
        settings.title = "dialog-test";
        auto built = WindowBuilder::from_config(app, settings).value().build();
        made = built.ok();
        if (!built) {
            error = built.error();
        }
        return {};
    });
    closer.join();
    if (made) {
        GTEST_SKIP() << "a WebView2 runtime is installed here: no dialog comes";
    }
    EXPECT_TRUE(dialog_seen);
    EXPECT_EQ(error.rfind("the WebView2 runtime cannot be started: ", 0), 0u) << error;
    EXPECT_NE(error.find("(0x"), std::string::npos) << error;
}

// --- The end of the session ---------------------------------------------------------------------

TEST(Win32Session, TheEndOfTheSessionExitsWithTheOrderlyStopDoneBeforeItIsAnswered) {
    Running running(window_only(), [&](AppHandle& app) -> Result<void> {
        (void)WindowBuilder::from_config(app, small_window("main")).value().build().value();
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    HWND loop = running.backend->message_window();
    ASSERT_NE(loop, nullptr);
    using Kinds = std::vector<RunEvent::Kind>;

    // Asked, and agreed; a session that then goes on (another program refused) changes nothing.
    EXPECT_EQ(SendMessageW(loop, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
    SendMessageW(loop, WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP);
    EXPECT_EQ(running.run_events(), Kinds{RunEvent::Kind::Ready});

    // The session ends: by the answer the exit has been handled in full (the engine stopped).
    SendMessageW(loop, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(running.run_events(),
              (Kinds{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
    running.stop();
    EXPECT_EQ(running.code(), 0);
    EXPECT_EQ(running.run_events().size(), 3u);  // the exit is not handled twice
}

// What the exit of a run did, as a facility sees it: the exit event's handling takes a while (as
// the host's stop of its engine does), and is done when `stopped` is set.
class SlowStop final : public Facility {
public:
    std::string_view name() const override { return "slow-stop"; }
    void on_run_event(AppHandle&, const RunEvent& event) override {
        if (event.kind() == RunEvent::Kind::Exit) {
            release.wait_for(kDeadline);
            stopped = true;
        }
    }
    // Holds the exit's handling until set; set at once unless a test holds it.
    std::shared_future<void> release = [] {
        std::promise<void> now;
        now.set_value();
        return now.get_future().share();
    }();
    std::atomic<bool> stopped{false};
};

// How the end of a run is asked for: by the system, by a user on the console, by `taskkill`.
enum class Ending { SessionEnd, ConsoleClose, ConsoleCtrlC, ConsoleCtrlBreak, HiddenWindowClosed };

struct EndingCase {
    const char* name;
    Ending ending;
    // Whether the exit has been handled by the time the asking returns (the system may end the
    // process then).
    bool handled_by_the_answer;
};

constexpr EndingCase kEndings[] = {
    {"the end of the session", Ending::SessionEnd, true},
    {"the console's close", Ending::ConsoleClose, true},
    {"Ctrl+C", Ending::ConsoleCtrlC, false},
    {"Ctrl+Break", Ending::ConsoleCtrlBreak, false},
    {"WM_CLOSE of the hidden window (taskkill without /F)", Ending::HiddenWindowClosed, false},
};

// Asks as the system does: messages sent to the loop's window `loop`, console events through the
// console control handler on a thread that is not the loop's.
void ask_to_end(Ending ending, HWND loop) {
    switch (ending) {
        case Ending::SessionEnd:
            EXPECT_EQ(SendMessageW(loop, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
            SendMessageW(loop, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
            return;
        case Ending::ConsoleClose:
            EXPECT_EQ(console_control(CTRL_CLOSE_EVENT), TRUE);
            return;
        case Ending::ConsoleCtrlC:
            EXPECT_EQ(console_control(CTRL_C_EVENT), TRUE);
            return;
        case Ending::ConsoleCtrlBreak:
            EXPECT_EQ(console_control(CTRL_BREAK_EVENT), TRUE);
            return;
        case Ending::HiddenWindowClosed:
            SendMessageW(loop, WM_CLOSE, 0, 0);
            return;
    }
}

TEST(Win32Session, EveryWayOfAskingForTheEndExitsInOrderWithCodeZero) {
    using Kinds = std::vector<RunEvent::Kind>;
    for (const auto& c : kEndings) {
        SCOPED_TRACE(c.name);
        auto stop = std::make_shared<SlowStop>();
        // Slow enough that an answer given before the exit's handling shows.
        std::promise<void> slow;
        stop->release = slow.get_future().share();
        std::thread releaser([&] {
            std::this_thread::sleep_for(200ms);
            slow.set_value();
        });
        {
            Running running(
                window_only(),
                [&](AppHandle& app) -> Result<void> {
                    (void)WindowBuilder::from_config(app, small_window("main"))
                        .value()
                        .build()
                        .value();
                    return {};
                },
                [&](AppBuilder& builder) { builder.facility(stop); });
            ASSERT_EQ(running.failure(), "");
            HWND loop = running.backend->message_window();
            ASSERT_NE(loop, nullptr);

            ask_to_end(c.ending, loop);
            if (c.handled_by_the_answer) {
                EXPECT_TRUE(stop->stopped) << "answered before the exit was handled";
            }
            // The run ends by itself.
            EXPECT_TRUE(eventually([&] { return stop->stopped.load(); }));
            running.stop();
            EXPECT_EQ(running.code(), 0);
            EXPECT_EQ(running.run_events(),
                      (Kinds{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                             RunEvent::Kind::Exit}));
        }
        releaser.join();
        // With no loop running the console's events go to the handlers before this one.
        EXPECT_EQ(console_control(CTRL_CLOSE_EVENT), FALSE);
        EXPECT_EQ(console_control(CTRL_C_EVENT), FALSE);
    }
}

TEST(Win32Session, TheConsolesCloseWaitsForTheExitNoLongerThanItsPatience) {
    auto stop = std::make_shared<SlowStop>();
    std::promise<void> hold;
    stop->release = hold.get_future().share();
    Win32Options options = window_only();
    options.console_close_patience = 300ms;
    Running running(options, nullptr, [&](AppBuilder& builder) { builder.facility(stop); });
    ASSERT_EQ(running.failure(), "");
    // The exit's handling hangs: the handler gives up waiting, and the system may end the process.
    EXPECT_EQ(console_control(CTRL_CLOSE_EVENT), TRUE);
    EXPECT_FALSE(stop->stopped);
    hold.set_value();
    EXPECT_TRUE(eventually([&] { return stop->stopped.load(); }));
    running.stop();
    EXPECT_EQ(running.code(), 0);
}

// Waits for `done`, closing every dialog titled `title` meanwhile (one would hold the run until
// someone closes it); whether one was seen.
bool dialogs_closed_until(const wchar_t* title, const std::function<bool()>& done) {
    bool seen = false;
    EXPECT_TRUE(eventually([&] {
        if (HWND dialog = FindWindowW(L"#32770", title)) {
            seen = true;
            PostMessageW(dialog, WM_CLOSE, 0, 0);
        }
        return done();
    }));
    return seen;
}

// The hidden window of the event loop that runs on `thread`, or null.
HWND loop_window_of(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM out) -> BOOL {
            wchar_t name[32] = {};
            GetClassNameW(hwnd, name, 32);
            if (std::wstring(name) != L"KelvoShellLoop") {
                return TRUE;
            }
            *reinterpret_cast<HWND*>(out) = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

TEST(Win32Session, AskedForTheEndWhileTheWindowWaitsForItsWebViewTheRunEndsQuietly) {
    using Kinds = std::vector<RunEvent::Kind>;
    for (const auto& c : kEndings) {
        SCOPED_TRACE(c.name);
        fakes::Runtime runtime;
        fakes::Runtime::Held held(runtime);
        // The runtime takes the creation and keeps its completion back: the window waits for its
        // web view (a nested loop inside setup) when the end comes.
        runtime.hold = true;
        Win32Options options = runtime.options();
        // A failure of the window would be shown.
        options.error_dialogs = true;
        auto stop = std::make_shared<SlowStop>();
        std::atomic<DWORD> loop_thread{0};
        std::string window_error;
        std::optional<Running> running;
        std::atomic<bool> run_over{false};
        // The run starts on a thread of the test's: it does not become ready while the window
        // waits.
        std::thread starter([&] {
            running.emplace(
                options,
                [&](AppHandle& app) -> Result<void> {
                    loop_thread = GetCurrentThreadId();
                    auto settings = small_window("main");
                    settings.title = "nested-wait-test";
                    auto built = WindowBuilder::from_config(app, settings).value().build();
                    if (!built) {
                        window_error = built.error();
                        return fail(built.error());
                    }
                    return {};
                },
                [&](AppBuilder& builder) { builder.facility(stop); });
            run_over = true;
        });
        HWND loop = nullptr;
        const bool waiting = eventually([&] {
            {
                std::lock_guard lock(runtime.mutex);
                if (runtime.environments != 1) {
                    return false;
                }
            }
            loop = loop_window_of(loop_thread);
            return loop != nullptr;
        });
        EXPECT_TRUE(waiting) << "the window did not come to wait for its web view";
        if (waiting) {
            ask_to_end(c.ending, loop);
            if (c.handled_by_the_answer) {
                EXPECT_TRUE(stop->stopped) << "answered before the exit was handled";
            }
        } else {
            runtime.release_held();
        }
        EXPECT_FALSE(dialogs_closed_until(L"nested-wait-test", [&] { return run_over.load(); }));
        starter.join();
        // No panic of a failed setup: the application ended as asked, without becoming ready.
        EXPECT_EQ(running->failure(), "");
        running->stop();
        EXPECT_EQ(running->code(), 0);
        EXPECT_EQ(running->run_events(),
                  (Kinds{RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
        EXPECT_TRUE(stop->stopped);
        EXPECT_EQ(window_error, "the window `main` was not opened: the application is ending");
    }
}

// --- The tray icon's size -----------------------------------------------------------------------

TEST(Win32Tray, TheIconIsHandedOverAtTheDisplaysSmallIconSize) {
    Running running(window_only(), [&](AppHandle& app) -> Result<void> {
        auto built = TrayIconBuilder("kelvo").icon(*app.default_window_icon()).build(app);
        if (!built) {
            return fail(built.error());
        }
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    HICON icon = running.on_main<HICON>([&] { return running.backend->tray_icon("kelvo"); });
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(SM_CXSMICON));
    EXPECT_EQ(bitmap.bmHeight, GetSystemMetrics(SM_CYSMICON));
}

// The icon's side at `dpi`, as the system gives it.
int small_icon_side(UINT dpi) {
    using Fn = int(WINAPI*)(int, UINT);
    auto get = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
    return get != nullptr ? get(SM_CXSMICON, dpi) : MulDiv(16, static_cast<int>(dpi), 96);
}

int icon_width(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) {
        return 0;
    }
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

TEST(Win32Tray, TheIconFollowsTheDpiOfTheTaskbarsMonitor) {
    std::atomic<UINT> dpi{144};
    Win32Options options = window_only();
    options.taskbar_dpi = [&dpi] { return dpi.load(); };
    Running running(options, [&](AppHandle& app) -> Result<void> {
        auto built = TrayIconBuilder("kelvo").icon(*app.default_window_icon()).build(app);
        if (!built) {
            return fail(built.error());
        }
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    const auto width = [&] {
        return running.on_main<int>(
            [&] { return icon_width(running.backend->tray_icon("kelvo")); });
    };
    ASSERT_GT(small_icon_side(144), small_icon_side(96));
    EXPECT_EQ(width(), small_icon_side(144));
    // Made again when the settings change, and when the taskbar comes back.
    HWND loop = running.backend->message_window();
    dpi = 192;
    SendMessageW(loop, WM_SETTINGCHANGE, 0, 0);
    EXPECT_EQ(width(), small_icon_side(192));
    dpi = 120;
    SendMessageW(loop, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_EQ(width(), small_icon_side(120));
    dpi = 96;
    SendMessageW(loop, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
    EXPECT_EQ(width(), small_icon_side(96));
}

TEST(Win32Tray, ResizedIconsAverageTheCoveredPixelsByTheirAlpha) {
    // Red opaque, blue transparent, green half transparent, white opaque.
    const std::vector<std::uint8_t> rgba = {255, 0,   0, 255, 0,   0,   255, 0,
                                            0,   255, 0, 128, 255, 255, 255, 255};
    const Icon source = Icon::from_rgba(rgba, 2, 2).value();
    EXPECT_EQ(resized_icon(source, 2, 2), source);

    const Icon one = resized_icon(source, 1, 1);
    ASSERT_EQ(one.width(), 1u);
    // Alpha 0 + 255 + 128 + 255 over 4; the transparent blue adds no colour.
    const double weight = 255 + 128 + 255;
    EXPECT_EQ(one.rgba(),
              (std::vector<std::uint8_t>{
                  static_cast<std::uint8_t>(std::lround((255 * 255 + 255 * 255) / weight)),
                  static_cast<std::uint8_t>(std::lround((255 * 128 + 255 * 255) / weight)),
                  static_cast<std::uint8_t>(std::lround(255 * 255 / weight)), 160}));

    // One column: each row on its own.
    const Icon column = resized_icon(source, 1, 2);
    EXPECT_EQ(column.rgba(), (std::vector<std::uint8_t>{255, 0, 0, 128, 170, 255, 170, 192}));
}

// --- Web views, through fakes of the WebView2 runtime --------------------------------------------

// The web views the runtime made so far.
std::size_t views_made(fakes::Runtime& runtime) {
    std::lock_guard lock(runtime.mutex);
    return runtime.views.size();
}

// A window "main" with a web view of the fake runtime on the thread of a `Running`, whose
// `WebProcessFailed` events are kept as lines ("kind action name=value ...").
class FakedWindow {
public:
    FakedWindow(fakes::Runtime& runtime, Win32Options options,
                std::function<void(Window&)> built = nullptr, std::string title = "main")
        : m_runtime(runtime),
          running(
              std::move(options),
              [this, built = std::move(built), title](AppHandle& app) -> Result<void> {
                  auto settings = small_window("main");
                  settings.title = title;
                  auto made = WindowBuilder::from_config(app, settings).value().build();
                  if (!made) {
                      return fail(made.error());
                  }
                  window.emplace(made.value());
                  if (built) {
                      built(*window);
                  }
                  return {};
              },
              [this](AppBuilder& builder) {
                  builder.on_window_event([this](Window&, const WindowEvent& event) {
                      if (event.kind() != WindowEvent::Kind::WebProcessFailed) {
                          return;
                      }
                      std::string line =
                          event.web_process_kind() + " " + event.web_process_action();
                      for (const auto& [name, value] : event.web_process_details()) {
                          line += " " + name + "=" + value;
                      }
                      std::lock_guard lock(m_mutex);
                      m_reports.push_back(std::move(line));
                  });
              }) {}

    // The reports so far.
    std::vector<std::string> reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Waits until there are `count` reports.
    bool reported(std::size_t count) {
        return eventually([&] { return reports().size() >= count; });
    }
    // The runtime's `index`th web view, once it is made.
    fakes::FakeView* view(std::size_t index) {
        fakes::FakeView* found = nullptr;
        eventually([&] {
            found = running.on_main<fakes::FakeView*>([&]() -> fakes::FakeView* {
                return index < m_runtime.views.size() ? m_runtime.views[index] : nullptr;
            });
            return found != nullptr;
        });
        return found;
    }
    // Waits until `view` shows `page`.
    bool shows(fakes::FakeView* view, const std::string& page) {
        return eventually(
            [&] { return running.on_main<bool>([&] { return view->source == page; }); });
    }
    // Runs `step` on the main thread.
    void act(std::function<void()> step) {
        running.on_main<bool>([&] {
            step();
            return true;
        });
    }

private:
    fakes::Runtime& m_runtime;
    std::mutex m_mutex;
    std::vector<std::string> m_reports;

public:
    std::optional<Window> window;
    Running running;
};

constexpr const char* kScans = "https://kelvo.io/scans?id=3";

TEST(Win32WebView, EveryProcessFailureIsReportedWithWhatTheRuntimeSaysOfIt) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    FakedWindow main(runtime, runtime.options());
    ASSERT_EQ(main.running.failure(), "");
    fakes::FakeView* view = main.view(0);
    ASSERT_NE(view, nullptr);
    struct Case {
        fakes::ProcessFailure failure;
        const char* report;
    };
    const Case cases[] = {
        {{COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
          COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, -1073741819, ""},
         "frame-render-process-exited none reason=crashed exit-code=-1073741819"},
        {{COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
          COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED, 1, "GPU Process"},
         "gpu-process-exited none reason=launch-failed exit-code=1 process=GPU Process"},
        {{COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
          COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY, 3, "Audio Service"},
         "utility-process-exited none reason=out-of-memory exit-code=3 process=Audio Service"},
        {{COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED,
          COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED, 0, ""},
         "sandbox-helper-process-exited none reason=unexpected exit-code=0"},
        {{COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED,
          COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED, 9, "Helper"},
         "unknown-process-exited none reason=terminated exit-code=9 process=Helper"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        main.act([&] { runtime.raise_process_failed(view, c.failure); });
        expected.push_back(c.report);
        ASSERT_TRUE(main.reported(expected.size()));
    }
    EXPECT_EQ(main.reports(), expected);
    // None of them held the page: it is neither reloaded nor made anew.
    main.act([&] {
        EXPECT_EQ(view->reloads, 0);
        EXPECT_FALSE(view->closed);
        EXPECT_EQ(runtime.views.size(), 1u);
    });
}

TEST(Win32WebView, ABrowserThatEndsAgainAndAgainIsMadeAnewEachTimeAsItWas) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    std::mutex mutex;
    int routines = 0;
    std::vector<int> completions;  // the load results the routine's handler was given
    const auto completed = [&] {
        std::lock_guard lock(mutex);
        return completions.size();
    };
    // More rounds than the limit of re-creations allows a minute, should the focus need them.
    Win32Options options = runtime.options();
    options.recreate_limits.recreations = 10;
    FakedWindow main(runtime, options, [&](Window& window) {
        // A routine given through the native web view runs once; its handler lasts.
        ASSERT_TRUE(
            window
                .with_native_webview([&](NativeWebview& native) {
                    ++routines;
                    auto core = native.core_webview();
                    ASSERT_TRUE(core.ok());
                    ASSERT_TRUE(
                        core.value()
                            ->add_navigation_completed([&](const NavigationCompletedArgs* args)
                                                           -> Result<void, NativeError> {
                                std::lock_guard lock(mutex);
                                completions.push_back(args->web_error_status().value());
                                return {};
                            })
                            .ok());
                })
                .ok());
    });
    ASSERT_EQ(main.running.failure(), "");
    fakes::FakeView* view = main.view(0);
    ASSERT_TRUE(main.window->navigate(url::Url::parse(kScans).value()).ok());
    ASSERT_TRUE(main.shows(view, kScans));
    HWND hwnd =
        main.running.on_main<HWND>([&] { return main.running.backend->window_handle("main"); });
    // The user zooms in.
    main.act([&] { runtime.zoom_by_user(view, 1.5); });
    // The focus moves to a web view made anew when its window is in the foreground: a round in
    // which another program's window was in front at that moment cannot tell, and more rounds
    // follow until one could.
    std::size_t judged = 0;
    for (std::size_t round = 1; round <= 3 || (judged == 0 && round <= 10); ++round) {
        SCOPED_TRACE(round);
        const std::size_t loads = completed();
        main.act([&] {
            SetForegroundWindow(hwnd);
            // The environment's BrowserProcessExited comes after the web view's ProcessFailed,
            // or before.
            runtime.exit_order = round % 2 == 1 ? fakes::Runtime::ExitOrder::ProcessFailedFirst
                                                : fakes::Runtime::ExitOrder::BrowserExitedFirst;
            runtime.end_browser_process();
        });
        ASSERT_TRUE(main.reported(round));
        EXPECT_EQ(main.reports().back(),
                  "browser-process-exited recreate reason=crashed exit-code=1");
        fakes::FakeView* made = main.view(round);
        ASSERT_NE(made, nullptr);
        // On the page the old one showed, at its zoom, with the focus where the window has it,
        // and its loads reach the routine's handler.
        ASSERT_TRUE(main.shows(made, kScans));
        ASSERT_TRUE(eventually([&] { return completed() > loads; }));
        main.act([&] {
            EXPECT_TRUE(view->closed && view->exited);
            EXPECT_EQ(made->navigations, std::vector<std::string>{kScans});
            EXPECT_EQ(made->zoom, 1.5);
            if (made->foreground_when_navigated == hwnd) {
                ++judged;
                EXPECT_GT(made->focus_moves, 0);
            }
            EXPECT_EQ(made->scripts, view->scripts);
            EXPECT_EQ(made->filters, view->filters);
        });
        view = made;
    }
    EXPECT_EQ(main.window->url().value().href(), kScans);
    EXPECT_GT(judged, 0u) << "the window was never in the foreground when a web view was made";
    std::lock_guard lock(mutex);
    EXPECT_EQ(routines, 1);
    EXPECT_EQ(completions.back(), 0);
}

TEST(Win32WebView, ARecreationThatFailsIsSaidAndTriedAgain) {
    // The delays are long: the old browser's end is what lets the second attempt go at once; the
    // third waits for its delay.
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    options.recreate_delays = {std::chrono::hours(1), std::chrono::milliseconds(50),
                               std::chrono::hours(1)};
    FakedWindow main(runtime, options);
    ASSERT_EQ(main.running.failure(), "");
    fakes::FakeView* view = main.view(0);
    ASSERT_TRUE(main.window->navigate(url::Url::parse(kScans).value()).ok());
    ASSERT_TRUE(main.shows(view, kScans));
    // The ended browser's processes linger: they hold the data folder, and the first attempt
    // fails for it (in its completion); once they are gone the second goes, and fails in its call.
    main.act([&] {
        runtime.exit_order = fakes::Runtime::ExitOrder::Held;
        runtime.end_browser_process();
    });
    ASSERT_TRUE(main.reported(1));
    main.act([&] {
        EXPECT_EQ(runtime.environments, 2);
        runtime.environment_failures = {{HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), true}};
        runtime.raise_browser_exited();
    });
    ASSERT_TRUE(main.reported(3));
    const auto reports = main.reports();
    const std::string failed =
        "browser-process-exited recreate-failed reason=crashed exit-code=1 error=the WebView2 "
        "runtime cannot be started: ";
    EXPECT_EQ(reports[0].rfind(failed, 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find("(0x80070020)"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[1].rfind("browser-process-exited recreate-failed error=the WebView2 runtime "
                               "cannot be started: ",
                               0),
              0u)
        << reports[1];
    EXPECT_EQ(reports[2], "browser-process-exited recreate");
    fakes::FakeView* made = main.view(1);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(main.shows(made, kScans));
    main.act([&] {
        EXPECT_EQ(runtime.environments, 4);
        // The ended browser's environment went once its processes were gone, and its handler
        // with it.
        EXPECT_EQ(runtime.environment(0)->browser_exited.size(), 0u);
    });
}

TEST(Win32WebView, AnAttemptThatFailsAfterTheBrowsersProcessesWereGoneWaitsForItsDelay) {
    // The runtime says that the browser's processes are gone before its web view's report: an
    // attempt that fails then did not fail for the data folder, and the next waits for its delay.
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    options.recreate_delays = {std::chrono::hours(1)};
    FakedWindow main(runtime, options);
    ASSERT_EQ(main.running.failure(), "");
    ASSERT_NE(main.view(0), nullptr);
    main.act([&] {
        runtime.exit_order = fakes::Runtime::ExitOrder::BrowserExitedFirst;
        runtime.environment_failures = {{E_ACCESSDENIED, true}};
        runtime.end_browser_process();
    });
    ASSERT_TRUE(main.reported(1));
    // Whatever the runtime delivered before the report has been dealt with by now.
    main.act([] {});
    main.act([&] { EXPECT_EQ(runtime.environments, 2); });
    const auto reports = main.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("browser-process-exited recreate-failed ", 0), 0u) << reports[0];
}

TEST(Win32WebView, ABrowserThatEndsRightAfterEveryStartIsStartedAtMostThreeTimesAMinute) {
    // The minute shortened to a few seconds: the rule is the same on any window.
    constexpr std::chrono::milliseconds kWindow = 3s;
    // Three re-creations, when they take less than half the window, leave the fourth exit within
    // it: on a machine too slow for that the case is run again.
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
        SCOPED_TRACE(attempt);
        fakes::Runtime runtime;
        fakes::Runtime::Held held(runtime);
        Win32Options options = runtime.options();
        options.recreate_limits.window = kWindow;
        FakedWindow main(runtime, options);
        ASSERT_EQ(main.running.failure(), "");
        fakes::FakeView* view = main.view(0);
        ASSERT_TRUE(main.window->navigate(url::Url::parse(kScans).value()).ok());
        ASSERT_TRUE(main.shows(view, kScans));
        // Ten times the browser ends as soon as its web view shows the page again.
        for (std::size_t round = 1; round <= 10; ++round) {
            SCOPED_TRACE(round);
            main.act([&] { runtime.end_browser_process(); });
            view = main.view(round);
            ASSERT_NE(view, nullptr);
            ASSERT_TRUE(main.shows(view, kScans));
        }
        // Then it holds: the window shows the page.
        EXPECT_EQ(main.window->url().value().href(), kScans);
        std::vector<std::chrono::steady_clock::time_point> asked;
        {
            std::lock_guard lock(runtime.mutex);
            asked = runtime.environments_asked;
        }
        // The first browser and ten made anew, never four of them within the window (the
        // backend reads its clock as a re-creation starts, a little before it asks the runtime).
        ASSERT_EQ(asked.size(), 11u);
        for (std::size_t i = 1; i + 3 < asked.size(); ++i) {
            EXPECT_GE(asked[i + 3] - asked[i], kWindow - 100ms) << i;
        }
        // A wait is said once, as it starts; the web view made anew after it is said too.
        std::vector<std::string> actions;
        for (const auto& report : main.reports()) {
            const std::size_t details = report.find(" reason=crashed exit-code=1");
            EXPECT_NE(details, std::string::npos) << report;
            actions.push_back(report.substr(0, details));
            if (actions.back() == "browser-process-exited recreate-delayed") {
                EXPECT_NE(report.find(" delay-ms="), std::string::npos) << report;
            }
        }
        std::size_t delayed = 0;
        std::size_t made = 0;
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (actions[i] == "browser-process-exited recreate-delayed") {
                ++delayed;
                ASSERT_LT(i + 1, actions.size());
                EXPECT_EQ(actions[i + 1], "browser-process-exited recreate");
            } else {
                EXPECT_EQ(actions[i], "browser-process-exited recreate");
                ++made;
            }
        }
        ASSERT_EQ(made, 10u);
        EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 3),
                  std::vector<std::string>(3, "browser-process-exited recreate"));
        if (asked[3] - asked[1] < kWindow / 2) {
            judged = true;
            EXPECT_GE(delayed, 1u);
        }
    }
    EXPECT_TRUE(judged) << "three re-creations never took less than half the window";
}

TEST(Win32WebView, AnExitBeforeTheEndedBrowsersProcessesAreGoneReleasesNothingAfterCom) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    {
        FakedWindow main(runtime, runtime.options());
        ASSERT_EQ(main.running.failure(), "");
        ASSERT_NE(main.view(0), nullptr);
        // The browser ends, and its processes linger (or the runtime never says they are gone):
        // the attempt made meanwhile fails for its data folder and waits for its delay.
        main.act([&] {
            runtime.exit_order = fakes::Runtime::ExitOrder::Held;
            runtime.end_browser_process();
        });
        ASSERT_TRUE(main.reported(1));
        EXPECT_EQ(main.reports()[0].rfind("browser-process-exited recreate-failed ", 0), 0u)
            << main.reports()[0];
        main.running.stop();
        EXPECT_EQ(main.running.code(), 0);
    }
    std::lock_guard lock(runtime.mutex);
    EXPECT_EQ(runtime.closes_without_com, 0);
    EXPECT_EQ(runtime.released_without_com, 0);
}

TEST(Win32WebView, ABrowserThatEndsWhileItsWebViewIsMadeAnewFailsThatAttemptAndTheNextGoes) {
    struct Case {
        const char* name;
        // The creations held back when the new browser ends: the controller, or the page
        // scripts (whose completions then never come).
        std::size_t views;
    };
    const Case cases[] = {
        {"asking for the controller", 1},
        {"adding the page scripts", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::Runtime runtime;
        fakes::Runtime::Held held(runtime);
        Win32Options options = runtime.options();
        // The runtime's answers that will not come are not waited for: the browser's end ends
        // the attempt at once.
        options.engine_deadline = std::chrono::hours(1);
        options.recreate_delays = {std::chrono::milliseconds(50)};
        FakedWindow main(runtime, options);
        ASSERT_EQ(main.running.failure(), "");
        ASSERT_NE(main.view(0), nullptr);
        main.act([&] {
            runtime.hold = true;
            runtime.end_browser_process();
        });
        // The new environment, then (for the scripts) the controller, are let through.
        const auto waiting = [&](int made_controllers, std::size_t made_views) {
            return eventually([&] {
                std::lock_guard lock(runtime.mutex);
                return runtime.environments == 2 && runtime.controllers == made_controllers &&
                       runtime.views.size() == made_views && runtime.held_count() > 0;
            });
        };
        ASSERT_TRUE(waiting(1, 1));
        runtime.release_held();
        ASSERT_TRUE(waiting(2, 1));
        if (c.views == 2) {
            runtime.release_held();
            ASSERT_TRUE(waiting(2, 2));
        }
        // The new browser ends while the backend waits (the loop's work waits too: the test
        // ends it from its own thread, as the runtime would).
        {
            std::lock_guard lock(runtime.mutex);
            runtime.hold = false;
        }
        runtime.end_browser_process();
        runtime.release_held();
        ASSERT_TRUE(main.reported(2));
        const auto reports = main.reports();
        EXPECT_EQ(reports[0],
                  "browser-process-exited recreate-failed reason=crashed exit-code=1 "
                  "error=the browser process ended while the web view was made");
        EXPECT_EQ(reports[1], "browser-process-exited recreate");
        fakes::FakeView* made = main.view(c.views);
        ASSERT_NE(made, nullptr);
        main.act([&] {
            EXPECT_EQ(runtime.environments, 3);
            EXPECT_FALSE(made->exited);
        });
    }
}

TEST(Win32WebView, AfterTheLastAttemptTheWindowShowsTheErrorAndTheApplicationGoesOn) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    options.error_dialogs = true;
    options.recreate_delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
    FakedWindow main(runtime, options, nullptr, "recreate-test");
    ASSERT_EQ(main.running.failure(), "");
    ASSERT_NE(main.view(0), nullptr);
    const HRESULT refused = E_ACCESSDENIED;
    main.act([&] {
        runtime.environment_failures = {{refused, true}, {refused, true}, {refused, true}};
        runtime.end_browser_process();
    });
    HWND dialog = find_dialog(L"recreate-test");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(main.reported(3));
    for (const auto& report : main.reports()) {
        EXPECT_EQ(report.rfind("browser-process-exited recreate-failed ", 0), 0u) << report;
    }
    // The loop goes on meanwhile: its work is done, and the application can end, which closes
    // the dialog.
    EXPECT_EQ(main.running.on_main<int>([] { return 7; }), 7);
    EXPECT_FALSE(main.window->url().ok());
    main.running.stop();
    EXPECT_EQ(main.running.code(), 0);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(main.reports().size(), 3u);
}

TEST(Win32WebView, TheEndOfTheSessionWhileTheWebViewIsMadeAnewIsNoFailedRecreation) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    // This attempt is the last: a failure of it would be shown.
    options.error_dialogs = true;
    options.recreate_delays = {};
    FakedWindow main(runtime, options, nullptr, "recreate-end-test");
    ASSERT_EQ(main.running.failure(), "");
    ASSERT_NE(main.view(0), nullptr);
    main.act([&] {
        runtime.hold = true;
        runtime.end_browser_process();
    });
    // The new environment is asked for and held back: the window waits for it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(runtime.mutex);
        return runtime.environments == 2 && runtime.held_count() > 0;
    }));
    HWND loop = main.running.backend->message_window();
    SendMessageW(loop, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(loop, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    using Kinds = std::vector<RunEvent::Kind>;
    EXPECT_EQ(main.running.run_events(),
              (Kinds{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
    // The run ends by itself (work is refused once the loop has closed), without a dialog.
    EXPECT_FALSE(dialogs_closed_until(
        L"recreate-end-test", [&] { return !main.running.app().run_on_main_thread([] {}).ok(); }));
    main.running.stop();
    EXPECT_EQ(main.running.code(), 0);
    // Nothing failed: the exit ended the wait.
    EXPECT_EQ(main.reports(), std::vector<std::string>{});
}

// --- The user while the web view is made anew ---------------------------------------------------

// Ends the browser of the latest environment with the runtime holding its completions back, and
// waits until the window asked for its `environments`th environment: the window then waits for
// its new web view (and the loop's own work with it).
bool ended_and_waiting(Running& running, fakes::Runtime& runtime, int environments) {
    running.on_main<bool>([&] {
        runtime.hold = true;
        runtime.end_browser_process();
        return true;
    });
    return eventually([&] {
        std::lock_guard lock(runtime.mutex);
        return runtime.environments == environments && runtime.held_count() > 0;
    });
}

// Opens the tray `id`'s menu as a right click on its icon does; `track_popup` of the options
// below picks its first item.
void pick_from_tray(Running& running, const std::string& id) {
    const UINT number = *running.backend->tray_number(id);
    PostMessageW(running.backend->message_window(), Win32Backend::kTrayMessage, MAKEWPARAM(10, 10),
                 MAKELPARAM(WM_CONTEXTMENU, number));
}

Win32Options picking_the_first_tray_item(fakes::Runtime& runtime) {
    Win32Options options = runtime.options();
    options.track_popup = [](HMENU menu, HWND, POINT) { return GetMenuItemID(menu, 0); };
    return options;
}

// A tray "kelvo" with the one item `id`, whose pick runs `picked`.
Result<TrayIcon> tray_with(AppHandle& app, const std::string& id,
                           std::function<void(AppHandle&)> picked) {
    auto item = MenuItem::create(app, id, id, true);
    if (!item) {
        return fail(item.error());
    }
    auto menu = Menu::create(app, {item.value()});
    if (!menu) {
        return fail(menu.error());
    }
    return TrayIconBuilder("kelvo")
        .icon(*app.default_window_icon())
        .menu(menu.value())
        .on_menu_event([id, picked = std::move(picked)](AppHandle& handle, const MenuEvent& event) {
            if (event.id == id) {
                picked(handle);
            }
        })
        .build(app);
}

TEST(Win32WebView, QuitFromTheTrayWhileTheWebViewIsMadeAnewEndsTheRunInOrderAtOnce) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = picking_the_first_tray_item(runtime);
    // This attempt is the last: a failure of it would be shown.
    options.error_dialogs = true;
    options.recreate_delays = {};
    auto stop = std::make_shared<SlowStop>();
    std::optional<TrayIcon> tray;
    std::vector<std::string> reports;  // main thread, until the run has ended
    Running running(
        options,
        [&](AppHandle& app) -> Result<void> {
            auto settings = small_window("main");
            settings.title = "recreate-quit-test";
            auto window = WindowBuilder::from_config(app, settings).value().build();
            if (!window) {
                return fail(window.error());
            }
            auto made = tray_with(app, "quit", [](AppHandle& handle) { handle.exit(0); });
            if (!made) {
                return fail(made.error());
            }
            tray = made.value();
            return {};
        },
        [&](AppBuilder& builder) {
            builder.facility(stop);
            builder.on_window_event([&](Window&, const WindowEvent& event) {
                if (event.kind() == WindowEvent::Kind::WebProcessFailed) {
                    reports.push_back(event.web_process_action());
                }
            });
        });
    ASSERT_EQ(running.failure(), "");
    ASSERT_EQ(views_made(runtime), 1u);
    ASSERT_TRUE(ended_and_waiting(running, runtime, 2));

    // The runtime never answers (the wait would last the engine's two minutes): the user's Quit
    // ends the wait, and the run ends by itself, without a dialog.
    pick_from_tray(running, "kelvo");
    EXPECT_FALSE(dialogs_closed_until(
        L"recreate-quit-test", [&] { return !running.app().run_on_main_thread([] {}).ok(); }));
    running.stop();
    EXPECT_EQ(running.code(), 0);
    using Kinds = std::vector<RunEvent::Kind>;
    EXPECT_EQ(running.run_events(),
              (Kinds{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
    EXPECT_TRUE(stop->stopped);
    // Nothing failed: the exit ended the wait.
    EXPECT_EQ(reports, std::vector<std::string>{});
}

TEST(Win32WebView, TheCloseButtonWhileTheWebViewIsMadeAnewAsksTheShellOnceItIsThere) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    std::atomic<int> asked{0};
    std::optional<Window> window;
    Running running(
        runtime.options(),
        [&](AppHandle& app) -> Result<void> {
            window = WindowBuilder::from_config(app, small_window("main")).value().build().value();
            return {};
        },
        [&](AppBuilder& builder) {
            // As the host keeps its main window: hidden instead of closed.
            builder.on_window_event([&](Window& w, const WindowEvent& event) {
                if (event.kind() == WindowEvent::Kind::CloseRequested) {
                    ++asked;
                    event.prevent_close();
                    (void)w.hide();
                }
            });
        });
    ASSERT_EQ(running.failure(), "");
    HWND hwnd = running.on_main<HWND>([&] { return running.backend->window_handle("main"); });
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != FALSE; }));
    ASSERT_TRUE(ended_and_waiting(running, runtime, 2));

    // Sent: handled by the wait before the call returns. Not while the window waits, whose
    // frames still use it.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(asked, 0);
    {
        std::lock_guard lock(runtime.mutex);
        runtime.hold = false;
    }
    runtime.release_held();
    // Once the web view is there, the shell is asked, and the window goes as it says.
    ASSERT_TRUE(eventually([&] { return asked == 1 && IsWindowVisible(hwnd) == FALSE; }));
    EXPECT_EQ(views_made(runtime), 2u);
    EXPECT_TRUE(eventually([&] { return window->url().ok(); }));
    running.stop();
}

// An application whose setup opens the window "main" titled `title`, started on a thread of the
// test's: it does not become ready while the window waits for its web view.
class OpeningWindow {
public:
    OpeningWindow(Win32Options options, const std::string& title,
                  std::function<void(AppBuilder&)> more = nullptr)
        : m_thread([this, options = std::move(options), title, more = std::move(more)] {
              running.emplace(
                  options,
                  [this, title](AppHandle& app) -> Result<void> {
                      auto settings = small_window("main");
                      settings.title = title;
                      auto built = WindowBuilder::from_config(app, settings).value().build();
                      if (!built) {
                          error = built.error();
                          return fail(built.error());
                      }
                      return {};
                  },
                  more);
          }) {}
    ~OpeningWindow() { join(); }
    // Waits until the run has become ready or ended.
    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::string error;  // the window's, once `join` has returned
    std::optional<Running> running;

private:
    std::thread m_thread;
};

// Waits until the runtime holds back a completion of the `environments`th environment, with
// `views` web views made.
bool holding(fakes::Runtime& runtime, int environments, std::size_t views) {
    return eventually([&] {
        std::lock_guard lock(runtime.mutex);
        return runtime.environments == environments && runtime.views.size() == views &&
               runtime.held_count() > 0;
    });
}

TEST(Win32WebView, TheCloseButtonWhileTheWindowIsFirstMadeAsksTheShellOnceItsWebViewIsThere) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    runtime.hold = true;
    std::atomic<int> asked{0};
    OpeningWindow opening(runtime.options(), "first-close-test", [&](AppBuilder& builder) {
        builder.on_window_event([&](Window&, const WindowEvent& event) {
            if (event.kind() == WindowEvent::Kind::CloseRequested) {
                ++asked;
                event.prevent_close();
            }
        });
    });
    HWND hwnd = nullptr;
    const bool waiting = holding(runtime, 1, 0) && eventually([&] {
                             hwnd = FindWindowW(nullptr, L"first-close-test");
                             return hwnd != nullptr;
                         });
    EXPECT_TRUE(waiting) << "the window did not come to wait for its web view";
    if (waiting) {
        // Sent: handled by the wait before the call returns.
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(asked, 0);
    }
    {
        std::lock_guard lock(runtime.mutex);
        runtime.hold = false;
    }
    runtime.release_held();
    opening.join();
    ASSERT_EQ(opening.running->failure(), "");
    // Once the web view is there, the shell is asked, once.
    EXPECT_TRUE(eventually([&] { return asked == 1; }));
    EXPECT_TRUE(opening.running->app().get_window("main"));
    opening.running->stop();
    EXPECT_EQ(asked, 1);
}

TEST(Win32WebView, ABrowserThatEndsWhileTheWindowIsFirstMadeFailsTheWindowAtOnce) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    runtime.hold = true;
    Win32Options options = runtime.options();
    // Beyond the test's patience: only the browser's end ends the wait in time.
    options.engine_deadline = 60s;
    OpeningWindow opening(options, "first-end-test");
    // The environment and the controller come; the browser ends while the page scripts are
    // added (whose completions then never come).
    EXPECT_TRUE(holding(runtime, 1, 0));
    runtime.release_held();
    EXPECT_TRUE(holding(runtime, 1, 0));
    runtime.release_held();
    EXPECT_TRUE(holding(runtime, 1, 1));
    {
        std::lock_guard lock(runtime.mutex);
        runtime.hold = false;
    }
    runtime.end_browser_process();
    runtime.release_held();
    opening.join();
    EXPECT_EQ(opening.error, "the browser process ended while the web view was made");
}

TEST(Win32WebView, AnExitRequestClosesTheDialogOfAWindowThatCannotBeOpened) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    options.error_dialogs = true;
    runtime.environment_failures = {{E_ACCESSDENIED, true}};
    Running running(options);
    ASSERT_EQ(running.failure(), "");
    std::atomic<bool> returned{false};
    std::string error;
    // A window opened by the loop's work: its failure is shown while the loop goes on.
    ASSERT_TRUE(running.app()
                    .run_on_main_thread([&] {
                        auto settings = small_window("main");
                        settings.title = "open-failed-test";
                        auto built =
                            WindowBuilder::from_config(running.app(), settings).value().build();
                        error = built.ok() ? "" : built.error();
                        returned = true;
                    })
                    .ok());
    HWND dialog = find_dialog(L"open-failed-test");
    ASSERT_NE(dialog, nullptr);
    // The user's Quit (a tray's or a menu's) closes it, and the run ends.
    running.app().exit(0);
    const bool closed = eventually([&] { return returned.load(); });
    EXPECT_TRUE(closed) << "the dialog stayed";
    if (!closed) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    running.stop();
    EXPECT_EQ(running.code(), 0);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(error.rfind("the WebView2 runtime cannot be started: ", 0), 0u) << error;
}

TEST(Win32WebView, AWindowDestroyedWhileItsWebViewIsMadeAnewIsLeftAloneAndTheRunGoesOn) {
    // Each wait once the window is destroyed has a deadline of its own, and a run that crashes
    // meanwhile ends the program at once, instead of holding it for the system's debugger: either
    // way the test fails in seconds, saying what it waited for. Nothing else could end it then.
    static std::atomic<const char*> waiting_for{"the window's wait"};
    const LPTOP_LEVEL_EXCEPTION_FILTER previous =
        SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* crash) -> LONG {
            std::fprintf(stderr, "the run crashed (exception 0x%08lx) while waiting for %s\n",
                         crash->ExceptionRecord->ExceptionCode, waiting_for.load());
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
            return EXCEPTION_EXECUTE_HANDLER;
        });
    const std::shared_ptr<void> restore(
        nullptr, [previous](void*) { SetUnhandledExceptionFilter(previous); });
    constexpr auto patience = 15s;
    const auto within = [&](const char* what, std::function<bool()> call) {
        waiting_for = what;
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        std::thread([promise, call = std::move(call)] { promise->set_value(call()); }).detach();
        if (future.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "waited " << patience.count() << " s for " << what;
            TerminateProcess(GetCurrentProcess(), 1);
        }
        return future.get();
    };
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    std::optional<Window> other;
    std::optional<Window> main;
    std::optional<TrayIcon> tray;
    std::atomic<bool> destroyed{false};
    Running running(picking_the_first_tray_item(runtime), [&](AppHandle& app) -> Result<void> {
        other = WindowBuilder::from_config(app, small_window("other")).value().build().value();
        main = WindowBuilder::from_config(app, small_window("main")).value().build().value();
        auto made = tray_with(app, "drop", [&](AppHandle&) { destroyed = main->destroy().ok(); });
        if (!made) {
            return fail(made.error());
        }
        tray = made.value();
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    ASSERT_EQ(views_made(runtime), 2u);
    // The browser of "main" (the latest) ends.
    ASSERT_TRUE(ended_and_waiting(running, runtime, 3));

    // A tray menu handler, run by the wait, destroys the window.
    pick_from_tray(running, "kelvo");
    within("the tray's handler to destroy the window during its wait", [&] {
        while (!destroyed.load()) {
            std::this_thread::sleep_for(10ms);
        }
        return true;
    });
    // The runtime answers late: nothing more is asked of it for the window that is gone.
    waiting_for = "the runtime's late answer to be dealt with";
    runtime.release_held();
    EXPECT_FALSE(running.app().get_window("main"));
    EXPECT_TRUE(within("the other window's URL", [&] { return other->url().ok(); }));
    within("the loop to run work again after the wait", [&] {
        return running.on_main<bool>([&] {
            EXPECT_EQ(runtime.controllers, 2);
            EXPECT_EQ(runtime.held_count(), 0u);
            return true;
        });
    });
    within("the run to end", [&] {
        running.stop();
        return true;
    });
    EXPECT_EQ(running.code(), 0);
}

// The first web view of `main` once it shows `kScans` and the user has zoomed it to 1.5, or null.
fakes::FakeView* zoomed_in(FakedWindow& main, fakes::Runtime& runtime) {
    if (!main.running.failure().empty()) {
        return nullptr;
    }
    fakes::FakeView* view = main.view(0);
    if (view == nullptr || !main.window->navigate(url::Url::parse(kScans).value()).ok() ||
        !main.shows(view, kScans)) {
        return nullptr;
    }
    main.act([&] { runtime.zoom_by_user(view, 1.5); });
    return view;
}

TEST(Win32WebView, AWebViewMadeAnewKeepsTheUsersZoomOverTheOneTheRuntimeKeepsForTheSite) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    // The runtime applies a zoom of its own to the site's pages (the user's later zoom was not
    // kept by the browser that ends).
    runtime.site_zoom["https://kelvo.io"] = 1.25;
    FakedWindow main(runtime, runtime.options());
    fakes::FakeView* view = zoomed_in(main, runtime);
    ASSERT_NE(view, nullptr);
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        main.act([&] { runtime.end_browser_process(); });
        ASSERT_TRUE(main.reported(round));
        fakes::FakeView* made = main.view(round);
        ASSERT_NE(made, nullptr);
        ASSERT_TRUE(main.shows(made, kScans));
        // The site's zoom came with the page's content, and the user's after it.
        EXPECT_TRUE(eventually(
            [&] { return main.running.on_main<bool>([&] { return made->zoom == 1.5; }); }));
        view = made;
    }
}

TEST(Win32WebView, TheUsersZoomGoesBackOnThePageShownAndNotOnLaterPages) {
    constexpr const char* kLater = "https://kelvo.io/settings";
    struct Case {
        const char* name;
        // Whether the page shown fails to load in the web view made anew: the engine's error
        // page is not the page, and the zoom is not kept for a later one.
        bool fails;
        double restored;
    };
    const Case cases[] = {
        {"the page loads", false, 1.5},
        {"the page fails to load", true, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::Runtime runtime;
        fakes::Runtime::Held held(runtime);
        FakedWindow main(runtime, runtime.options());
        ASSERT_NE(zoomed_in(main, runtime), nullptr);
        main.act([&] {
            if (c.fails) {
                runtime.failing_pages[kScans] = COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
            }
            runtime.end_browser_process();
        });
        ASSERT_TRUE(main.reported(1));
        fakes::FakeView* made = main.view(1);
        ASSERT_NE(made, nullptr);
        const auto zoom_is = [&](double zoom) {
            return eventually(
                [&] { return main.running.on_main<bool>([&] { return made->zoom == zoom; }); });
        };
        ASSERT_TRUE(eventually(
            [&] { return main.running.on_main<bool>([&] { return made->loads_ended == 1; }); }));
        EXPECT_TRUE(zoom_is(c.restored));
        // The next page is at the web view's own zoom.
        main.act([&] { runtime.failing_pages.clear(); });
        ASSERT_TRUE(main.window->navigate(url::Url::parse(kLater).value()).ok());
        ASSERT_TRUE(main.shows(made, kLater));
        EXPECT_TRUE(zoom_is(1.0));
    }
}

TEST(Win32WebView, AProcessThatFailsWhileTheWebViewIsMadeAnewIsDealtWithOnceItIsThere) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    FakedWindow main(runtime, runtime.options());
    ASSERT_EQ(main.running.failure(), "");
    ASSERT_NE(main.view(0), nullptr);
    main.act([&] {
        runtime.hold = true;
        runtime.end_browser_process();
    });
    // The environment, then the controller, then the web view's scripts: each held until the
    // test lets it complete. The loop's own work waits meanwhile: the test reads the runtime.
    const auto waiting = [&](int made_environments, int made_controllers) {
        return eventually([&] {
            std::lock_guard lock(runtime.mutex);
            return runtime.environments == made_environments &&
                   runtime.controllers == made_controllers && runtime.held_count() > 0;
        });
    };
    ASSERT_TRUE(waiting(2, 1));
    runtime.release_held();
    ASSERT_TRUE(waiting(2, 2));
    runtime.release_held();
    fakes::FakeView* made = nullptr;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(runtime.mutex);
        made = runtime.views.size() == 2 ? runtime.views[1] : nullptr;
        return made != nullptr && runtime.held_count() > 0;
    }));
    // Its render process ends while the scripts are being added.
    runtime.raise_process_failed(made, {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                        COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 5, ""});
    {
        std::lock_guard lock(runtime.mutex);
        runtime.hold = false;
    }
    runtime.release_held();
    ASSERT_TRUE(main.reported(2));
    EXPECT_EQ(main.reports(), (std::vector<std::string>{
                                  "browser-process-exited recreate reason=crashed exit-code=1",
                                  "render-process-exited reload reason=crashed exit-code=5"}));
    main.act([&] { EXPECT_EQ(made->reloads, 1); });
}

TEST(Win32WebView, AnUnresponsivePageReloadsOnlyOnceTheReportsHaveGoneOnForTheLimit) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    options.reload_limits.unresponsive = std::chrono::milliseconds(300);
    FakedWindow main(runtime, options);
    ASSERT_EQ(main.running.failure(), "");
    fakes::FakeView* view = main.view(0);
    const fakes::ProcessFailure busy{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                                     COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 0, ""};
    main.act([&] { runtime.raise_process_failed(view, busy); });
    ASSERT_TRUE(main.reported(1));
    EXPECT_EQ(main.reports()[0],
              "render-process-unresponsive wait reason=unresponsive exit-code=0");
    main.act([&] { EXPECT_EQ(view->reloads, 0); });
    // The runtime goes on reporting every little while, until the page reloads.
    bool reloaded = false;
    for (int i = 0; i < 200 && !reloaded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t before = main.reports().size();
        main.act([&] { runtime.raise_process_failed(view, busy); });
        ASSERT_TRUE(main.reported(before + 1));
        reloaded = main.reports().back().rfind("render-process-unresponsive reload ", 0) == 0;
    }
    EXPECT_TRUE(reloaded);
    main.act([&] { EXPECT_EQ(view->reloads, 1); });
}

// The runtime's reports of a hung page may come further apart than the window waits for a page to
// answer: they are one hang all the same, and the page reloads with the first report that finds
// it hung for that long. The reloaded page answers: the reports stop.
TEST(Win32WebView, AHungPageReloadsWhenTheRuntimeReportsItLessOftenThanTheLimit) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    Win32Options options = runtime.options();
    options.reload_limits.unresponsive = std::chrono::milliseconds(300);
    const auto cadence = std::chrono::milliseconds(700);
    FakedWindow main(runtime, options);
    ASSERT_EQ(main.running.failure(), "");
    fakes::FakeView* view = main.view(0);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(main.window->navigate(url::Url::parse(kScans).value()).ok());
    ASSERT_TRUE(main.shows(view, kScans));
    main.act([&] { runtime.hang(view, cadence); });
    ASSERT_TRUE(main.reported(2));
    EXPECT_EQ(main.reports(),
              (std::vector<std::string>{
                  "render-process-unresponsive wait reason=unresponsive exit-code=259",
                  "render-process-unresponsive reload reason=unresponsive exit-code=259"}));
    main.act([&] { EXPECT_EQ(view->reloads, 1); });
    std::this_thread::sleep_for(3 * cadence);
    EXPECT_EQ(main.reports().size(), 2U);
}

TEST(Win32WebView, APageWhoseRenderProcessEndsAtEveryLoadIsReloadedThreeTimesAMinute) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    FakedWindow main(runtime, runtime.options());
    ASSERT_EQ(main.running.failure(), "");
    fakes::FakeView* view = main.view(0);
    const fakes::ProcessFailure ended{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                      COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 5, ""};
    for (int i = 0; i < 5; ++i) {
        main.act([&] { runtime.raise_process_failed(view, ended); });
        ASSERT_TRUE(main.reported(static_cast<std::size_t>(i) + 1));
    }
    std::vector<std::string> actions;
    for (const auto& report : main.reports()) {
        actions.push_back(report.substr(0, report.find(" reason=")));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "render-process-exited reload", "render-process-exited reload",
                           "render-process-exited reload", "render-process-exited reloads-stopped",
                           "render-process-exited none"}));
    main.act([&] { EXPECT_EQ(view->reloads, 3); });
}

// A page refused a reload (the bound full) reloads once the oldest reload leaves the bound's
// window, while it stays as it was refused: its render process ended, or it still does not answer
// (the runtime goes on reporting it). A page that shows another document by then is left alone.
TEST(Win32WebView, APageRefusedAReloadReloadsOnceTheBoundAllows) {
    struct Case {
        const char* name;
        fakes::ProcessFailure failure;  // the one refused
        bool navigated;                 // another document commits before the moment
    };
    const fakes::ProcessFailure ended{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                      COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 5, ""};
    const fakes::ProcessFailure busy{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                                     COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 0, ""};
    const Case cases[] = {
        {"ended", ended, false},
        {"not answering", busy, false},
        {"ended, another page shown since", ended, true},
    };
    // One reload within 1.5 s; a page without an answer for 300 ms is reloaded.
    const ReloadRule::Limits limits{.unresponsive = std::chrono::milliseconds(300),
                                    .window = std::chrono::milliseconds(1500),
                                    .reloads = 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
            fakes::Runtime runtime;
            fakes::Runtime::Held held(runtime);
            Win32Options options = runtime.options();
            options.reload_limits = limits;
            FakedWindow main(runtime, options);
            ASSERT_EQ(main.running.failure(), "");
            fakes::FakeView* view = main.view(0);
            ASSERT_NE(view, nullptr);
            const std::string kind = c.failure.kind == ended.kind ? "render-process-exited"
                                                                  : "render-process-unresponsive";
            const auto action_of = [&](const std::string& report) {
                EXPECT_EQ(report.rfind(kind + " ", 0), 0U) << report;
                const std::string rest = report.substr(std::min(report.size(), kind.size() + 1));
                return rest.substr(0, rest.find(" reason="));
            };
            // The failure once more, as the runtime reports it.
            const auto report_failure = [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::size_t before = main.reports().size();
                main.act([&] { runtime.raise_process_failed(view, c.failure); });
                EXPECT_TRUE(main.reported(before + 1));
            };
            const auto start = std::chrono::steady_clock::now();
            main.act([&] { runtime.raise_process_failed(view, ended); });
            ASSERT_TRUE(main.reported(1));
            // A page that does not answer is reported every 100 ms while it stays so.
            std::string refused = "wait";
            while (refused == "wait") {
                report_failure();
                refused = action_of(main.reports().back());
            }
            if (refused == "reload") {
                attempt.too_slow(
                    "the first reload had left the bound's window by the second "
                    "failure");
                return;
            }
            EXPECT_EQ(refused, "reloads-stopped");
            const std::size_t refused_at = main.reports().size();
            if (c.navigated) {
                ASSERT_TRUE(main.window->navigate(url::Url::parse(kScans).value()).ok());
                ASSERT_TRUE(main.shows(view, kScans));
                std::this_thread::sleep_for(limits.window + 1s);
                EXPECT_EQ(main.reports().size(), refused_at);
                main.act([&] { EXPECT_EQ(view->reloads, 1); });
                return;
            }
            const auto reloaded = [&] {
                const auto reports = main.reports();
                return std::any_of(reports.begin() + static_cast<std::ptrdiff_t>(refused_at),
                                   reports.end(),
                                   [&](const std::string& r) { return action_of(r) == "reload"; });
            };
            if (c.failure.kind == busy.kind) {
                while (!reloaded() && std::chrono::steady_clock::now() - start < 10s) {
                    report_failure();
                }
            }
            ASSERT_TRUE(eventually(reloaded));
            EXPECT_GE(std::chrono::steady_clock::now() - start, limits.window);
            // Until then, the reports of a page that still did not answer said nothing new.
            const auto reports = main.reports();
            for (std::size_t i = refused_at; action_of(reports[i]) != "reload"; ++i) {
                EXPECT_EQ(action_of(reports[i]), "none");
            }
            main.act([&] { EXPECT_EQ(view->reloads, 2); });
        });
    }
}

TEST(Win32WebView, RendersOnlyWhileTheWindowCanBeSeen) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    std::optional<Window> window;
    Running running(runtime.options(), [&](AppHandle& app) -> Result<void> {
        window = WindowBuilder::from_config(app, small_window("main")).value().build().value();
        return {};
    });
    ASSERT_EQ(running.failure(), "");
    const auto last = [&]() -> std::optional<bool> {
        std::lock_guard lock(runtime.mutex);
        if (runtime.visible.empty()) {
            return std::nullopt;
        }
        return runtime.visible.back();
    };
    ASSERT_TRUE(eventually([&] { return window->is_visible().value() && last() == true; }));
    ASSERT_TRUE(window->hide().ok());
    EXPECT_EQ(last(), false);
    ASSERT_TRUE(window->show().ok());
    EXPECT_EQ(last(), true);
    ASSERT_TRUE(window->minimize().ok());
    EXPECT_EQ(last(), false);
    ASSERT_TRUE(window->unminimize().ok());
    EXPECT_EQ(last(), true);
    running.stop();
}

TEST(Win32WebView, TheWebViewsAreClosedAndReleasedBeforeComIsUninitialised) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    {
        Running running(runtime.options(), [&](AppHandle& app) -> Result<void> {
            (void)WindowBuilder::from_config(app, small_window("main")).value().build().value();
            (void)WindowBuilder::from_config(app, small_window("other")).value().build().value();
            return {};
        });
        ASSERT_EQ(running.failure(), "");
        ASSERT_EQ(views_made(runtime), 2u);
    }
    std::lock_guard lock(runtime.mutex);
    EXPECT_EQ(runtime.closes, 2);
    EXPECT_EQ(runtime.closes_without_com, 0);
    // Two environments and two controllers; the runtime itself still holds the web views.
    EXPECT_EQ(runtime.released, 4);
    EXPECT_EQ(runtime.released_without_com, 0);
}

TEST(Win32WebView, TheOpenerStartsAfterTheWebViewsHandlerHasReturned) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> opened;  // the URL, and whether a handler ran
    fakes::FakeView* view = nullptr;
    OpenerOptions opener;
    opener.open = [&](const std::string& url) -> Result<void> {
        std::lock_guard lock(mutex);
        opened.emplace_back(url, view != nullptr && view->in_handler);
        return {};
    };
    std::optional<Window> window;
    Running running(
        runtime.options(),
        [&](AppHandle& app) -> Result<void> {
            window = WindowBuilder::from_config(app, small_window("main"))
                         .value()
                         .on_navigation([app](const url::Url& url) {
                             if (url.scheme() == "mailto") {
                                 (void)app.facility<OpenerFacility>()->open_url(url.href());
                                 return false;
                             }
                             return true;
                         })
                         .build()
                         .value();
            return {};
        },
        [&](AppBuilder& builder) { builder.facility(std::make_shared<OpenerFacility>(opener)); });
    ASSERT_EQ(running.failure(), "");
    ASSERT_EQ(views_made(runtime), 1u);
    running.on_main<bool>([&] {
        view = runtime.views[0];
        return true;
    });
    ASSERT_TRUE(window->navigate(url::Url::parse("mailto:someone@example.com").value()).ok());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !opened.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(
            opened,
            (std::vector<std::pair<std::string, bool>>{{"mailto:someone@example.com", false}}));
    }
    EXPECT_NE(window->url().value().href(), "mailto:someone@example.com");

    // A page's call of the opener's command: opened from the loop, then answered.
    config::Capability capability;
    capability.identifier = "opener-test";
    capability.windows = {"main"};
    capability.permissions = {"opener:allow-open-url"};
    capability.remote_urls = {"https://kelvo.io/*"};
    ASSERT_TRUE(running.app().add_capability(capability).ok());
    running.on_main<bool>([&] {
        view->deliver_message("https://kelvo.io/help",
                              R"({"kelvo":"invoke","id":5,"command":"opener.open_url",)"
                              R"("args":{"url":"mailto:help@kelvo.io"}})");
        return true;
    });
    ASSERT_TRUE(
        eventually([&] { return running.on_main<bool>([&] { return !view->posted.empty(); }); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(opened,
                  (std::vector<std::pair<std::string, bool>>{{"mailto:someone@example.com", false},
                                                             {"mailto:help@kelvo.io", false}}));
    }
    const std::string reply = running.on_main<std::string>([&] { return view->posted.at(0); });
    EXPECT_EQ(nlohmann::json::parse(reply),
              (nlohmann::json{{"kelvo", "reply"}, {"id", 5}, {"ok", true}, {"value", nullptr}}));
    running.stop();
}

}  // namespace
}  // namespace kelvo::shell::win32
