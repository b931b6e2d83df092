#include "shell/window_placement.h"

#include <algorithm>
#include <cstdint>

namespace kelvo::shell {

namespace {

// All arithmetic in 64 bits: a position near the end of its range plus a size past 2^31 must not
// wrap.
std::int64_t end_of(std::int32_t start, std::uint32_t length) {
    return std::int64_t{start} + length;
}

// How much of the row from `x` (`width` long) at height `y` lies in `area`.
std::int64_t edge_on(const WorkArea& area, std::int32_t x, std::int64_t width, std::int32_t y) {
    if (y < area.origin.y || y >= end_of(area.origin.y, area.size.height)) {
        return 0;
    }
    const std::int64_t from = std::max<std::int64_t>(x, area.origin.x);
    const std::int64_t to =
        std::min(std::int64_t{x} + width, end_of(area.origin.x, area.size.width));
    return std::max<std::int64_t>(0, to - from);
}

// `wanted` cut to what `room` leaves after `frame`; at least 1 unless `wanted` is 0.
std::uint32_t fit(std::uint32_t wanted, std::uint32_t room, std::uint32_t frame) {
    const std::int64_t left = std::max<std::int64_t>(1, std::int64_t{room} - frame);
    return static_cast<std::uint32_t>(std::min<std::int64_t>(wanted, left));
}

// The start that centres `length` in the span from `start` that is `room` long, but not before
// `start`.
std::int32_t centred(std::int32_t start, std::uint32_t room, std::int64_t length) {
    return static_cast<std::int32_t>(start + std::max<std::int64_t>(0, (room - length) / 2));
}

}  // namespace

WindowPlacement place_window(PhysicalPosition position, PhysicalSize inner, PhysicalSize frame,
                             std::span<const WorkArea> monitors) {
    if (monitors.empty()) {
        return {position, inner};
    }
    const std::int64_t outer_width = std::int64_t{inner.width} + frame.width;
    const WorkArea* on = nullptr;
    std::int64_t longest = 0;
    for (const WorkArea& area : monitors) {
        if (const std::int64_t piece = edge_on(area, position.x, outer_width, position.y);
            piece > longest) {
            on = &area;
            longest = piece;
        }
    }
    const bool reachable = on != nullptr;
    if (!reachable) {
        const auto primary = std::find_if(monitors.begin(), monitors.end(),
                                          [](const WorkArea& area) { return area.primary; });
        on = primary != monitors.end() ? &*primary : &monitors.front();
    }
    const PhysicalSize fitted{fit(inner.width, on->size.width, frame.width),
                              fit(inner.height, on->size.height, frame.height)};
    if (reachable) {
        return {position, fitted};
    }
    return {{centred(on->origin.x, on->size.width, std::int64_t{fitted.width} + frame.width),
             centred(on->origin.y, on->size.height, std::int64_t{fitted.height} + frame.height)},
            fitted};
}

}  // namespace kelvo::shell
