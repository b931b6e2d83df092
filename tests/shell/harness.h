// Runs an application on a thread of its own, which becomes its main thread, so that a test body
// can act on it the way a worker thread of the program would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/panic.h"
#include "config/shell_context.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

namespace kelvo::shell::test_support {

// Generous: only a broken shell ever waits this long.
inline constexpr std::chrono::seconds kDeadline{20};

inline headless::HeadlessOptions quiet_options() {
    headless::HeadlessOptions options;
    options.catch_termination_signals = false;
    return options;
}

class RunningApp {
public:
    // Builds `builder` on a headless backend and runs it on a new thread; returns once the run
    // event `Ready` has been seen (or the run ended first).
    RunningApp(AppBuilder builder, config::ShellContext context, RunEventHandler handler = nullptr,
               headless::HeadlessOptions options = quiet_options())
        : RunningApp(std::move(builder), std::move(context), std::move(handler),
                     std::make_shared<headless::HeadlessBackend>(options)) {}

    // The same on a backend the test prepared (a failure injected before setup runs, a loader).
    RunningApp(AppBuilder builder, config::ShellContext context, RunEventHandler handler,
               std::shared_ptr<headless::HeadlessBackend> prepared)
        : backend(std::move(prepared)) {
        builder.backend(backend);
        auto built = builder.build(std::move(context));
        if (!built) {
            throw std::runtime_error("build failed: " + built.error());
        }
        auto app = std::make_shared<App>(std::move(built).value());
        m_handle.emplace(app->handle());
        auto ready = std::make_shared<std::promise<void>>();
        std::future<void> ready_seen = ready->get_future();
        m_exit_code = m_exit.get_future();
        m_thread = std::thread([this, app, ready, handler = std::move(handler)]() mutable {
            bool signalled = false;
            auto signal_ready = [&] {
                if (!signalled) {
                    signalled = true;
                    ready->set_value();
                }
            };
            try {
                int code = app->run_return([&](AppHandle& h, const RunEvent& event) {
                    if (handler) {
                        handler(h, event);
                    }
                    if (event.kind() == RunEvent::Kind::Ready) {
                        signal_ready();
                    }
                });
                m_exit.set_value(code);
            } catch (...) {
                m_exit.set_exception(std::current_exception());
            }
            app.reset();
            signal_ready();
        });
        ready_seen.wait_for(kDeadline);
    }

    ~RunningApp() {
        if (m_thread.joinable()) {
            m_handle->exit(0);
            m_thread.join();
        }
    }

    AppHandle& app() { return *m_handle; }

    // Waits for the run to end and returns its exit code (throws the run's panic).
    int wait_exit() {
        if (m_exit_code.wait_for(kDeadline) != std::future_status::ready) {
            throw std::runtime_error("the application did not end");
        }
        m_thread.join();
        return m_exit_code.get();
    }

    std::shared_ptr<headless::HeadlessBackend> backend;

private:
    std::optional<AppHandle> m_handle;
    std::promise<int> m_exit;
    std::future<int> m_exit_code;
    std::thread m_thread;
};

// Window settings like the product's window "main", under another label if need be.
inline config::MainWindowSettings window_config(std::string label, bool create_at_start = true) {
    config::MainWindowSettings settings = config::main_window_settings();
    settings.label = std::move(label);
    settings.create_at_start = create_at_start;
    return settings;
}

// A context with these windows and nothing else of the product's.
inline config::ShellContext context_with(std::vector<config::MainWindowSettings> windows = {}) {
    config::ShellContext context;
    context.config.windows = std::move(windows);
    context.permissions = config::build_permission_store();
    return context;
}

// The reports a window's navigation-completed handler received, as a queue a test waits on.
class CompletedReports {
public:
    struct Report {
        bool success = false;
        std::int32_t status = 0;
    };

    // Registers the handler through the native web view; call on the main thread (setup) or
    // from any thread with a window handle.
    Result<void> attach(const Window& window) {
        return window.with_native_webview([this](NativeWebview& controller) {
            auto core = controller.core_webview();
            if (!core.ok()) {
                return;
            }
            (void)core.value()->add_navigation_completed(
                [this](const NavigationCompletedArgs* args) -> Result<void, NativeError> {
                    Report report;
                    report.success = args->is_success().value();
                    report.status = args->web_error_status().value();
                    std::lock_guard lock(m_mutex);
                    m_reports.push_back(report);
                    m_changed.notify_all();
                    return {};
                });
        });
    }

    // The next report, in order; fails the test after the deadline.
    std::optional<Report> next() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kDeadline, [this] { return !m_reports.empty(); })) {
            return std::nullopt;
        }
        Report report = m_reports.front();
        m_reports.pop_front();
        return report;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Report> m_reports;
};

}  // namespace kelvo::shell::test_support
