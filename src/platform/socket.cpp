/*
 * Moves and destruction of TcpStream and TcpListener: a move takes the handle and leaves -1, the
 * header's mark for no socket, in the source, and destruction closes whatever handle the object
 * still holds.
 */
#include "platform/socket.h"

#include <utility>

namespace kelvo::platform {

TcpStream::TcpStream(TcpStream&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // Self-move is skipped, because closing first would drop the very handle about to be taken.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

TcpStream::~TcpStream() {
    close();
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_port(other.m_port) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, -1);
        m_port = other.m_port;
    }
    return *this;
}

TcpListener::~TcpListener() {
    close();
}

}  // namespace kelvo::platform
