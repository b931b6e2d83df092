// Making the program the current user's handler of its URL schemes, so that opening a link of
// such a scheme anywhere in the system starts the program with the link as its one argument.
//
// Registration writes only to the user's own places: on Linux a desktop entry in
// $XDG_DATA_HOME/applications and the defaults in $XDG_CONFIG_HOME/mimeapps.list; on Windows the
// keys under HKEY_CURRENT_USER\Software\Classes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::shell {

struct SchemeHandler {
    // The application's reverse-domain identifier; it names what the registration writes.
    std::string identifier;
    // The name under which the system lists the handler.
    std::string display_name;
    // The program to start with the link.
    std::filesystem::path executable;
    // The schemes, without ":".
    std::vector<std::string> schemes;
};

// True when `scheme` is a URL scheme: an ASCII letter followed by letters, digits, "+", "-" and
// "." (only lower case, as schemes are compared).
bool is_registrable_scheme(std::string_view scheme);

// Registers `handler` for every one of its schemes, replacing an earlier registration of the same
// identifier. Fails, before writing anything, when a scheme is not registrable or the program's
// path cannot be written into the registration; fails with the system's text when writing fails.
Result<void> register_scheme_handler(const SchemeHandler& handler);

}  // namespace kelvo::shell
