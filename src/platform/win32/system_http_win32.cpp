// The system HTTP client on WinHTTP.
//
// WinHTTP runs each request asynchronously; this thread waits for each step with what is left of
// the request's total time. WinHTTP keeps idle connections per session, so the client keeps one
// session per origin and replaces it once it has been idle for the connection lifetime, which
// closes the connections it kept.
#include <windows.h>
// After windows.h, which it relies on.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "platform/environment.h"
#include "platform/system_http.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The wording of a WinHTTP error code (winhttp.dll holds their texts, where it has them at all)
// or of a system error code, and the number behind it.
std::string http_error_text(DWORD code) {
    if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) {
        return win32::system_error_text(code);
    }
    std::string text = win32::system_message(code, GetModuleHandleW(L"winhttp.dll"));
    if (text.empty()) {
        switch (code) {
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                text = "the server name could not be resolved";
                break;
            case ERROR_WINHTTP_CANNOT_CONNECT:
                text = "the connection to the server could not be made";
                break;
            case ERROR_WINHTTP_CONNECTION_ERROR:
                text = "the connection was reset or closed";
                break;
            case ERROR_WINHTTP_TIMEOUT:
                text = "the operation timed out";
                break;
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
                text = "the server response is not valid HTTP";
                break;
            case ERROR_WINHTTP_SECURE_FAILURE:
                text = "the TLS handshake or the certificate check failed";
                break;
            default:
                text = "WinHTTP error";
        }
    }
    return text + " (os error " + std::to_string(code) + ")";
}

// Closes a WinHTTP handle when it goes out of scope.
struct InternetHandle {
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);
        }
    }
};

// One request's meeting point with WinHTTP's callback, which runs on a thread of WinHTTP's. The
// request's caller and the request handle each hold it; the handle lets go when WinHTTP reports
// it closed, which may come well after the caller gave up waiting.
struct Exchange {
    HANDLE step = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a step completed or failed
    std::atomic<DWORD> error{0};
    std::atomic<int> holders{1};

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { CloseHandle(step); }

    void let_go() {
        if (--holders == 0) {
            delete this;
        }
    }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD) {
    auto* exchange = reinterpret_cast<Exchange*>(context);
    if (exchange == nullptr) {
        return;  // the session's and the connection's own events
    }
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            SetEvent(exchange->step);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            exchange->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
            SetEvent(exchange->step);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            exchange->let_go();
            break;
        default:
            break;
    }
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query
};

// Reads `url` as an absolute http or https URL with a host.
Result<Target> parse_target(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return fail("the URL contains a NUL character");
    }
    const std::wstring wide = win32::wide_from_utf8(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wide.empty() ||
        !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        return fail("the URL is not valid");
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return fail("the URL's scheme is neither http nor https");
    }
    if (parts.dwHostNameLength == 0) {
        return fail("the URL has no host");
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty() || target.path[0] != L'/') {
        target.path.insert(0, L"/");
    }
    return target;
}

// What the proxy environment variables say for one request: nothing (follow the system's
// settings), a direct connection, or a proxy ("host:port").
struct ProxyChoice {
    enum class Kind { System, Direct, Named } kind = Kind::System;
    std::wstring proxy;
};

