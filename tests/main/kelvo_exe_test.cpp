// kelvo.exe as a whole, installed in a folder of the test's own with the web view's loader and the
// stand-in engine as kelvo-scanner-server.exe, up to its web view. Where no WebView2 runtime is
// installed (Wine), the host starts, launches the engine, opens the main window, finds no runtime,
// shows the error in a dialog (which the test closes) and ends as a failed setup does. The same
// host on a runtime that never finishes starting (kelvo-hung-runtime) is asked to end while its
// main window waits for the web view.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/win32/text_win32.h"
#include "temp_folder.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 60s;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// A top-level window of class `window_class` of process `process` titled `title` (any title when
// null), or null.
HWND window_of(DWORD process, const wchar_t* window_class, const wchar_t* title) {
    HWND candidate = nullptr;
    while ((candidate = FindWindowExW(nullptr, candidate, window_class, title)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(candidate, &owner);
        if (owner == process) {
            return candidate;
        }
    }
    return nullptr;
}

// A dialog window of process `process` titled `title`.
HWND find_dialog(DWORD process, const std::wstring& title) {
    return window_of(process, L"#32770", title.c_str());
}

// The main window's title, the product's Arabic name.
constexpr wchar_t kTitle[] = L"\u0643\u0644\u0641\u0648";

// A host program installed as kelvo.exe in a folder of the test's own, with the stand-in engine
// beside it as kelvo-scanner-server.exe, and the run's own local and roaming folders.
class Installed {
public:
    explicit Installed(const fs::path& program) {
        fs::create_directories(m_app / "sidecar");
        fs::create_directories(m_local);
        fs::copy_file(program, m_app / "kelvo.exe");
        // The web view's loader, where the program ships with one.
        for (const char* name : {"WebView2Loader.dll", "WebView2Loader.LICENSE.txt"}) {
            if (fs::exists(program.parent_path() / name)) {
                fs::copy_file(program.parent_path() / name, m_app / name);
            }
        }
        fs::copy_file(fs::path(STANDIN_ENGINE), m_app / "kelvo-scanner-server.exe");
    }

    Result<platform::Process> start() const {
        platform::EnvironmentBlock environment = platform::EnvironmentBlock::current();
        environment.set("LOCALAPPDATA", m_local.string());
        environment.set("APPDATA", (m_folder.path() / "roaming").string());
        // A loopback address nothing answers: the host never reaches past this machine.
        environment.set("KELVO_PUBLIC_APP_URL", "http://127.0.0.1:9/");
        environment.set("KELVO_STANDIN_RECORD", engine_record().string());
        environment.set("KELVO_STANDIN_EVENTS", (m_folder.path() / "engine-events.txt").string());
        platform::ProcessOptions options;
        options.program = m_app / "kelvo.exe";
        options.environment = environment;
        options.working_folder = m_folder.path();
        return platform::spawn_process(options);
    }

    std::string log() const { return read_file(m_local / "io.kelvo.app" / "logs" / "host.log"); }
    fs::path engine_record() const { return m_folder.path() / "engine.json"; }

private:
    fixtures::TempFolder m_folder;
    fs::path m_app = m_folder.path() / "app";
    fs::path m_local = m_folder.path() / "local";
};

// The exit status of `process` once it has ended, within the deadline; else it is ended and
// nothing is returned. `meanwhile` runs at each look.
std::optional<platform::ExitStatus> ended(
    platform::Process& process, const std::function<void()>& meanwhile = [] {}) {
    std::optional<platform::ExitStatus> status;
    eventually([&] {
        meanwhile();
        auto done = process.try_wait();
        if (done.ok() && done.value()) {
            status = done.value();
        }
        return status.has_value();
    });
    if (!status) {
        (void)process.terminate();
    }
    return status;
}

TEST(KelvoExe, WithoutAWebViewRuntimeShowsTheErrorAndEndsAsAFailedSetup) {
    const Installed installed{fs::path(KELVO_EXE)};
    auto spawned = installed.start();
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    platform::Process& kelvo = spawned.value();

    // The main window's web view cannot start: the error is shown under the window's title.
    HWND dialog = nullptr;
    EXPECT_TRUE(eventually([&] {
        dialog = find_dialog(kelvo.id(), kTitle);
        return dialog != nullptr;
    }));
    if (dialog != nullptr) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    const auto status = ended(kelvo);
    ASSERT_TRUE(status) << "kelvo.exe did not end";
    // A failed setup ends the program with a panic.
    EXPECT_EQ(status->code, 101);

    const std::string log = installed.log();
    EXPECT_NE(log.find("start os=windows version=0.1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to setup app"), std::string::npos) << log;
    EXPECT_NE(log.find("the WebView2 runtime cannot be started"), std::string::npos) << log;

    // The engine was launched beside the host, its environment block sorted by name.
    const std::string record = read_file(installed.engine_record());
    ASSERT_FALSE(record.empty()) << "the engine was not launched";
    const auto engine = nlohmann::json::parse(record);
    std::vector<std::string> names;
    for (const auto& entry : engine["environment"]) {
        const std::string name = entry[0].get<std::string>();
        if (name.rfind("KELVO_DESKTOP_", 0) == 0) {
            names.push_back(name);
        }
    }
    EXPECT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << record;
}

// The engine's process id, as the host log names it.
std::optional<DWORD> engine_id(const std::string& log) {
    const std::string marker = "sidecar spawned pid=";
    const auto at = log.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<DWORD>(std::strtoul(log.c_str() + at + marker.size(), nullptr, 10));
}

TEST(KelvoExe, AskedToEndWhileTheMainWindowWaitsForItsWebViewTheHostExitsInOrder) {
    // The runtime never answers: the main window waits for its web view, in a nested message loop
    // inside setup, when the end comes.
    struct Case {
        const char* name;
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        // Whether the engine has been stopped by the time the message is answered.
        bool stopped_by_the_answer;
    };
    const Case cases[] = {
        {"the end of the session", WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, true},
        {"a close of the hidden window, as taskkill without /F sends", WM_CLOSE, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Installed installed{fs::path(HUNG_RUNTIME_HOST)};
        auto spawned = installed.start();
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        platform::Process& kelvo = spawned.value();

        // The engine runs, and the main window exists: it waits for its web view.
        HANDLE engine = nullptr;
        HWND loop = nullptr;
        const bool waiting = eventually([&] {
            if (auto id = engine_id(installed.log()); id && engine == nullptr) {
                engine = OpenProcess(SYNCHRONIZE, FALSE, *id);
            }
            loop = window_of(kelvo.id(), L"KelvoShellLoop", nullptr);
            return engine != nullptr && loop != nullptr &&
                   window_of(kelvo.id(), L"KelvoWindow", kTitle) != nullptr;
        });
        if (!waiting) {
            (void)kelvo.terminate();
            FAIL() << "the host did not come to the wait for its web view:\n" << installed.log();
        }

        if (c.message == WM_ENDSESSION) {
            DWORD_PTR agreed = 0;
            EXPECT_TRUE(SendMessageTimeoutW(loop, WM_QUERYENDSESSION, 0, c.lparam, SMTO_NORMAL,
                                            60000, &agreed));
            EXPECT_EQ(agreed, TRUE);
        }
        DWORD_PTR answer = 0;
        EXPECT_TRUE(
            SendMessageTimeoutW(loop, c.message, c.wparam, c.lparam, SMTO_NORMAL, 60000, &answer));
        if (c.stopped_by_the_answer) {
            EXPECT_EQ(WaitForSingleObject(engine, 0), WAIT_OBJECT_0)
                << "the engine still ran when the message was answered";
        }

        // The wait that the exit ended is no failure: no dialog, no panic, exit code 0.
        bool dialog_shown = false;
        const auto status = ended(kelvo, [&] {
            if (HWND dialog = find_dialog(kelvo.id(), kTitle)) {
                dialog_shown = true;
                PostMessageW(dialog, WM_CLOSE, 0, 0);
            }
        });
        EXPECT_FALSE(dialog_shown);
        ASSERT_TRUE(status) << "the host did not end";
        EXPECT_EQ(status->code, 0);
        EXPECT_EQ(WaitForSingleObject(engine, 0), WAIT_OBJECT_0);
        CloseHandle(engine);
        const std::string log = installed.log();
        EXPECT_EQ(log.find("panic"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace kelvo
