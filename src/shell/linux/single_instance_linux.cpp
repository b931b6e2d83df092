#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/posix/system_error_posix.h"
#include "shell/linux/single_instance_linux.h"
#include "shell/linux/xdg.h"
#include "shell/single_instance_channel.h"

namespace kelvo::shell {

std::function<void(const std::filesystem::path&)> linux_desktop::between_release_steps;

namespace {

using platform::posix::system_error_text;

using Clock = std::chrono::steady_clock;

// Hand-overs received at the same time. Beyond this many, further senders wait in the listener's
// queue until one of them is done or gives its place up.
constexpr std::size_t max_pending_hand_overs = 32;
// A launch sends its whole message as soon as it is connected. While every place is taken and
// further senders wait, the sender that has had its place longest gives it up once it has had it
// this long without its whole message having come: senders that stall, however many, then keep
// the queue moving, and a launch waiting in it gets through within moments.
constexpr std::chrono::milliseconds crowded_message_limit{100};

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

// Milliseconds left until `deadline` for poll(2): at least 0, rounded up.
int poll_wait(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Waits until the non-blocking `fd` is ready for `events` or `deadline` passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, poll_wait(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 ? Clock::now() >= deadline : errno != EINTR) {
            return false;
        }
    }
}

// Sends all of `bytes` through the non-blocking `fd` before `deadline`.
bool send_until(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLOUT, deadline)) {
                return false;
            }
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads exactly `size` bytes from the non-blocking `fd` before `deadline`; false on an error, the
// deadline or an early end.
bool receive_until(int fd, std::string& out, std::size_t size, Clock::time_point deadline) {
    out.resize(size);
    std::size_t have = 0;
    while (have < size) {
        const ssize_t n = ::recv(fd, out.data() + have, size - have, 0);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLIN, deadline)) {
                return false;
            }
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The answer to a sender whose whole hand-over has come: the reply owns the connection from then
// on, so that the answer does not depend on the server still running.
class SocketReply final : public HandOverReply {
public:
    explicit SocketReply(UniqueFd connection) : m_connection(std::move(connection)) {}
    ~SocketReply() override {
        if (m_connection.valid()) {
            (void)answer(hand_over_refused);
        }
    }

    bool accept() override {
        if (!m_connection.valid()) {
            return false;
        }
        const bool told = answer(hand_over_accepted);
        m_connection.reset();
        return told;
    }

private:
    // One byte into a send buffer nothing else went into: it goes at once, or the sender has gone.
    bool answer(char byte) {
        return ::send(m_connection.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    }

    UniqueFd m_connection;
};

// One sender's hand-over as it arrives; the connection is non-blocking.
struct PendingHandOver {
    UniqueFd connection;
    Clock::time_point accepted;
    Clock::time_point deadline;
    std::string received;
    // The whole message's length once the header has come.
    std::optional<std::size_t> message_length;
};

enum class Progress { Waiting, Done, Dropped };

// Reads what has arrived for `pending`. Done: the message is whole and valid, and `hand_over`
// holds it. Dropped: the sender went, sent something else, or failed.
Progress read_pending(PendingHandOver& pending, std::optional<HandOver>& hand_over) {
    for (;;) {
        const std::size_t wanted = pending.message_length.value_or(hand_over_header_length);
        if (pending.received.size() == wanted) {
            if (!pending.message_length) {
                auto length = hand_over_payload_length(pending.received);
                if (!length) {
                    return Progress::Dropped;
                }
                pending.message_length = hand_over_header_length + *length;
                continue;
            }
            hand_over = decode_hand_over_payload(
                std::string_view(pending.received).substr(hand_over_header_length));
            return hand_over ? Progress::Done : Progress::Dropped;
        }
        char buffer[4096];
        const std::size_t room = std::min(sizeof buffer, wanted - pending.received.size());
        const ssize_t n = ::recv(pending.connection.get(), buffer, room, 0);
        if (n > 0) {
            pending.received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return Progress::Dropped;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Progress::Waiting;
        } else if (errno != EINTR) {
            return Progress::Dropped;
        }
    }
}

// A place where the running instance holds the lock, and the path of the socket it listens on
// there.
struct HeldPlace {
    UniqueFd lock;
    std::filesystem::path socket_path;
};

class LinuxEndpoint final : public detail::InstanceEndpoint {
public:
    LinuxEndpoint(std::vector<HeldPlace> claim, std::vector<UniqueFd> listeners, UniqueFd wake_read,
                  UniqueFd wake_write)
        : m_claim(std::move(claim)),
          m_listeners(std::move(listeners)),
          m_wake_read(std::move(wake_read)),
          m_wake_write(std::move(wake_write)) {}

