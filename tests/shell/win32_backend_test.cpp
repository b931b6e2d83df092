// The Win32 backend with real windows, menus and tray icons (under Wine: with a display). The
// application runs on a thread of its own, which owns the windows; the test acts through the
// shell's handles and reads the native state with the system's own calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/shell_context.h"
#include "platform/exe_path.h"
#include "platform/win32/text_win32.h"
#include "shell/app.h"
#include "shell/opener.h"
#include "shell/win32/win32_backend.h"
#include "webview2_fakes.h"

namespace kelvo::shell::win32 {
namespace {

using namespace std::chrono_literals;
using platform::win32::utf8_from_wide;

constexpr auto kDeadline = 20s;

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

// Runs an application on the Win32 backend on a thread of its own.
class Running {
public:
    explicit Running(Win32Options options, SetupHook setup = nullptr,
                     std::function<void(AppBuilder&)> more = nullptr)
        : backend(std::make_shared<Win32Backend>(std::move(options))) {
        auto ready = std::make_shared<std::promise<void>>();
        auto seen = ready->get_future();
        m_thread = std::thread([this, ready, setup = std::move(setup), more = std::move(more)] {
            AppBuilder builder;
            builder.backend(backend);
            if (setup) {
                builder.setup(setup);
            }
            if (more) {
                more(builder);
            }
            auto built = builder.build(config::build_shell_context({}));
            if (!built) {
                m_failure = built.error();
                ready->set_value();
                return;
            }
            App app = std::move(built).value();
            m_app.emplace(app.handle());
            bool signalled = false;
            try {
                m_code = app.run_return([&](AppHandle&, const RunEvent& event) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_run_events.push_back(event.kind());
                    }
                    if (event.kind() == RunEvent::Kind::Ready && !signalled) {
                        signalled = true;
                        ready->set_value();
                    }
                });
            } catch (const std::exception& error) {
                m_failure = error.what();
            }
            if (!signalled) {
                ready->set_value();
            }
        });
        seen.wait_for(kDeadline);
    }
    ~Running() { stop(); }

    // Ends the run (when it has not ended by itself) and waits for its thread.
    void stop() {
        if (m_thread.joinable()) {
            if (m_app) {
                m_app->exit(0);
            }
            m_thread.join();
        }
    }

    AppHandle& app() { return *m_app; }
    const std::string& failure() const { return m_failure; }
    // The run's exit code, once `stop` has returned.
    int code() const { return m_code; }
    std::vector<RunEvent::Kind> run_events() {
        std::lock_guard lock(m_mutex);
        return m_run_events;
    }

    // Runs `fn` on the application's main thread and waits for its result.
    template <typename T>
    T on_main(std::function<T()> fn) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        EXPECT_TRUE(app().run_on_main_thread([promise, fn] { promise->set_value(fn()); }).ok());
        EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        return future.get();
    }

    std::shared_ptr<Win32Backend> backend;

private:
    std::optional<AppHandle> m_app;
    std::string m_failure;
    int m_code = -1;
    std::mutex m_mutex;
    std::vector<RunEvent::Kind> m_run_events;
    std::thread m_thread;
};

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

// Waits for `condition`, checked every few milliseconds.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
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

// Options whose windows get their web views from `runtime`.
Win32Options faked(fakes::Runtime& runtime) {
    Win32Options options;
    options.error_dialogs = false;
    options.create_environment =
        [&runtime](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
            return runtime.create(handler);
        };
    return options;
}

// The web views the runtime made so far.
std::size_t views_made(fakes::Runtime& runtime) {
    std::lock_guard lock(runtime.mutex);
    return runtime.views.size();
}

