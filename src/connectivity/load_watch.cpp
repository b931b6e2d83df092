/*
 * Turns each completed navigation of the main window into a host-log line and, for failures while
 * on the app origin, a merged value in the shared `LoadOutcome`. `install_load_watch` hands the
 * engine a closure that owns shared copies of the origin flag and the outcome. Each completion
 * runs `handle_navigation_completed`, which reads the result, logs it through `nav_failed_line`,
 * classes it with `classify_load_failure` and merges it with `fold_load_outcome`.
 */
#include "connectivity/load_watch.h"

#include <array>
#include <cstdio>
#include <utility>

#include "host/host_log.h"

namespace kelvo::connectivity {

namespace {

using host::LoadOutcome;

// Indexed by status number: the name at position 7 is the one written for status 7, so the order
// must follow the numbering and the size must grow with each name added.
constexpr std::array<std::string_view, 19> kStatusNames = {
    "Unknown",
    "CertificateCommonNameIsIncorrect",
    "CertificateExpired",
    "ClientCertificateContainsErrors",
    "CertificateRevoked",
    "CertificateIsInvalid",
    "ServerUnreachable",
    "Timeout",
    "ErrorHttpInvalidServerResponse",
    "ConnectionAborted",
    "ConnectionReset",
    "Disconnected",
    "CannotConnect",
    "HostNameNotResolved",
    "OperationCanceled",
    "RedirectFailed",
    "UnexpectedError",
    "ValidAuthenticationCredentialsRequired",
    "ValidProxyAuthenticationCredentialsRequired",
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// Status 7 gives "Timeout"; -1 turns into 4294967295 after the cast, which is past the 19 entries
// and so gives "Unnamed".
std::string_view web_error_status_name(std::int32_t status) {
    // Unsigned, so that a negative status falls outside the table.
    const auto index = static_cast<std::uint32_t>(status);
    return index < kStatusNames.size() ? kStatusNames[index] : std::string_view("Unnamed");
}

std::optional<LoadOutcome::Value> classify_load_failure(std::int32_t status, bool on_app_origin) {
    if (!on_app_origin) {
        return std::nullopt;
    }
    using S = shell::WebErrorStatus;
    // The cast relies on `WebErrorStatus` using the same numbers as the raw status; statuses not
    // listed, certificate, redirect and credential ones alike, and values matching no enumerator
    // fall to `default`.
    switch (static_cast<S>(status)) {
        case S::Unknown:
        case S::ServerUnreachable:
        case S::Timeout:
        case S::ConnectionAborted:
        case S::ConnectionReset:
        case S::Disconnected:
        case S::CannotConnect:
        case S::HostNameNotResolved:
            return LoadOutcome::NetworkFailure;
        case S::OperationCanceled:
            return std::nullopt;
        default:
            return LoadOutcome::OtherFailure;
    }
}

// `compare_exchange_weak` may fail even without a rival write, so the loop recomputes and retries;
// a stored `OtherFailure` with a `NetworkFailure` coming in stores `NetworkFailure`.
void fold_load_outcome(LoadOutcome& outcome, LoadOutcome::Value failure) {
    std::uint8_t stored = outcome.load();
    for (;;) {
        const std::uint8_t merged =
            failure == LoadOutcome::NetworkFailure || stored == LoadOutcome::NetworkFailure
                ? LoadOutcome::NetworkFailure
                : LoadOutcome::OtherFailure;
        // On a lost race `stored` now holds what the other thread left; merge with that.
        if (outcome.compare_exchange_weak(stored, merged)) {
            return;
        }
    }
}

std::string nav_failed_line(std::int32_t status, bool on_app_origin) {
    std::string line = "nav failed status=";
    line += std::to_string(status);
    line += ' ';
    line += web_error_status_name(status);
    line += " toward=";
    line += on_app_origin ? "app" : "other";
    return line;
}

std::string native_error_text(const shell::NativeError& error) {
    std::string_view message = error.message;
    // Trailing white space is trimmed so it does not sit before the code: "Failed\r\n" with code 5
    // becomes "Failed (0x00000005)".
    while (!message.empty() && is_blank(message.back())) {
        message.remove_suffix(1);
    }
    std::array<char, 16> code{};
    std::snprintf(code.data(), code.size(), "0x%08X", static_cast<unsigned>(error.code));
    std::string text;
    if (message.empty()) {
        text = code.data();
    } else {
        text = std::string(message) + " (" + code.data() + ")";
    }
    return host::sanitize_log_text(text);
}

Result<void, shell::NativeError> handle_navigation_completed(
    const shell::NavigationCompletedArgs* args, const host::OnAppOrigin& on_app_origin,
    LoadOutcome& outcome) {
    if (args == nullptr) {
        return {};
    }
    // Both fields are read before the success value is looked at, so a read error on either is
    // handed back even for a navigation that succeeded.
    auto success = args->is_success();
    if (!success) {
        return Err<shell::NativeError>{success.error()};
    }
    auto status = args->web_error_status();
    if (!status) {
        return Err<shell::NativeError>{status.error()};
    }
    if (success.value()) {
        return {};
    }
    // The origin flag is read when the completion arrives, not when the navigation began; the log
    // line is written for every failure, cancelled and off-origin ones included.
    const bool on_app = on_app_origin.load();
    const auto failure = classify_load_failure(status.value(), on_app);
    host::append_host_log(nav_failed_line(status.value(), on_app));
    if (failure) {
        fold_load_outcome(outcome, *failure);
    }
    return {};
}

void install_load_watch(shell::NativeWebview& controller,
                        std::shared_ptr<host::OnAppOrigin> on_app_origin,
                        std::shared_ptr<LoadOutcome> outcome,
                        std::shared_ptr<host::LoadResultsOn> results_on) {
    auto core = controller.core_webview();
    if (!core) {
        host::append_host_log("load results off error=" + native_error_text(core.error()));
        return;
    }
    // The closure owns the origin flag and outcome through their shared pointers, so both live as
    // long as the registration; `results_on` is not captured and is set only after this succeeds.
    auto added = core.value()->add_navigation_completed(
        [on_app_origin = std::move(on_app_origin),
         outcome = std::move(outcome)](const shell::NavigationCompletedArgs* args) {
            return handle_navigation_completed(args, *on_app_origin, *outcome);
        });
    if (!added) {
        host::append_host_log("load results off error=" + native_error_text(added.error()));
        return;
    }
    results_on->store(true);
}

}  // namespace kelvo::connectivity
