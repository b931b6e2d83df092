// IPv4 TCP sockets.
//
// Every socket made here is closed when its owner is destroyed and is never inherited by child
// processes (POSIX: SOCK_CLOEXEC; Windows: WSA_FLAG_NO_HANDLE_INHERIT). The Windows form starts
// Winsock once per process, before the first socket is made.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::platform {

struct Ipv4Endpoint {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
};

inline constexpr std::array<std::uint8_t, 4> ipv4_loopback{127, 0, 0, 1};

// A socket failure: its kind and the system's text.
struct SocketError {
    enum class Kind {
        // The operation's time limit passed (a connect time-out, or a receive time-out:
        // POSIX EAGAIN/EWOULDBLOCK/ETIMEDOUT, Windows WSAETIMEDOUT).
        TimedOut,
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;
};

template <typename T>
using SocketResult = Result<T, SocketError>;

// A connected stream socket.
class TcpStream {
public:
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Limits each later `receive` to `timeout` (SO_RCVTIMEO). Fails with the system's text.
    Result<void> set_receive_timeout(std::chrono::milliseconds timeout);

    // Sends all of `bytes`: a partial send goes on with the rest, an interrupted one is retried.
    // A peer that has gone is an error, never a signal (POSIX: MSG_NOSIGNAL).
    SocketResult<void> send_all(std::string_view bytes);

    // Receives at most `buffer.size()` bytes with one receive call. 0 means the peer closed its
    // side. An interrupted call is reported as a failure of kind `Other`, not retried.
    SocketResult<std::size_t> receive(std::span<char> buffer);

private:
    friend SocketResult<TcpStream> connect_tcp(const Ipv4Endpoint&, std::chrono::milliseconds);
    friend class TcpListener;
    explicit TcpStream(std::intptr_t handle) : m_handle(handle) {}
    void close();

    // POSIX: the file descriptor. Windows: the SOCKET (INVALID_SOCKET reads as -1). -1 if none.
    std::intptr_t m_handle = -1;
};

// Connects to `to`, waiting at most `timeout` for the connection to be made. The attempt is
// started in non-blocking mode, the socket is switched back to blocking mode, and then the wait
// for it to become writable or to report an error is bounded by `timeout`. Nothing within the time
// is a failure of kind `TimedOut`, as is a system report that the attempt timed out; every other
// failure (refused, unreachable, a socket that cannot be made or configured) is `Other`. The
// socket is closed on every failure.
SocketResult<TcpStream> connect_tcp(const Ipv4Endpoint& to, std::chrono::milliseconds timeout);

// A listening socket.
class TcpListener {
public:
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // The port the socket is bound to (the one the system chose when asked for port 0).
    std::uint16_t port() const { return m_port; }

    // Waits for the next connection (an interrupted wait is retried).
    SocketResult<TcpStream> accept();

private:
    friend Result<TcpListener> listen_tcp(const Ipv4Endpoint&, int);
    TcpListener(std::intptr_t handle, std::uint16_t port) : m_handle(handle), m_port(port) {}
    void close();

    std::intptr_t m_handle = -1;
    std::uint16_t m_port = 0;
};

// Binds a socket to `on` (port 0: the system picks a free port) and listens with a queue of
// `backlog` pending connections. Without SO_REUSEADDR on POSIX and with SO_EXCLUSIVEADDRUSE on
// Windows, so that no other socket can share the port. Fails with the system's text.
Result<TcpListener> listen_tcp(const Ipv4Endpoint& on, int backlog);

}  // namespace kelvo::platform
