// The host as a real process loading the web app over HTTP: kelvo-headless against a loopback
// server of the test's own, which answers the app page (and sees the host's user agent), or
// answers only the reachability probe and then stops listening, so that the app load finds a
// refused connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/main_window.h"
#include "host_process.h"
#include "loopback_server.h"
#include "platform/socket.h"

namespace kelvo::fixtures {
namespace {

std::string user_agent() {
    return std::string(host::kBrowserUserAgent) + " io.kelvo.app/0.1.0";
}

std::string origin_of(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// Answers the first connection's request with 200 after closing its listening socket, and holds
// that connection open: from then on nothing listens on the port.
class AnswerOnceServer {
public:
    AnswerOnceServer() {
        auto listener = platform::listen_tcp({platform::ipv4_loopback, 0}, 4);
        if (!listener) {
            throw std::runtime_error(listener.error());
        }
        m_port = listener.value().port();
        m_thread = std::thread([this, listener = std::make_shared<platform::TcpListener>(
                                          std::move(listener).value())]() mutable {
            auto connection = listener->accept();
            listener.reset();  // nothing listens any more
            if (!connection) {
                return;
            }
            std::string request;
            char buffer[1024];
            (void)connection.value().set_receive_timeout(std::chrono::seconds(1));
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = connection.value().receive(buffer);
                if (!got || got.value() == 0) {
                    break;
                }
                request.append(buffer, got.value());
            }
            (void)connection.value().send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            m_answered = true;
            // Hold the probe's connection until the test ends.
            while (!m_stop) {
                auto got = connection.value().receive(buffer);
                if (got && got.value() == 0) {
                    break;
                }
            }
        });
    }
    ~AnswerOnceServer() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    bool answered() const { return m_answered; }

private:
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answered{false};
    std::thread m_thread;
};

TEST(PageLoadProcess, AnAppThatStopsListeningIsLoggedAsARefusedAppLoad) {
    AnswerOnceServer server;
    HostRun run;
    run.set_variable("KELVO_PUBLIC_APP_URL", origin_of(server.port()));
    run.start();
    auto line = run.wait_for_log_line("nav failed ");
    ASSERT_TRUE(line.has_value()) << run.host_log_text();
    EXPECT_TRUE(server.answered());
    EXPECT_EQ(*line, "nav failed status=12 CannotConnect toward=app");
    run.kill();
}

TEST(PageLoadProcess, TheAppPageIsRequestedWithTheHostsUserAgent) {
    LoopbackServer server(LoopbackServer::Script{
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n<p>app</p>",
        LoopbackServer::AfterReply::Close});
    HostRun run;
    run.set_variable("KELVO_PUBLIC_APP_URL", origin_of(server.port()));
    run.start();
    std::optional<std::string> get;
    const bool seen = wait_until(
        [&] {
            for (const auto& request : server.requests()) {
                if (request.starts_with("GET / HTTP/1.1\r\n")) {
                    get = request;
                    return true;
                }
            }
            return false;
        },
        kProcessDeadline);
    ASSERT_TRUE(seen) << run.host_log_text();
    EXPECT_NE(get->find("\r\nUser-Agent: " + user_agent() + "\r\n"), std::string::npos) << *get;
    EXPECT_NE(get->find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    run.kill();
}

}  // namespace
}  // namespace kelvo::fixtures
