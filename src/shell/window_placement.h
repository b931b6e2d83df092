// Where a window may go so that the user can see and reach it: a size that fits the work area of
// the monitor it is on, and a top edge (where the title bar is) on a monitor. The decision alone,
// without any window system; backends tell the monitors, and `Window` applies the result.
#pragma once

#include <span>

#include "shell/geometry.h"

namespace kelvo::shell {

struct WindowPlacement {
    // The window's top-left corner, frame included.
    PhysicalPosition position;
    // The web view's area.
    PhysicalSize inner;

    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// Places a window whose top-left corner is asked at `position` with the web view's area `inner`;
// `frame` is what the window adds around that area (borders, title bar, menu bar).
//
// The window is on the monitor that holds the longest piece of its top edge. When no monitor
// holds any of it, the window goes to the primary monitor (the first, when none is marked), centred
// in its work area. The inner size is then cut to what that work area leaves once the frame is
// added, and never below 1 (a 0 stays 0). Without monitors the window stays as asked.
WindowPlacement place_window(PhysicalPosition position, PhysicalSize inner, PhysicalSize frame,
                             std::span<const WorkArea> monitors);

}  // namespace kelvo::shell
