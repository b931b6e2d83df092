// The headless backend's HTTP page loader against local servers: what it sends, what it makes of
// each kind of answer or failure, and how the web view follows its redirects and cancels its
// loads. Nothing here leaves the machine: every server, proxy included, is on 127.0.0.1.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "harness.h"
#include "shell/headless/http_page_loader.h"
#include "tests/connectivity/test_http_server.h"

namespace kelvo::shell::headless {
namespace {

using test_server::Answer;
using test_server::status_answer;
using test_server::TestCertificate;
using test_server::TestHttpServer;
using test_support::CompletedReports;
using test_support::RunningApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using S = WebErrorStatus;

// Checks the headless backend's HTTP page loader against local test servers, both by calling it
// directly and through a running web view. The helpers at the top build the pieces each test
// needs: a responder that always gives one answer, a complete 200 answer, a page request and a
// loader. A failed loader build becomes an exception. Direct tests compare a `PageResponse` with
// the raw request heads the server recorded. One table test maps `TransferFailure` values to
// `WebErrorStatus`. The `HttpWebview` fixture runs an app, swaps in the loader and waits on
// navigation-completed reports; `start()` must run before its other helpers.
TestHttpServer::Responder always(Answer answer) {
    return [answer](const std::string&) { return answer; };
}

// Extra `headers` are spliced in before `Content-Length`, so each must end with "\r\n". The length
// is the body's size, so a body of "ok" gives "Content-Length: 2".
Answer page_answer(const std::string& body, const std::string& headers = "") {
    Answer answer;
    answer.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n" + headers +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return answer;
}

// The last field is the cancellation callback; null means the load is never cancelled unless a
// test sets `cancelled`, as `ACancelledLoadStopsAtOnce` does.
PageRequest request_for(const std::string& url, std::string agent = "Agent/1.0") {
    return PageRequest{url::Url::parse(url).value(), std::move(agent), "main", nullptr};
}

// A failed build throws with the builder's message, so the test stops there instead of reading an
// empty result.
std::shared_ptr<HttpPageLoader> make_loader(HttpPageLoaderSettings settings = {}) {
    auto loader = HttpPageLoader::build(std::move(settings));
    if (!loader) {
        throw std::runtime_error(loader.error());
    }
    return std::move(loader).value();
}

class HttpPageLoaderTest : public ::testing::Test {
protected:
    // Held for each test's whole life, so proxy variables from the environment cannot reroute
    // loopback requests. `TheProxyOfTheEnvironmentIsUsed` sets its own proxy inside this scope.
    test_server::ScopedEnvironment m_no_proxies = test_server::without_proxies();
};

TEST_F(HttpPageLoaderTest, APageIsFetchedWithTheWebViewsUserAgentAndItsBodyDropped) {
    // The 100000-byte body checks that the response keeps the head but leaves `body` empty.
    TestHttpServer server(always(page_answer(std::string(100000, 'x'), "X-Test: yes\r\n")));
    auto loader = make_loader();
    PageResponse response = loader->load(request_for(server.url("/scans?id=3"), "Kelvo/Test 1"));
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.http_status, 200);
    EXPECT_EQ(response.media_type, "text/html");
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.redirect_to.has_value());
    EXPECT_THAT(response.headers,
                testing::Contains(std::pair<std::string, std::string>("X-Test", "yes")));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // `rfind(..., 0) == 0` is a starts-with test: the request line must open the head, with the
    // path and query unchanged.
    EXPECT_EQ(requests[0].rfind("GET /scans?id=3 HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_THAT(requests[0], HasSubstr("\r\nUser-Agent: Kelvo/Test 1\r\n"));
    EXPECT_THAT(requests[0], HasSubstr("\r\nAccept: text/html,"));
}

TEST_F(HttpPageLoaderTest, AnyHttpStatusIsAPage) {
    // A new server and loader per status; error statuses and an empty 204 all count as a loaded
    // page.
    for (int status : {404, 500, 401, 204}) {
        TestHttpServer server(always(status_answer(status, "Content-Length: 0\r\n")));
        PageResponse response = make_loader()->load(request_for(server.url("/")));
        EXPECT_TRUE(response.ok) << status;
        EXPECT_EQ(response.http_status, status);
    }
}

TEST_F(HttpPageLoaderTest, RedirectsComeBackOneHopAtATime) {
    struct Case {
        int status;
        std::string location;
        // A target starting with '/' is relative to the test server and is resolved with
        // `server.url`. Any other target is compared as an absolute URL.
        std::optional<std::string> target;  // none: the load fails with RedirectFailed
    };
    // Each Location is resolved against "/dir/page": "other" becomes "/dir/other", "../up" becomes
    // "/up", and "//elsewhere.example/p" takes the page's scheme, http. The space in "x y" comes
    // back as "%20". Other schemes and a malformed host end in RedirectFailed.
    const Case cases[] = {
        {302, "/next?a=b", "/next?a=b"},
        {301, "other", "/dir/other"},
        {303, "https://kelvo.io/x y", std::string("https://kelvo.io/x%20y")},
        {307, "../up", "/up"},
        {308, "//elsewhere.example/p", std::string("http://elsewhere.example/p")},
        {302, "mailto:help@kelvo.io", std::nullopt},
        {302, "file:///etc/passwd", std::nullopt},
        {301, "http://[bad", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        TestHttpServer server(always(
            status_answer(c.status, "Location: " + c.location + "\r\nContent-Length: 0\r\n")));
        PageResponse response = make_loader()->load(request_for(server.url("/dir/page")));
        if (!c.target) {
            EXPECT_FALSE(response.ok);
            EXPECT_EQ(response.error, S::RedirectFailed);
            continue;
        }
        ASSERT_TRUE(response.ok);
        ASSERT_TRUE(response.redirect_to.has_value());
        const std::string expected = c.target->front() == '/' ? server.url(*c.target) : *c.target;
        EXPECT_EQ(response.redirect_to->href(), expected);
        // The response carries the redirect's own status, which shows that the loader reports one
        // hop and does not follow it.
        EXPECT_EQ(response.http_status, c.status);
    }
    // A redirect status without a target is a page.
    TestHttpServer bare(always(status_answer(302, "Content-Length: 0\r\n")));
    PageResponse response = make_loader()->load(request_for(bare.url("/")));
    EXPECT_TRUE(response.ok);
    EXPECT_FALSE(response.redirect_to.has_value());
}

TEST_F(HttpPageLoaderTest, FailuresEndWithTheEnginesStatus) {
    // `never` keeps the server silent and `close` closes the connection after any bytes.
    // `head_cut` sends a head with no closing blank line, so the head never ends.
    Answer silent;
    silent.never = true;
    Answer closed;
    closed.close = true;
    Answer not_http;
    not_http.bytes = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
    not_http.close = true;
    Answer head_cut;
    head_cut.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    head_cut.close = true;
    struct Case {
        const char* name;
        Answer answer;
        S status;
    };
    const Case cases[] = {
        {"silence", silent, S::Timeout},
        {"closed without an answer", closed, S::ErrorHttpInvalidServerResponse},
        {"not HTTP", not_http, S::ErrorHttpInvalidServerResponse},
        {"head cut off", head_cut, S::ErrorHttpInvalidServerResponse},
    };
    HttpPageLoaderSettings settings;
    // A one-second stall limit lets the silent case end quickly with Timeout. The same loader then
    // serves every case.
    settings.stall_timeout = std::chrono::seconds(1);
    auto loader = make_loader(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(always(c.answer));
        PageResponse response = loader->load(request_for(server.url("/")));
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error, c.status);
    }
    // Connecting to this port is refused, which maps to CannotConnect, not to a timeout.
    test_server::RefusingPort refusing;
    PageResponse refused =
        loader->load(request_for("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, S::CannotConnect);
}

TEST_F(HttpPageLoaderTest, ABodyCutOffAfterTheHeadStillShowsThePage) {
    Answer cut;
    // The head promises 1000 bytes but only "<p>" arrives before the close. Because the full head
    // was read, the load still counts as a page with its status.
    cut.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<p>";
    cut.close = true;
    TestHttpServer server(always(cut));
    PageResponse response = make_loader()->load(request_for(server.url("/")));
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.http_status, 200);
}

TEST_F(HttpPageLoaderTest, CertificatesAreCheckedByKind) {
    // The two certificates differ only in the name they carry: an IP address or a DNS name. Both
    // are read against the address in the server's URL.
    TestCertificate for_ip("IP:127.0.0.1");
    TestCertificate for_name("DNS:localhost");
    {
        // Trusted, and naming the address: a page.
        TestHttpServer server(always(page_answer("ok")), &for_ip);
        HttpPageLoaderSettings settings;
        // The certificate's own PEM file is given as the trust anchor, so the chain is trusted and
        // only the name decides.
        settings.trust_anchors_file = for_ip.pem_file();
        PageResponse response = make_loader(settings)->load(request_for(server.url("/")));
        EXPECT_TRUE(response.ok);
    }
    {
        // Trusted, but for another name.
        TestHttpServer server(always(page_answer("ok")), &for_name);
        HttpPageLoaderSettings settings;
        settings.trust_anchors_file = for_name.pem_file();
        PageResponse response = make_loader(settings)->load(request_for(server.url("/")));
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error, S::CertificateCommonNameIsIncorrect);
    }
    {
        // Signed by nobody the system trusts.
        TestHttpServer server(always(page_answer("ok")), &for_ip);
        // With default settings there is no extra anchor, so the test certificate is not trusted
        // even though its name matches.
        PageResponse response = make_loader()->load(request_for(server.url("/")));
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error, S::CertificateIsInvalid);
    }
}

TEST_F(HttpPageLoaderTest, TheProxyOfTheEnvironmentIsUsed) {
    TestHttpServer proxy(always(page_answer("via proxy")));
    // `url("")` gives the server's base address, which serves as the proxy's URL.
    const std::string proxy_url = proxy.url("");
    test_server::ScopedEnvironment environment{{"http_proxy", proxy_url.c_str()}};
    // The host name is reached only through the proxy. The proxy must see the absolute URL in the
    // request line, as the check below shows.
    PageResponse response = make_loader()->load(request_for("http://app.kelvo.test/home"));
    EXPECT_TRUE(response.ok);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET http://app.kelvo.test/home HTTP/1.1\r\n", 0), 0u);

    // A 407 with Proxy-Authenticate from the proxy ends the load with the proxy-credentials
    // status. The nested environment replaces the first proxy setting while both are in scope.
    TestHttpServer asking(always(status_answer(407,
                                               "Proxy-Authenticate: Basic realm=\"x\"\r\n"
                                               "Content-Length: 0\r\n")));
    const std::string asking_url = asking.url("");
    test_server::ScopedEnvironment asking_environment{{"http_proxy", asking_url.c_str()}};
    response = make_loader()->load(request_for("http://app.kelvo.test/home"));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, S::ValidProxyAuthenticationCredentialsRequired);
}

