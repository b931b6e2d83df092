#include "platform/posix/system_error_posix.h"

#include <cstring>

namespace kelvo::platform::posix {

std::string system_error_text(int code) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kelvo::platform::posix
