// The operating system's own HTTP client, for HEAD requests: WinHTTP on Windows, with the
// system's certificate store, TLS stack and the user's proxy settings. Only the Windows build
// has it; elsewhere the connectivity layer speaks HTTP through libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::platform {

struct SystemHttpSettings {
    // Limit for establishing a new connection, TLS handshake included.
    std::chrono::milliseconds connect_timeout{0};
    // Limit for a whole request, from sending it until the response head has arrived.
    std::chrono::milliseconds total_timeout{0};
    // An idle connection is reused only while it has been unused for less than this.
    std::chrono::seconds idle_connection_lifetime{0};
};

// One client; safe to use from several threads at once. It keeps connections per origin and
// reuses them for its later requests. What goes on the wire: HTTP/1.1; the Host header and
// "Accept: */*" and what the system's stack always adds; no user agent, no cookies; redirects
// never followed; only http and https URLs. Proxies: the proxy environment variables
// (http_proxy, https_proxy, all_proxy, no_proxy) when set, else the user's Internet Settings.
class SystemHttpClient {
public:
    static Result<std::unique_ptr<SystemHttpClient>> create(const SystemHttpSettings& settings);

    ~SystemHttpClient();
    SystemHttpClient(const SystemHttpClient&) = delete;
    SystemHttpClient& operator=(const SystemHttpClient&) = delete;

    // Sends a HEAD request for `url` and waits for the response head: its status code, whatever
    // it is, or an error text on every failure.
    Result<std::uint16_t> head(std::string_view url);

    struct Impl;

private:
    explicit SystemHttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The name of the system's TLS stack that the client uses ("Schannel").
std::string system_tls_name();

}  // namespace kelvo::platform
