/*
 * Checks the size of a caller's RGBA buffer and copies its pixels into a new Icon, so the icon
 * never points into the caller's memory.
 */
#include "shell/icon.h"

#include <string>

namespace kelvo::shell {

Result<Icon> Icon::from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                             std::uint32_t height) {
    if (width == 0 || height == 0) {
        return fail("an icon needs a width and a height above 0");
    }
    // Widened to 64 bits before multiplying rather than multiplied in 32 bits; for example, 3 x 2
    // pixels need 24 bytes.
    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    if (rgba.size() != expected) {
        return fail("an RGBA icon of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels needs " + std::to_string(expected) + " bytes, not " +
                    std::to_string(rgba.size()));
    }
    return Icon(std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width, height);
}

}  // namespace kelvo::shell
