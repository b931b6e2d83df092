// Helpers of the single-instance channel tests: a sandbox with an identifier of its own (so that
// test programs running side by side never meet), and an inbox for what a server receives.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random.h"
#include "shell/single_instance_channel.h"
#include "user_sandbox.h"

namespace kelvo::shell::testing {

// Collects what a server receives, accepting each hand-over as it comes; waits with a generous
// deadline.
class Inbox {
public:
    InstanceServer::Receiver receiver() {
        return [this](HandOver hand_over, std::unique_ptr<HandOverReply> reply) {
            if (!reply->accept()) {
                return;
            }
            std::lock_guard lock(m_mutex);
            m_received.push_back(std::move(hand_over));
            m_changed.notify_all();
        };
    }
    std::vector<HandOver> received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    std::vector<HandOver> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return m_received.size() >= count; });
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HandOver> m_received;
};

inline std::unique_ptr<InstanceServer> claim_server(std::string_view id,
                                                    const HandOver& own = {{"first"}, "/"}) {
    auto claim = claim_instance(id, own, std::chrono::seconds(10));
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    if (!claim.ok() || !std::holds_alternative<std::unique_ptr<InstanceServer>>(claim.value())) {
        ADD_FAILURE() << "not the running instance";
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<InstanceServer>>(claim.value()));
}

inline bool hands_over(std::string_view id, const HandOver& own,
                       std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto claim = claim_instance(id, own, patience);
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    return claim.ok() && std::holds_alternative<HandedOver>(claim.value());
}

// A raw client of the running instance's channel, as each system's tests make one.
struct RawClient {
    using Connection = std::intptr_t;
    // A connection; nothing when every place is taken (`busy` then set) or the instance is gone.
    std::function<std::optional<Connection>(bool& busy)> connect;
    // A connection that waits for a place as a plain blocking connect does, in the system's queue,
    // up to a second; nothing when none came. Only where the system has such a queue.
    std::function<std::optional<Connection>()> connect_waiting;
    std::function<bool(Connection, std::string_view)> send;
    // Returns once the running instance has let the connection go.
    std::function<void(Connection)> wait_let_go;
    std::function<void(Connection)> close;
};

// How stalled senders come back once let go, or after finding every place taken.
enum class Comeback {
    // 50 ms later, trying a place without waiting for one.
    AfterAPause,
    // At once, waiting for a place in the system's queue (`RawClient::connect_waiting`).
    AtOnce,
};

// Senders of the user that stall: each connects, sends a valid header announcing a large message
// and a few bytes of it, then nothing until the running instance lets it go, and comes back as
// `comeback` says. They are started one at a time until one finds every place taken, then
// `extra` more.
class StalledSenders {
public:
    using Clock = std::chrono::steady_clock;