std::optional<std::string> variable(const char* name) {
    // Windows compares names without regard to case, so "http_proxy" finds "HTTP_PROXY" too.
    Variable value = read_variable(name);
    if (value.state != Variable::State::Text || value.text.empty()) {
        return std::nullopt;
    }
    return value.text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// True when `host` is named by the comma-separated no_proxy list: "*", the host itself, or a
// domain it lies in (with or without a leading dot).
bool bypassed(const std::string& host, const std::string& list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string entry = list.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (!entry.empty() && entry[0] == '.') {
            entry.erase(0, 1);
        }
        entry = lower(entry);
        if (entry == "*" ||
            (!entry.empty() &&
             (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                host[host.size() - entry.size() - 1] == '.')))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

Result<ProxyChoice> proxy_from_environment(const Target& target) {
    std::optional<std::string> proxy = variable(target.secure ? "https_proxy" : "http_proxy");
    if (!proxy) {
        proxy = variable("all_proxy");
    }
    if (!proxy) {
        return ProxyChoice{};
    }
    const std::optional<std::string> no_proxy = variable("no_proxy");
    if (no_proxy && bypassed(lower(win32::utf8_from_wide(target.host)), *no_proxy)) {
        return ProxyChoice{ProxyChoice::Kind::Direct, {}};
    }
    // "http://host:port/", or "host:port" without a scheme. WinHTTP speaks to an HTTP proxy only.
    std::string address = *proxy;
    if (const std::size_t scheme = address.find("://"); scheme != std::string::npos) {
        if (lower(address.substr(0, scheme)) != "http") {
            return fail("the proxy " + address + " is not an http proxy");
        }
        address.erase(0, scheme + 3);
    }
    address = address.substr(0, address.find('/'));
    if (address.empty()) {
        return fail("the proxy setting names no host");
    }
    if (address.find('@') != std::string::npos) {
        return fail("the proxy setting holds credentials, which this client does not send");
    }
    return ProxyChoice{ProxyChoice::Kind::Named, win32::wide_from_utf8(address)};
}

struct Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);  // closes the connections it kept
        }
    }
};

// A session in asynchronous mode with no user agent, going through `proxy`. Without a proxy of
// the caller's it follows the user's Internet Settings, where the system offers that (Windows 8.1
// and later), else WinHTTP's own proxy setting. (The proxy is the session's: Wine takes no proxy
// for a single request.)
Result<std::shared_ptr<Session>> open_session(const ProxyChoice& proxy) {
    auto session = std::make_shared<Session>();
    switch (proxy.kind) {
        case ProxyChoice::Kind::System:
            session->handle =
                WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
            if (session->handle == nullptr) {
                session->handle =
                    WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
            }
            break;
        case ProxyChoice::Kind::Direct:
            session->handle =
                WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
            break;
        case ProxyChoice::Kind::Named:
            session->handle =
                WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
            break;
    }
    if (session->handle == nullptr) {
        return fail(http_error_text(GetLastError()));
    }
    if (WinHttpSetStatusCallback(
            session->handle, on_status,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return fail(http_error_text(GetLastError()));
    }
    return session;
}

}  // namespace

struct SystemHttpClient::Impl {
    SystemHttpSettings settings;

    // The sessions, one per origin, with when each was last left idle.
    struct Pool {
        std::shared_ptr<Session> session;
        Clock::time_point idle_since;
        int in_flight = 0;
    };
    std::mutex lock;
    std::map<std::wstring, Pool> pools;  // guarded by lock

    Result<std::shared_ptr<Session>> take_session(const std::wstring& origin,
                                                  const ProxyChoice& proxy);
    void give_back(const std::wstring& origin);
};

Result<std::shared_ptr<Session>> SystemHttpClient::Impl::take_session(const std::wstring& origin,
                                                                      const ProxyChoice& proxy) {
    std::lock_guard guard(lock);
    Pool& pool = pools[origin];
    const bool expired = pool.session && pool.in_flight == 0 &&
                         Clock::now() - pool.idle_since >= settings.idle_connection_lifetime;
    if (!pool.session || expired) {
        auto session = open_session(proxy);
        if (!session) {
            return Err{session.error()};
        }
        pool.session = std::move(session).value();
    }
    ++pool.in_flight;
    return pool.session;
}

void SystemHttpClient::Impl::give_back(const std::wstring& origin) {
    std::lock_guard guard(lock);
    Pool& pool = pools[origin];
    if (--pool.in_flight == 0) {
        pool.idle_since = Clock::now();
    }
}

SystemHttpClient::SystemHttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SystemHttpClient::~SystemHttpClient() = default;