// The loader built at once and the one built on its first load (which must be built only once:
// a second build would have lost the cookie).
TEST_F(HttpPageLoaderTest, CookiesCarryOverToLaterLoads) {
    // Both kinds of loader run the same two loads. The second kind must keep one cookie store
    // across calls.
    const std::pair<const char*, std::function<PageLoader()>> loaders[] = {
        {"built at once", [] { return page_loader(make_loader()); }},
        {"built on its first load", [] { return page_loader_built_on_first_load({}, "test"); }},
    };
    for (const auto& [name, make] : loaders) {
        SCOPED_TRACE(name);
        std::mutex mutex;
        int served = 0;
        // The responder's count is guarded by a mutex because the server calls it from its own
        // side. Only the first answer sets the cookie.
        TestHttpServer server([&](const std::string&) {
            std::lock_guard lock(mutex);
            return ++served == 1 ? page_answer("first", "Set-Cookie: session=abc; Path=/\r\n")
                                 : page_answer("second");
        });
        PageLoader loader = make();
        EXPECT_TRUE(loader(request_for(server.url("/login"))).ok);
        PageResponse second = loader(request_for(server.url("/home")));
        EXPECT_TRUE(second.ok);
        EXPECT_EQ(second.http_status, 200);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The first request has no cookie and the second sends exactly the one that was set, so
        // the cookie store lasts across loader calls.
        EXPECT_THAT(requests[0], ::testing::Not(HasSubstr("Cookie:")));
        EXPECT_THAT(requests[1], HasSubstr("\r\nCookie: session=abc\r\n"));
    }
}

