// kelvo.exe as a whole, installed in a folder of the test's own with the web view's loader and the
// stand-in engine as kelvo-scanner-server.exe, up to its web view. Where no WebView2 runtime is
// installed (Wine), the host starts, launches the engine, opens the main window, finds no runtime,
// shows the error in a dialog (which the test closes) and ends as a failed setup does.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// A dialog window (class #32770) of process `process` titled `title`.
HWND find_dialog(DWORD process, const std::wstring& title) {
    HWND candidate = nullptr;
    while ((candidate = FindWindowExW(nullptr, candidate, L"#32770", title.c_str())) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(candidate, &owner);
        if (owner == process) {
            return candidate;
        }
    }
    return nullptr;
}

TEST(KelvoExe, WithoutAWebViewRuntimeShowsTheErrorAndEndsAsAFailedSetup) {
    fixtures::TempFolder folder;
    const fs::path app = folder.path() / "app";
    const fs::path local = folder.path() / "local";
    fs::create_directories(app / "sidecar");
    fs::create_directories(local);
    const fs::path built(KELVO_EXE);
    fs::copy_file(built, app / "kelvo.exe");
    fs::copy_file(built.parent_path() / "WebView2Loader.dll", app / "WebView2Loader.dll");
    fs::copy_file(built.parent_path() / "WebView2Loader.LICENSE.txt",
                  app / "WebView2Loader.LICENSE.txt");
    fs::copy_file(fs::path(STANDIN_ENGINE), app / "kelvo-scanner-server.exe");

    platform::EnvironmentBlock environment = platform::EnvironmentBlock::current();
    environment.set("LOCALAPPDATA", local.string());
    environment.set("APPDATA", (folder.path() / "roaming").string());
    // A loopback address nothing answers: the host never reaches past this machine.
    environment.set("KELVO_PUBLIC_APP_URL", "http://127.0.0.1:9/");
    environment.set("KELVO_STANDIN_RECORD", (folder.path() / "engine.json").string());
    environment.set("KELVO_STANDIN_EVENTS", (folder.path() / "engine-events.txt").string());
    platform::ProcessOptions options;
    options.program = app / "kelvo.exe";
    options.environment = environment;
    options.working_folder = folder.path();
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    platform::Process& kelvo = spawned.value();

    // The main window's web view cannot start: the error is shown under the window's title.
    HWND dialog = nullptr;
    EXPECT_TRUE(eventually([&] {
        dialog = find_dialog(kelvo.id(), L"\u0643\u0644\u0641\u0648");
        return dialog != nullptr;
    }));
    if (dialog != nullptr) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    std::optional<platform::ExitStatus> status;
    EXPECT_TRUE(eventually([&] {
        auto ended = kelvo.try_wait();
        if (ended.ok() && ended.value()) {
            status = ended.value();
        }
        return status.has_value();
    }));
    if (!status) {
        (void)kelvo.terminate();
        FAIL() << "kelvo.exe did not end";
    }
    // A failed setup ends the program with a panic.
    EXPECT_EQ(status->code, 101);

    const std::string log = read_file(local / "io.kelvo.app" / "logs" / "host.log");
    EXPECT_NE(log.find("start os=windows version=0.1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to setup app"), std::string::npos) << log;
    EXPECT_NE(log.find("the WebView2 runtime cannot be started"), std::string::npos) << log;

    // The engine was launched beside the host, its environment block sorted by name.
    const std::string record = read_file(folder.path() / "engine.json");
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

}  // namespace
}  // namespace kelvo
