#include "shell/reload_rule.h"

#include <utility>

namespace kelvo::shell {

ReloadRule::Action ReloadRule::unresponsive(TimePoint now) {
    if (!m_episode_start || now - m_last_report > m_limits.unresponsive) {
        m_episode_start = now;  // the reports had stopped: a new episode
    }
    m_last_report = now;
    if (now - *m_episode_start < m_limits.unresponsive) {
        return Action::Wait;
    }
    m_episode_start.reset();
    return reload(now);
}

void ReloadRule::answered() {
    m_episode_start.reset();
}

ReloadRule::Action ReloadRule::exited(TimePoint now) {
    m_episode_start.reset();
    return reload(now);
}

ReloadRule::Action ReloadRule::reload(TimePoint now) {
    while (!m_reloads.empty() && now - m_reloads.front() >= m_limits.window) {
        m_reloads.pop_front();
    }
    if (static_cast<int>(m_reloads.size()) >= m_limits.reloads) {
        return std::exchange(m_stopped, true) ? Action::None : Action::Stop;
    }
    m_reloads.push_back(now);
    m_stopped = false;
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
    return "none";
}

}  // namespace kelvo::shell