TEST_F(HttpPageLoaderTest, ACancelledLoadStopsAtOnce) {
    Answer silent;
    silent.never = true;
    TestHttpServer server(always(silent));
    auto loader = make_loader();  // waits a minute for a silent server
    // Atomic because the canceller thread writes it while the loader reads it through the
    // callback.
    std::atomic<bool> cancelled{false};
    PageRequest request = request_for(server.url("/"));
    request.cancelled = [&] { return cancelled.load(); };
    std::thread canceller([&] {
        // The 200 ms delay lets the load reach the silent server before it is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
    });
    const auto started = std::chrono::steady_clock::now();
    PageResponse response = loader->load(request);
    canceller.join();
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, S::OperationCanceled);
    // The bound is far below the silent server's wait and far above 200 ms, so it catches a cancel
    // that is only seen at the stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // A request cancelled before it starts sends nothing.
    const int before = server.connections();
    EXPECT_EQ(loader->load(request).error, S::OperationCanceled);
    EXPECT_EQ(server.connections(), before);
}

TEST(HttpPageLoaderStatus, TransferFailuresMapToTheEnginesStatuses) {
    struct Case {
        const char* name;
        TransferFailure failure;
        S status;
    };
    // Fields: curl code, errno, certificate verification code, HTTP status and a flag that the
    // verification code may be read. The errno separates reset, aborted and unreachable. With the
    // flag false, code 10, which otherwise gives CertificateExpired, gives CertificateIsInvalid. A
    // 407 turns a receive error into the proxy-credentials status.
    const Case cases[] = {
        {"refused", {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, 0, true}, S::CannotConnect},
        {"no route", {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, 0, true}, S::ServerUnreachable},
        {"network down", {CURLE_COULDNT_CONNECT, ENETDOWN, 0, 0, true}, S::Disconnected},
        {"name", {CURLE_COULDNT_RESOLVE_HOST, 0, 0, 0, true}, S::HostNameNotResolved},
        {"time-out", {CURLE_OPERATION_TIMEDOUT, 0, 0, 0, true}, S::Timeout},
        {"reset", {CURLE_RECV_ERROR, ECONNRESET, 0, 0, true}, S::ConnectionReset},
        {"broken pipe", {CURLE_SEND_ERROR, EPIPE, 0, 0, true}, S::ConnectionReset},
        {"aborted", {CURLE_RECV_ERROR, ECONNABORTED, 0, 0, true}, S::ConnectionAborted},
        {"closed", {CURLE_RECV_ERROR, 0, 0, 0, true}, S::ConnectionAborted},
        {"handshake reset", {CURLE_SSL_CONNECT_ERROR, ECONNRESET, 0, 0, true}, S::ConnectionReset},
        {"handshake failure", {CURLE_SSL_CONNECT_ERROR, 0, 0, 0, true}, S::Unknown},
        {"expired", {CURLE_PEER_FAILED_VERIFICATION, 0, 10, 0, true}, S::CertificateExpired},
        {"not yet valid", {CURLE_PEER_FAILED_VERIFICATION, 0, 9, 0, true}, S::CertificateExpired},
        {"revoked", {CURLE_PEER_FAILED_VERIFICATION, 0, 23, 0, true}, S::CertificateRevoked},
        {"name mismatch",
         {CURLE_PEER_FAILED_VERIFICATION, 0, 62, 0, true},
         S::CertificateCommonNameIsIncorrect},
        {"name refused by the library",
         {CURLE_PEER_FAILED_VERIFICATION, 0, 1, 0, true},
         S::CertificateCommonNameIsIncorrect},
        {"self-signed", {CURLE_PEER_FAILED_VERIFICATION, 0, 18, 0, true}, S::CertificateIsInvalid},
        {"unknown issuer",
         {CURLE_PEER_FAILED_VERIFICATION, 0, 20, 0, true},
         S::CertificateIsInvalid},
        {"other TLS library",
         {CURLE_PEER_FAILED_VERIFICATION, 0, 10, 0, false},
         S::CertificateIsInvalid},
        {"client certificate",
         {CURLE_SSL_CERTPROBLEM, 0, 0, 0, true},
         S::ClientCertificateContainsErrors},
        {"empty reply", {CURLE_GOT_NOTHING, 0, 0, 0, true}, S::ErrorHttpInvalidServerResponse},
        {"weird reply",
         {CURLE_WEIRD_SERVER_REPLY, 0, 0, 0, true},
         S::ErrorHttpInvalidServerResponse},
        {"proxy credentials",
         {CURLE_RECV_ERROR, 0, 0, 407, true},
         S::ValidProxyAuthenticationCredentialsRequired},
        {"cancelled", {CURLE_ABORTED_BY_CALLBACK, 0, 0, 0, true}, S::OperationCanceled},
        {"out of memory", {CURLE_OUT_OF_MEMORY, 0, 0, 0, true}, S::UnexpectedError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web_error_status_for(c.failure), c.status) << c.name;
    }
}

