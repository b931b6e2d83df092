// The window-state file: each window's size, position and state, kept from one run to the next.
//
// One JSON object with one member per window label; each member's value is an object with, in
// this order: "width", "height" (the inner size, unsigned 32-bit), "x", "y" (the outer position),
// "prev_x", "prev_y" (the last position the window had while neither maximized nor minimized,
// signed 32-bit), "maximized", "visible", "decorated", "fullscreen". Physical pixels throughout.
// Written pretty-printed with an indent of two spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::shell {

struct WindowStateRecord {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const WindowStateRecord&) const = default;
};

// Records by window label.
using WindowStates = std::map<std::string, WindowStateRecord, std::less<>>;

// The records of a file's text. Text that is not a JSON object gives none; a member whose value
// is not an object with all ten members, each of its type and range, is left out on its own.
WindowStates parse_window_states(std::string_view text);

// The file's text for `states`.
std::string serialize_window_states(const WindowStates& states);

// A window-state file holds a few records of a few hundred bytes each; a larger one is not read.
inline constexpr std::size_t window_state_file_limit = 64 * 1024;

// The records of the file at `file`; none when it is missing, unreadable, not a regular file (a
// pipe, a device), larger than `window_state_file_limit` or malformed.
WindowStates read_window_states(const std::filesystem::path& file);

// Writes `states` to `file`, creating its folder when missing and replacing the file whole.
Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace kelvo::shell
