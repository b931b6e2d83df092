// The system's text for an errno value, shared by the POSIX sources of this folder.
#pragma once

#include <string>

namespace kelvo::platform::posix {

// "No such file or directory (os error 2)": the system's own wording and the number behind it.
std::string system_error_text(int code);

}  // namespace kelvo::platform::posix
