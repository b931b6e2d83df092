// What the tray's tooltip says about the engine's scanning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::engine {

enum class TrayStatus : std::uint8_t {
    // The engine says that pausing is possible.
    Scanning,
    // The engine says that resuming (and not pausing) is possible.
    Paused,
    // Neither, or the engine did not answer; also the state the tray starts in.
    Waiting,
};

// "يفحص…", "متوقّف مؤقتًا", "في انتظار الفحص".
std::string_view tray_status_label(TrayStatus status);

// The tooltip for `status`: the Arabic product name, " — " (U+2014 between blanks) and the
// status label.
std::string tray_tooltip(TrayStatus status);

}  // namespace kelvo::engine
