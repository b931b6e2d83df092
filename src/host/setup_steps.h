// The values that setup settles first: the app origin and the engine's loopback port.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/environment.h"

namespace kelvo::host {

// The app origin for a reading of KELVO_PUBLIC_APP_URL: the ASCII serialization of the origin of
// the value trimmed of Unicode White_Space, when it parses as an absolute URL with a host, is
// https (or http to a loopback host) and carries no user name or password; otherwise the built-in
// `config::default_app_origin`. Nothing is logged either way.
std::string app_origin_from(const platform::Variable& public_app_url);

// `app_origin_from` of the process's KELVO_PUBLIC_APP_URL.
std::string resolve_app_origin();

// A free loopback port: binds a socket to 127.0.0.1 port 0, listens, reads the port the system
// chose and closes the socket again. Fails with the socket's error text.
Result<std::uint16_t> pick_engine_port();

}  // namespace kelvo::host
