// Texts shared by the platforms' file sources.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo::platform::detail {

inline constexpr char not_regular_file_text[] = "not a regular file";

inline std::string too_large_text(std::size_t max_bytes) {
    return "larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace kelvo::platform::detail