Result<std::unique_ptr<SystemHttpClient>> SystemHttpClient::create(
    const SystemHttpSettings& settings) {
    // A first session proves that WinHTTP is there and takes the settings.
    auto session = open_session(ProxyChoice{});
    if (!session) {
        return Err{session.error()};
    }
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    return std::unique_ptr<SystemHttpClient>(new SystemHttpClient(std::move(impl)));
}

Result<std::uint16_t> SystemHttpClient::head(std::string_view url) {
    const auto deadline = Clock::now() + m_impl->settings.total_timeout;
    auto target = parse_target(url);
    if (!target) {
        return Err{target.error()};
    }
    auto proxy = proxy_from_environment(*target);
    if (!proxy) {
        return Err{proxy.error()};
    }
    const std::wstring origin = std::wstring(target->secure ? L"https://" : L"http://") +
                                target->host + L":" + std::to_wstring(target->port) + L" via " +
                                std::to_wstring(static_cast<int>(proxy->kind)) + proxy->proxy;
    auto session = m_impl->take_session(origin, *proxy);
    if (!session) {
        return Err{session.error()};
    }
    struct GiveBack {
        Impl* impl;
        const std::wstring& origin;
        ~GiveBack() { impl->give_back(origin); }
    } give_back{m_impl.get(), origin};

    InternetHandle connection(
        WinHttpConnect((*session)->handle, target->host.c_str(), target->port, 0));
    if (connection.handle == nullptr) {
        return fail(http_error_text(GetLastError()));
    }
    // "Accept: */*", as HTTP clients send by default.
    LPCWSTR accept[] = {L"*/*", nullptr};
    HINTERNET request =
        WinHttpOpenRequest(connection.handle, L"HEAD", target->path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, accept, target->secure ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) {
        return fail(http_error_text(GetLastError()));
    }

    auto* exchange = new Exchange;
    auto context = reinterpret_cast<DWORD_PTR>(exchange);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        const DWORD code = GetLastError();
        WinHttpCloseHandle(request);
        exchange->let_go();
        return fail(http_error_text(code));
    }
    ++exchange->holders;  // the request handle's hold, let go when WinHTTP reports it closed
    // Closing the handle cancels what is still under way; the caller does not wait for that.
    auto finish = [&](Result<std::uint16_t> outcome) -> Result<std::uint16_t> {
        WinHttpCloseHandle(request);
        exchange->let_go();
        return outcome;
    };
    auto failure = [&](DWORD code) { return finish(fail(http_error_text(code))); };
    auto wait_step = [&]() -> std::optional<DWORD> {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD wait = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
        if (WaitForSingleObject(exchange->step, wait) != WAIT_OBJECT_0) {
            return ERROR_WINHTTP_TIMEOUT;
        }
        if (const DWORD error = exchange->error.exchange(0); error != 0) {
            return error;
        }
        return std::nullopt;
    };

    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    const auto total = static_cast<int>(m_impl->settings.total_timeout.count());
    const auto connect = static_cast<int>(m_impl->settings.connect_timeout.count());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies,
                          sizeof no_cookies) ||
        !WinHttpSetTimeouts(request, total, connect, total, total)) {
        return failure(GetLastError());
    }

    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, context)) {
        return failure(GetLastError());
    }
    if (auto error = wait_step()) {
        return failure(*error);
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
        return failure(GetLastError());
    }
    if (auto error = wait_step()) {
        return failure(*error);
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return failure(GetLastError());
    }
    // A status code is three digits; anything else is not a response.
    if (status < 100 || status > 999) {
        return finish(fail("the response has no valid status code"));
    }
    // The response to HEAD has no body: a read finds its end at once, and only a response read
    // to its end lets WinHTTP keep the connection for the next request. Within the time left;
    // the status stands either way.
    char end_of_response[16];
    if (WinHttpReadData(request, end_of_response, sizeof end_of_response, nullptr)) {
        (void)wait_step();
    }
    return finish(static_cast<std::uint16_t>(status));
}

std::string system_tls_name() {
    return "Schannel";
}

}  // namespace kelvo::platform
