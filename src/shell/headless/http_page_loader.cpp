// The headless backend's page loader on libcurl.
//
// One easy handle serves every load, in turn, so that its connection cache and its cookies carry
// over from one load to the next, as in a browser profile. Redirects are never followed here: a
// redirect is handed back to the web view, which asks its navigation hook before the next hop.
#include "shell/headless/http_page_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libcurl.h"

namespace kelvo::shell::headless {

namespace {

// OpenSSL's verification results that tell the certificate problems apart (X509_V_ERR_*; the
// numbers are part of OpenSSL's interface).
constexpr long kUnspecified = 1;
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;
constexpr long kCertRevoked = 23;
constexpr long kHostnameMismatch = 62;
constexpr long kEmailMismatch = 63;
constexpr long kIpAddressMismatch = 64;

// What one transfer saw of its responses.
struct Transfer {
    // The request under load, so that `on_progress` can ask whether it was cancelled; `load` sets
    // it and keeps the request alive until `easy_perform` returns.
    const PageRequest* request = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last response head
    long head_status = 0;        // the status of the last response head begun
    bool head_complete = false;  // that head ended with its blank line
};

// Strips spaces, tabs, CR and LF at both ends; a header line that is only "\r\n" trims to empty,
// which is how the end of a head is recognised.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// ASCII-only lowercasing: bytes outside A–Z pass through unchanged, so header names are matched
// case-insensitively only in their ASCII letters.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// libcurl's header callback runs once per line of each response head, status line and closing
// blank line included. Every "HTTP/" line begins a new head (an interim 1xx response or a
// redirect), so it discards what the previous head left and only the last head's headers survive.
size_t on_header(char* data, size_t size, size_t count, void* transfer_pointer) {
    auto* transfer = static_cast<Transfer*>(transfer_pointer);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
        transfer->head_complete = false;
        transfer->head_status = 0;
        // "HTTP/1.1 200 OK": the three digits after the first blank.
        const auto blank = line.find(' ');
        // Needs three characters after the first blank. For "HTTP/2 404" the blank is at index 6,
        // characters 7–9 give 404. Any non-digit among them, as in "HTTP/1.1 2x0", leaves the
        // status at 0.
        if (blank != std::string_view::npos && line.size() >= blank + 4) {
            long status = 0;
            for (std::size_t i = blank + 1; i < blank + 4; ++i) {
                const char c = line[i];
                if (c < '0' || c > '9') {
                    status = 0;
                    break;
                }
                status = status * 10 + (c - '0');
            }
            transfer->head_status = status;
        }
    } else if (trim(line).empty()) {
        transfer->head_complete = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    // Returning anything other than size * count would make libcurl abort the transfer with a
    // write error.
    return size * count;
}

// The body is not kept: a page's bytes are dropped as they arrive.
size_t on_body(char*, size_t size, size_t count, void*) {
    // Claiming every byte keeps the transfer running, so the head can commit even though the body
    // is dropped.
    return size * count;
}

// Called periodically because `configure` turns progress reporting on. A non-zero return aborts
// the transfer with CURLE_ABORTED_BY_CALLBACK, which `load` reports as `OperationCanceled` even
// after a page committed.
int on_progress(void* transfer_pointer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(transfer_pointer);
    return transfer->request->is_cancelled() ? 1 : 0;
}

// Returns the first header whose lowercased name equals `name`, so callers must pass the name in
// lowercase. The pointer stays valid only while `transfer.headers` is unchanged.
const std::string* find_header(const Transfer& transfer, std::string_view name) {
    for (const auto& [key, value] : transfer.headers) {
        if (lower(key) == name) {
            return &value;
        }
    }
    return nullptr;
}

// Only these five statuses carry a Location to follow; a 300 or 304 is shown as a page.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The verification numbers are OpenSSL's, so with any other TLS library they are not interpreted
// and every peer-verification failure is a generic invalid certificate.
WebErrorStatus certificate_status(const TransferFailure& failure) {
    if (!failure.tls_is_openssl) {
        return WebErrorStatus::CertificateIsInvalid;
    }
    switch (failure.certificate_check) {
        case 0:
        case kUnspecified:
            // The chain is good: libcurl's own check of the name refused it (it records OpenSSL's
            // "unspecified" result for that, or none).
        case kHostnameMismatch:
        case kEmailMismatch:
        case kIpAddressMismatch:
            return WebErrorStatus::CertificateCommonNameIsIncorrect;
        case kCertNotYetValid:
        case kCertHasExpired:
            return WebErrorStatus::CertificateExpired;
        case kCertRevoked:
            return WebErrorStatus::CertificateRevoked;
        default:
            return WebErrorStatus::CertificateIsInvalid;
    }
}

// A connection that broke off, by the system's error number.
WebErrorStatus broken_connection_status(int os_error) {
    // Anything not listed counts as an aborted connection.
    switch (os_error) {
        case ECONNRESET:
        case EPIPE:
        case ENETRESET:
            return WebErrorStatus::ConnectionReset;
        case ETIMEDOUT:
            return WebErrorStatus::Timeout;
        case ENETDOWN:
            return WebErrorStatus::Disconnected;
        default:
            return WebErrorStatus::ConnectionAborted;
    }
}

}  // namespace

// Maps a libcurl failure to the status the web view reports. A proxy's 407 answer to the tunnel
// request is checked first and wins over whatever code libcurl returned.
WebErrorStatus web_error_status_for(const TransferFailure& failure) {
    if (failure.proxy_connect_status == 407) {
        return WebErrorStatus::ValidProxyAuthenticationCredentialsRequired;
    }
    switch (static_cast<CURLcode>(failure.code)) {
        case CURLE_ABORTED_BY_CALLBACK:
            return WebErrorStatus::OperationCanceled;
        case CURLE_COULDNT_RESOLVE_HOST:
            return WebErrorStatus::HostNameNotResolved;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return WebErrorStatus::CannotConnect;
        case CURLE_COULDNT_CONNECT:
            // A refused connection is told apart by the system error libcurl recorded: unreachable
            // host or network, network down, timeout, otherwise a plain connect failure.
            switch (failure.os_error) {
                case EHOSTUNREACH:
                case ENETUNREACH:
                    return WebErrorStatus::ServerUnreachable;
                case ENETDOWN:
                    return WebErrorStatus::Disconnected;
                case ETIMEDOUT:
                    return WebErrorStatus::Timeout;
                default:
                    return WebErrorStatus::CannotConnect;
            }
        case CURLE_OPERATION_TIMEDOUT:
            return WebErrorStatus::Timeout;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return broken_connection_status(failure.os_error);
        case CURLE_SSL_CONNECT_ERROR:
            // A handshake that broke off with the connection; any other handshake failure gets
            // the engine's generic status.
            return failure.os_error != 0 ? broken_connection_status(failure.os_error)
                                         : WebErrorStatus::Unknown;
        case CURLE_PEER_FAILED_VERIFICATION:
            return certificate_status(failure);
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ISSUER_ERROR:
            return WebErrorStatus::CertificateIsInvalid;
        case CURLE_SSL_CERTPROBLEM:
            return WebErrorStatus::ClientCertificateContainsErrors;
        // Protocol-level garbage, truncation and encoding errors all count as an invalid server
        // response.
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RANGE_ERROR:
            return WebErrorStatus::ErrorHttpInvalidServerResponse;
        case CURLE_TOO_MANY_REDIRECTS:
            return WebErrorStatus::RedirectFailed;
        case CURLE_LOGIN_DENIED:
            return WebErrorStatus::ValidAuthenticationCredentialsRequired;
        default:
            return WebErrorStatus::UnexpectedError;
    }
}

// One easy handle shared by every load and guarded by `lock`, so transfers run one at a time. The
// header list is only referenced by the handle, not copied, so it must live as long as the handle;
// the destructor frees the handle first.
struct HttpPageLoader::Impl {
    const platform::Libcurl& curl;
    HttpPageLoaderSettings settings;
    // Set by `build` from libcurl's TLS library name; decides whether verification results are
    // read as OpenSSL codes.
    bool tls_is_openssl = false;
    std::mutex lock;
    CURL* easy = nullptr;  // guarded by lock
    // Registered with the handle as its error buffer and emptied at the start of each load.
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* request_headers = nullptr;