    StalledSenders(RawClient client, int extra, Comeback comeback = Comeback::AfterAPause)
        : m_client(std::move(client)), m_at_once(comeback == Comeback::AtOnce) {
        int more = -1;
        while (m_threads.size() < 400 && more != 0) {
            std::promise<void> first_try;
            auto tried = first_try.get_future();
            m_threads.emplace_back(
                [this, first_try = std::move(first_try)]() mutable { run(first_try); });
            tried.wait();
            if (more < 0 && m_busy_seen.load()) {
                more = extra;
            } else if (more > 0) {
                --more;
            }
        }
        m_full = more == 0;
    }
    StalledSenders(const StalledSenders&) = delete;
    StalledSenders& operator=(const StalledSenders&) = delete;
    ~StalledSenders() {
        m_stop = true;
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    // Whether every place was taken before the last `extra` senders started.
    bool full() const { return m_full; }
    // The longest a sender has been held so far, let go or not.
    Clock::duration longest_hold() {
        std::lock_guard lock(m_mutex);
        Clock::duration longest = m_longest;
        const auto now = Clock::now();
        for (const auto& [connection, since] : m_held) {
            longest = std::max(longest, now - since);
        }
        return longest;
    }

private:
    void run(std::promise<void>& first_try) {
        bool told = false;
        auto tell = [&] {
            if (!std::exchange(told, true)) {
                first_try.set_value();
            }
        };
        // A header announcing 64 KiB, and the first bytes of the payload.
        const std::string stall = std::string("KHO1\x00\x00\x01\x00", 8) + std::string(16, '\0');
        while (!m_stop.load()) {
            bool busy = false;
            auto connection = m_client.connect(busy);
            if (!connection && busy) {
                m_busy_seen = true;
                if (m_at_once) {
                    tell();
                    connection = m_client.connect_waiting();
                }
            }
            if (!connection) {
                tell();
                if (!busy || !m_at_once) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            const auto since = Clock::now();
            {
                std::lock_guard lock(m_mutex);
                m_held.emplace(*connection, since);
            }
            tell();
            if (m_client.send(*connection, stall)) {
                m_client.wait_let_go(*connection);
            }
            {
                std::lock_guard lock(m_mutex);
                m_held.erase(*connection);
                m_longest = std::max(m_longest, Clock::now() - since);
            }
            m_client.close(*connection);
            if (!m_at_once) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        tell();
    }

    RawClient m_client;
    const bool m_at_once;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_busy_seen{false};
    bool m_full = false;
    std::mutex m_mutex;
    std::map<RawClient::Connection, Clock::time_point> m_held;
    Clock::duration m_longest{};
};

// While stalled senders take every place of the running instance and come and go, a launch gets
// through within a patience of a few message deadlines. Senders that come back at once are many
// more than the places, and eight launches in a row must each get through. An attempt where
// senders were held well past the message's deadline (a machine too slow, or an instance that
// keeps them) cannot judge and is made again; when none can, the test fails.
inline void expect_a_launch_past_stalled_senders(std::string_view id, const RawClient& client,
                                                 Inbox& inbox, const HandOver& launch,
                                                 Comeback comeback = Comeback::AfterAPause) {
    using namespace std::chrono_literals;
    const bool at_once = comeback == Comeback::AtOnce;
    std::chrono::milliseconds held{};
    for (int attempt = 0; attempt < 3; ++attempt) {
        StalledSenders stalled(client, at_once ? 64 : 4, comeback);
        ASSERT_TRUE(stalled.full()) << "the running instance never ran out of places";
        Result<InstanceClaim> claim = fail("no launch made");
        for (int i = 0; i < (at_once ? 8 : 1); ++i) {
            const std::size_t before = inbox.received().size();
            claim = claim_instance(id, launch, 4s);
            if (!claim.ok()) {
                break;
            }
            ASSERT_TRUE(std::holds_alternative<HandedOver>(claim.value()));
            auto received = inbox.wait_for(before + 1);
            ASSERT_GT(received.size(), before);
            EXPECT_EQ(received.back(), launch);
        }
        if (claim.ok()) {
            return;
        }
        held = std::chrono::duration_cast<std::chrono::milliseconds>(stalled.longest_hold());
        ASSERT_GE(held, 3s) << "kept out (" << claim.error()
                            << ") although stalled senders were let go";
    }
    ADD_FAILURE() << "stalled senders were held for " << held.count()
                  << " ms and more, and kept the launch out";
}

class InstanceSandbox : public UserSandbox {
protected:
    void SetUp() override {
        UserSandbox::SetUp();
        std::array<std::uint8_t, 6> bytes{};
        ASSERT_TRUE(platform::fill_random(bytes));
        m_id = "io.kelvo.test.";
        for (std::uint8_t b : bytes) {
            m_id += "0123456789abcdef"[b >> 4];
            m_id += "0123456789abcdef"[b & 15];
        }
    }
    const std::string& id() const { return m_id; }

private:
    std::string m_id;
};

}  // namespace kelvo::shell::testing
