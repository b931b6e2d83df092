#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "instance_claims.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "shell/linux/single_instance_linux.h"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::claim_server;
using testing::hands_over;
using testing::Inbox;

class SingleInstanceChannel : public testing::InstanceSandbox {
protected:
    std::filesystem::path folder() const { return runtime() / id(); }
    std::filesystem::path socket_path() const {
        return folder() / std::string(linux_desktop::instance_socket_name);
    }
    std::filesystem::path lock_path() const {
        return folder() / std::string(linux_desktop::instance_lock_name);
    }
    // Without XDG_RUNTIME_DIR: the temporary folder's place for this user, and the cache folder's,
    // where the instance goes when the former is taken.
    std::filesystem::path temporary_folder() const {
        return root() / "tmp" / (id() + "-" + std::to_string(::geteuid()));
    }
    std::filesystem::path cache_folder() const { return root() / "cache" / (id() + "-runtime"); }

    // The temporary folder's name taken as another user would (as root: made another user's; else
    // left open to everyone, which is refused the same way).
    void squat_temporary_folder() {
        set("XDG_CACHE_HOME", root() / "cache");
        const auto taken = temporary_folder();
        std::filesystem::create_directories(taken);
        std::filesystem::permissions(taken, std::filesystem::perms::all);
        if (::geteuid() == 0) {
            std::filesystem::permissions(taken, std::filesystem::perms::owner_all);
            EXPECT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
        }
    }

    // Without XDG_RUNTIME_DIR, beside a squatter of the temporary folder's name: the first
    // instance, serving `inbox`.
    std::unique_ptr<InstanceServer> first_beside_a_squatter(Inbox& inbox) {
        set("XDG_RUNTIME_DIR", std::nullopt);
        squat_temporary_folder();
        auto server = claim_server(id());
        EXPECT_TRUE(server && server->start(inbox.receiver()).ok());
        return server;
    }

    // A launch from the user's session, with XDG_RUNTIME_DIR, or from cron or ssh, without it.
    void launch_from_session(bool in_session) {
        set("XDG_RUNTIME_DIR", in_session ? std::optional(runtime()) : std::nullopt);
    }

    // Starts kelvo_instance_app with `link`, reporting to `<name>.txt`, with XDG_RUNTIME_DIR set to
    // `runtime_dir` or unset; it ends after `hand_overs` hand-overs.
    platform::Process start_app(const std::string& name, const std::string& link,
                                const std::optional<std::filesystem::path>& runtime_dir,
                                int hand_overs = 1) {
        platform::ProcessOptions options;
        options.program = INSTANCE_APP;
        options.arguments = {link};
        options.environment = platform::EnvironmentBlock::current();
        if (runtime_dir) {
            options.environment.set("XDG_RUNTIME_DIR", platform::utf8_from_path(*runtime_dir));
        } else {
            options.environment.remove("XDG_RUNTIME_DIR");
        }
        options.environment.set("KELVO_TEST_IDENTIFIER", id());
        options.environment.set("KELVO_TEST_REPORT",
                                platform::utf8_from_path(root() / (name + ".txt")));
        options.environment.set("KELVO_TEST_HAND_OVERS", std::to_string(hand_overs));
        options.working_folder = root();
        auto process = platform::spawn_process(options);
        if (!process) {
            throw std::runtime_error(process.error());
        }
        return std::move(process).value();
    }
    // The exit code of `process` once it has ended, waiting at most `limit`; nothing when it ended
    // otherwise or still ran (it is then ended).
    static std::optional<int> code_within(platform::Process& process,
                                          std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto status = process.try_wait();
            if (!status.ok()) {
                return std::nullopt;
            }
            if (status.value()) {
                (void)process.wait();
                return status.value()->code;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                (void)process.terminate();
                (void)process.wait();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string report_of(const std::string& name) const {
        std::ifstream in(root() / (name + ".txt"), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }

    // A later launch with the one argument `argument` hands it to the instance `inbox` serves.
    void expect_handed_over(Inbox& inbox, const std::string& argument) {
        EXPECT_TRUE(hands_over(id(), {{argument}, "/"}));
        auto received = inbox.wait_for(1);
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().arguments, std::vector<std::string>{argument});
    }
};

// Started in the user's session, the instance also holds the lock in the temporary folder's place
// (where a launch without XDG_RUNTIME_DIR looks), and listens there as well.
TEST_F(SingleInstanceChannel, StoppingRemovesTheSocketAndReleasesTheLock) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    ASSERT_TRUE(std::filesystem::is_socket(socket_path()));
    const auto sessionless = temporary_folder() / std::string(linux_desktop::instance_socket_name);
    ASSERT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(sessionless)));
    server->stop();
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sessionless)));
    for (const auto& path :
         {lock_path(), temporary_folder() / std::string(linux_desktop::instance_lock_name)}) {
        SCOPED_TRACE(path);
        int lock = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        ::close(lock);
    }
}

