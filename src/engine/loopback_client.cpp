/*
 * Implements the loopback exchange. `engine_exchange` fixes a deadline before connecting, so the
 * connect time counts toward `engine_exchange_limit`. It connects through `connect_engine_socket`,
 * sends the text from `request_text`, collects bytes with `read_reply`, and decodes them lossily
 * into an `EngineReply`. `classify_health` maps that reply onto a `ProbeResult` for
 * `probe_engine_health`, while `post_engine_control` drops the reply.
 */
#include "engine/loopback_client.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/result.h"
#include "base/utf8.h"
#include "platform/socket.h"

namespace kelvo::engine {

namespace {

using platform::SocketError;
using platform::TcpStream;

Result<TcpStream, SocketError> connect_engine_socket(std::uint16_t port) {
    return platform::connect_tcp(platform::Ipv4Endpoint{platform::ipv4_loopback, port},
                                 engine_connect_timeout);
}

using Deadline = std::chrono::steady_clock::time_point;

std::string request_text(EngineMethod method, std::string_view path, std::uint16_t port) {
    std::string text = method == EngineMethod::Get ? "GET " : "POST ";
    text += path;
    text += " HTTP/1.1\r\nHost: 127.0.0.1:";
    text += std::to_string(port);
    text += "\r\n";
    if (method == EngineMethod::Post) {
        text += "Content-Length: 0\r\n";
    }
    text += "Connection: close\r\n\r\n";
    return text;
}

// Collects the reply until the engine closes the connection, a receive fails (its time-out
// included; what arrived before stands), more than the limit has arrived or `deadline` passed.
// Each receive waits at most the receive time-out, and never past the deadline.
std::string read_reply(TcpStream& socket, Deadline deadline) {
    std::string collected;
    std::array<char, engine_receive_piece> piece;
    for (;;) {
        // Rounding up keeps a positive remainder such as 0.3 ms from reading as zero and ending
        // the read; it is waited as 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return collected;
        }
        // Without the time-out a silent engine would hold the caller; still, go on without it.
        (void)socket.set_receive_timeout(std::min(left, engine_receive_timeout));
        auto received = socket.receive(piece);
        // A receive of zero bytes means the engine closed the connection, which is the normal end.
        if (!received || *received == 0) {
            return collected;
        }
        collected.append(piece.data(), *received);
        // Example: after eight full pieces, 4096 bytes is not over the limit, so a ninth receive
        // runs; it can bring the total to 4608, and reading stops there.
        if (collected.size() > engine_reply_limit) {
            return collected;
        }
    }
}

ProbeResult classify_health(const EngineReply& reply) {
    switch (reply.kind) {
        // A timed-out connect or a failed write leaves `Unhealthy`, which the watchdog marks lost
        // only when the child has exited; a refused connect is `Unreachable`.
        case EngineReply::Kind::ConnectTimedOut:
        case EngineReply::Kind::WriteFailed:
            return ProbeResult::Unhealthy;
        case EngineReply::Kind::ConnectFailed:
            return ProbeResult::Unreachable;
        case EngineReply::Kind::Received:
            break;
    }
    const std::string_view text = reply.text;
    // A reply shorter than 12 bytes yields its whole text, which cannot equal the 12-byte prefix,
    // so an empty reply is `Unhealthy`.
    const bool status_ok = text.substr(0, 12) == "HTTP/1.1 200";
    // The marker may sit anywhere in the reply, headers included.
    const bool marker = text.find("\"status\":\"ok\"") != std::string_view::npos;
    return status_ok && marker ? ProbeResult::Healthy : ProbeResult::Unhealthy;
}

}  // namespace

EngineReply engine_exchange(std::uint16_t port, EngineMethod method, std::string_view path) {
    const Deadline deadline = std::chrono::steady_clock::now() + engine_exchange_limit;
    auto socket = connect_engine_socket(port);
    if (!socket) {
        // Only the `TimedOut` error kind maps to `ConnectTimedOut`; every other socket error is
        // `ConnectFailed`.
        return EngineReply{socket.error().kind == SocketError::Kind::TimedOut
                               ? EngineReply::Kind::ConnectTimedOut
                               : EngineReply::Kind::ConnectFailed,
                           {}};
    }
    if (!socket->send_all(request_text(method, path, port))) {
        return EngineReply{EngineReply::Kind::WriteFailed, {}};
    }
    std::string bytes = read_reply(*socket, deadline);
    return EngineReply{EngineReply::Kind::Received, utf8::decode_lossy(bytes)};
}

ProbeResult probe_engine_health(std::uint16_t port) {
    return classify_health(engine_exchange(port, EngineMethod::Get, "/healthz"));
}

void post_engine_control(std::uint16_t port, std::string_view path) {
    (void)engine_exchange(port, EngineMethod::Post, path);
}

}  // namespace kelvo::engine
