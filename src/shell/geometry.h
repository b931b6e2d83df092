// Sizes and positions of windows, in physical pixels (the display's own pixels, after scaling).
#pragma once

#include <cstdint>

namespace kelvo::shell {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// The part of one monitor that windows may cover (the monitor without the panels and task bars
// the desktop keeps on it), in the same coordinates as window positions.
struct WorkArea {
    PhysicalPosition origin;
    PhysicalSize size;
    bool primary = false;

    friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

}  // namespace kelvo::shell
