// The engine watchdog: a worker thread that follows the launched engine through its start-up and
// its later life, keeps the engine status of `ShellState` up to date, logs each change, and moves
// the main window off pages that no longer fit.
//
// Start-up: a health probe as soon as the thread starts, then one after each failed probe and a
// 200 ms pause, until a probe is healthy (`Ready`; the window moves from scanner-starting.html to
// the engine's root page) or the clock, read before each probe, reaches 10 s after the start
// (`Failed`; scanner-starting.html gives way to engine-failed.html). The running flag is not read
// during start-up.
//
// Watch phase, after `Ready`: every 2 s (waited in 200 ms sleeps, the running flag read at each
// step) one probe. The engine is `Lost` at the third consecutive failed probe when that probe
// found nothing listening or the engine process has exited; an engine that still accepts
// connections while its process runs is never lost. On `Lost`, a window on the engine's origin
// shows engine-lost.html; one more 2 s wait follows and the thread ends.
//
// In either phase a sleep cut short by the workers' stop ends the thread at once, without a
// record or a line.
//
// The watchdog is the one writer of `Ready`, `Failed` and `Lost`; it never restarts the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/loopback_client.h"
#include "host/run_state.h"
#include "host/worker_clock.h"
#include "host/worker_threads.h"
#include "shell/app.h"
#include "shell/window.h"

namespace kelvo::engine {

inline constexpr std::chrono::seconds watchdog_startup_deadline{10};
inline constexpr std::chrono::milliseconds watchdog_startup_pause{200};
inline constexpr std::chrono::seconds watchdog_watch_period{2};
inline constexpr std::chrono::milliseconds watchdog_wait_step{200};
inline constexpr std::uint32_t watchdog_loss_threshold = 3;

inline constexpr std::string_view scanner_starting_page = "scanner-starting.html";
inline constexpr std::string_view engine_failed_page = "engine-failed.html";
inline constexpr std::string_view engine_lost_page = "engine-lost.html";

// What setup hands to the watchdog thread.
struct EngineWatchdogState {
    // The window "main".
    shell::Window window;
    // "http://127.0.0.1:{port}", the engine's origin.
    std::string engine_origin;
    std::shared_ptr<host::RunningFlag> running;
    std::uint16_t engine_port = 0;
    // How the thread reads time and pauses.
    host::WorkerClock* clock = &host::system_worker_clock();
    // The health probe (`probe_engine_health` with the engine port).
    std::function<ProbeResult(std::uint16_t port)> probe = probe_engine_health;
};

// The thread body; returns when the watchdog ends.
void engine_watchdog(EngineWatchdogState state);

// Runs `engine_watchdog` on a thread of `workers`, with their clock. A thread that cannot be
// created is a panic.
void start_engine_watchdog(host::WorkerThreads& workers, EngineWatchdogState state);

// Logs "engine {status} after_ms={ms}" (whole milliseconds since `start`, a reading of `clock`),
// then stores `status` into the `engine_status` of `ShellState`. Nothing is stored when there is
// no `ShellState` or its lock is poisoned; the line is written all the same.
void record_engine_status(const shell::AppHandle& app, std::chrono::nanoseconds start,
                          host::EngineStatus status,
                          host::WorkerClock& clock = host::system_worker_clock());

// The text of "engine {} after_ms={}".
std::string engine_status_log_line(host::EngineStatus status, std::chrono::nanoseconds elapsed);

// Whether the engine process can be taken as gone: true when the slot of `EngineChild` is empty
// (taken out at exit) or the process has ended; false while it runs, and when `EngineChild` is
// missing, its lock poisoned or the process cannot be asked.
bool engine_child_exited(const shell::AppHandle& app);

// Whether the window's web view shows the local page scanner-starting.html (the path after any
// number of leading "/", compared byte for byte; a query or fragment does not count). False when
// its URL cannot be read.
bool shows_scanner_starting_page(const shell::Window& window);

}  // namespace kelvo::engine
