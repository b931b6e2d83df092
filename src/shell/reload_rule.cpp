/*
 * Decides reloads through a small state: the start of an episode, the last report, recent reload
 * times, a stopped flag and the failure that was refused. Every reload decision passes through
 * reload(), which applies the window bound and records either a reload or a refusal. unresponsive
 * and retry first call forget_if_answered, so a silence longer than `silence` ends an episode or
 * refusal before a new report counts.
 */
#include "shell/reload_rule.h"

#include <utility>

namespace kelvo::shell {

ReloadRule::Action ReloadRule::unresponsive(TimePoint now) {
    forget_if_answered(now);
    // A page refused for not answering starts no new episode; it goes straight back to the bound.
    if (m_refused == Failure::Unresponsive) {
        // Still the page that was refused: it has been without an answer all along.
        m_last_report = now;
        return reload(now, Failure::Unresponsive);
    }
    if (!m_episode_start) {
        m_episode_start = now;
    }
    m_last_report = now;
    // With `unresponsive` at 10 s, reports at 0, 5 and 12 s give Wait, Wait, then Reload at 12 s.
    if (now - *m_episode_start < m_limits.unresponsive) {
        return Action::Wait;
    }
    m_episode_start.reset();
    return reload(now, Failure::Unresponsive);
}

void ReloadRule::answered() {
    m_episode_start.reset();
    if (m_refused == Failure::Unresponsive) {
        m_refused.reset();
    }
}

void ReloadRule::committed() {
    m_episode_start.reset();
    m_refused.reset();
}

ReloadRule::Action ReloadRule::exited(TimePoint now) {
    m_episode_start.reset();
    return reload(now, Failure::Exited);
}

std::optional<ReloadRule::TimePoint> ReloadRule::retry_at() const {
    if (!m_refused || m_reloads.empty()) {
        return std::nullopt;  // nothing refused, or a bound that allows no reload at all
    }
    return m_reloads.front() + m_limits.window;
}

ReloadRule::Action ReloadRule::retry(TimePoint now) {
    forget_if_answered(now);
    return m_refused ? reload(now, *m_refused) : Action::None;
}

void ReloadRule::forget_if_answered(TimePoint now) {
    // A gap exactly equal to `silence` still counts as the same episode.
    if (now - m_last_report <= m_limits.silence) {
        return;
    }
    // The reports stopped: it answered meanwhile.
    m_episode_start.reset();
    if (m_refused == Failure::Unresponsive) {
        m_refused.reset();
    }
}

ReloadRule::Action ReloadRule::reload(TimePoint now, Failure failure) {
    while (!m_reloads.empty() && now - m_reloads.front() >= m_limits.window) {
        m_reloads.pop_front();
    }
    if (static_cast<int>(m_reloads.size()) >= m_limits.reloads) {
        m_refused = failure;
        // std::exchange sets the flag and returns its old value, so only the first refusal after a
        // reload gives Stop; later ones give None.
        return std::exchange(m_stopped, true) ? Action::None : Action::Stop;
    }
    // A reload that goes through clears both the stopped flag and the refusal.
    m_reloads.push_back(now);
    m_stopped = false;
    m_refused.reset();
    return Action::Reload;
}

std::string_view reload_action_name(ReloadRule::Action action) {
    switch (action) {
        case ReloadRule::Action::Reload:
            return "reload";
        case ReloadRule::Action::Wait:
            return "wait";
        case ReloadRule::Action::Stop:
            return "reloads-stopped";
        case ReloadRule::Action::None:
            return "none";
    }
    // Reached only for a value outside the four enumerators.
    return "none";
}

}  // namespace kelvo::shell
