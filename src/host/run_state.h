// The records that live from setup to the end of the process, shared between the main thread
// and the worker threads.
//
// The records carry no behaviour; the code that uses them acts on them. Each lock is a poisonable
// `Guarded`: a holder that fails while holding it leaves it poisoned for the rest of the run, and
// every later user decides for itself what that means (skip a write, fall back on a read).
// Flags are atomics. Each record is its own type, so the shell's managed state, which holds one
// value per type, can tell them apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "platform/process.h"

namespace kelvo::host {

// The engine's status; one byte. `Unavailable`, `Failed` and `Lost` are final.
enum class EngineStatus : std::uint8_t {
    Starting = 0,
    Ready = 1,
    Failed = 2,
    Unavailable = 3,
    Lost = 4,
};
static_assert(sizeof(EngineStatus) == 1);

// "Starting", "Ready", "Failed", "Unavailable", "Lost": also the texts of log lines.
std::string_view engine_status_name(EngineStatus status);

// One per run, registered as managed state by setup.
struct ShellState {
    // `scanner_origin` is "http://127.0.0.1:{port}" when the engine was launched; the status
    // starts as `Starting` then, and as `Unavailable` when the launch failed.
    ShellState(std::string app_origin, std::optional<std::string> scanner_origin);

    // The web app's origin, serialised, without a trailing "/". Never changes.
    const std::string app_origin;
    // The engine's origin, absent when the engine could not be launched. Never changes.
    const std::optional<std::string> scanner_origin;
    // An app URL to open the next time the app is reached.
    Guarded<std::optional<std::string>> pending_target;
    Guarded<EngineStatus> engine_status;
};

// The launched engine, registered as managed state only when the launch succeeded. The slot is
// emptied once, at exit; dropping the process record closes its handles but never stops it.
struct EngineChild {
    explicit EngineChild(platform::Process process);

    Guarded<std::optional<platform::Process>> process;
};

// True from setup until an exit is requested; it never becomes true again.
struct RunningFlag : std::atomic<bool> {
    RunningFlag() : std::atomic<bool>(true) {}
};

// The load flags, shared by reference between the navigation policy, the page-load failure hook
// and the navigation watcher; never registered.

// A navigation onto the app origin was allowed since the watcher last looked (it swaps in false).
struct AppNavigationStarted : std::atomic<bool> {};

// The last allowed in-window URL on the app origin.
struct LastAppUrl : Guarded<std::optional<std::string>> {};

// The latest allowed in-window navigation is on the app origin.
struct OnAppOrigin : std::atomic<bool> {};

// The worst load failure since the watcher last looked (it swaps in `NoFailure`). Written only by
// a compare-and-swap loop: once `NetworkFailure` is stored, later failures leave it.
struct LoadOutcome : std::atomic<std::uint8_t> {
    enum Value : std::uint8_t {
        NoFailure = 0,
        NetworkFailure = 1,
        OtherFailure = 2,
    };
    LoadOutcome() : std::atomic<std::uint8_t>(NoFailure) {}
};

// The page-load failure hook is installed.
struct LoadResultsOn : std::atomic<bool> {};

// The five load flags as setup creates them, each shared by reference with the navigation policy,
// the page-load failure hook and the navigation watcher.
struct LoadFlags {
    std::shared_ptr<AppNavigationStarted> app_navigation_started =
        std::make_shared<AppNavigationStarted>();
    std::shared_ptr<LastAppUrl> last_app_url = std::make_shared<LastAppUrl>();
    std::shared_ptr<OnAppOrigin> on_app_origin = std::make_shared<OnAppOrigin>();
    std::shared_ptr<LoadOutcome> load_outcome = std::make_shared<LoadOutcome>();
    std::shared_ptr<LoadResultsOn> load_results_on = std::make_shared<LoadResultsOn>();
};

}  // namespace kelvo::host
