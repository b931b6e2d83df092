// The HTTP client behind the reachability probe, and the process-wide set-up of its TLS library.
//
// One interface, one source per backend chosen by the build (libcurl with OpenSSL here). What the
// client does on the wire is fixed by this interface, whatever the backend:
// - HTTP/1.1 only; a TLS connection offers only "http/1.1" in its protocol negotiation;
// - the certificate of an https server is verified against the system's certificate store (or,
//   when the settings name one, against a PEM file of trust anchors that replaces that store);
// - the system's proxy configuration is followed (on Linux the usual proxy environment
//   variables);
// - a HEAD request carries only what the client always sends: the Host header and
//   "Accept: */*"; no user agent, no body, no header of the caller's;
// - redirects are never followed: a 3xx response is itself the answer;
// - only the http and https schemes are requested; any other URL is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::connectivity {

struct HttpClientSettings {
    // Limit for establishing a new connection, TLS handshake included.
    std::chrono::milliseconds connect_timeout{0};
    // Limit for a whole request, from sending it until the response head has arrived.
    std::chrono::milliseconds total_timeout{0};
    // An idle connection is reused only while it has been unused for less than this; an older
    // one is closed when the next request finds it.
    std::chrono::seconds idle_connection_lifetime{0};
    // Empty: the system's certificate store. Otherwise a PEM file whose certificates are the only
    // trust anchors (for a test server's own certificate).
    std::string trust_anchors_file;
};

// One HTTP client; safe to use from several threads at once. Connections are kept per client
// and reused by its later requests.
class HttpClient {
public:
    // Builds a client with `settings`, installing the TLS provider first when it is not
    // installed yet. The error says why the client could not be built.
    static Result<std::unique_ptr<HttpClient>> build(const HttpClientSettings& settings);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a HEAD request for `url` and waits for the response head. Gives the response's
    // status code, whatever it is, or an error text on every failure: a URL the client refuses,
    // a proxy failure, a failed name lookup, a refused or reset connection, a time limit, a TLS
    // failure, a malformed response or a connection closed before a response arrived.
    Result<std::uint16_t> head(std::string_view url);

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The outcome of installing the TLS library's process-wide set-up.
struct TlsProviderInstall {
    // True exactly when this call installed it; false when it was installed already or could not
    // be installed (then a later call may try again).
    bool installed = false;
    // The TLS library's name and version, for the host log (for example "OpenSSL/3.0.2"), or
    // "none" when the HTTP client has no TLS library.
    std::string provider;
};

// Installs the HTTP client's TLS library as the process-wide default. With libcurl this is the
// one-time initialisation of OpenSSL, its TLS library (libcurl itself is loaded and initialised
// when the first client is built); "installed" means that this call performed that initialisation
// successfully. Once installed it stays for
// the whole process. Safe to call from several threads; meant to run before other threads use
// the network.
TlsProviderInstall install_tls_provider();

// The host-log text that reports an installation: "tls provider=NAME installed=true|false".
std::string tls_provider_log_text(const TlsProviderInstall& install);

}  // namespace kelvo::connectivity
