// Desktop entries and the user's default applications, as the freedesktop.org desktop-entry and
// MIME-applications conventions write them (Linux).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/scheme_registration.h"

namespace kelvo::shell::linux_desktop {

// The desktop-file id of an application's URL handler: "<identifier>.url-handler.desktop".
std::string handler_desktop_id(std::string_view identifier);

// The MIME type under which a scheme's handler is filed: "x-scheme-handler/<scheme>".
std::string scheme_mime_type(std::string_view scheme);

// `text` as a desktop-entry string value: "\" as "\\", line feed, tab and carriage return as
// "\n", "\t", "\r".
std::string escape_value(std::string_view text);

// One argument of an Exec key: always quoted, with the quoting's own escapes and then the value
// escapes above, and "%" doubled so it is never read as a field code. Fails when `argument` is
// not UTF-8 (desktop entries are UTF-8 text).
Result<std::string> exec_argument(std::string_view argument);

// The whole desktop entry of `handler`'s URL handler: an application that takes one URL ("%u"),
// runs without a terminal and is not listed among the user's applications.
Result<std::string> handler_desktop_entry(const SchemeHandler& handler);

// `mimeapps` (the text of a mimeapps.list, possibly empty) with `desktop_id` made the first
// default for each of `mime_types` in its "[Default Applications]" group. Other applications
// already named for those types stay behind it; every other line is kept as it is.
std::string with_default_application(std::string_view mimeapps,
                                     const std::vector<std::string>& mime_types,
                                     std::string_view desktop_id);

}  // namespace kelvo::shell::linux_desktop
