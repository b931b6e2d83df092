#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/linux/single_instance_linux.h"
#include "shell/single_instance_channel.h"
#include "user_sandbox.h"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view id = "io.kelvo.test";

// Collects what a server receives; waits with a generous deadline.
class Inbox {
public:
    InstanceServer::Receiver receiver() {
        return [this](HandOver hand_over) {
            std::lock_guard lock(m_mutex);
            m_received.push_back(std::move(hand_over));
            m_changed.notify_all();
        };
    }
    std::vector<HandOver> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 20s, [&] { return m_received.size() >= count; });
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HandOver> m_received;
};

std::unique_ptr<InstanceServer> claim_server(const HandOver& own = {{"first"}, "/"}) {
    auto claim = claim_instance(id, own, 10s);
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    if (!claim.ok() || !std::holds_alternative<std::unique_ptr<InstanceServer>>(claim.value())) {
        ADD_FAILURE() << "not the running instance";
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<InstanceServer>>(claim.value()));
}

bool hands_over(const HandOver& own, std::chrono::milliseconds patience = 10s) {
    auto claim = claim_instance(id, own, patience);
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    return claim.ok() && std::holds_alternative<HandedOver>(claim.value());
}

class SingleInstanceChannel : public testing::UserSandbox {
protected:
    std::filesystem::path folder() const { return runtime() / std::string(id); }
    std::filesystem::path socket_path() const {
        return folder() / std::string(linux_desktop::instance_socket_name);
    }
    std::filesystem::path lock_path() const {
        return folder() / std::string(linux_desktop::instance_lock_name);
    }
};

TEST_F(SingleInstanceChannel, SecondClaimHandsItsCommandLineToTheFirst) {
    auto server = claim_server();
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());

    const HandOver second{{"/opt/kelvo/kelvo", "kelvo://open?path=/scans"}, "/home/u/docs"};
    const HandOver third{{"/opt/kelvo/kelvo"}, "/"};
    EXPECT_TRUE(hands_over(second));
    EXPECT_TRUE(hands_over(third));
    EXPECT_EQ(inbox.wait_for(2), (std::vector<HandOver>{second, third}));
}

TEST_F(SingleInstanceChannel, StoppingGivesTheClaimUp) {
    auto first = claim_server();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->start([](HandOver) {}).ok());
    first->stop();
    EXPECT_FALSE(std::filesystem::exists(socket_path()));

    auto next = claim_server();
    ASSERT_TRUE(next);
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

    auto server = claim_server();
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());
    EXPECT_TRUE(hands_over({{"again"}, "/x"}));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(SingleInstanceChannel, WaitsForAnInstanceThatHoldsTheLockButDoesNotListenYet) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // An instance that never answers: the claim gives up after its patience, with a reason.
    auto refused = claim_instance(id, {{"x"}, "/"}, 300ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("does not listen"), std::string::npos) << refused.error();

    // One that ends while a launch waits: the launch becomes the running instance.
    std::thread release([lock] {
        std::this_thread::sleep_for(200ms);
        ::close(lock);
    });
    auto claim = claim_instance(id, {{"x"}, "/"}, 20s);
    release.join();
    ASSERT_TRUE(claim.ok()) << claim.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(claim.value()));
}

TEST_F(SingleInstanceChannel, GarbageOnTheSocketDoesNotStopTheServer) {
    auto server = claim_server();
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

    EXPECT_TRUE(hands_over({{"after"}, "/"}));
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].arguments, std::vector<std::string>{"after"});
}

TEST_F(SingleInstanceChannel, RefusesARunTimeFolderOthersCanEnter) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(
        folder(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
    auto claim = claim_instance(id, {{"x"}, "/"}, 1s);
    ASSERT_FALSE(claim.ok());
    EXPECT_NE(claim.error().find("open to other users"), std::string::npos) << claim.error();
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

TEST_F(SingleInstanceChannel, WithoutRunTimeFolderUsesAPrivateTemporaryFolder) {
    set("XDG_RUNTIME_DIR", std::nullopt);
    auto server = claim_server();
    ASSERT_TRUE(server);
    const auto folder = root() / "tmp" / (std::string(id) + "-" + std::to_string(::geteuid()));
    EXPECT_TRUE(std::filesystem::exists(folder / std::string(linux_desktop::instance_socket_name)));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace kelvo::shell
