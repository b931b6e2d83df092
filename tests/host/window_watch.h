// Reading what a headless window shows, for tests of code that moves the main window.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The URL of the local page `page` under the running shell's local-page origin.
inline std::string local_page_url(shell::test_support::RunningApp& running,
                                  const std::string& page) {
    return running.app().local_page_origin() + "/" + page;
}

// Navigates the window "main" to `url` and waits until it shows it; false when it could not.
inline bool open_in_main(shell::test_support::RunningApp& running, const std::string& url) {
    auto target = url::Url::parse(url);
    auto window = running.app().get_window("main");
    return target && window && window->navigate(*target).ok() && wait_for_url(running, "main", url);
}

// The URL of every navigation that starts in the window "main" of an application built with
// `builder()`, so a test can tell that nothing navigated it.
class NavigationLog {
public:
    NavigationLog() : m_record(std::make_shared<Record>()) {}

    // An application builder whose setup creates the window "main" like the product's, with a
    // navigation hook that records each URL and lets every navigation go ahead.
    shell::AppBuilder builder() const {
        shell::AppBuilder builder;
        builder.setup([record = m_record](shell::AppHandle& app) -> Result<void> {
            auto window = shell::WindowBuilder::from_config(
                app, shell::test_support::window_config("main", false));
            if (!window) {
                return fail(window.error());
            }
            window->on_navigation([record](const url::Url& url) {
                std::lock_guard lock(record->mutex);
                record->urls.push_back(url.href());
                return true;
            });
            auto built = window->build();
            if (!built) {
                return fail(built.error());
            }
            return {};
        });
        return builder;
    }

    std::size_t size() const {
        std::lock_guard lock(m_record->mutex);
        return m_record->urls.size();
    }

    // The URLs of the navigations that started after the first `mark`.
    std::vector<std::string> since(shell::test_support::RunningApp& running,
                                   std::size_t mark) const {
        // Navigations start in a task of the main thread: one round trip lets every navigation
        // asked for so far start.
        (void)running.backend->has_menu_bar("main");
        std::lock_guard lock(m_record->mutex);
        return std::vector<std::string>(m_record->urls.begin() + static_cast<std::ptrdiff_t>(mark),
                                        m_record->urls.end());
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> urls;
    };
    std::shared_ptr<Record> m_record;
};

}  // namespace kelvo::host::test_support
