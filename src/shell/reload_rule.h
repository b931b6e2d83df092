// When a backend reloads the page of a web view whose web process ended or stopped answering: the
// one rule every backend follows, kept free of any engine and clock so that it is tested alone.
//
// - A process that does not answer is reported by the engine over and over while it stays so
//   (WebView2 every few seconds, at times 15 s apart) or once (WebKitGTK, whose backend then looks
//   again). Such reports make one episode, however far apart they come; a page that is merely
//   busy, on a loaded machine too, keeps its state: it is reloaded only once an episode has gone
//   on for `Limits::unresponsive`. The episode ends when the page answers: a navigation
//   completes, a document commits, the process says it answers again, or the reports stop (none
//   for longer than `Limits::silence`, clearly longer than the engine's pauses between them).
// - A page whose process ends is reloaded, but at most `Limits::reloads` times within
//   `Limits::window`: a page whose process ends at every load is then left as the engine shows it,
//   and that is said once (`Stop`), until a reload is allowed again.
// - A page whose reload was refused is not left so for good: while it stays as it was refused (its
//   process ended and no document has committed since, or its process still does not answer, the
//   reports going on), it is reloaded as soon as the bound allows. The backend asks `retry` at
//   `retry_at()`, the moment the oldest reload leaves the window; a report of a process that
//   still does not answer reloads it from that moment too, without a new episode to wait out.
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
    // No report of a process that does not answer for longer than this: it answered meanwhile.
    // Twice the longest pause WebView2 makes between its reports of one hang.
    std::chrono::milliseconds silence{std::chrono::seconds(30)};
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
    // The process answers again, or a navigation completed: the episode is over, and a page
    // refused for not answering answers.
    void answered();
    // A document committed in the page's process (another page, or this one loaded anew): the
    // page answers, and a page refused after its process ended shows a live document again.
    void committed();
    // The page's process ended at `now`.
    Action exited(TimePoint now);

    // A page whose reload was refused and that has not come back since: the moment a reload is
    // allowed again, for the backend to call `retry` then. None otherwise.
    std::optional<TimePoint> retry_at() const;
    // The moment `retry_at()` named has come: `Reload` when the page is still as it was refused
    // and a reload is allowed, `None` otherwise (the backend then asks `retry_at()` again).
    Action retry(TimePoint now);

private:
    enum class Failure { Exited, Unresponsive };

    Action reload(TimePoint now, Failure failure);
    // A page whose reports have stopped answers again: its episode, or its refusal for not
    // answering, is over.
    void forget_if_answered(TimePoint now);

    Limits m_limits;
    std::optional<TimePoint> m_episode_start;
    TimePoint m_last_report{};
    std::deque<TimePoint> m_reloads;
    bool m_stopped = false;
    // What the page was refused a reload for, while it has not come back since.
    std::optional<Failure> m_refused;
};

// How the backends name an action in a `WebProcessFailed` event ("reload", "wait",
// "reloads-stopped", "none").
std::string_view reload_action_name(ReloadRule::Action action);

}  // namespace kelvo::shell
