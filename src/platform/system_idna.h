// The operating system's own IDNA conversion (Windows only: IdnToAscii).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::platform {

// ToASCII of `domain` (UTF-8) by IdnToAscii, without the STD3 ASCII rules and without unassigned
// code points; empty when the system refuses the name.
std::optional<std::string> system_idn_to_ascii(std::string_view domain);

}  // namespace kelvo::platform
