// Helpers of the single-instance channel tests: a sandbox with an identifier of its own (so that
// test programs running side by side never meet), and an inbox for what a server receives.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random.h"
#include "shell/single_instance_channel.h"
#include "user_sandbox.h"

namespace kelvo::shell::testing {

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
