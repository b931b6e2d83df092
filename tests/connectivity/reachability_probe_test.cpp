#include "connectivity/reachability_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "system.h"
#include "test_http_server.h"

namespace kelvo::connectivity {

// How gtest shows a reply in a failure message.
void PrintTo(const AppProbeReply& reply, std::ostream* out);
void PrintTo(const AppProbeReply& reply, std::ostream* out) {
    *out << "{responded=" << reply.responded << " status=" << reply.status << "}";
}

namespace {

using namespace std::chrono_literals;
using test_server::Answer;
using test_server::status_answer;
using test_server::TestCertificate;
using test_server::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr AppProbeReply kNoResponse{false, 0};

TestHttpServer::Responder always(Answer answer) {
    return [answer](const std::string&) { return answer; };
}

class ReachabilityProbe : public ::testing::Test {
protected:
    // The watcher's own settings, optionally trusting one test certificate instead of the
    // system's store.
    static std::unique_ptr<HttpClient> make_client(const TestCertificate* trusted = nullptr) {
        return make_client_with(watcher_client_settings(), trusted);
    }

    static std::unique_ptr<HttpClient> make_client_with(HttpClientSettings settings,
                                                        const TestCertificate* trusted = nullptr) {
        if (trusted != nullptr) {
            settings.trust_anchors_file = trusted->pem_file();
        }
        auto built = HttpClient::build(settings);
        EXPECT_TRUE(built.ok()) << built.error();
        return built.ok() ? std::move(built).value() : nullptr;
    }

    test_server::ScopedEnvironment m_no_proxies = test_server::without_proxies();
};

TEST_F(ReachabilityProbe, ReportsWhateverResponseHeadArrives) {
    struct Case {
        const char* name;
        Answer answer;
        AppProbeReply expected;
    };
    const Case cases[] = {
        {"ok", status_answer(200), {true, 200}},
        {"not found", status_answer(404), {true, 404}},
        {"unauthorized", status_answer(401), {true, 401}},
        {"service unavailable", status_answer(503), {true, 503}},
        {"http/1.0 server", {"HTTP/1.0 200 OK\r\n\r\n", 0ms, true}, {true, 200}},
        {"closed before answering", {"", 0ms, true}, kNoResponse},
        {"head cut short", {"HTTP/1.1 200 OK\r\nContent-Le", 0ms, true}, kNoResponse},
        {"not http", {"hello there\r\n\r\n", 0ms, true}, kNoResponse},
        {"status of two digits", {"HTTP/1.1 99 Odd\r\n\r\n", 0ms, true}, kNoResponse},
    };
    auto client = make_client();
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (fixtures::running_under_wine() && std::string_view(c.name) == "head cut short") {
            // Wine's WinHTTP takes a head that the end of the connection cut short for a whole
            // one; Windows' does not.
            continue;
        }
        TestHttpServer server(always(c.answer));
        EXPECT_EQ(probe_app_reachability(*client, server.url()), c.expected);
    }
}

TEST_F(ReachabilityProbe, SendsABareHeadOfTheRoot) {
    TestHttpServer server(always(status_answer(200)));
    auto client = make_client();
    ASSERT_TRUE(client);
    ASSERT_EQ(probe_app_reachability(*client, server.url()), (AppProbeReply{true, 200}));
    // Only what the client always sends: the host and "Accept: */*"; no user agent, no body.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
#ifdef _WIN32
    // WinHTTP also asks to keep the connection, and Windows and Wine put the headers in orders
    // of their own: the lines are compared as a set.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0], StartsWith("HEAD / HTTP/1.1\r\n"));
    std::vector<std::string> headers;
    std::string rest = server.requests()[0].substr(server.requests()[0].find("\r\n") + 2);
    for (std::size_t end; (end = rest.find("\r\n")) != 0 && end != std::string::npos;
         rest.erase(0, end + 2)) {
        headers.push_back(rest.substr(0, end + 2));
    }
    EXPECT_THAT(headers, ::testing::UnorderedElementsAre(host, "Accept: */*\r\n",
                                                         "Connection: Keep-Alive\r\n"));
#else
    EXPECT_THAT(server.requests(),
                ElementsAre("HEAD / HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n"));
#endif
}

TEST_F(ReachabilityProbe, ARedirectIsTheAnswerAndIsNotFollowed) {
    TestHttpServer elsewhere(always(status_answer(200)));
    struct Case {
        int status;
        std::string location;
    };
    const Case cases[] = {
        {301, elsewhere.url("/moved")},
        {302, elsewhere.url("/moved")},
        {301, "/moved"},
        {302, "/moved"},
    };
    auto client = make_client();
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
        TestHttpServer server(always(status_answer(c.status, "Location: " + c.location + "\r\n")));
        EXPECT_EQ(probe_app_reachability(*client, server.url()),
                  (AppProbeReply{true, uint16_t(c.status)}));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_THAT(server.requests()[0], StartsWith("HEAD / "));
    }
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(ReachabilityProbe, AServerThatNeverAnswersTimesOutAfterTheTotalLimit) {
    Answer silence;
    silence.never = true;
    TestHttpServer server(always(silence));
    auto client = make_client();
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_app_reachability(*client, server.url()), kNoResponse);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(server.requests().size(), 1u);
    // The 700 ms limit, not an earlier give-up and not an endless wait.
    EXPECT_GE(elapsed, 650ms);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(ReachabilityProbe, ARefusedConnectionIsNoResponse) {
    test_server::RefusingPort refusing;
    auto client = make_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(probe_app_reachability(*client,
                                     "http://127.0.0.1:" + std::to_string(refusing.port()) + "/"),
              kNoResponse);
}

TEST_F(ReachabilityProbe, ANameThatDoesNotResolveIsNoResponse) {
    // ".invalid" never resolves. Its first label is longer than DNS allows (63 bytes), so the
    // system resolver refuses to build a query for it and fails without sending anything: the
    // lookup fails on this machine, after /etc/hosts, with no packet to a name server.
    const std::string name = std::string(64, 'x') + ".invalid";
    auto client = make_client();
    ASSERT_TRUE(client);
    auto status = client->head("http://" + name + "/");
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), HasSubstr("resolve"));
    EXPECT_EQ(probe_app_reachability(*client, "http://" + name + "/"), kNoResponse);
}

