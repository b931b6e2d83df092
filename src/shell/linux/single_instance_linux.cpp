#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/system_error_posix.h"
#include "shell/linux/single_instance_linux.h"
#include "shell/linux/xdg.h"
#include "shell/single_instance_channel.h"

namespace kelvo::shell {
namespace {

using platform::posix::system_error_text;

// How long the running instance waits for a sender to finish its message.
constexpr std::chrono::seconds receive_limit{5};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

std::string error_text(std::string_view what) {
    return std::string(what) + ": " + system_error_text(errno);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.size() >= sizeof address.sun_path) {
        return fail("the single-instance socket path is too long: " + native);
    }
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
    return address;
}

// True when the peer of the connected socket `fd` runs as this process's user.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
    if (limit < std::chrono::milliseconds(1)) {
        limit = std::chrono::milliseconds(1);
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads exactly `size` bytes; false on an error, a time-out or an early end.
bool receive_exact(int fd, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t have = 0;
    while (have < size) {
        ssize_t n = ::recv(fd, out.data() + have, size - have, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one hand-over from an accepted connection and acknowledges it.
std::optional<HandOver> receive_hand_over(int fd) {
    if (!peer_is_same_user(fd)) {
        return std::nullopt;
    }
    set_timeouts(fd, receive_limit);
    std::string header;
    if (!receive_exact(fd, header, hand_over_header_length)) {
        return std::nullopt;
    }
    auto length = hand_over_payload_length(header);
    std::string payload;
    if (!length || !receive_exact(fd, payload, *length)) {
        return std::nullopt;
    }
    auto hand_over = decode_hand_over_payload(payload);
    if (!hand_over || !send_all(fd, std::string_view(&hand_over_accepted, 1))) {
        return std::nullopt;
    }
    return hand_over;
}

class LinuxEndpoint final : public detail::InstanceEndpoint {
public:
    LinuxEndpoint(UniqueFd lock, UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write,
                  std::filesystem::path socket_path)
        : m_lock(std::move(lock)),
          m_listener(std::move(listener)),
          m_wake_read(std::move(wake_read)),
          m_wake_write(std::move(wake_write)),
          m_socket_path(std::move(socket_path)) {}

    void serve(const InstanceServer::Receiver& receiver) override {
        for (;;) {
            pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) {
                // Out of descriptors or memory: give the system a moment rather than spin.
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            auto hand_over = receive_hand_over(connection.get());
            connection.reset();
            if (hand_over) {
                receiver(std::move(*hand_over));
            }
        }
    }

    void wake() override {
        char byte = 0;
        while (::write(m_wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }

    void release() override {
        m_listener.reset();
        // The socket goes before the lock, so that whoever takes the lock next finds no socket of
        // ours in its way.
        ::unlink(m_socket_path.c_str());
        m_lock.reset();
    }

private:
    UniqueFd m_lock;
    UniqueFd m_listener;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::filesystem::path m_socket_path;
};

class LinuxClaimer final : public detail::InstanceClaimer {
public:
    LinuxClaimer(UniqueFd lock, std::filesystem::path lock_path, std::filesystem::path socket_path,
                 const sockaddr_un& address)
        : m_lock(std::move(lock)),
          m_lock_path(std::move(lock_path)),
          m_socket_path(std::move(socket_path)),
          m_address(address) {}

    // The claim is the lock: the kernel lets it go when its holder ends, however it ends.
    Result<std::unique_ptr<detail::InstanceEndpoint>> try_claim() override {
        if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return listen();
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return fail(error_text("cannot lock " + m_lock_path.string()));
        }
        return std::unique_ptr<detail::InstanceEndpoint>();
    }

    detail::SendResult send(const std::string& message, std::chrono::milliseconds limit) override {
        using detail::SendOutcome;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            return {SendOutcome::Failed, error_text("cannot create a socket")};
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) !=
            0) {
            if (errno == ENOENT || errno == ECONNREFUSED) {
                return {SendOutcome::NotListening,
                        error_text("the running instance does not listen")};
            }
            return {SendOutcome::Failed, error_text("cannot reach the running instance")};
        }
        if (!peer_is_same_user(fd.get())) {
            return {SendOutcome::Failed, "the single-instance socket belongs to another user"};
        }
        set_timeouts(fd.get(), limit);
        if (!send_all(fd.get(), message)) {
            return {SendOutcome::Failed, error_text("cannot hand the command line over")};
        }
        std::string answer;
        if (!receive_exact(fd.get(), answer, 1) || answer[0] != hand_over_accepted) {
            return {SendOutcome::Failed, "the running instance did not accept the hand-over"};
        }
        return {SendOutcome::Accepted, {}};
    }

private:
    Result<std::unique_ptr<detail::InstanceEndpoint>> listen() {
        // Whatever is at the path is left from an instance that ended without cleaning up: we
        // hold the lock, so nobody else is listening there.
        if (::unlink(m_socket_path.c_str()) != 0 && errno != ENOENT) {
            return fail(error_text("cannot remove the stale single-instance socket"));
        }
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener.valid()) {
            return fail(error_text("cannot create the single-instance socket"));
        }
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&m_address),
                   sizeof m_address) != 0) {
            return fail(error_text("cannot bind the single-instance socket"));
        }
        if (::listen(listener.get(), 16) != 0) {
            return fail(error_text("cannot listen on the single-instance socket"));
        }
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            return fail(error_text("cannot create the single-instance server's wake pipe"));
        }
        return std::unique_ptr<detail::InstanceEndpoint>(
            new LinuxEndpoint(std::move(m_lock), std::move(listener), UniqueFd(wake[0]),
                              UniqueFd(wake[1]), m_socket_path));
    }

    UniqueFd m_lock;
    std::filesystem::path m_lock_path;
    std::filesystem::path m_socket_path;
    sockaddr_un m_address;
};

}  // namespace

Result<std::unique_ptr<detail::InstanceClaimer>> detail::open_instance_claimer(
    std::string_view identifier) {
    auto folder = linux_desktop::private_runtime_folder(identifier);
    if (!folder) {
        return fail(folder.error());
    }
    const std::filesystem::path lock_path =
        folder.value() / std::string(linux_desktop::instance_lock_name);
    const std::filesystem::path socket_path =
        folder.value() / std::string(linux_desktop::instance_socket_name);
    auto address = socket_address(socket_path);
    if (!address) {
        return fail(address.error());
    }
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        return fail(error_text("cannot open the single-instance lock " + lock_path.string()));
    }
    return std::unique_ptr<detail::InstanceClaimer>(
        new LinuxClaimer(std::move(lock), lock_path, socket_path, address.value()));
}

}  // namespace kelvo::shell
