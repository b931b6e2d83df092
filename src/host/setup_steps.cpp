/*
 * Settles the app origin from the environment, falling back on the built-in origin for any
 * unusable value, and picks a free loopback port for the engine.
 */
#include "host/setup_steps.h"

#include <utility>

#include "base/utf8.h"
#include "config/constants.h"
#include "platform/socket.h"
#include "policy/url_policy.h"
#include "url/url.h"

namespace kelvo::host {

std::string app_origin_from(const platform::Variable& public_app_url) {
    const std::string fallback(config::default_app_origin);
    // An unset or non-text variable falls back.
    if (public_app_url.state != platform::Variable::State::Text) {
        return fallback;
    }
    std::string_view trimmed = utf8::trim_white_space(public_app_url.text);
    if (trimmed.empty()) {
        return fallback;
    }
    auto parsed = url::Url::parse(trimmed);
    if (!parsed || parsed->hostname().empty()) {
        return fallback;
    }
    // Plain http is accepted only for a loopback host, and any scheme other than http or https
    // falls back.
    if (parsed->scheme() == "http") {
        if (!policy::is_loopback_host(parsed->hostname())) {
            return fallback;
        }
    } else if (parsed->scheme() != "https") {
        return fallback;
    }
    if (!parsed->username().empty() || !parsed->password().empty()) {
        return fallback;
    }
    return parsed->origin().serialize();
}

std::string resolve_app_origin() {
    return app_origin_from(platform::read_variable("KELVO_PUBLIC_APP_URL"));
}

Result<std::uint16_t> pick_engine_port() {
    // Port 0 lets the system choose the port, and 128 is the listen backlog.
    auto listener = platform::listen_tcp({platform::ipv4_loopback, 0}, 128);
    if (!listener) {
        return fail(listener.error());
    }
    // The listener closes on return: nothing holds the port until the engine binds it.
    return listener->port();
}

}  // namespace kelvo::host
