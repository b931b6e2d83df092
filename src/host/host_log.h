// The host log: one plain-text file, one line per message, "{seconds} {message}\n".
//
// Its place is settled once at start-up from LOCALAPPDATA and the application identifier (where a
// Linux session leaves LOCALAPPDATA unset, from its local state folder instead); when it cannot be
// formed, nothing is logged for the whole run. Every failure of the log loses that one
// line and nothing else: no retry, no report, no error to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/panic.h"
#include "platform/environment.h"

namespace kelvo::host {

// The host-log file for a reading of LOCALAPPDATA: the folder it names, trimmed of Unicode
// White_Space at both ends, joined with `identifier`, "logs" and "host.log". When the variable is
// unset, `when_unset` takes the folder's place; absent when there is none, and when the variable
// is not valid Unicode or blank after trimming.
std::optional<std::filesystem::path> host_log_path_for(
    const platform::Variable& local_app_data, std::string_view identifier,
    const std::optional<std::filesystem::path>& when_unset = std::nullopt);

// Reads LOCALAPPDATA and settles `host_log_path` from it, on the first call only; later calls
// change nothing. Call it at start-up, before the log is used. Where the variable is unset, the
// platform's local state folder stands in for it (Linux: $XDG_STATE_HOME, else
// ~/.local/state), so that a run on a desktop that never sets LOCALAPPDATA still leaves a log;
// Windows has none, and there an unset variable means no log.
void settle_host_log_path(std::string_view identifier);

// The settled host-log file; absent before settling and when it could not be formed.
const std::optional<std::filesystem::path>& host_log_path();

// Appends one line with `message` to the settled host log; does nothing when there is none. The
// message is written as it stands: outside text goes through `sanitize_log_text` first.
void append_host_log(std::string_view message);

// Appends one line to `file` (nothing when absent): creates the file's folder with its parents,
// opens the file for appending with sharing, writes the line in one piece and closes the file.
void append_log_line(const std::optional<std::filesystem::path>& file, std::string_view message);

// The line's leading number for a wall-clock reading: whole seconds since 1970-01-01 UTC,
// truncated; 0 for a reading before 1970.
std::uint64_t log_seconds(std::chrono::nanoseconds since_epoch);

// Makes outside text safe for one log line: each control character (U+0000 to U+001F and U+007F
// to U+009F) becomes a space, and the text is cut after 400 characters (Unicode scalar values,
// not bytes). A byte sequence that is not UTF-8 counts as one character and becomes U+FFFD.
std::string sanitize_log_text(std::string_view text);

// "panic os=windows version=0.1.0 at={file:line:column or unknown} message={sanitised message}";
// the message is empty when the panic's payload was not text.
std::string panic_log_line(const PanicInfo& info);

// Writes the panic's line to the host log, then runs `previous` with the same information.
void log_panic(const PanicInfo& info, const PanicHook& previous);

// Makes `log_panic` the process's panic hook, holding the hook it replaces as `previous`.
void install_log_panic();

}  // namespace kelvo::host
