// The application mark at 32 x 32 pixels, decoded at build time from the first image of
// icons/icon.ico, so that the program carries no image decoder. Read-only program data.
#pragma once

#include <array>
#include <cstdint>

namespace kelvo::config {

inline constexpr std::uint32_t window_icon_width = 32;
inline constexpr std::uint32_t window_icon_height = 32;

// Straight-alpha RGBA, rows from the top, 128 bytes a row.
extern const std::array<std::uint8_t, window_icon_width * window_icon_height * 4> WINDOW_ICON_RGBA;

}  // namespace kelvo::config
