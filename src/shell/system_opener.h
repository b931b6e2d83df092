// Opening a URL with whatever the user's system opens such URLs with (the default browser for web
// pages, the mail program for mail links, ...).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace kelvo::shell {

// True when `url` can be handed to the system's opener: it begins with a scheme of at least two
// characters (an ASCII letter, then letters, digits, "+", "-", ".") and ":", and holds no ASCII
// control character. So it can never be taken for a command-line option or, on Windows, for a
// path on a drive ("C:\..."), which the system would run rather than open.
bool is_openable_url(std::string_view url);

// Opens `url`, passed on as one argument and never through a shell. Returns once the opener has
// been started; the opener's own outcome is not waited for (a browser may run for a long time).
// With `program`, that program is started with `url` as its only argument instead of the
// system's opener. Fails when `url` is not openable or the opener cannot be started.
// Linux: `xdg-open` found on PATH. Windows: ShellExecuteW with the verb "open".
Result<void> open_with_system(std::string_view url,
                              const std::optional<std::filesystem::path>& program = std::nullopt);

namespace detail {

// Starts `program` with `url` as its only argument and lets it run. Its exit is collected by the
// one thread that waits for every opener started this way, which runs while any is left.
Result<void> start_opener_program(const std::filesystem::path& program, std::string_view url);

// The system's own opener, per operating system.
Result<void> open_with_default_opener(std::string_view url);

}  // namespace detail

}  // namespace kelvo::shell
