// The window-state facility: each window's size, position and maximized state, kept in the
// window-state file (see window_state_file.h) from one run to the next.
//
// A window's saved state is restored when the window is created, fitted to the monitors the
// display has then (`Window::place`): a window saved on a monitor that is gone comes back centred
// on the primary one, and no window comes back bigger than its monitor's work area; a window
// without saved state is fitted the same way from the size and place it was made with. What is
// saved is what the window reports of itself. Every window's state is saved
// when the run ends (the `Exit` event, which the facility sees before the application's own
// handler), and a window that is closed during the run leaves its last state behind for that
// save. Visibility, decorations and full-screen state are neither taken from windows nor
// restored; the file holds them with fixed values. A missing, unreadable or malformed file is
// ignored and replaced at the next save; windows the run did not open keep their records.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "shell/facility.h"
#include "shell/window_state_file.h"

namespace kelvo::shell {

inline constexpr std::string_view default_window_state_file_name = ".window-state.json";

struct WindowStateOptions {
    std::string file_name = std::string(default_window_state_file_name);
    // The folder of the file; by default the user's settings folder (`user_config_folder`)
    // joined with the application's identifier.
    std::optional<std::filesystem::path> folder;
};

class WindowStateFacility final : public Facility {
public:
    static constexpr std::string_view facility_name = "window-state";

    explicit WindowStateFacility(WindowStateOptions options = {});

    std::string_view name() const override { return facility_name; }

    // Settles the file's path and reads it. Without a folder for it (no home folder at all) the
    // facility keeps nothing, and the build goes on.
    Result<void> on_build(AppHandle& app) override;
    void on_window_created(Window& window) override;
    void on_window_event(Window& window, const WindowEvent& event) override;
    void on_run_event(AppHandle& app, const RunEvent& event) override;

    // The file's path, when it could be settled.
    std::optional<std::filesystem::path> file() const;

    // Takes the state of every open window and writes the file (main thread).
    Result<void> save(const AppHandle& app);

private:
    // Takes `window`'s state into its record; a window that is maximized or minimized keeps the
    // size and position it had before (main thread).
    void capture(const Window& window);

    WindowStateOptions m_options;
    mutable std::mutex m_mutex;
    std::optional<std::filesystem::path> m_file;
    WindowStates m_states;
};

}  // namespace kelvo::shell
