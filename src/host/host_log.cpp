/*
 * Holds the host log's location in process globals, settled once, and appends timestamped lines to
 * it. settle_host_log_path computes the path under call_once and publishes it through an atomic
 * flag. host_log_path hands the path out only after that publication. The panic hook formats a
 * sanitised line, writes it through append_host_log, and then chains to the hook it replaced.
 */
#include "host/host_log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/guarded.h"
#include "base/utf8.h"
#include "config/constants.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace kelvo::host {

namespace {

// The host reports the product's own platform in its log lines.
constexpr std::string_view log_os = "windows";
// The cap counts Unicode scalar values in sanitize_log_text, not bytes.
constexpr std::size_t sanitized_length = 400;

// Written once by `settle_host_log_path`, read afterwards from any thread.
std::optional<std::filesystem::path> g_host_log_path;
// Stored with release after g_host_log_path is written and loaded with acquire, so a reader that
// sees true also sees the finished path.
std::atomic<bool> g_settled{false};
std::once_flag g_settle_once;

}  // namespace

std::optional<std::filesystem::path> host_log_path_for(
    const platform::Variable& local_app_data, std::string_view identifier,
    const std::optional<std::filesystem::path>& when_unset) {
    // The fallback applies only to an Unset reading; a reading that is blank after trimming still
    // gives no path, even when a fallback exists.
    if (local_app_data.state == platform::Variable::State::Unset && when_unset) {
        return *when_unset / platform::path_from_utf8(identifier) / "logs" / "host.log";
    }
    // Any other state, such as a value that is not valid Unicode, leaves the run without a log.
    if (local_app_data.state != platform::Variable::State::Text) {
        return std::nullopt;
    }
    // Trimming means " C:\Data " gives C:\Data\<identifier>\logs\host.log, while a value of only
    // white space gives no path.
    std::string_view folder = utf8::trim_white_space(local_app_data.text);
    if (folder.empty()) {
        return std::nullopt;
    }
    return platform::path_from_utf8(folder) / platform::path_from_utf8(identifier) / "logs" /
           "host.log";
}

void settle_host_log_path(std::string_view identifier) {
    std::call_once(g_settle_once, [&] {
        const platform::Variable local_app_data = platform::read_variable("LOCALAPPDATA");
        std::optional<std::filesystem::path> when_unset;
        if (local_app_data.state == platform::Variable::State::Unset) {
            // The local state folder is looked up only when the variable is unset; if that lookup
            // fails, there is no fallback.
            if (auto folder = platform::local_state_folder(); folder.ok()) {
                when_unset = *folder;
            }
        }
        g_host_log_path = host_log_path_for(local_app_data, identifier, when_unset);
        g_settled.store(true, std::memory_order_release);
    });
}

const std::optional<std::filesystem::path>& host_log_path() {
    // A function-local empty optional keeps the returned reference valid for callers before
    // settling.
    static const std::optional<std::filesystem::path> unsettled;
    return g_settled.load(std::memory_order_acquire) ? g_host_log_path : unsettled;
}

void append_host_log(std::string_view message) {
    append_log_line(host_log_path(), message);
}

void append_log_line(const std::optional<std::filesystem::path>& file, std::string_view message) {
    if (!file) {
        return;
    }
    (void)platform::create_folders(file->parent_path());
    auto opened = platform::open_for_append(*file);
    if (!opened) {
        return;
    }
    // The timestamp is taken when the line is written, not when the message was formed.
    std::string line = std::to_string(log_seconds(platform::wall_clock_since_epoch()));
    line += ' ';
    line += message;
    line += '\n';
    (void)opened->write(line);
}

std::uint64_t log_seconds(std::chrono::nanoseconds since_epoch) {
    // A negative reading would wrap in the unsigned cast, so it clamps to 0; otherwise 1.9 s gives
    // 1.
    if (since_epoch.count() < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string sanitize_log_text(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    // The count is in scalar values, so 500 three-byte characters are cut to 400 characters, which
    // is 1200 bytes.
    for (std::size_t count = 0; count < sanitized_length && pos < text.size(); ++count) {
        char32_t c = 0;
        // A sequence that next_scalar rejects is replaced by U+FFFD.
        if (!utf8::next_scalar(text, pos, c)) {
            c = U'\uFFFD';
        }
        // This covers C0 controls, including tab and newline, as well as DEL and the C1 range, so
        // outside text cannot split a log line.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            c = U' ';
        }
        utf8::append(out, c);
    }
    return out;
}

std::string panic_log_line(const PanicInfo& info) {
    std::string line = "panic os=";
    line += log_os;
    line += " version=";
    line += config::version_text;
    line += " at=";
    // A panic without a location is reported as "unknown".
    line += info.location ? info.location->to_string() : std::string("unknown");
    line += " message=";
    // A payload that is not text gives an empty message.
    line += sanitize_log_text(info.message.value_or(""));
    return line;
}

void log_panic(const PanicInfo& info, const PanicHook& previous) {
    append_host_log(panic_log_line(info));
    // With no earlier hook, the default hook runs, so the standard panic report still happens.
    if (previous) {
        previous(info);
    } else {
        default_panic_hook(info);
    }
}

void install_log_panic() {
    // The new hook may run on another thread before the replaced one is known: it then waits
    // for this lock, which is held until the replaced hook is stored.
    auto previous = std::make_shared<Guarded<PanicHook>>();
    // The lock is held until this function returns, which is after set_panic_hook's result is
    // stored.
    auto stored = previous->lock();
    *stored = set_panic_hook([previous](const PanicInfo& info) {
        // The lock guard is a temporary, so the lock is held only while the hook is copied; the
        // chained hook runs with the lock released.
        PanicHook chained = *previous->lock();
        log_panic(info, chained);
    });
}

}  // namespace kelvo::host
