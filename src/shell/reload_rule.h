// When a backend reloads the page of a web view whose web process ended or stopped answering: the
// one rule every backend follows, kept free of any engine and clock so that it is tested alone.
//
// - A process that does not answer is reported by the engine over and over while it stays so
//   (WebView2 every few seconds) or once (WebKitGTK, whose backend then looks again). Such reports
//   make one episode; a page that is merely busy, on a loaded machine too, keeps its state: it is
//   reloaded only once an episode has gone on for `Limits::unresponsive`. The episode ends when a
//   navigation completes, when the process answers again, or when the reports stop (none for
//   longer than `Limits::unresponsive`).
// - A page whose process ends is reloaded, but at most `Limits::reloads` times within
//   `Limits::window`: a page whose process ends at every load is then left as the engine shows it,
//   and that is said once (`Stop`), until a reload is allowed again.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

namespace kelvo::shell {

struct ReloadLimits {
    std::chrono::milliseconds unresponsive{std::chrono::seconds(10)};
    std::chrono::milliseconds window{std::chrono::minutes(1)};
    int reloads = 3;
};

class ReloadRule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Limits = ReloadLimits;

    enum class Action {
        // Load the page again.
        Reload,
        // Not yet: the process has not been without an answer for long enough.
        Wait,
        // No reload: too many within the window. The first refusal after a reload.
        Stop,
        // No reload, as already said by `Stop`.
        None,
    };

    explicit ReloadRule(Limits limits = {}) : m_limits(limits) {}

    const Limits& limits() const { return m_limits; }

    // A report, at `now`, that the page's process does not answer.
    Action unresponsive(TimePoint now);
    // The process answers again, or a navigation completed: the episode is over.
    void answered();
    // The page's process ended at `now`.
    Action exited(TimePoint now);

private:
    Action reload(TimePoint now);

    Limits m_limits;
    std::optional<TimePoint> m_episode_start;
    TimePoint m_last_report{};
    std::deque<TimePoint> m_reloads;
    bool m_stopped = false;
};

// How the backends name an action in a `WebProcessFailed` event ("reload", "wait",
// "reloads-stopped", "none").
std::string_view reload_action_name(ReloadRule::Action action);

}  // namespace kelvo::shell
