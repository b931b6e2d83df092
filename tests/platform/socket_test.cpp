/*
 * Checks TCP over the loopback address: a listener bound to port zero receives a real port that a
 * second listener cannot take, and connected pairs built from it carry a large payload whole. It
 * also checks that sending to a closed peer fails instead of ending the process, that a receive
 * time limit reports TimedOut, and that connect failures are TimedOut only when nothing answers.
 * Each test listens first, then connects a client and accepts the server side, so both ends of
 * every pair come from the same listener.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "loopback_server.h"
#include "platform/clock.h"

namespace kelvo::platform {
namespace {

using namespace std::chrono_literals;

Ipv4Endpoint loopback(std::uint16_t port) {
    return Ipv4Endpoint{ipv4_loopback, port};
}

// A connected pair: the client side and the side the listener accepted.
struct Pair {
    TcpStream client;
    TcpStream server;
};

// The client connects before accept is called; the finished connection waits in the listener's
// queue (4 entries here), so this one thread can do both steps in turn.
Pair connected_pair(TcpListener& listener) {
    auto client = connect_tcp(loopback(listener.port()), 5s);
    EXPECT_TRUE(client.ok()) << client.error().text;
    auto server = listener.accept();
    EXPECT_TRUE(server.ok()) << server.error().text;
    return Pair{std::move(client).value(), std::move(server).value()};
}

TEST(Sockets, ListenOnPortZeroPicksAPortThatOthersCannotTake) {
    auto listener = listen_tcp(loopback(0), 4);
    ASSERT_TRUE(listener.ok()) << listener.error();
    EXPECT_NE(listener->port(), 0);
    auto second = listen_tcp(loopback(listener->port()), 4);
    EXPECT_FALSE(second.ok());
}

TEST(Sockets, LargeSendArrivesWholeAndCloseReadsAsZero) {
    auto listener = listen_tcp(loopback(0), 4);
    ASSERT_TRUE(listener.ok());
    Pair pair = connected_pair(*listener);

    // Larger than the socket buffers, so the send goes out in several partial pieces.
    std::string payload(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Bytes depend on the position and shift with each 4096-byte block, so a lost, repeated or
        // reordered piece changes the comparison; e.g. i = 4096 gives 28672 + 1 = 0x7001, stored
        // as 0x01.
        payload[i] = static_cast<char>(i * 7 + i / 4096);
    }
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            auto n = pair.server.receive(buffer);
            // A failed receive or a zero-byte read, which is the client's close, ends the loop.
            if (!n || *n == 0) {
                break;
            }
            received.append(buffer, *n);
        }
    });
    auto sent = pair.client.send_all(payload);
    EXPECT_TRUE(sent.ok()) << sent.error().text;
    { TcpStream done = std::move(pair.client); }  // closing it ends the reader
    reader.join();
    // EXPECT_TRUE on the comparison keeps a failure from printing 4 MiB of bytes; only the
    // received size is shown.
    EXPECT_TRUE(received == payload) << "received " << received.size() << " bytes";
}

TEST(Sockets, SendingToAClosedPeerFailsWithoutEndingTheProcess) {
    auto listener = listen_tcp(loopback(0), 4);
    ASSERT_TRUE(listener.ok());
    Pair pair = connected_pair(*listener);
    { TcpStream gone = std::move(pair.server); }
    std::string chunk(64 * 1024, 'x');
    bool failed = false;
    // The first sends may still be buffered; the peer's reset makes a later one fail.
    for (int i = 0; i < 1000 && !failed; ++i) {
        // Up to 1000 sends of 64 KiB each, about 62.5 MiB, give the reset time to arrive; reaching
        // the check at all shows the process was not ended by the failed send.
        failed = !pair.client.send_all(chunk).ok();
    }
    EXPECT_TRUE(failed);
}

TEST(Sockets, ReceiveTimeOutIsReportedAsTimedOut) {
    auto listener = listen_tcp(loopback(0), 4);
    ASSERT_TRUE(listener.ok());
    Pair pair = connected_pair(*listener);
    ASSERT_TRUE(pair.client.set_receive_timeout(200ms).ok());
    char buffer[16];
    const auto start = monotonic_now();
    auto n = pair.client.receive(buffer);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, SocketError::Kind::TimedOut) << n.error().text;
    // The lower bound sits 50 ms under the 200 ms limit, so a wake-up slightly early still passes,
    // while an immediate failure does not.
    EXPECT_GE(monotonic_now() - start, 150ms);
}

TEST(Sockets, ConnectFailuresAreTimedOutOnlyWhenNothingAnswers) {
    // Nothing listens on this port, so the system refuses at once: that is Other, and the text
    // carries the system error number.
    auto refused = connect_tcp(loopback(fixtures::unused_loopback_port()), 5s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, SocketError::Kind::Other);
    EXPECT_NE(refused.error().text.find("(os error "), std::string::npos) << refused.error().text;

    // A listener whose full queue ignores new attempts, so the connect gets no answer and its 300
    // ms limit runs out.
    auto silent = fixtures::make_silent_listener();
    if (!silent) {
        GTEST_SKIP() << "this system refuses connections to a full queue instead of ignoring them";
    }
    const auto start = monotonic_now();
    auto unanswered = connect_tcp(loopback(silent->listener.port()), 300ms);
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error().kind, SocketError::Kind::TimedOut) << unanswered.error().text;
    EXPECT_GE(monotonic_now() - start, 250ms);
}

}  // namespace
}  // namespace kelvo::platform