#if KELVO_TEST_TLS
TEST_F(ReachabilityProbe, ACertificateTheSystemDoesNotTrustIsNoResponse) {
    TestCertificate certificate("DNS:localhost,IP:127.0.0.1");
    TestHttpServer server(always(status_answer(200)), &certificate);
    auto client = make_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(probe_app_reachability(*client, server.url()), kNoResponse);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReachabilityProbe, TlsChecksTheCertificateAgainstTheHostAndSpeaksOnlyHttp11) {
    struct Case {
        const char* names;
        const char* host;
        AppProbeReply expected;
    };
    const Case cases[] = {
        {"DNS:localhost,IP:127.0.0.1", "127.0.0.1", {true, 200}},
        {"DNS:localhost", "localhost", {true, 200}},
        {"DNS:localhost", "127.0.0.1", kNoResponse},
        {"IP:127.0.0.2", "127.0.0.1", kNoResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.names) + " for " + c.host);
        TestCertificate certificate(c.names);
        TestHttpServer server(always(status_answer(200)), &certificate);
        auto client = make_client(&certificate);
        ASSERT_TRUE(client);
        const std::string url =
            "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
        EXPECT_EQ(probe_app_reachability(*client, url), c.expected);
        if (c.expected.responded) {
            EXPECT_THAT(server.offered_protocols(), ElementsAre(ElementsAre("http/1.1")));
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_THAT(server.requests()[0], StartsWith("HEAD / HTTP/1.1\r\n"));
        }
    }
}

#endif

