/*
 * Holds the engine watchdog's thread body and its helpers. `engine_watchdog` first repeats health
 * probes until one is healthy or the start-up deadline passes, and records `Ready` or `Failed`
 * through `record_engine_status`, which logs a line and then stores into `ShellState`. After
 * `Ready` it enters the watch loop, where `wait_watch_period` paces the probes and a count of
 * consecutive failures, together with `engine_child_exited`, decides `Lost`.
 * `shows_scanner_starting_page` limits the start-up page moves to a window still on
 * scanner-starting.html. Every time reading and sleep goes through the injected `WorkerClock`, and
 * every probe through the injected `probe`.
 */
#include "engine/engine_watchdog.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "host/host_log.h"
#include "host/page_location.h"
#include "host/window_helpers.h"
#include "platform/thread.h"
#include "policy/url_policy.h"

namespace kelvo::engine {

namespace {

using host::EngineStatus;

// Waits one watch period in sleeps of one wait step, reading the running flag at each step.
// False when the flag was found cleared or a sleep was cut short.
bool wait_watch_period(host::WorkerClock& clock, const host::RunningFlag& running) {
    // The end is fixed once, so the period is measured from the call. Example: entered at t=0 with
    // exact 200 ms sleeps, the checks fall at 0, 200, …, 2000 ms, and the tenth sleep leads to the
    // `true` return.
    const auto end = clock.now() + watchdog_watch_period;
    for (;;) {
        const auto now = clock.now();
        // The flag is read before the end is compared, so a cleared flag ends the thread even on
        // the step where the period is already complete.
        if (!running.load()) {
            return false;
        }
        if (now >= end) {
            return true;
        }
        if (!clock.sleep(watchdog_wait_step)) {
            return false;
        }
    }
}

}  // namespace

std::string engine_status_log_line(EngineStatus status, std::chrono::nanoseconds elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::string line = "engine ";
    line += host::engine_status_name(status);
    line += " after_ms=";
    line += std::to_string(ms);
    return line;
}

void record_engine_status(const shell::AppHandle& app, std::chrono::nanoseconds start,
                          EngineStatus status, host::WorkerClock& clock) {
    // The line is appended before any state lookup, so it is written even when nothing can be
    // stored.
    host::append_host_log(engine_status_log_line(status, host::elapsed_since(start, clock.now())));
    auto shell_state = app.try_state<host::ShellState>();
    if (!shell_state) {
        return;
    }
    auto lock = shell_state->engine_status.lock();
    if (lock.poisoned()) {
        return;
    }
    *lock = status;
}

bool engine_child_exited(const shell::AppHandle& app) {
    auto child = app.try_state<host::EngineChild>();
    if (!child) {
        return false;
    }
    auto lock = child->process.lock();
    if (lock.poisoned()) {
        return false;
    }
    // An empty slot counts as exited, because the child has been taken out.
    if (!lock->has_value()) {
        return true;
    }
    auto status = (*lock)->try_wait();
    // An error from `try_wait` counts as still running.
    return status.ok() && status->has_value();
}

bool shows_scanner_starting_page(const shell::Window& window) {
    auto current = window.url();
    if (!current.ok()) {
        return false;
    }
    auto name = host::local_page_name(*current, window.app().local_page_origin());
    return name && *name == scanner_starting_page;
}

void engine_watchdog(EngineWatchdogState state) {
    host::WorkerClock& clock = *state.clock;
    const shell::AppHandle app = state.window.app();
    const auto start = clock.now();
    // The deadline comes from a second clock reading, while `start` feeds the after_ms figure of
    // each log line.
    const auto deadline = clock.now() + watchdog_startup_deadline;

    // Start-up: the deadline is compared only before each probe.
    for (;;) {
        // The deadline is only checked here, so a probe that blocks, which the default probe can
        // do for up to seconds, can carry start-up past 10 s before `Failed` is recorded.
        if (clock.now() >= deadline) {
            record_engine_status(app, start, EngineStatus::Failed, clock);
            if (shows_scanner_starting_page(state.window)) {
                host::show_local_page(state.window, engine_failed_page);
            }
            // The child's state only goes into the log line and does not change the outcome.
            const bool exited = engine_child_exited(app);
            host::append_host_log(exited ? "engine failed child_exited=true"
                                         : "engine failed child_exited=false");
            return;
        }
        if (state.probe(state.engine_port) == ProbeResult::Healthy) {
            break;
        }
        // A cut-short sleep returns without a record, so the stored status stays whatever was last
        // written.
        if (!clock.sleep(watchdog_startup_pause)) {
            return;
        }
    }

    record_engine_status(app, start, EngineStatus::Ready, clock);
    if (shows_scanner_starting_page(state.window)) {
        host::navigate_window(state.window, state.engine_origin + "/");
    }

    // `failures` counts consecutive failed probes; a healthy probe resets it to 0.
    std::uint32_t failures = 0;
    bool lost = false;
    for (;;) {
        if (!wait_watch_period(clock, *state.running)) {
            return;
        }
        if (lost) {
            return;  // that was the final wait
        }
        const ProbeResult result = state.probe(state.engine_port);
        if (result == ProbeResult::Healthy) {
            failures = 0;
            continue;
        }
        // Saturating keeps the count from wrapping to 0, which would restart the run of three.
        if (failures < std::numeric_limits<std::uint32_t>::max()) {
            ++failures;
        }
        if (failures < watchdog_loss_threshold) {
            continue;
        }
        const bool exited = engine_child_exited(app);
        // Past the threshold, each further failed probe repeats this check. Example: Unhealthy,
        // Unhealthy, Unreachable gives failures=3 with Unreachable, so the engine is `Lost` even
        // while its child runs.
        if (result == ProbeResult::Unhealthy && !exited) {
            continue;
        }
        record_engine_status(app, start, EngineStatus::Lost, clock);
        auto current = state.window.url();
        // Only a window on the engine's origin is moved; other pages stay.
        if (current.ok() && policy::same_origin(*current, state.engine_origin)) {
            host::show_local_page(state.window, engine_lost_page);
        }
        // The next pass waits one more period and then returns at the `lost` check.
        lost = true;
    }
}

void start_engine_watchdog(host::WorkerThreads& workers, EngineWatchdogState state) {
    // The workers' clock replaces the default so their stop can cut the sleeps short.
    state.clock = &workers.clock();
    workers.start([state = std::move(state)]() mutable { engine_watchdog(std::move(state)); });
}

}  // namespace kelvo::engine
