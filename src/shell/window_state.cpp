#include "shell/window_state.h"

#include "shell/app.h"
#include "shell/user_folders.h"

namespace kelvo::shell {

WindowStateFacility::WindowStateFacility(WindowStateOptions options)
    : m_options(std::move(options)) {}

Result<void> WindowStateFacility::on_build(AppHandle& app) {
    std::filesystem::path folder;
    if (m_options.folder) {
        folder = *m_options.folder;
    } else {
        auto settings = user_config_folder();
        if (!settings) {
            return {};
        }
        folder = settings.value() / app.context().config.identifier;
    }
    std::lock_guard lock(m_mutex);
    m_file = folder / m_options.file_name;
    m_states = read_window_states(*m_file);
    return {};
}

std::optional<std::filesystem::path> WindowStateFacility::file() const {
    std::lock_guard lock(m_mutex);
    return m_file;
}

void WindowStateFacility::capture(const Window& window) {
    // The window is asked first, without the lock: its answers may raise window events that
    // come back here.
    const bool maximized = window.is_maximized().value_or(false);
    const bool minimized = window.is_minimized().value_or(false);
    const auto size = window.inner_size();
    const auto position = window.outer_position();

    std::lock_guard lock(m_mutex);
    auto [entry, added] = m_states.try_emplace(window.label());
    WindowStateRecord& record = entry->second;
    // A maximized or minimized window's size and position are not the ones to come back to,
    // except for a window that has had no other yet.
    const bool normal = !maximized && !minimized;
    if (size && (normal || added)) {
        record.width = size.value().width;
        record.height = size.value().height;
    }
    if (position && (normal || added)) {
        record.prev_x = position.value().x;
        record.prev_y = position.value().y;
    }
    // A maximized window's own position tells on which screen it is maximized.
    if (position && !minimized) {
        record.x = position.value().x;
        record.y = position.value().y;
    }
    if (!minimized) {
        record.maximized = maximized;
    }
    record.visible = true;
    record.decorated = true;
    record.fullscreen = false;
}

void WindowStateFacility::on_window_created(Window& window) {
    std::optional<WindowStateRecord> saved;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_states.find(window.label()); found != m_states.end()) {
            saved = found->second;
        }
    }
    // The saved geometry, or else the one the window was made with, fitted to the monitors there
    // are now: the saved one may be from a monitor that is gone, the configured one too big for
    // this one.
    auto size = window.inner_size();
    auto position = window.outer_position();
    if (saved && saved->width > 0 && saved->height > 0) {
        size = PhysicalSize{saved->width, saved->height};
    }
    if (saved) {
        // A maximized window first goes back to where it was before, so that un-maximizing it
        // later brings it there.
        position = saved->maximized ? PhysicalPosition{saved->prev_x, saved->prev_y}
                                    : PhysicalPosition{saved->x, saved->y};
    }
    // A window made maximized or full-screen is left as it was made.
    const bool made_full =
        !saved && (window.is_maximized().value_or(false) || window.is_fullscreen().value_or(false));
    if (size && position && !made_full) {
        (void)window.place(*position, *size);
    }
    if (saved && saved->maximized) {
        (void)window.maximize();
    }
    capture(window);
}

void WindowStateFacility::on_window_event(Window& window, const WindowEvent& event) {
    switch (event.kind()) {
        case WindowEvent::Kind::Moved:
        case WindowEvent::Kind::Resized:
        case WindowEvent::Kind::CloseRequested:
            capture(window);
            break;
        default:
            break;
    }
}

void WindowStateFacility::on_run_event(AppHandle& app, const RunEvent& event) {
    if (event.kind() == RunEvent::Kind::Exit) {
        (void)save(app);
    }
}

Result<void> WindowStateFacility::save(const AppHandle& app) {
    for (const Window& window : app.windows()) {
        capture(window);
    }
    std::lock_guard lock(m_mutex);
    if (!m_file) {
        return fail("the window-state file has no folder");
    }
    return write_window_states(*m_file, m_states);
}

}  // namespace kelvo::shell