TEST_F(ReachabilityProbe, ASecondProbeReusesTheKeptConnection) {
    struct Case {
        const char* name;
        const TestCertificate* tls;
        bool server_closes;
        int connections;
    };
#if KELVO_TEST_TLS
    TestCertificate certificate("IP:127.0.0.1");
    const TestCertificate* https = &certificate;
#else
    const TestCertificate* https = nullptr;  // no TLS server in this build
#endif
    std::vector<Case> cases = {
        {"http", nullptr, false, 1},
        // A connection the server closed is not reused; the probe opens another.
        {"http, closed by the server", nullptr, true, 2},
    };
    if (https != nullptr) {
        cases.push_back({"https", https, false, 1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = status_answer(204);
        answer.close = c.server_closes;
        TestHttpServer server(always(answer), c.tls);
        auto client = make_client(c.tls);
        ASSERT_TRUE(client);
        EXPECT_EQ(probe_app_reachability(*client, server.url()), (AppProbeReply{true, 204}));
        EXPECT_EQ(probe_app_reachability(*client, server.url()), (AppProbeReply{true, 204}));
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.connections(), c.connections);
    }
}

TEST_F(ReachabilityProbe, AConnectionIdleLongerThanItsLifetimeIsNotReused) {
    if (fixtures::running_under_wine()) {
        // The Windows client drops a session's kept connections with the session. Wine keeps
        // one pool of connections for the whole process instead, and closes an idle one after
        // its own 30 s.
        GTEST_SKIP() << "Wine keeps idle connections apart from the sessions that made them";
    }
    TestHttpServer server(always(status_answer(200)));
    HttpClientSettings settings = watcher_client_settings();
    settings.idle_connection_lifetime = 1s;
    auto client = HttpClient::build(settings);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(probe_app_reachability(**client, server.url()), (AppProbeReply{true, 200}));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(probe_app_reachability(**client, server.url()), (AppProbeReply{true, 200}));
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(ReachabilityProbe, RefusesUrlsThatAreNotAbsoluteHttpOrHttps) {
    TestHttpServer server(always(status_answer(200)));
    const std::string port = std::to_string(server.port());
    const std::string urls[] = {
        "",
        "not a url",
        "http://",
        "http:///",
        // Without a scheme the server must not be asked, although a guess would reach it.
        "127.0.0.1:" + port + "/",
        "ftp://127.0.0.1:" + port + "/",
        "file:///etc/hostname",
        "http://127.0.0.1:" + port + std::string("/\0tail", 6),
    };
    auto client = make_client();
    ASSERT_TRUE(client);
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(probe_app_reachability(*client, url), kNoResponse);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ReachabilityProbe, FollowsTheProxyEnvironment) {
    // The proxy is a local server; the app's name is never looked up, the proxy gets it.
    TestHttpServer proxy(always(status_answer(200)));
    const std::string proxy_url = proxy.url("");
    test_server::ScopedEnvironment environment{
        {"http_proxy", proxy_url.c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
    auto client = make_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(probe_app_reachability(*client, "http://app.invalid/"), (AppProbeReply{true, 200}));
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Wine's WinHTTP names the default port in the request line; both forms are the same URL.
    EXPECT_THAT(proxy.requests()[0],
                ::testing::AnyOf(StartsWith("HEAD http://app.invalid/ HTTP/1.1\r\n"),
                                 StartsWith("HEAD http://app.invalid:80/ HTTP/1.1\r\n")));
}

TEST_F(ReachabilityProbe, AHostThatNoProxyNamesIsReachedDirectly) {
    TestHttpServer proxy(always(status_answer(502)));
    TestHttpServer app(always(status_answer(204)));
    const std::string proxy_url = proxy.url("");
    // NO_PROXY goes first: on Windows it is the same variable as no_proxy.
    test_server::ScopedEnvironment environment{{"http_proxy", proxy_url.c_str()},
                                               {"NO_PROXY", nullptr},
                                               {"no_proxy", "example.org, 127.0.0.1"}};
    auto client = make_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(probe_app_reachability(*client, app.url()), (AppProbeReply{true, 204}));
    EXPECT_EQ(app.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(ReachabilityProbe, ConcurrentProbesShareTheClientSafely) {
    Answer slow = status_answer(200);
    slow.delay = 50ms;
    TestHttpServer server(always(slow));
    // Generous limits: on a loaded machine a probe past 700 ms would drop its connection and
    // the count below would measure the load, not the reuse.
    HttpClientSettings settings = watcher_client_settings();
    settings.connect_timeout = 10s;
    settings.total_timeout = 10s;
    auto client = make_client_with(settings);
    ASSERT_TRUE(client);
    constexpr int kThreads = 4;
    constexpr int kProbesEach = 3;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kProbesEach; ++i) {
                if (probe_app_reachability(*client, server.url()) == AppProbeReply{true, 200}) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kProbesEach);
    // Kept connections are reused: never more than one per probe under way at once.
    EXPECT_LE(server.connections(), kThreads);
}

TEST(HttpClientCell, AFailedBuildIsFinal) {
    std::atomic<int> builds{0};
    HttpClientCell cell([&]() -> std::unique_ptr<HttpClient> {
        ++builds;
        std::this_thread::sleep_for(20ms);  // lets the other threads arrive during the build
        return nullptr;
    });
    std::vector<std::thread> threads;
    std::atomic<int> absent{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            if (cell.get() == nullptr) {
                ++absent;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(absent.load(), 4);
    EXPECT_EQ(builds.load(), 1);
}

TEST(HttpClientCell, EveryCallerGetsTheOneClientBuilt) {
    std::atomic<int> builds{0};
    HttpClientCell cell([&]() -> std::unique_ptr<HttpClient> {
        ++builds;
        std::this_thread::sleep_for(20ms);
        auto built = HttpClient::build(watcher_client_settings());
        return built.ok() ? std::move(built).value() : nullptr;
    });
    std::vector<HttpClient*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&cell, &slot] { slot = cell.get(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_THAT(seen, ::testing::Each(seen[0]));
    EXPECT_EQ(cell.get(), seen[0]);
    EXPECT_EQ(builds.load(), 1);
}

TEST_F(ReachabilityProbe, TheWatcherClientIsBuiltOnceAndProbes) {
    TestHttpServer server(always(status_answer(200)));
    HttpClient* client = watcher_client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(watcher_client(), client);
    EXPECT_EQ(probe_app_reachability(*client, server.url()), (AppProbeReply{true, 200}));
}

}  // namespace
}  // namespace kelvo::connectivity
