#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which windows.h would otherwise bring in its older form.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

namespace {

SOCKET as_socket(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

SocketError socket_error(int code) {
    const bool timed_out = code == WSAETIMEDOUT;
    return SocketError{timed_out ? SocketError::Kind::TimedOut : SocketError::Kind::Other,
                       win32::system_error_text(static_cast<DWORD>(code))};
}

// Winsock is started once per process, before the first socket, and stays up for the whole run.
// 0 when it is ready, else the error that WSAStartup gave.
int start_winsock() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    return result;
}

// A new IPv4 stream socket that child processes do not inherit, or INVALID_SOCKET with the
// error in `code`.
SOCKET new_socket(int& code) {
    code = start_winsock();
    if (code != 0) {
        return INVALID_SOCKET;
    }
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        code = WSAGetLastError();
    }
    return s;
}

sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), 4);
    return address;
}

bool set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Waits until the connection started on `s` is made or has failed: 0 when it was made, else the
// error code (WSAETIMEDOUT when `timeout` passed first). select, not WSAPoll: older Windows
// versions never report a failed connection through WSAPoll.
int wait_for_connection(SOCKET s, std::chrono::milliseconds timeout) {
    const auto deadline = monotonic_now() + timeout;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - monotonic_now());
        left = std::max(left, std::chrono::microseconds(0));
        timeval wait{};
        wait.tv_sec = static_cast<long>(left.count() / 1000000);
        wait.tv_usec = static_cast<long>(left.count() % 1000000);
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const int ready = select(0, nullptr, &writable, &failed, &wait);
        if (ready == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEINTR) {
                continue;
            }
            return code;
        }
        if (ready == 0) {
            return WSAETIMEDOUT;
        }
        int pending = 0;
        int size = sizeof pending;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0) {
            return WSAGetLastError();
        }
        return pending;
    }
}

}  // namespace

SocketResult<TcpStream> connect_tcp(const Ipv4Endpoint& to, std::chrono::milliseconds timeout) {
    int code = 0;
    SOCKET s = new_socket(code);
    if (s == INVALID_SOCKET) {
        return Err{socket_error(code)};
    }
    // Owning the socket at once closes it on every path below.
    TcpStream stream(static_cast<std::intptr_t>(s));
    if (!set_blocking(s, false)) {
        return Err{socket_error(WSAGetLastError())};
    }
    const sockaddr_in address = to_sockaddr(to);
    const int started = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int start_error = started == 0 ? 0 : WSAGetLastError();
    if (start_error != 0 && start_error != WSAEWOULDBLOCK) {
        return Err{socket_error(start_error)};
    }
    if (!set_blocking(s, true)) {
        return Err{socket_error(WSAGetLastError())};
    }
    if (start_error == WSAEWOULDBLOCK) {
        const int result = wait_for_connection(s, timeout);
        if (result != 0) {
            return Err{socket_error(result)};
        }
    }
    return stream;
}

Result<void> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    // Windows takes the time as a DWORD of milliseconds (0 would mean no limit at all).
    const DWORD value = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 1, MAXDWORD));
    if (setsockopt(as_socket(m_handle), SOL_SOCKET, SO_RCVTIMEO,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        return fail(win32::system_error_text(static_cast<DWORD>(WSAGetLastError())));
    }
    return {};
}

SocketResult<void> TcpStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const int n = send(as_socket(m_handle), bytes.data(), piece, 0);
        if (n == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEINTR) {
                continue;
            }
            return Err{socket_error(code)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

SocketResult<std::size_t> TcpStream::receive(std::span<char> buffer) {
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
    const int n = recv(as_socket(m_handle), buffer.data(), size, 0);
    if (n == SOCKET_ERROR) {
        return Err{socket_error(WSAGetLastError())};
    }
    return static_cast<std::size_t>(n);
}

void TcpStream::close() {
    if (m_handle != -1) {
        closesocket(as_socket(m_handle));
        m_handle = -1;
    }
}

Result<TcpListener> listen_tcp(const Ipv4Endpoint& on, int backlog) {
    int code = 0;
    SOCKET s = new_socket(code);
    if (s == INVALID_SOCKET) {
        return fail(win32::system_error_text(static_cast<DWORD>(code)));
    }
    TcpListener listener(static_cast<std::intptr_t>(s), 0);
    const BOOL exclusive = TRUE;
    const sockaddr_in address = to_sockaddr(on);
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, backlog) != 0) {
        return fail(win32::system_error_text(static_cast<DWORD>(WSAGetLastError())));
    }
    sockaddr_in bound{};
    int size = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        return fail(win32::system_error_text(static_cast<DWORD>(WSAGetLastError())));
    }
    listener.m_port = ntohs(bound.sin_port);
    return listener;
}

SocketResult<TcpStream> TcpListener::accept() {
    for (;;) {
        SOCKET s = ::accept(as_socket(m_handle), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            TcpStream stream(static_cast<std::intptr_t>(s));
            // Whether an accepted socket takes over the listener's inheritance flag is not
            // documented; make sure.
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            return stream;
        }
        const int code = WSAGetLastError();
        if (code != WSAEINTR) {
            return Err{socket_error(code)};
        }
    }
}

void TcpListener::close() {
    if (m_handle != -1) {
        closesocket(as_socket(m_handle));
        m_handle = -1;
    }
}

}  // namespace kelvo::platform