    // Serves every sender at once, each with its own deadline for the whole message, so that a
    // slow or silent one holds up nobody else.
    void serve(const InstanceServer::Receiver& receiver) override {
        std::vector<PendingHandOver> pending;
        std::vector<pollfd> fds;
        for (;;) {
            if (m_stopping.load()) {
                return;
            }
            if (!m_listening.load() && !m_listeners.empty()) {
                // Whoever connects from now on is refused and tries the claim again; the socket
                // files stay until the claim goes.
                m_listeners.clear();
            }
            std::optional<Clock::time_point> next_deadline;
            auto wait_until = [&](Clock::time_point at) {
                next_deadline = next_deadline ? std::min(*next_deadline, at) : at;
            };
            // With every place taken, waiting senders are looked at once a place may be given up.
            const auto room_at = place_free_at(pending);
            const bool room = room_at <= Clock::now();
            if (!room) {
                wait_until(room_at);
            }
            fds.clear();
            fds.push_back({m_wake_read.get(), POLLIN, 0});
            for (const auto& listener : m_listeners) {
                fds.push_back({room ? listener.get() : -1, POLLIN, 0});
            }
            const std::size_t first_pending = fds.size();
            for (const auto& p : pending) {
                fds.push_back({p.connection.get(), POLLIN, 0});
                wait_until(p.deadline);
            }
            const int wait = next_deadline ? poll_wait(*next_deadline) : -1;
            if (::poll(fds.data(), fds.size(), wait) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0) {
                char byte = 0;
                (void)::read(m_wake_read.get(), &byte, 1);
                continue;
            }

            std::vector<std::pair<HandOver, UniqueFd>> arrived;
            const auto now = Clock::now();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                Progress progress = Progress::Waiting;
                std::optional<HandOver> hand_over;
                if (fds[first_pending + i].revents != 0) {
                    progress = read_pending(pending[i], hand_over);
                }
                if (progress == Progress::Waiting && now >= pending[i].deadline) {
                    progress = Progress::Dropped;
                }
                if (progress == Progress::Done) {
                    arrived.emplace_back(std::move(*hand_over), std::move(pending[i].connection));
                }
                if (progress == Progress::Waiting) {
                    if (kept != i) {
                        pending[kept] = std::move(pending[i]);
                    }
                    ++kept;
                }
            }
            pending.resize(kept);

            for (std::size_t i = 0; i + 1 < first_pending; ++i) {
                if ((fds[i + 1].revents & POLLIN) != 0) {
                    accept_senders(m_listeners[i], pending);
                }
            }
            for (auto& [hand_over, connection] : arrived) {
                receiver(std::move(hand_over),
                         std::make_unique<SocketReply>(std::move(connection)));
            }
        }
    }

    void wake() override {
        m_stopping = true;
        poke();
    }

    void stop_listening() override {
        m_listening = false;
        poke();
    }