    explicit Impl(const platform::Libcurl& library) : curl(library) {}
    ~Impl() {
        if (easy != nullptr) {
            curl.easy_cleanup(easy);
        }
        curl.slist_free_all(request_headers);
    }

    Result<void> configure();
    PageResponse load(const PageRequest& request);
};

Result<void> HttpPageLoader::Impl::configure() {
    easy = curl.easy_init();
    request_headers = curl.slist_append(
        nullptr, "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    if (easy == nullptr || request_headers == nullptr) {
        return fail("libcurl could not create a request handle");
    }
    CURLcode rc = CURLE_OK;
    // Applies options in order until one is refused; the first refusal's code is kept and the rest
    // are skipped, so the error reports that option.
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl.easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, error);
    // The loader's thread must not get signals from libcurl's name lookups.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, request_headers);
    // Cookies live in memory for the loader's life.
    set(CURLOPT_COOKIEFILE, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // With a trust-anchor file, the CA directory is cleared, so the file's anchors are used
    // without a directory besides them.
    if (!settings.trust_anchors_file.empty()) {
        set(CURLOPT_CAINFO, settings.trust_anchors_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // No proxy option: libcurl follows the proxy environment variables.
    if (rc != CURLE_OK) {
        // A half-configured handle stays in `easy`; the Impl destructor releases it when `build`
        // drops the Impl.
        return fail(std::string("libcurl refused a setting: ") + curl.easy_strerror(rc));
    }
    return {};
}

// Checks the scheme and cancellation before taking the lock, so a refused or already-cancelled
// request never waits for another load's transfer.
PageResponse HttpPageLoader::Impl::load(const PageRequest& request) {
    const std::string_view scheme = request.url.scheme();
    if (scheme != "http" && scheme != "https") {
        return PageResponse::failure(WebErrorStatus::UnexpectedError);
    }
    if (request.is_cancelled()) {
        return PageResponse::failure(WebErrorStatus::OperationCanceled);
    }
    std::lock_guard guard(lock);
    Transfer transfer;
    transfer.request = &request;
    // Emptied so a message left by an earlier transfer on the shared handle is not carried into
    // this one.
    error[0] = '\0';
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl.easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_URL, request.url.href().c_str());
    set(CURLOPT_USERAGENT, request.user_agent.c_str());
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_XFERINFODATA, &transfer);
    // When a per-load option was refused, no transfer runs and `rc` carries that setopt code into
    // the failure mapping below.
    if (rc == CURLE_OK) {
        rc = curl.easy_perform(easy);
    }
    long status = 0;
    // The last response code libcurl recorded; `committed` compares it with the head this
    // transfer's callback saw.
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A final response head that arrived whole commits the page, even when its body breaks off.
    const bool committed =
        transfer.head_complete && transfer.head_status >= 200 && transfer.head_status == status;
    // Cancellation always fails the load. Any other error fails it only before a final head
    // arrived whole, e.g. a complete 200 head followed by CURLE_RECV_ERROR mid-body still yields
    // the page with status 200.
    if (rc != CURLE_OK && (rc == CURLE_ABORTED_BY_CALLBACK || !committed)) {
        TransferFailure failure;
        failure.code = rc;
        long os_error = 0;
        curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        failure.os_error = static_cast<int>(os_error);
        curl.easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &failure.certificate_check);
        curl.easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &failure.proxy_connect_status);
        failure.tls_is_openssl = tls_is_openssl;
        return PageResponse::failure(web_error_status_for(failure));
    }
    if (!committed) {
        // libcurl took a head that the server cut off before its end: no response arrived.
        return PageResponse::failure(WebErrorStatus::ErrorHttpInvalidServerResponse);
    }
    // A 407 received as a whole response fails the load rather than being shown as a page.
    if (status == 407) {
        return PageResponse::failure(WebErrorStatus::ValidProxyAuthenticationCredentialsRequired);
    }
    if (is_redirect(status)) {
        if (const std::string* location = find_header(transfer, "location")) {
            auto target = url::Url::parse(*location, &request.url);
            if (!target || (target->scheme() != "http" && target->scheme() != "https")) {
                return PageResponse::failure(WebErrorStatus::RedirectFailed);
            }
            // Handed back unfollowed; the web view asks its navigation hook before loading the
            // next hop.
            return PageResponse::redirect(static_cast<int>(status), std::move(*target));
        }
        // A redirect status without a target is shown as the page it is.
    }
    // Keeps the part before any ';', trimmed and lowercased, so "Text/HTML; charset=utf-8" gives
    // "text/html". Without a Content-Type header the media type stays empty.
    std::string media_type;
    if (const std::string* type = find_header(transfer, "content-type")) {
        media_type = lower(trim(std::string_view(*type).substr(0, type->find(';'))));
    }
    // The body is always empty because `on_body` drops it; the headers are those of the last head.
    PageResponse response = PageResponse::page(static_cast<int>(status), {}, media_type);
    response.headers = std::move(transfer.headers);
    return response;
}