TEST(Win32WebView, AProcessThatFailedBringsThePageBack) {
    struct Case {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        const char* logged_kind;
        const char* action;
    };
    const Case cases[] = {
        {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, "browser-process-exited",
         "recreate"},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, "render-process-exited", "reload"},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
         "render-process-unresponsive", "reload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged_kind);
        fakes::Runtime runtime;
        fakes::Runtime::Held held(runtime);
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> failures;
        std::optional<Window> window;
        {
            Running running(
                faked(runtime),
                [&](AppHandle& app) -> Result<void> {
                    window = WindowBuilder::from_config(app, small_window("main"))
                                 .value()
                                 .on_navigation([](const url::Url& url) {
                                     return url.href().rfind("https://kelvo.io/", 0) == 0 ||
                                            url.href().rfind("http://kelvo.localhost/", 0) == 0;
                                 })
                                 .build()
                                 .value();
                    return {};
                },
                [&](AppBuilder& builder) {
                    builder.on_window_event([&](Window&, const WindowEvent& event) {
                        if (event.kind() == WindowEvent::Kind::WebProcessFailed) {
                            std::lock_guard lock(mutex);
                            failures.emplace_back(event.web_process_kind(),
                                                  event.web_process_action());
                        }
                    });
                });
            ASSERT_EQ(running.failure(), "");
            ASSERT_EQ(views_made(runtime), 1u);
            fakes::FakeView* first = runtime.views[0];
            ASSERT_TRUE(eventually([&] {
                return running.on_main<bool>([&] { return !first->navigations.empty(); });
            }));
            ASSERT_TRUE(
                window->navigate(url::Url::parse("https://kelvo.io/scans?id=3").value()).ok());

            // A failure of a frame's process is the engine's own business; then this case's.
            running.on_main<bool>([&] {
                fakes::FakeProcessFailed frame(
                    COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED);
                first->process_failed->Invoke(first, &frame);
                fakes::FakeProcessFailed failed(c.kind);
                first->process_failed->Invoke(first, &failed);
                if (std::string(c.action) == "recreate") {
                    // Each of the engine's web views reports its browser's end: one new web view.
                    first->process_failed->Invoke(first, &failed);
                }
                return true;
            });
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return !failures.empty();
            }));
            running.on_main<bool>([&] {
                std::lock_guard lock(mutex);
                EXPECT_EQ(
                    failures,
                    (std::vector<std::pair<std::string, std::string>>{{c.logged_kind, c.action}}));
                if (std::string(c.action) == "reload") {
                    EXPECT_EQ(first->reloads, 1);
                    EXPECT_FALSE(first->closed);
                    EXPECT_EQ(runtime.views.size(), 1u);
                    return true;
                }
                // A new environment and web view, set up as the first, on the page it showed.
                EXPECT_EQ(runtime.environments, 2);
                EXPECT_TRUE(first->closed);
                EXPECT_EQ(first->reloads, 0);
                EXPECT_EQ(runtime.views.size(), 2u);
                if (runtime.views.size() != 2u) {
                    return true;
                }
                fakes::FakeView* second = runtime.views[1];
                EXPECT_EQ(second->scripts, first->scripts);
                EXPECT_EQ(second->filters, first->filters);
                EXPECT_EQ(second->filters, std::vector<std::string>{"http://kelvo.localhost/*"});
                EXPECT_TRUE(second->process_failed && second->starting && second->new_window &&
                            second->message && second->resource);
                EXPECT_EQ(second->navigations,
                          std::vector<std::string>{"https://kelvo.io/scans?id=3"});
                EXPECT_EQ(window->url().value().href(), "https://kelvo.io/scans?id=3");
                return true;
            });
        }
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures.size(), 1u);
    }
}

TEST(Win32WebView, RendersOnlyWhileTheWindowCanBeSeen) {
    fakes::Runtime runtime;
    fakes::Runtime::Held held(runtime);
    std::optional<Window> window;
    Running running(faked(runtime), [&](AppHandle& app) -> Result<void> {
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
        Running running(faked(runtime), [&](AppHandle& app) -> Result<void> {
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
        faked(runtime),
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
