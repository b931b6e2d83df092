// Random bytes from the operating system's random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace kelvo::platform {

// Fills `out` completely, or fails with the system's error text.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace kelvo::platform