// Each place's socket goes while its lock is still held: were the lock let go first, a
// new instance could claim the place and listen there, and the old one would then delete the new
// one's socket, which no later launch would find.
TEST_F(SingleInstanceChannel, EachSocketGoesBeforeItsLockIsLetGo) {
    struct Seen {
        std::filesystem::path socket_path;
        bool socket_gone = false;
        bool lock_held = false;
    };
    std::vector<Seen> seen;
    linux_desktop::between_release_steps = [&](const std::filesystem::path& socket_path) {
        const auto lock =
            socket_path.parent_path() / std::string(linux_desktop::instance_lock_name);
        Seen now{socket_path,
                 !std::filesystem::exists(std::filesystem::symlink_status(socket_path)), false};
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            now.lock_held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
        }
        seen.push_back(now);
    };
    const std::shared_ptr<void> unhook(
        nullptr, [](void*) { linux_desktop::between_release_steps = nullptr; });

    auto server = claim_server(id());
    ASSERT_TRUE(server);
    server->stop();
    // The session's place and the temporary folder's, in whichever order.
    std::vector<std::filesystem::path> places;
    for (const Seen& place : seen) {
        SCOPED_TRACE(place.socket_path);
        places.push_back(place.socket_path);
        EXPECT_TRUE(place.socket_gone) << "the socket was still there";
        EXPECT_TRUE(place.lock_held) << "the lock was let go before the socket went";
    }
    EXPECT_THAT(places, ::testing::UnorderedElementsAre(
                            socket_path(),
                            temporary_folder() / std::string(linux_desktop::instance_socket_name)));
}

TEST_F(SingleInstanceChannel, StaleSocketOfAnEndedInstanceDoesNotBlock) {
    // What a crashed instance leaves: a socket file nobody listens on.
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket_path()));

    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());
    EXPECT_TRUE(hands_over(id(), {{"again"}, "/x"}));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(SingleInstanceChannel, WaitsForAnInstanceThatHoldsTheLockButDoesNotListenYet) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // An instance that never answers: the claim gives up after its patience, with a reason.
    auto refused = claim_instance(id(), {{"x"}, "/"}, 300ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("does not listen"), std::string::npos) << refused.error();

    // One that ends while a launch waits: the launch becomes the running instance.
    std::thread release([lock] {
        std::this_thread::sleep_for(200ms);
        ::close(lock);
    });
    auto claim = claim_instance(id(), {{"x"}, "/"}, 20s);
    release.join();
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(claim.value()));
}

TEST_F(SingleInstanceChannel, GarbageOnTheSocketDoesNotStopTheServer) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    char answer = 0;
    EXPECT_LE(::read(fd, &answer, 1), 0);  // closed (or reset) without an acknowledgement
    ::close(fd);

    EXPECT_TRUE(hands_over(id(), {{"after"}, "/"}));
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].arguments, std::vector<std::string>{"after"});
}

