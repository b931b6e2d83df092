// A page loader for the headless backend that fetches pages over HTTP and HTTPS for real, so that
// a program on the headless backend loads its pages the way a browser engine would.
//
// On the wire: a GET with the web view's user agent; the certificate of an https server checked
// against the system's certificate store (or a PEM file of trust anchors named in the settings);
// the system's proxy settings (on Linux the usual proxy environment variables); cookies kept
// between loads, as a browser profile would. Redirects come back to the web view one hop at a
// time (`PageResponse::redirect`), which asks the navigation hook about each target before it
// loads it. The page's body is read and dropped as it arrives: nothing of it stays in memory.
//
// Each load ends as an engine reports it: a page once a final response head has arrived (a body
// cut off after that still shows what came), or the `WebErrorStatus` of the failure: a refused
// connection `CannotConnect`, an unreachable address `ServerUnreachable`, a name that does not
// resolve `HostNameNotResolved`, a time limit `Timeout`, a reset or aborted connection
// `ConnectionReset` or `ConnectionAborted`, a certificate problem by its kind, a response that is
// not HTTP (or no response at all) `ErrorHttpInvalidServerResponse`, a redirect that cannot be
// followed `RedirectFailed`, a proxy asking for credentials
// `ValidProxyAuthenticationCredentialsRequired`, and a load given up for a newer navigation
// `OperationCanceled`.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/headless/headless_backend.h"

namespace kelvo::shell::headless {

struct HttpPageLoaderSettings {
    // Limit for establishing a connection, TLS handshake included.
    std::chrono::milliseconds connect_timeout{30000};
    // A load during which nothing arrives for this long fails with `Timeout`.
    std::chrono::seconds stall_timeout{60};
    // Empty: the system's certificate store. Otherwise a PEM file whose certificates are the only
    // trust anchors (for a test server's own certificate).
    std::string trust_anchors_file;
};

// The facts of a failed transfer that decide its status (the transport's own codes).
struct TransferFailure {
    int code = 0;                   // the transfer library's result code
    int os_error = 0;               // the system's error number of the failing call, 0 for none
    long certificate_check = 0;     // the TLS library's verification result, 0 for none
    long proxy_connect_status = 0;  // the HTTP status a proxy answered a tunnel request with
    bool tls_is_openssl = false;    // whether `certificate_check` holds OpenSSL's codes
};

// The status an engine reports for `failure`.
WebErrorStatus web_error_status_for(const TransferFailure& failure);

class HttpPageLoader {
public:
    // Loads and initialises the transfer library (once per process) and checks every setting.
    static Result<std::shared_ptr<HttpPageLoader>> build(HttpPageLoaderSettings settings = {});

    ~HttpPageLoader();
    HttpPageLoader(const HttpPageLoader&) = delete;
    HttpPageLoader& operator=(const HttpPageLoader&) = delete;

    // Loads one hop of `request`. Any thread; loads from several threads take turns.
    PageResponse load(const PageRequest& request);

private:
    struct Impl;
    explicit HttpPageLoader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// `loader` as the backend's page loader.
PageLoader page_loader(std::shared_ptr<HttpPageLoader> loader);

// A page loader that builds its HttpPageLoader when the first page is loaded, so that a program
// loads its transfer library only once it fetches a page. When the build fails, standard error
// says why once ("PROGRAM: no page loader: REASON") and every load fails with `CannotConnect`, as
// without a loader.
PageLoader page_loader_built_on_first_load(HttpPageLoaderSettings settings, std::string program);

}  // namespace kelvo::shell::headless
