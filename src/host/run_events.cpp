/*
 * Handles the shell's window and run events: it logs web view process failures, hides the main
 * window instead of closing it, and tears the run down at exit. The shared records are found
 * through the shell's managed state and skipped when absent. On Exit the engine is waited for
 * before the running flag is cleared and the worker threads are stopped.
 */
#include "host/run_events.h"

#include <optional>
#include <utility>

#include "host/host_log.h"
#include "host/run_state.h"
#include "host/window_helpers.h"
#include "host/worker_threads.h"

namespace kelvo::host {

namespace {

void clear_running_flag(const shell::AppHandle& app) {
    // The flag is absent when it was never registered.
    if (auto running = app.try_state<RunningFlag>()) {
        running->store(false);
    }
}

void stop_engine(const shell::AppHandle& app) {
    auto child = app.try_state<EngineChild>();
    if (!child) {
        return;
    }
    auto slot = child->process.lock();
    // A poisoned lock or an empty slot leaves the engine untouched.
    if (slot.poisoned() || !slot->has_value()) {
        return;
    }
    // The engine is moved out and the slot reset while the lock is held, so a second Exit finds
    // the slot empty.
    platform::Process engine = std::move(**slot);
    slot->reset();
    // Refused when the engine has ended already; the wait then returns at once.
    (void)engine.terminate();
    engine.close_stdin();
    (void)engine.wait();
    // Dropping the record closes its handles, still under the lock.
}

}  // namespace

void handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
    if (event.kind() == shell::WindowEvent::Kind::WebProcessFailed) {
        std::string line =
            "web view process failed kind=" + sanitize_log_text(event.web_process_kind()) +
            " action=" + sanitize_log_text(event.web_process_action());
        // Each extra detail is appended as " name=value", with both sides sanitized like the kind
        // and the action.
        for (const auto& [name, value] : event.web_process_details()) {
            line += ' ' + sanitize_log_text(name) + '=' + sanitize_log_text(value);
        }
        append_host_log(line);
        return;
    }
    if (event.kind() != shell::WindowEvent::Kind::CloseRequested) {
        return;
    }
    if (window.label() != kMainWindowLabel) {
        return;
    }
    // Only the main window is kept by hiding it; every other window closes normally.
    event.prevent_close();
    (void)window.hide();
}

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
    switch (event.kind()) {
        case shell::RunEvent::Kind::ExitRequested:
            clear_running_flag(app);
            break;
        case shell::RunEvent::Kind::Exit:
            stop_engine(app);
            clear_running_flag(app);
            if (auto workers = app.try_state<WorkerThreads>()) {
                workers->stop();
            }
            break;
        case shell::RunEvent::Kind::Ready:
            break;
    }
}

}  // namespace kelvo::host
