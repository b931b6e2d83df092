// The tray status poller: a worker thread that keeps the tray's `pause` and `resume` items and
// the tray tooltip in step with the engine's scanning state.
//
// Once a second it asks the engine for "/control/state"; when the answer differs from the one
// last applied it enables or disables the two items and rewrites the tooltip, each change carried
// to the main thread while the poller waits. It ends when its pause is cut short by the workers'
// stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/loopback_client.h"
#include "engine/tray_status.h"
#include "host/worker_clock.h"
#include "host/worker_threads.h"
#include "shell/app.h"
#include "shell/menu.h"
#include "shell/tray.h"

namespace kelvo::engine {

inline constexpr std::chrono::seconds tray_poll_pause{1};
inline constexpr std::string_view tray_pause_item_id = "pause";
inline constexpr std::string_view tray_resume_item_id = "resume";

// What one poll yields: whether the engine says pausing, and resuming, is possible. Every
// failure yields both false.
struct ControlState {
    bool pause = false;
    bool resume = false;

    bool operator==(const ControlState&) const = default;
};

// The scanning state the tooltip names for a control state: `Scanning` whenever pausing is
// possible, `Paused` when only resuming is, `Waiting` otherwise.
TrayStatus tray_status(ControlState state);
// The label of that state ("يفحص…", "متوقّف مؤقتًا" or "في انتظار الفحص").
std::string_view tray_status_text(ControlState state);

// The control state an exchange's outcome says: only a `Received` reply whose first 12 bytes are
// "HTTP/1.1 200" counts, and then `pause` is whether it holds "\"pause\":true" anywhere and
// `resume` whether it holds "\"resume\":true" (exact bytes, not parsed).
ControlState control_state_from_reply(const EngineReply& reply);

// One GET of "/control/state" on the engine port, read as above.
ControlState read_control_state(std::uint16_t port);

// What setup hands to the poller thread.
struct TrayPollerState {
    shell::TrayIcon tray_icon;
    shell::MenuItem pause_item;
    shell::MenuItem resume_item;
    std::uint16_t engine_port = 0;
    // How the thread pauses between polls.
    host::WorkerClock* clock = &host::system_worker_clock();
};

// The poller's state for the tray `tray_id` of the running application: the tray and the items
// `pause` and `resume` of its menu. None when the tray, its menu or an item cannot be found.
std::optional<TrayPollerState> find_tray_poller_state(const shell::AppHandle& app,
                                                      std::string_view tray_id,
                                                      std::uint16_t engine_port);

// The poller's work without its pauses.
class TrayStatusPoller {
public:
    explicit TrayStatusPoller(TrayPollerState state) : m_state(std::move(state)) {}

    // One poll: reads the control state and applies it when it differs from the state last
    // applied (the first poll always applies). Each setting's failure is ignored and the state
    // counts as applied all the same.
    void poll();

    const TrayPollerState& state() const { return m_state; }

private:
    TrayPollerState m_state;
    // Empty before the first poll, which no answer equals.
    std::optional<ControlState> m_applied;
};

// The thread body: polls, then sleeps one second, until a sleep is cut short.
void tray_status_poller(TrayPollerState state);

// Runs `tray_status_poller` on a thread of `workers`, with their clock. A thread that cannot be
// created is a panic.
void start_tray_status_poller(host::WorkerThreads& workers, TrayPollerState state);

}  // namespace kelvo::engine