// A raw connection to the running instance's socket; -1 when the connect failed (errno tells).
int connect_raw(const std::filesystem::path& socket, bool non_blocking = false) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A sender that trickles a valid-looking header, one byte every 300 ms, holds up nobody else: a
// launch gets through while the slow sender is still connected, before its whole message is due
// (1 s). The slow sender is dropped then, however steadily it sends. An attempt slowed past that
// deadline (the slow sender dropped before the launch was through) cannot tell, and is made again.
TEST_F(SingleInstanceChannel, ASlowSenderHoldsUpNoOtherHandOver) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());

    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const int slow = connect_raw(socket_path());
        ASSERT_GE(slow, 0);
        std::promise<bool> dropped;
        std::thread trickle([&, slow] {
            const std::string message = encode_hand_over({{"slow"}, std::string(4000, 'x')});
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            for (char byte : message) {
                if (::send(slow, &byte, 1, MSG_NOSIGNAL) != 1) {
                    dropped.set_value(true);
                    return;
                }
                if (std::chrono::steady_clock::now() > give_up) {
                    break;
                }
                std::this_thread::sleep_for(300ms);
            }
            dropped.set_value(false);
        });

        const std::string quick = "quick " + std::to_string(attempt);
        EXPECT_TRUE(hands_over(id(), {{quick}, "/"}, 4s));
        // Nothing has come from the server on the slow sender's connection: not even its end.
        pollfd ended{slow, POLLIN, 0};
        const bool slow_still_connected = ::poll(&ended, 1, 0) == 0;
        auto received = inbox.wait_for(attempt);
        ASSERT_EQ(received.size(), static_cast<std::size_t>(attempt));
        EXPECT_EQ(received.back().arguments, std::vector<std::string>{quick});

        EXPECT_TRUE(dropped.get_future().get());
        trickle.join();
        ::close(slow);
        if (slow_still_connected) {
            return;
        }
    }
    ADD_FAILURE() << "in " << attempts << " attempts, no launch got through before the slow "
                  << "sender was dropped for being overdue: it waited for the slow sender";
}

// An instance that holds the lock and whose socket takes nobody (every place of its queue taken)
// keeps a launch no longer than its patience: the launch waits for a place, then gives up.
TEST_F(SingleInstanceChannel, AFullQueueNeverHoldsALaunchPastItsPatience) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> idle;
    for (int fd; (fd = connect_raw(socket_path(), true)) >= 0;) {
        idle.push_back(fd);
    }
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);

    const auto start = std::chrono::steady_clock::now();
    auto claim = claim_instance(id(), {{"late"}, "/"}, 300ms);
    // Without a limit on the connect this waits until a place frees, which none does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(claim.ok());
    EXPECT_NE(claim.error().find("busy"), std::string::npos) << claim.error();
    for (int fd : idle) {
        ::close(fd);
    }
    ::close(listener);
    ::close(lock);
}