// --- The web view with the loader: redirects through the navigation hook, cancelled loads.

class HttpWebview : public HttpPageLoaderTest {
protected:
    // Builds window "main" with a fixed user agent and a navigation hook. The hook records each
    // URL it is asked about and refuses any URL containing "blocked". The loader is swapped in
    // once the app runs. Waiting for the first report, then clearing `m_asked`, leaves only the
    // test's own navigations.
    void start(HttpPageLoaderSettings settings = {}) {
        AppBuilder builder;
        builder.setup([this](AppHandle& app) -> Result<void> {
            auto window = WindowBuilder::from_config(app, test_support::window_config("main"))
                              .value()
                              .user_agent("Kelvo/Test")
                              .on_navigation([this](const url::Url& url) {
                                  std::lock_guard lock(m_mutex);
                                  m_asked.push_back(url.href());
                                  return url.href().find("blocked") == std::string::npos;
                              })
                              .build();
            if (!window) {
                return fail(window.error());
            }
            // Attached in setup, on the main thread, so the first page's completion is already
            // reported.
            return m_reports.attach(*window);
        });
        m_running.emplace(std::move(builder), test_support::context_with());
        m_running->backend->set_loader(page_loader(make_loader(std::move(settings))));
        ASSERT_TRUE(m_reports.next().has_value());  // the first page
        std::lock_guard lock(m_mutex);
        m_asked.clear();
    }

