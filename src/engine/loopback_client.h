// The host's one client of the engine's HTTP interface on the loopback address.
//
// Each exchange opens its own TCP connection to 127.0.0.1 at the engine port, writes a fixed
// request text, reads the reply until the engine closes the connection (or a limit is reached)
// and hands the reply back as text. No HTTP library: the bytes on the wire are fixed here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::engine {

// Limits of every exchange.
inline constexpr std::chrono::milliseconds engine_connect_timeout{500};
// For each single receive; there is no send time-out.
inline constexpr std::chrono::milliseconds engine_receive_timeout{1500};
// For the whole exchange, from the start of the connection to the last byte: an engine that
// trickles its reply must not hold the caller (pause and resume run on the main thread). A
// healthy engine answers within milliseconds, and a silent one ends the exchange at its first
// receive time-out (500 ms + 1500 ms at most) before this limit is reached.
inline constexpr std::chrono::milliseconds engine_exchange_limit{3000};
inline constexpr std::size_t engine_receive_piece = 512;
// Reading stops once more than this many bytes are collected; the piece that crossed it stays
// whole, so at most limit + piece bytes are kept.
inline constexpr std::size_t engine_reply_limit = 4096;

enum class EngineMethod : std::uint8_t { Get, Post };

// The outcome of one exchange.
struct EngineReply {
    enum class Kind : std::uint8_t {
        // Nothing within the connect time-out, or the system reported that the attempt timed out.
        ConnectTimedOut,
        // Refused, unreachable, or the socket could not be made or configured.
        ConnectFailed,
        // Connected, but the request could not be written whole.
        WriteFailed,
        // `text` holds the reply (possibly empty).
        Received,
    };
    Kind kind = Kind::Received;
    // The collected bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD; empty
    // unless `kind` is `Received`.
    std::string text;

    bool operator==(const EngineReply&) const = default;
};

enum class ProbeResult : std::uint8_t { Healthy, Unhealthy, Unreachable };

// One request and its reply:
//   GET:  "GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
//   POST: "POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n"
//         "Connection: close\r\n\r\n"
// `path` is written unchanged; callers pass the engine's fixed paths. Blocks the calling thread
// for the whole exchange: at most 500 ms to connect, then the write, then at most 1500 ms for each
// receive, and reading ends when `engine_exchange_limit` has passed since the exchange began
// (what arrived by then is the reply). Nothing is logged, raised or retried; the socket is closed
// on every path.
EngineReply engine_exchange(std::uint16_t port, EngineMethod method, std::string_view path);

// GET "/healthz": `Healthy` when the reply begins with exactly "HTTP/1.1 200" and holds
// "\"status\":\"ok\"" anywhere; `Unreachable` when the connection failed other than by timing
// out; `Unhealthy` for everything else.
ProbeResult probe_engine_health(std::uint16_t port);

// POSTs `path` ("/control/pause" or "/control/resume"), reads the reply to its end and drops it
// with whatever else happened.
void post_engine_control(std::uint16_t port, std::string_view path);

}  // namespace kelvo::engine