    void release() override {
        m_listeners.clear();
        // Each socket goes before its lock, so that whoever takes the lock next finds nothing of
        // ours in its way.
        for (auto place = m_claim.rbegin(); place != m_claim.rend(); ++place) {
            ::unlink(place->socket_path.c_str());
            if (linux_desktop::between_release_steps) {
                linux_desktop::between_release_steps(place->socket_path);
            }
            place->lock.reset();
        }
    }

private:
    void poke() {
        char byte = 0;
        while (::write(m_wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }

    // When a sender waiting in a listener's queue may take a place: now while there is room, else
    // once the sender that has had its place longest may give it up. `pending` is in the order
    // the senders were taken.
    static Clock::time_point place_free_at(const std::vector<PendingHandOver>& pending) {
        if (pending.size() < max_pending_hand_overs) {
            return Clock::time_point::min();
        }
        return pending.front().accepted + crowded_message_limit;
    }

    // Takes the senders waiting in `listener`'s queue, as many as there is room for. With every
    // place taken, the next one is taken before the sender it replaces is let go, so that the
    // place it frees in the queue goes to whoever waited there, not to the sender let go (it finds
    // its connection ended and may try again).
    void accept_senders(const UniqueFd& listener, std::vector<PendingHandOver>& pending) {
        for (;;) {
            const auto now = Clock::now();
            if (place_free_at(pending) > now) {
                return;
            }
            UniqueFd connection(
                ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection.valid()) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors or memory: give the system a moment rather than spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return;
            }
            if (!peer_is_same_user(connection.get())) {
                continue;
            }
            if (pending.size() >= max_pending_hand_overs) {
                pending.erase(pending.begin());
            }
            pending.push_back(
                PendingHandOver{std::move(connection), now, now + hand_over_message_limit, {}, {}});
        }
    }

    // Held for the whole run: the claim, the session's place first, and a listener in each place.
    std::vector<HeldPlace> m_claim;
    std::vector<UniqueFd> m_listeners;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_listening{true};
};

// Where an instance keeps its lock and listens.
struct InstancePlace {
    std::filesystem::path lock_path;
    std::filesystem::path socket_path;
    sockaddr_un address;
};

Result<InstancePlace> instance_place(const std::filesystem::path& folder) {
    InstancePlace place{folder / std::string(linux_desktop::instance_lock_name),
                        folder / std::string(linux_desktop::instance_socket_name),
                        {}};
    auto address = socket_address(place.socket_path);
    if (!address) {
        return fail(address.error());
    }
    place.address = address.value();
    return place;
}

// True when an instance holds the lock at `place` (it runs there, or is starting or ending).
bool held(const InstancePlace& place) {
    UniqueFd lock(::open(place.lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!lock.valid()) {
        return false;
    }
    // Taken only for a moment: closing the descriptor lets it go.
    return ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A place this launch claims, with its lock file open.
struct ClaimedPlace {
    UniqueFd lock;
    InstancePlace place;
};

// The place in `folder`, with its lock file open (made when missing).
Result<ClaimedPlace> claimed_place(const std::filesystem::path& folder) {
    auto place = instance_place(folder);
    if (!place) {
        return fail(place.error());
    }
    UniqueFd lock(
        ::open(place->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        return fail(
            error_text("cannot open the single-instance lock " + place->lock_path.string()));
    }
    return ClaimedPlace{std::move(lock), std::move(place).value()};
}

class LinuxClaimer final : public detail::InstanceClaimer {
public:
    LinuxClaimer(std::vector<ClaimedPlace> claimed, std::vector<InstancePlace> others)
        : m_claimed(std::move(claimed)),
          m_others(std::move(others)),
          m_target(m_claimed.front().place.address) {}

    // The claim is the lock of every claimed place: the kernel lets each go when its holder ends,
    // however it ends. Every launch takes the locks in the same order, the place it listens in
    // first, so that of two launches at once only one holds them all. An instance that holds the
    // lock in one of the other places an earlier launch may have used is the running one as well;
    // it is looked for while this launch holds its own locks, for the same reason.
    Result<std::unique_ptr<detail::InstanceEndpoint>> try_claim() override {
        for (std::size_t i = 0; i < m_claimed.size(); ++i) {
            if (::flock(m_claimed[i].lock.get(), LOCK_EX | LOCK_NB) != 0) {
                const int error = errno;
                unlock_first(i);
                if (error != EWOULDBLOCK && error != EINTR) {
                    return fail("cannot lock " + m_claimed[i].place.lock_path.string() + ": " +
                                system_error_text(error));
                }
                m_target = m_claimed[i].place.address;
                return std::unique_ptr<detail::InstanceEndpoint>();
            }
        }
        for (const InstancePlace& other : m_others) {
            if (held(other)) {
                unlock_first(m_claimed.size());
                m_target = other.address;
                return std::unique_ptr<detail::InstanceEndpoint>();
            }
        }
        return listen();
    }

    // Never waits past `limit`. When every place of the running instance is taken, the connect
    // waits in the kernel's queue of its listener, in turn with every other sender that waits
    // there, for at most `limit` (EAGAIN then); the socket is non-blocking once connected.
    detail::SendResult send(const std::string& message, std::chrono::milliseconds limit) override {
        using detail::SendOutcome;
        const auto deadline = Clock::now() + limit;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            return {SendOutcome::Failed, error_text("cannot create a socket")};
        }
        // Zero would mean no limit at all.
        const auto wait = std::max(limit, std::chrono::milliseconds(1));
        const timeval timeout{static_cast<time_t>(wait.count() / 1000),
                              static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
            return {SendOutcome::Failed, error_text("cannot limit the wait for the instance")};
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) !=
            0) {
            if (errno == ENOENT || errno == ECONNREFUSED) {
                return {SendOutcome::NotListening,
                        error_text("the running instance does not listen")};
            }
            if (errno == EAGAIN || errno == EINTR) {
                return {SendOutcome::NotListening,
                        "the running instance is busy: its queue of senders is full"};
            }
            return {SendOutcome::Failed, error_text("cannot reach the running instance")};
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return {SendOutcome::Failed, error_text("cannot reach the running instance")};
        }
        if (!peer_is_same_user(fd.get())) {
            return {SendOutcome::Failed, "the single-instance socket belongs to another user"};
        }
        std::string answer;
        if (!send_until(fd.get(), message, deadline) ||
            !receive_until(fd.get(), answer, 1, deadline)) {
            // A connection that breaks early is an instance that ended or dropped us: claim again.
            return {Clock::now() < deadline ? SendOutcome::NotListening : SendOutcome::Failed,
                    "the running instance did not accept the hand-over"};
        }
        return detail::answer_outcome(answer[0]);
    }

private:
    // Lets go of the locks of the first `count` claimed places.
    void unlock_first(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            ::flock(m_claimed[i].lock.get(), LOCK_UN);
        }
    }

    // Listens in every claimed place, each on a socket of its own beside its lock: a place the
    // instance holds stays reachable as long as it holds it, also when another place's folder
    // goes (the session's run-time folder is deleted at logout, with the instance left behind).
    Result<std::unique_ptr<detail::InstanceEndpoint>> listen() {
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            return fail(error_text("cannot create the single-instance server's wake pipe"));
        }
        UniqueFd wake_read(wake[0]);
        UniqueFd wake_write(wake[1]);
        std::vector<HeldPlace> claim;
        std::vector<UniqueFd> listeners;
        for (ClaimedPlace& place : m_claimed) {
            auto listener = listen_at(place.place);
            if (!listener && claim.empty()) {
                return fail(listener.error());
            }
            if (!listener) {
                // A launch that found this place held would wait there in vain.
                ::flock(place.lock.get(), LOCK_UN);
                continue;
            }
            claim.push_back(HeldPlace{std::move(place.lock), place.place.socket_path});
            listeners.push_back(std::move(listener).value());
        }
        return std::unique_ptr<detail::InstanceEndpoint>(new LinuxEndpoint(
            std::move(claim), std::move(listeners), std::move(wake_read), std::move(wake_write)));
    }

