// The HTTP client on libcurl (with its OpenSSL backend), which is loaded when the first client is
// built; the process-wide set-up of its TLS library, OpenSSL, needs only OpenSSL.
//
// libcurl's easy handle keeps its own cache of idle connections, but one handle may be used by
// only one thread at a time, and sharing a connection cache between threads through a share
// handle is not safe in libcurl. So a client keeps a small stack of configured easy handles: a
// request takes the most recently used one (and with it that handle's kept connection), or makes
// a new one when all are busy, and puts it back afterwards. Requests from one thread after
// another therefore reuse one connection; concurrent requests each get a handle of their own.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectivity/http_client.h"
#include "platform/libcurl.h"

namespace kelvo::connectivity {
namespace {

using platform::Libcurl;

// The one-time process-wide set-up of OpenSSL, libcurl's TLS library.
struct TlsState {
    std::mutex lock;
    bool initialised = false;  // guarded by lock
};

TlsState& tls_state() {
    // Never destroyed: the client cell outlives every static destructor.
    static TlsState* state = new TlsState;
    return *state;
}

// The TLS library as libcurl names it ("OpenSSL/3.0.2").
std::string tls_library_name() {
    return std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

// Whether libcurl speaks TLS through OpenSSL, the library that install_tls_provider sets up.
Result<void> check_tls_of(const Libcurl& curl) {
    if (curl.tls_library.empty()) {
        return fail("libcurl was built without TLS");
    }
    if (!curl.tls_library.starts_with("OpenSSL/")) {
        return fail("libcurl speaks TLS through " + curl.tls_library + ", not OpenSSL");
    }
    return {};
}

struct CurlUrl {
    const Libcurl& curl;
    CURLU* handle = curl.url();
    explicit CurlUrl(const Libcurl& library) : curl(library) {}
    ~CurlUrl() { curl.url_cleanup(handle); }
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
};

// Watches the header lines of each response (interim ones included): libcurl accepts a head
// that the server cut off before its closing blank line, but such a head never arrived whole.
size_t watch_head(char* line, size_t size, size_t count, void* complete_pointer) {
    auto* complete = static_cast<bool*>(complete_pointer);
    const std::string_view text(line, size * count);
    if (text.starts_with("HTTP/")) {
        *complete = false;
    } else if (text == "\r\n" || text == "\n") {
        *complete = true;
    }
    return size * count;
}

// A HEAD response has no body, but a misbehaving server may send bytes anyway: drop them rather
// than let libcurl write them to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Reads `text` as an absolute http or https URL with a host. libcurl on its own would guess a
// scheme for a text without one, and would speak other protocols; neither is wanted here.
Result<void> parse_request_url(std::string_view text, CurlUrl& url) {
    if (url.handle == nullptr) {
        return fail("out of memory for the URL");
    }
    if (text.find('\0') != std::string_view::npos) {
        return fail("the URL contains a NUL character");
    }
    const std::string owned(text);
    const Libcurl& curl = url.curl;
    if (CURLUcode rc = curl.url_set(url.handle, CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
        return fail(std::string("the URL is not valid: ") + curl.url_strerror(rc));
    }
    char* scheme = nullptr;
    if (curl.url_get(url.handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return fail("the URL has no scheme");
    }
    const bool web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    curl.free(scheme);
    if (!web) {
        return fail("the URL's scheme is neither http nor https");
    }
    char* host = nullptr;
    if (curl.url_get(url.handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return fail("the URL has no host");
    }
    curl.free(host);
    return {};
}

// One configured easy handle with its error text buffer (whose address libcurl keeps).
struct EasyHandle {
    const Libcurl& curl;
    CURL* easy = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    bool head_complete = false;  // the last response head seen ended with its blank line

    explicit EasyHandle(const Libcurl& library) : curl(library) {}
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() {
        if (easy != nullptr) {
            curl.easy_cleanup(easy);
        }
    }
};

}  // namespace

struct HttpClient::Impl {
    const Libcurl* curl = nullptr;
    HttpClientSettings settings;
    std::mutex idle_lock;
    std::vector<std::unique_ptr<EasyHandle>> idle;  // guarded by idle_lock; last = most recent

    // A new easy handle with every setting of the client.
    Result<std::unique_ptr<EasyHandle>> make_handle() const;
    std::unique_ptr<EasyHandle> take_handle(std::string& error);
    void put_back(std::unique_ptr<EasyHandle> handle);
};

Result<std::unique_ptr<EasyHandle>> HttpClient::Impl::make_handle() const {
    auto handle = std::make_unique<EasyHandle>(*curl);
    handle->easy = curl->easy_init();
    if (handle->easy == nullptr) {
        return fail("libcurl could not create a request handle");
    }
    CURL* easy = handle->easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl->easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, handle->error);
    // Worker threads must not get signals from libcurl's name lookups.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOBODY, 1L);  // HEAD
    set(CURLOPT_WRITEFUNCTION, &discard_body);
    set(CURLOPT_HEADERFUNCTION, &watch_head);
    set(CURLOPT_HEADERDATA, &handle->head_complete);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_lifetime.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.trust_anchors_file.empty()) {
        // Only the given file: no system folder of certificates beside it.
        set(CURLOPT_CAINFO, settings.trust_anchors_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // No proxy option: libcurl then follows the proxy environment variables.
    if (rc != CURLE_OK) {
        return fail(std::string("libcurl refused a setting: ") + curl->easy_strerror(rc));
    }
    return handle;
}

std::unique_ptr<EasyHandle> HttpClient::Impl::take_handle(std::string& error) {
    {
        std::lock_guard guard(idle_lock);
        if (!idle.empty()) {
            auto handle = std::move(idle.back());
            idle.pop_back();
            return handle;
        }
    }
    auto made = make_handle();
    if (!made) {
        error = made.error();
        return nullptr;
    }
    return std::move(made).value();
}

void HttpClient::Impl::put_back(std::unique_ptr<EasyHandle> handle) {
    std::lock_guard guard(idle_lock);
    idle.push_back(std::move(handle));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::build(const HttpClientSettings& settings) {
    install_tls_provider();
    auto curl = platform::libcurl();
    if (!curl) {
        return fail(curl.error());
    }
    if (auto tls = check_tls_of(**curl); !tls) {
        return fail(tls.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->curl = *curl;
    impl->settings = settings;
    // The first handle proves that every setting is accepted; it serves the first request.
    auto first = impl->make_handle();
    if (!first) {
        return fail(first.error());
    }
    impl->idle.push_back(std::move(first).value());
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<std::uint16_t> HttpClient::head(std::string_view url) {
    const Libcurl& curl = *m_impl->curl;
    CurlUrl parsed(curl);
    if (auto ok = parse_request_url(url, parsed); !ok) {
        return fail(ok.error());
    }
    std::string error;
    std::unique_ptr<EasyHandle> handle = m_impl->take_handle(error);
    if (!handle) {
        return fail(error);
    }
    handle->error[0] = '\0';
    handle->head_complete = false;
    CURLcode rc = curl.easy_setopt(handle->easy, CURLOPT_CURLU, parsed.handle);
    if (rc == CURLE_OK) {
        rc = curl.easy_perform(handle->easy);
    }
    long status = 0;
    if (rc == CURLE_OK) {
        curl.easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status);
    } else {
        error = handle->error[0] != '\0' ? handle->error : curl.easy_strerror(rc);
    }
    const bool head_complete = handle->head_complete;
    // The parsed URL is released below; the handle must not point at it any more.
    curl.easy_setopt(handle->easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    m_impl->put_back(std::move(handle));
    if (rc != CURLE_OK) {
        return fail(error);
    }
    if (!head_complete) {
        return fail("the connection closed in the middle of the response head");
    }
    // A status code is three digits; anything else is not a response.
    if (status < 100 || status > 999) {
        return fail("the response has no valid status code");
    }
    return static_cast<std::uint16_t>(status);
}

TlsProviderInstall install_tls_provider() {
    TlsState& state = tls_state();
    std::lock_guard guard(state.lock);
    TlsProviderInstall result;
    if (!state.initialised) {
        state.initialised = OPENSSL_init_ssl(0, nullptr) == 1;
        result.installed = state.initialised;
    }
    result.provider = tls_library_name();
    return result;
}

}  // namespace kelvo::connectivity
