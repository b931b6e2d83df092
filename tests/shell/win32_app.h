// An application on the Win32 backend, run on a thread of its own for a test: the thread owns
// the windows; the test acts through the shell's handles and reads the native state with the
// system's own calls.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/shell_context.h"
#include "shell/app.h"
#include "shell/win32/win32_backend.h"

namespace kelvo::shell::win32::test_support {

inline constexpr std::chrono::seconds kDeadline{20};

// Runs an application on the Win32 backend on a thread of its own.
class Running {
public:
    explicit Running(Win32Options options, SetupHook setup = nullptr,
                     std::function<void(AppBuilder&)> more = nullptr,
                     config::ShellContext context = config::build_shell_context({}))
        : backend(std::make_shared<Win32Backend>(std::move(options))) {
        auto ready = std::make_shared<std::promise<void>>();
        auto seen = ready->get_future();
        m_thread = std::thread([this, ready, setup = std::move(setup), more = std::move(more),
                                context = std::move(context)]() mutable {
            AppBuilder builder;
            builder.backend(backend);
            if (setup) {
                builder.setup(setup);
            }
            if (more) {
                more(builder);
            }
            auto built = builder.build(std::move(context));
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

// Waits for `condition`, checked every few milliseconds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace kelvo::shell::win32::test_support