    // A socket listening at `place`, whose lock this launch holds.
    static Result<UniqueFd> listen_at(const InstancePlace& place) {
        // Whatever is at the path is left from an instance that ended without cleaning up: we
        // hold the lock, so nobody else is listening there.
        if (::unlink(place.socket_path.c_str()) != 0 && errno != ENOENT) {
            return fail(error_text("cannot remove the stale single-instance socket"));
        }
        // Non-blocking, so that the server takes what its queue holds and goes back to waiting.
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener.valid()) {
            return fail(error_text("cannot create the single-instance socket"));
        }
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place.address),
                   sizeof place.address) != 0) {
            return fail(error_text("cannot bind the single-instance socket"));
        }
        if (::listen(listener.get(), 16) != 0) {
            return fail(error_text("cannot listen on the single-instance socket"));
        }
        return listener;
    }

    std::vector<ClaimedPlace> m_claimed;
    std::vector<InstancePlace> m_others;
    // Where the running instance was last found.
    sockaddr_un m_target;
};

}  // namespace

Result<std::unique_ptr<detail::InstanceClaimer>> detail::open_instance_claimer(
    std::string_view identifier) {
    auto folder = linux_desktop::private_runtime_folder(identifier);
    if (!folder) {
        return fail(folder.error());
    }
    std::vector<std::filesystem::path> folders{folder.value()};
    // A launch without XDG_RUNTIME_DIR (from cron or ssh) looks for the instance in the place it
    // would take itself: one started in the user's session claims that place as well, so that the
    // user has one instance however it was started. The session's folder comes first in every
    // launch that has one.
    if (auto sessionless = linux_desktop::sessionless_runtime_folder(identifier);
        sessionless && sessionless.value() != folder.value()) {
        folders.push_back(sessionless.value());
    }
    std::vector<ClaimedPlace> claimed;
    for (const auto& claimed_folder : folders) {
        auto place = claimed_place(claimed_folder);
        if (place) {
            claimed.push_back(std::move(place).value());
        } else if (claimed.empty()) {
            return fail(place.error());
        }
    }
    std::vector<InstancePlace> others;
    for (const auto& other :
         linux_desktop::other_private_runtime_folders(identifier, folders.back())) {
        if (auto place = instance_place(other)) {
            others.push_back(std::move(place).value());
        }
    }
    return std::unique_ptr<detail::InstanceClaimer>(
        new LinuxClaimer(std::move(claimed), std::move(others)));
}

}  // namespace kelvo::shell
