/*
 * Reads the engine's "/control/state" reply into a ControlState, maps that to a tray status, and
 * applies it to the tray. find_tray_poller_state gathers the tray and its two menu items.
 * start_tray_status_poller hands them, with the workers' clock, to a thread that polls repeatedly.
 * Each poll reads the state and compares it with the last applied one; it writes to the tray only
 * when something changed.
 */
#include "engine/tray_status_poller.h"

#include <utility>

namespace kelvo::engine {

namespace {

constexpr std::string_view kOkStatusLine = "HTTP/1.1 200";
constexpr std::string_view kPauseMarker = "\"pause\":true";
constexpr std::string_view kResumeMarker = "\"resume\":true";

}  // namespace

// Pause is checked first, so a reply holding both markers reads as Scanning.
TrayStatus tray_status(ControlState state) {
    if (state.pause) {
        return TrayStatus::Scanning;
    }
    if (state.resume) {
        return TrayStatus::Paused;
    }
    return TrayStatus::Waiting;
}

std::string_view tray_status_text(ControlState state) {
    return tray_status_label(tray_status(state));
}

ControlState control_state_from_reply(const EngineReply& reply) {
    // A failed exchange or a non-200 status line such as "HTTP/1.1 503" yields the all-false
    // state, which disables both items and shows the waiting label.
    if (reply.kind != EngineReply::Kind::Received || !reply.text.starts_with(kOkStatusLine)) {
        return ControlState{};
    }
    // Both markers are searched in the whole reply text, headers included, as exact bytes;
    // "\"pause\": true" with a space does not match.
    return ControlState{reply.text.find(kPauseMarker) != std::string::npos,
                        reply.text.find(kResumeMarker) != std::string::npos};
}

ControlState read_control_state(std::uint16_t port) {
    return control_state_from_reply(engine_exchange(port, EngineMethod::Get, "/control/state"));
}

std::optional<TrayPollerState> find_tray_poller_state(const shell::AppHandle& app,
                                                      std::string_view tray_id,
                                                      std::uint16_t engine_port) {
    auto tray = app.tray_by_id(tray_id);
    if (!tray) {
        return std::nullopt;
    }
    auto menu = tray->menu();
    // The menu lookup can fail, or succeed with no menu; either case ends the search.
    if (!menu.ok() || !menu->has_value()) {
        return std::nullopt;
    }
    auto pause = (*menu)->find(std::string(tray_pause_item_id));
    auto resume = (*menu)->find(std::string(tray_resume_item_id));
    if (!pause.ok() || !pause->has_value() || !resume.ok() || !resume->has_value()) {
        return std::nullopt;
    }
    return TrayPollerState{*tray, **pause, **resume, engine_port};
}

void TrayStatusPoller::poll() {
    const ControlState now = read_control_state(m_state.engine_port);
    // Before the first poll m_applied is empty, so the first reading never compares equal and is
    // always applied.
    if (m_applied == now) {
        return;
    }
    (void)m_state.pause_item.set_enabled(now.pause);
    (void)m_state.resume_item.set_enabled(now.resume);
    (void)m_state.tray_icon.set_tooltip(tray_tooltip(tray_status(now)));
    // Recorded even when a setter failed, so a failed setting is not retried until the engine's
    // state changes again.
    m_applied = now;
}

void tray_status_poller(TrayPollerState state) {
    // Taken before `state` is moved into the poller, after which it can no longer be reached
    // through `state`.
    host::WorkerClock& clock = *state.clock;
    TrayStatusPoller poller(std::move(state));
    // The first poll runs before any sleep, so the tray is set as soon as the thread starts.
    do {
        poller.poll();
    } while (clock.sleep(tray_poll_pause));
}

void start_tray_status_poller(host::WorkerThreads& workers, TrayPollerState state) {
    // Replaces the default system clock with the workers' own, whose sleep their stop cuts short;
    // that is what ends the loop.
    state.clock = &workers.clock();
    workers.start([state = std::move(state)]() mutable { tray_status_poller(std::move(state)); });
}

}  // namespace kelvo::engine
