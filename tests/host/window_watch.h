// Reading what a headless window shows, for tests of code that moves the main window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/shell/harness.h"

namespace kelvo::host::test_support {

// The URL the window `label` shows, or "" before its first load.
inline std::string shown(shell::test_support::RunningApp& running, const std::string& label) {
    auto document = running.backend->document(label);
    if (!document.ok() || !document.value()) {
        return "";
    }
    return document.value()->url.href();
}

// Waits (generously) until the window shows `href`; navigations commit on the main thread.
inline bool wait_for_url(shell::test_support::RunningApp& running, const std::string& label,
                         const std::string& href) {
    auto until = std::chrono::steady_clock::now() + shell::test_support::kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (shown(running, label) == href) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Counts the navigations of a window that ended (each ends with one completed report), so a test
// can tell that nothing navigated it.
class NavigationCount {
public:
    void attach(const shell::Window& window) {
        (void)window.with_native_webview([this](shell::NativeWebview& controller) {
            auto core = controller.core_webview();
            if (!core.ok()) {
                return;
            }
            (void)core.value()->add_navigation_completed(
                [this](const shell::NavigationCompletedArgs*) -> Result<void, shell::NativeError> {
                    std::lock_guard lock(m_mutex);
                    ++m_count;
                    m_changed.notify_all();
                    return {};
                });
        });
    }

    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

    // Waits until at least `n` navigations ended; false after the deadline.
    bool wait_for(int n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, shell::test_support::kDeadline,
                                  [&] { return m_count >= n; });
    }

    // True when the window was navigated nowhere since `count()` gave `before`: a marker
    // navigation to about:blank, asked for now, is then the one navigation that ends. (A
    // navigation under way would end first, cancelled by the marker or done.)
    bool nothing_since(const shell::Window& window, int before) {
        auto marker = url::Url::parse("about:blank");
        if (!window.navigate(*marker).ok() || !wait_for(before + 1)) {
            return false;
        }
        // Let a straggler's report arrive: the marker commits in a later turn of the loop.
        auto until = std::chrono::steady_clock::now() + shell::test_support::kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            auto current = window.url();
            if (current.ok() && current->href() == "about:blank") {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)window.is_visible();  // one more round trip through the main thread
        return count() == before + 1;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

}  // namespace kelvo::host::test_support
