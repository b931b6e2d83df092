/*
 * Exercises the engine's loopback client against scripted local servers: how `probe_engine_health`
 * turns a reply, a refusal or a silence into a `ProbeResult`, the exact request text
 * `engine_exchange` writes, and how replies are decoded and cut at the size and time limits. Each
 * case starts its own `LoopbackServer`, which sends a fixed reply and then closes or holds the
 * connection, or sends nothing. Closed ports come from `fixtures::unused_loopback_port`. Timing
 * checks take real time, up to the whole exchange limit in the trickling case.
 */
#include "engine/loopback_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "platform/clock.h"
#include "system.h"

namespace kelvo::engine {

// Readable names in failure messages.
inline void PrintTo(ProbeResult result, std::ostream* out) {
    // The array is indexed by the enum's numeric value, so its order must follow the declaration
    // order of `ProbeResult`, or failure messages show the wrong name.
    constexpr const char* names[] = {"Healthy", "Unhealthy", "Unreachable"};
    *out << names[static_cast<int>(result)];
}
inline void PrintTo(const EngineReply& reply, std::ostream* out) {
    constexpr const char* names[] = {"ConnectTimedOut", "ConnectFailed", "WriteFailed", "Received"};
    *out << names[static_cast<int>(reply.kind)] << " \"" << reply.text << "\"";
}

namespace {

using namespace std::chrono_literals;
using fixtures::LoopbackServer;
using After = LoopbackServer::AfterReply;

// Carries the health marker with no blanks, the form the probe looks for.
const std::string healthy_body = "{\"status\":\"ok\",\"version\":\"1\"}";

// The extra header goes before Content-Length, so it must end in its own CRLF; for the body "{}"
// the reply ends "Content-Length: 2\r\n\r\n{}".
std::string reply_with(std::string_view status_line, std::string_view body,
                       std::string_view extra_header = "") {
    std::string reply(status_line);
    reply += "\r\nContent-Type: application/json\r\n";
    reply += extra_header;
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    reply += body;
    return reply;
}

// A healthy status line followed by filler, `size` bytes in all, ending in `tail`.
std::string padded_reply(std::size_t size, std::string_view tail = "") {
    // The status line and blank line take 19 bytes, so `size` must be at least 19 plus the tail;
    // padded_reply(4096, marker) holds 4064 filler bytes and the 13-byte marker.
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
    reply += std::string(size - reply.size() - tail.size(), 'x');
    reply += tail;
    return reply;
}

const std::string marker = "\"status\":\"ok\"";

// How the test server behaves on a connection; `Refuses` starts no server at all.
enum class Peer { Answers, AnswersAndHoldsOpen, NeverAnswers, Refuses };

TEST(EngineHealthProbe, ClassifiesWhatTheEngineDoes) {
    struct Case {
        const char* name;
        Peer peer;
        std::string reply;
        ProbeResult expected;
        // The probe has to sit out the 1500 ms receive time-out first.
        bool waits_for_receive_timeout = false;
    };
    // Taken together, the cases show that the first 12 bytes must read exactly "HTTP/1.1 200" and
    // that the marker may appear anywhere in what was received, even in a header. The marker must
    // match byte for byte, and only the part of the reply read before the size cut counts.
    const Case cases[] = {
        {"healthy 200 with the marker", Peer::Answers, reply_with("HTTP/1.1 200 OK", healthy_body),
         ProbeResult::Healthy},
        {"HTTP/1.0 200", Peer::Answers, reply_with("HTTP/1.0 200 OK", healthy_body),
         ProbeResult::Unhealthy},
        {"503", Peer::Answers, reply_with("HTTP/1.1 503 Service Unavailable", healthy_body),
         ProbeResult::Unhealthy},
        {"marker with a blank", Peer::Answers,
         reply_with("HTTP/1.1 200 OK", "{\"status\": \"ok\"}"), ProbeResult::Unhealthy},
        {"200 without the marker", Peer::Answers, reply_with("HTTP/1.1 200 OK", "{}"),
         ProbeResult::Unhealthy},
        {"marker only in a header", Peer::Answers,
         reply_with("HTTP/1.1 200 OK", "{}", "X-Health: \"status\":\"ok\"\r\n"),
         ProbeResult::Healthy},
        {"reply shorter than 12 bytes", Peer::Answers, "HTTP/1.1 20", ProbeResult::Unhealthy},
        {"status line alone, marker first", Peer::Answers, "HTTP/1.1 200" + marker,
         ProbeResult::Healthy},
        {"empty reply", Peer::Answers, "", ProbeResult::Unhealthy},
        {"invalid UTF-8 in the first 12 bytes", Peer::Answers,
         reply_with("HTTP/1.1 2\xFF"
                    "0 OK",
                    healthy_body),
         ProbeResult::Unhealthy},
        {"invalid UTF-8 after the status line", Peer::Answers,
         reply_with("HTTP/1.1 200 \xC3\x28OK", healthy_body), ProbeResult::Healthy},
        {"exactly 4096 bytes, marker at the end", Peer::Answers, padded_reply(4096, marker),
         ProbeResult::Healthy},
        // 4096 bytes arrive as eight whole pieces; the marker comes in the ninth, which is
        // still read because the limit has not been passed yet.
        {"4096 bytes, then the marker", Peer::Answers, padded_reply(4096 + marker.size(), marker),
         ProbeResult::Healthy},
        {"marker beyond the cut", Peer::Answers, padded_reply(8192, marker),
         ProbeResult::Unhealthy},
        {"healthy reply, connection held open", Peer::AnswersAndHoldsOpen,
         reply_with("HTTP/1.1 200 OK", healthy_body), ProbeResult::Healthy, true},
        {"peer never answers", Peer::NeverAnswers, "", ProbeResult::Unhealthy, true},
        {"refused connection", Peer::Refuses, "", ProbeResult::Unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<LoopbackServer> server;
        std::uint16_t port = 0;
        // The port is set in every branch: from the server when one runs, or from a port nothing
        // listens on for a refusal.
        switch (c.peer) {
            case Peer::Answers:
                server.emplace(LoopbackServer::Script{c.reply, After::Close});
                break;
            case Peer::AnswersAndHoldsOpen:
                server.emplace(LoopbackServer::Script{c.reply, After::HoldOpen});
                break;
            case Peer::NeverAnswers:
                server.emplace(LoopbackServer::Script{std::nullopt, After::HoldOpen});
                break;
            case Peer::Refuses:
                port = fixtures::unused_loopback_port();
                break;
        }
        if (server) {
            port = server->port();
        }
        const auto start = platform::monotonic_now();
        EXPECT_EQ(probe_engine_health(port), c.expected);
        const auto elapsed = platform::monotonic_now() - start;
        // 1400 ms rather than 1500 leaves room for coarse timers while still proving the probe
        // waited out the receive limit.
        if (c.waits_for_receive_timeout) {
            EXPECT_GE(elapsed, 1400ms);
        }
        if (server) {
            // Whatever happened, the probe's socket is closed when it returns.
            ASSERT_TRUE(server->wait_for_connections(1));
            // When the server closes first, it cannot tell who closed, so the client's own close
            // is only checked where the server holds the connection open.
            if (c.peer != Peer::Answers) {
                EXPECT_EQ(server->closed_by_client(), 1u);
            }
        }
    }
}

TEST(EngineHealthProbe, ConnectionThatIsNeitherAcceptedNorRefusedTimesOutAsUnhealthy) {
    // Returns empty where the system refuses connections to a full queue; see the comment below.
    auto silent = fixtures::make_silent_listener();
    if (!silent) {
        // Windows answers a connection to a full queue with a reset, so nothing on this machine
        // leaves an attempt unanswered; a timed-out connect cannot be staged here.
        GTEST_SKIP() << "this system refuses connections to a full queue instead of ignoring them";
    }
    const auto start = platform::monotonic_now();
    // A connect that is neither accepted nor refused ends as `ConnectTimedOut` with no text, after
    // at least 450 ms. The probe counts it as `Unhealthy`, not `Unreachable` as it does a refusal.
    EXPECT_EQ(engine_exchange(silent->listener.port(), EngineMethod::Get, "/healthz"),
              (EngineReply{EngineReply::Kind::ConnectTimedOut, {}}));
    EXPECT_GE(platform::monotonic_now() - start, 450ms);
    EXPECT_EQ(probe_engine_health(silent->listener.port()), ProbeResult::Unhealthy);
}

TEST(EngineExchange, WritesTheRequestTextsByteForByte) {
    struct Case {
        EngineMethod method;
        const char* path;
        std::string expected;  // {port} stands for the port
    };
    const Case cases[] = {
        {EngineMethod::Get, "/healthz",
         "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"},
        {EngineMethod::Get, "/control/state",
         "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"},
        {EngineMethod::Post, "/control/pause",
         "POST /control/pause HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {EngineMethod::Post, "/control/resume",
         "POST /control/resume HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A 204 reply with no body keeps the exchange short; only the request the server captured
        // is compared.
        LoopbackServer server({std::string("HTTP/1.1 204 No Content\r\n\r\n"), After::Close});
        EngineReply reply = engine_exchange(server.port(), c.method, c.path);
        EXPECT_EQ(reply,
                  (EngineReply{EngineReply::Kind::Received, "HTTP/1.1 204 No Content\r\n\r\n"}));
        ASSERT_TRUE(server.wait_for_connections(1));
        std::string expected = c.expected;
        // Replaces the six-character "{port}" placeholder with the server's actual port.
        expected.replace(expected.find("{port}"), 6, std::to_string(server.port()));
        EXPECT_EQ(server.requests().at(0), expected);
    }
}

TEST(EngineExchange, ReplyIsDecodedWithReplacementAndCutAfterThePieceThatCrossesTheLimit) {
    {
        // The cut-off sequence E2 82 and the lone FF each become one U+FFFD (EF BF BD), while the
        // valid é (C3 A9) passes through unchanged.
        LoopbackServer server(
            {std::string("HTTP/1.1 200 OK\r\n\r\n\xE2\x82 caf\xC3\xA9 \xFF"), After::Close});
        EXPECT_EQ(engine_exchange(server.port(), EngineMethod::Get, "/control/state").text,
                  "HTTP/1.1 200 OK\r\n\r\n\xEF\xBF\xBD caf\xC3\xA9 \xEF\xBF\xBD");
    }
    {
        // Held open: a client that did not stop at the limit would read all and then wait.
        LoopbackServer server({padded_reply(20000), After::HoldOpen});
        EngineReply reply = engine_exchange(server.port(), EngineMethod::Get, "/control/state");
        ASSERT_EQ(reply.kind, EngineReply::Kind::Received);
        // The client stops only after the piece that crosses the limit, so the text is longer than
        // the limit by at most one receive piece, never the whole 20000 bytes.
        EXPECT_GT(reply.text.size(), engine_reply_limit);
        EXPECT_LE(reply.text.size(), engine_reply_limit + engine_receive_piece);
        EXPECT_EQ(reply.text, padded_reply(20000).substr(0, reply.text.size()));
    }
}

// An engine that answers one byte every 100 ms, well within each receive's time limit, until the
// client goes: 4097 bytes would take minutes.
TEST(EngineExchange, TricklingReplyEndsAtTheWholeExchangeLimit) {
    // Port 0 lets the system pick a free port, which is then read back for the exchange.
    auto listener = platform::listen_tcp(platform::Ipv4Endpoint{platform::ipv4_loopback, 0}, 4);
    ASSERT_TRUE(listener.ok()) << listener.error();
    std::atomic<bool> done{false};
    std::thread engine([&] {
        auto connection = listener->accept();
        if (!connection) {
            return;
        }
        const std::string reply = padded_reply(4097, marker);
        for (char byte : reply) {
            // `done` stops the sender once the client has returned, so `join` does not wait out
            // the rest of the seven-minute trickle.
            if (done || !connection->send_all(std::string_view(&byte, 1))) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto start = platform::monotonic_now();
    EngineReply reply = engine_exchange(listener->port(), EngineMethod::Get, "/healthz");
    const auto elapsed = platform::monotonic_now() - start;
    done = true;
    engine.join();

    ASSERT_EQ(reply.kind, EngineReply::Kind::Received);
    EXPECT_FALSE(reply.text.empty());
    EXPECT_EQ(reply.text, padded_reply(4097, marker).substr(0, reply.text.size()));
    // The 100 ms slack matches the gap between bytes, since the limit may fall inside a sleep.
    EXPECT_GE(elapsed, engine_exchange_limit - 100ms);
    // Generous: without the limit the exchange would last about seven minutes.
    EXPECT_LT(elapsed, engine_exchange_limit + 10s);
}

TEST(EngineControl, RequestToAnEngineThatIsGoneReturnsQuietly) {
    // `post_engine_control` returns nothing; this call only has to return, not throw, when nothing
    // listens.
    post_engine_control(fixtures::unused_loopback_port(), "/control/pause");
    EXPECT_EQ(
        engine_exchange(fixtures::unused_loopback_port(), EngineMethod::Post, "/control/pause"),
        (EngineReply{EngineReply::Kind::ConnectFailed, {}}));
}

TEST(EngineExchange, LeavesNoDescriptorBehind) {
    // Skipped where the platform cannot count open handles.
    if (!fixtures::open_handle_count()) {
        GTEST_SKIP() << "this system does not tell how many handles are open";
    }
    auto count = [] { return fixtures::open_handle_count(); };
    LoopbackServer server({reply_with("HTTP/1.1 200 OK", healthy_body), After::Close});
    const std::uint16_t refused = fixtures::unused_loopback_port();
    // The fixture's own descriptors settle before counting.
    ASSERT_EQ(probe_engine_health(server.port()), ProbeResult::Healthy);
    ASSERT_TRUE(server.wait_for_connections(1));
    const auto before = count();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(probe_engine_health(server.port()), ProbeResult::Healthy);
        ASSERT_EQ(probe_engine_health(refused), ProbeResult::Unreachable);
    }
    // 21 connections: the warm-up probe plus twenty healthy ones. Probes to the refused port never
    // reach this server.
    ASSERT_TRUE(server.wait_for_connections(21));
    EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace kelvo::engine