HttpPageLoader::HttpPageLoader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HttpPageLoader::~HttpPageLoader() = default;

// Loads libcurl, records whether its TLS library is OpenSSL and configures the shared handle. On
// any failure the error is returned and the Impl's destructor frees whatever was created.
Result<std::shared_ptr<HttpPageLoader>> HttpPageLoader::build(HttpPageLoaderSettings settings) {
    auto curl = platform::libcurl();
    if (!curl) {
        return fail(curl.error());
    }
    auto impl = std::make_unique<Impl>(**curl);
    impl->settings = std::move(settings);
    impl->tls_is_openssl = impl->curl.tls_library.starts_with("OpenSSL");
    if (auto configured = impl->configure(); !configured) {
        return fail(configured.error());
    }
    return std::shared_ptr<HttpPageLoader>(new HttpPageLoader(std::move(impl)));
}

PageResponse HttpPageLoader::load(const PageRequest& request) {
    return m_impl->load(request);
}

// Every copy of the returned function shares one loader, so loads through them queue on its lock
// and share its cookies.
PageLoader page_loader(std::shared_ptr<HttpPageLoader> loader) {
    return
        [loader = std::move(loader)](const PageRequest& request) { return loader->load(request); };
}

// Defers building the loader to the first load. `call_once` makes concurrent first loads wait for
// a single build. A failed build is printed once, prefixed with `program`, and is never retried:
// each later load fails with `CannotConnect`.
PageLoader page_loader_built_on_first_load(HttpPageLoaderSettings settings, std::string program) {
    struct Lazy {
        std::once_flag once;
        HttpPageLoaderSettings settings;
        std::string program;
        std::shared_ptr<HttpPageLoader> loader;  // set once by `once`; null when the build failed
    };
    auto lazy = std::make_shared<Lazy>();
    lazy->settings = std::move(settings);
    lazy->program = std::move(program);
    return [lazy](const PageRequest& request) {
        std::call_once(lazy->once, [&lazy] {
            auto built = HttpPageLoader::build(lazy->settings);
            if (built) {
                lazy->loader = std::move(built).value();
            } else {
                std::fprintf(stderr, "%s: no page loader: %s\n", lazy->program.c_str(),
                             built.error().c_str());
            }
        });
        if (!lazy->loader) {
            // As on a backend without a loader.
            return PageResponse::failure(WebErrorStatus::CannotConnect);
        }
        return lazy->loader->load(request);
    };
}

}  // namespace kelvo::shell::headless