// Senders of the user that stall, enough to take every place of the instance and its queue and
// coming back as soon as they are let go, keep no launch out: also many more of them, waiting in
// the socket's queue with a plain blocking connect.
TEST_F(SingleInstanceChannel, StalledSendersThatComeAndGoKeepNoLaunchOut) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());

    const auto socket = socket_path();
    testing::RawClient client;
    client.connect = [socket](bool& busy) -> std::optional<testing::RawClient::Connection> {
        const int fd = connect_raw(socket, true);
        busy = fd < 0 && errno == EAGAIN;
        return fd < 0 ? std::nullopt : std::optional<testing::RawClient::Connection>(fd);
    };
    client.connect_waiting = [socket]() -> std::optional<testing::RawClient::Connection> {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval second{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return fd;
    };
    client.send = [](testing::RawClient::Connection fd, std::string_view bytes) {
        return ::send(static_cast<int>(fd), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
    client.wait_let_go = [](testing::RawClient::Connection fd) {
        char byte = 0;
        pollfd entry{static_cast<int>(fd), POLLIN, 0};
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        (void)::recv(static_cast<int>(fd), &byte, 1, 0);
    };
    client.close = [](testing::RawClient::Connection fd) { ::close(static_cast<int>(fd)); };
    for (const auto comeback : {testing::Comeback::AfterAPause, testing::Comeback::AtOnce}) {
        const bool at_once = comeback == testing::Comeback::AtOnce;
        SCOPED_TRACE(at_once ? "coming back at once" : "coming back after a pause");
        testing::expect_a_launch_past_stalled_senders(
            id(), client, inbox,
            {{"kelvo", std::string("kelvo://open?path=/") + (at_once ? "x" : "y")}, "/"}, comeback);
    }
}

TEST_F(SingleInstanceChannel, RefusesARunTimeFolderOthersCanEnter) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(
        folder(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
    auto claim = claim_instance(id(), {{"x"}, "/"}, 1s);
    ASSERT_FALSE(claim.ok());
    EXPECT_NE(claim.error().find("open to other users"), std::string::npos) << claim.error();
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

TEST_F(SingleInstanceChannel, WithoutRunTimeFolderUsesAPrivateTemporaryFolder) {
    set("XDG_RUNTIME_DIR", std::nullopt);
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    const auto folder = temporary_folder();
    EXPECT_TRUE(std::filesystem::exists(folder / std::string(linux_desktop::instance_socket_name)));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// The temporary folder is shared by every user: when its folder of that name is refused (open to
// others, or made first by another user), the one in the user's own cache folder serves, and a
// later launch finds the instance there.
TEST_F(SingleInstanceChannel, WithoutRunTimeFolderATakenTemporaryFolderGivesWayToTheCacheFolder) {
    Inbox inbox;
    auto server = first_beside_a_squatter(inbox);
    ASSERT_TRUE(server);
    EXPECT_TRUE(
        std::filesystem::exists(cache_folder() / std::string(linux_desktop::instance_socket_name)));
    EXPECT_EQ(std::filesystem::status(cache_folder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(temporary_folder()));
    expect_handed_over(inbox, "second");
}

// The other user's folder goes while the first instance runs in the cache folder: a later launch,
// for which the temporary folder's name is free again, still finds the running instance there
// instead of becoming a second one. Once that instance has ended, the temporary folder serves
// again.
TEST_F(SingleInstanceChannel, WithoutRunTimeFolderALaunchFindsTheInstanceWhicheverFolderItUses) {
    Inbox inbox;
    auto server = first_beside_a_squatter(inbox);
    ASSERT_TRUE(server);
    const auto taken = temporary_folder();
    std::filesystem::remove_all(taken);

    expect_handed_over(inbox, "second");
    EXPECT_FALSE(std::filesystem::exists(taken / std::string(linux_desktop::instance_socket_name)));

    server.reset();
    auto next = claim_server(id());
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::filesystem::exists(taken / std::string(linux_desktop::instance_socket_name)));
}

// One user has one instance however it was started: a launch from a session (with
// XDG_RUNTIME_DIR) and one from cron or ssh (without it) find each other, whichever runs first and
// whichever folder the latter settles in; once the instance has ended, a launch of the other kind
// becomes the instance.
TEST_F(SingleInstanceChannel, LaunchesWithAndWithoutTheRunTimeFolderFindEachOther) {
    struct Case {
        bool first_in_session;
        bool temporary_folder_taken;
    };
    const Case cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first_in_session ? "session first" : "cron first") +
                     (c.temporary_folder_taken ? ", temporary folder taken" : ""));
        if (c.temporary_folder_taken) {
            squat_temporary_folder();
        }
        launch_from_session(c.first_in_session);
        Inbox inbox;
        auto server = claim_server(id());
        ASSERT_TRUE(server && server->start(inbox.receiver()).ok());

        launch_from_session(!c.first_in_session);
        expect_handed_over(inbox, "second");
        server.reset();

        launch_from_session(c.first_in_session);
        auto next = claim_server(id());
        ASSERT_TRUE(next);
        next.reset();
        std::filesystem::remove_all(temporary_folder());
    }
}

// The session's run-time folder is deleted while the instance runs (at logout, with the instance
// left behind): launches from a new session and from cron still find it where it holds the claim
// outside that folder, and hand their links over instead of failing.
TEST_F(SingleInstanceChannel, AnInstanceWhoseRunTimeFolderIsDeletedStillTakesLaunches) {
    using Clock = std::chrono::steady_clock;
    platform::Process instance = start_app("instance", "kelvo://open?path=/first", runtime(), 2);
    const auto started = Clock::now() + 20s;
    while (report_of("instance").find("ready\n") == std::string::npos && Clock::now() < started) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(report_of("instance").find("ready\n"), std::string::npos) << report_of("instance");
    std::filesystem::remove_all(runtime());
    const auto new_session = root() / "new-session";
    std::filesystem::create_directories(new_session);
    std::filesystem::permissions(new_session, std::filesystem::perms::owner_all);

    const std::pair<const char*, std::optional<std::filesystem::path>> launches[] = {
        {"new-session", new_session}, {"cron", std::nullopt}};
    for (const auto& [name, runtime_dir] : launches) {
        SCOPED_TRACE(name);
        platform::Process launch =
            start_app(name, std::string("kelvo://open?path=/") + name, runtime_dir);
        // Handed over, or failed after its patience; one that runs as an instance is ended.
        const auto code = code_within(launch, 30s);
        EXPECT_EQ(code, 0) << report_of(name);
        EXPECT_EQ(report_of(name), "claiming\n");
    }
    // The instance ends after taking both.
    EXPECT_EQ(code_within(instance, 30s), 0);
}

// kelvo_instance_app launched at the same moment from a session and from cron, over and over:
// each time one of them runs and the other hands its link to it.
TEST_F(SingleInstanceChannel, SimultaneousLaunchesWithAndWithoutTheRunTimeFolderMakeOneInstance) {
    using Clock = std::chrono::steady_clock;
    struct Launch {
        std::string name;
        platform::Process process;
        std::optional<platform::ExitStatus> status;
    };
    auto start = [&](int round, bool in_session) {
        const std::string name =
            std::string(in_session ? "session" : "cron") + "-" + std::to_string(round);
        return Launch{name,
                      start_app(name, "kelvo://open?path=/" + name,
                                in_session ? std::optional(runtime()) : std::nullopt),
                      std::nullopt};
    };
    auto is_ready = [&](const Launch& launch) {
        return report_of(launch.name).find("ready\n") != std::string::npos;
    };

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Launch launches[] = {start(round, true), start(round, false)};
        // Until both have ended (the instance ends after one hand-over), or both run.
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            for (Launch& l : launches) {
                if (!l.status) {
                    auto status = l.process.try_wait();
                    ASSERT_TRUE(status.ok());
                    l.status = status.value();
                }
            }
            const bool ended = launches[0].status && launches[1].status;
            if (ended || (is_ready(launches[0]) && is_ready(launches[1])) ||
                Clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (Launch& l : launches) {
            if (!l.status) {
                (void)l.process.terminate();
            }
            auto status = l.process.wait();
            ASSERT_TRUE(status.ok());
            if (!l.status) {
                l.status = status.value();
            }
        }
        ASSERT_NE(is_ready(launches[0]), is_ready(launches[1]))
            << "session: " << report_of(launches[0].name)
            << "cron: " << report_of(launches[1].name);
        const Launch& instance = is_ready(launches[0]) ? launches[0] : launches[1];
        const Launch& second = is_ready(launches[0]) ? launches[1] : launches[0];
        EXPECT_EQ(instance.status->code, 0);
        EXPECT_EQ(second.status->code, 0) << report_of(second.name);
        // The instance ends after its one hand-over, which it took on its main thread.
        EXPECT_NE(report_of(instance.name).find("second main-thread=1\n"), std::string::npos)
            << report_of(instance.name);
    }
}

}  // namespace
}  // namespace kelvo::shell
