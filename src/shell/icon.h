// An image for a window or tray icon: straight-alpha RGBA pixels, four bytes a pixel, rows from
// the top. The shell keeps its own copy of the pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace kelvo::shell {

class Icon {
public:
    // Fails unless `rgba` holds exactly width x height x 4 bytes and neither side is 0.
    static Result<Icon> from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                  std::uint32_t height);

    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    const std::vector<std::uint8_t>& rgba() const { return m_rgba; }

    friend bool operator==(const Icon&, const Icon&) = default;

private:
    Icon(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
        : m_rgba(std::move(rgba)), m_width(width), m_height(height) {}

    std::vector<std::uint8_t> m_rgba;
    std::uint32_t m_width;
    std::uint32_t m_height;
};

}  // namespace kelvo::shell
