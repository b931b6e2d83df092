/*
 * Opens, connects, reads from and listens on IPv4 TCP sockets through the POSIX socket calls, and
 * turns each failing errno into a SocketError or an error text. `connect_tcp` makes the socket
 * non-blocking only for the `connect` call, so that `wait_for_connection` can bound the wait with
 * poll. It then puts the socket back in blocking mode for sends and receives, whose time limit
 * comes from SO_RCVTIMEO. A TcpStream or TcpListener owns each descriptor as soon as it exists, so
 * every early return closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/posix/socket_error_posix.h"
#include "platform/posix/system_error_posix.h"
#include "platform/socket.h"

namespace kelvo::platform {

SocketError posix::connect_error(int code) {
    return SocketError{code == ETIMEDOUT ? SocketError::Kind::TimedOut : SocketError::Kind::Other,
                       system_error_text(code)};
}

SocketError posix::transfer_error(int code) {
    // EAGAIN and EWOULDBLOCK may be one value or two, depending on the system, so both are
    // compared.
    bool timed_out = code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
    return SocketError{timed_out ? SocketError::Kind::TimedOut : SocketError::Kind::Other,
                       system_error_text(code)};
}

namespace {

using posix::connect_error;
using posix::transfer_error;

sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), 4);
    return address;
}

bool set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    // Only the O_NONBLOCK bit changes; every other status flag read by F_GETFL is kept.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits until the connection started on `fd` is made or has failed; 0 when it was made, else the
// error code (ETIMEDOUT when `timeout` passed first).
int wait_for_connection(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = monotonic_now() + timeout;
    for (;;) {
        // The remaining time is worked out again from the deadline on each pass, so an EINTR retry
        // does not lengthen the whole wait. Rounding up turns 0.4 ms left into 1 rather than 0, so
        // poll waits it out instead of reporting a time-out at once.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monotonic_now());
        // A deadline that has already passed gives 0, and poll then checks once without blocking.
        if (left.count() < 0) {
            left = std::chrono::milliseconds(0);
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (ready == 0) {
            return ETIMEDOUT;
        }
        // Being writable only means the attempt has finished. SO_ERROR holds its outcome: 0 when
        // connected, else a code such as ECONNREFUSED.
        int pending = 0;
        socklen_t size = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
            return errno;
        }
        return pending;
    }
}

}  // namespace

SocketResult<TcpStream> connect_tcp(const Ipv4Endpoint& to, std::chrono::milliseconds timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Err{connect_error(errno)};
    }
    // Owning the descriptor at once closes it on every path below.
    TcpStream stream(fd);
    if (!set_blocking(fd, false)) {
        return Err{connect_error(errno)};
    }
    sockaddr_in address = to_sockaddr(to);
    int started = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A connect that completes at once needs no wait; only EINPROGRESS leads to the poll below.
    int start_error = started == 0 ? 0 : errno;
    if (start_error != 0 && start_error != EINPROGRESS) {
        return Err{connect_error(start_error)};
    }
    // The stream is handed out in blocking mode; the poll below works the same in either mode.
    if (!set_blocking(fd, true)) {
        return Err{connect_error(errno)};
    }
    if (start_error == EINPROGRESS) {
        int result = wait_for_connection(fd, timeout);
        if (result != 0) {
            return Err{connect_error(result)};
        }
    }
    return stream;
}

Result<void> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval value{};
    // 2500 ms gives tv_sec 2 and tv_usec 500000; 0 ms gives both 0, which SO_RCVTIMEO takes as no
    // limit.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(static_cast<int>(m_handle), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) !=
        0) {
        return fail(posix::system_error_text(errno));
    }
    return {};
}

SocketResult<void> TcpStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE.
        ssize_t n = send(static_cast<int>(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Err{transfer_error(errno)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

SocketResult<std::size_t> TcpStream::receive(std::span<char> buffer) {
    ssize_t n = recv(static_cast<int>(m_handle), buffer.data(), buffer.size(), 0);
    if (n < 0) {
        return Err{transfer_error(errno)};
    }
    // With a non-empty buffer, 0 means the peer has closed its side of the connection.
    return static_cast<std::size_t>(n);
}

void TcpStream::close() {
    // Setting the handle to -1 makes a second close, or a later destructor, do nothing.
    if (m_handle != -1) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
}

Result<TcpListener> listen_tcp(const Ipv4Endpoint& on, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(posix::system_error_text(errno));
    }
    // The port stays 0 until getsockname reads it back, which also gives the port the system chose
    // when `on` asked for port 0.
    TcpListener listener(fd, 0);
    sockaddr_in address = to_sockaddr(on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        return fail(posix::system_error_text(errno));
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        return fail(posix::system_error_text(errno));
    }
    listener.m_port = ntohs(bound.sin_port);
    return listener;
}

SocketResult<TcpStream> TcpListener::accept() {
    for (;;) {
        // SOCK_CLOEXEC keeps accepted connections out of any program this process starts.
        int fd = accept4(static_cast<int>(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return TcpStream(fd);
        }
        if (errno != EINTR) {
            return Err{transfer_error(errno)};
        }
    }
}

void TcpListener::close() {
    if (m_handle != -1) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
}

}  // namespace kelvo::platform