    std::vector<std::string> asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    // Reads the window's URL through the running app; it assumes `start()` has run and the window
    // exists.
    std::string current_url() { return m_running->app().get_window("main")->url().value().href(); }

    std::mutex m_mutex;
    std::vector<std::string> m_asked;
    CompletedReports m_reports;
    std::optional<RunningApp> m_running;
};

TEST_F(HttpWebview, EachRedirectTargetIsAskedBeforeItLoads) {
    // /start redirects to /middle, which redirects to /end?x=1. /to-elsewhere points at /blocked,
    // which the hook refuses.
    TestHttpServer server([](const std::string& head) {
        if (head.starts_with("GET /start ")) {
            return status_answer(302, "Location: /middle\r\nContent-Length: 0\r\n");
        }
        if (head.starts_with("GET /middle ")) {
            return status_answer(301, "Location: /end?x=1\r\nContent-Length: 0\r\n");
        }
        if (head.starts_with("GET /to-elsewhere ")) {
            return status_answer(302, "Location: /blocked\r\nContent-Length: 0\r\n");
        }
        return page_answer("<p>end</p>");
    });
    start();
    ASSERT_TRUE(m_running->backend->follow_link("main", server.url("/start")).ok());
    auto report = m_reports.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->success);
    EXPECT_EQ(current_url(), server.url("/end?x=1"));
    // The hook is asked about the first URL and then about each redirect target, in order.
    EXPECT_THAT(asked(),
                ElementsAre(server.url("/start"), server.url("/middle"), server.url("/end?x=1")));
    auto requests = server.requests();
    // Each hop is its own request, and each one carries the window's user agent.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: Kelvo/Test\r\n"));
    }

    // A hop the hook refuses is never requested; the web view stays where it was.
    ASSERT_TRUE(m_running->backend->follow_link("main", server.url("/to-elsewhere")).ok());
    report = m_reports.next();
    ASSERT_TRUE(report.has_value());
    // A refused hop ends the navigation as OperationCanceled.
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->status, static_cast<std::int32_t>(S::OperationCanceled));
    EXPECT_EQ(current_url(), server.url("/end?x=1"));
    // Only /to-elsewhere adds a request; /blocked is never fetched.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(HttpWebview, ANewerNavigationCancelsASlowLoadAtOnce) {
    Answer silent;
    silent.never = true;
    TestHttpServer slow(always(silent));
    TestHttpServer fast(always(page_answer("<p>fast</p>")));
    start();  // a silent server would hold a load for a minute
    auto window = m_running->app().get_window("main");
    ASSERT_TRUE(window->navigate(url::Url::parse(slow.url("/")).value()).ok());
    // Wait until the slow load has reached its server, so that it is under way.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    // Polls every 5 ms, up to the harness deadline, until the slow server has logged the request.
    while (slow.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(slow.requests().size(), 1u);
    ASSERT_TRUE(window->navigate(url::Url::parse(fast.url("/")).value()).ok());
    auto first = m_reports.next();
    ASSERT_TRUE(first.has_value());
    // The slow load reports first, as cancelled, then the fast load reports success.
    EXPECT_EQ(first->status, static_cast<std::int32_t>(S::OperationCanceled));
    auto second = m_reports.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->success);
    EXPECT_EQ(current_url(), fast.url("/"));
}

TEST_F(HttpWebview, AFailedLoadShowsTheErrorPageWithItsStatus) {
    test_server::RefusingPort refusing;
    start();
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    ASSERT_TRUE(m_running->backend->follow_link("main", url).ok());
    auto report = m_reports.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->status, static_cast<std::int32_t>(S::CannotConnect));
    // A failed load leaves the window on the error page, and the report carries the load's status.
    EXPECT_EQ(current_url(), "chrome-error://chromewebdata/");
}

}  // namespace
}  // namespace kelvo::shell::headless
