#include "shell/single_instance_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "harness.h"
#include "instance_claims.h"
#include "shell/single_instance.h"

namespace kelvo::shell {
namespace {

TEST(HandOverWire, RoundTripsAnyBytes) {
    const HandOver cases[] = {
        {{}, ""},
        {{"/usr/bin/kelvo"}, "/home/u"},
        {{"kelvo", "kelvo://open?path=/x", "", std::string("a\0b", 3), "\xD8\xA7\xFF"}, "/tmp/x y"},
    };
    for (const HandOver& hand_over : cases) {
        SCOPED_TRACE(hand_over.arguments.size());
        const std::string wire = encode_hand_over(hand_over);
        auto length = hand_over_payload_length(wire.substr(0, hand_over_header_length));
        ASSERT_TRUE(length.has_value());
        EXPECT_EQ(*length, wire.size() - hand_over_header_length);
        auto back =
            decode_hand_over_payload(std::string_view(wire).substr(hand_over_header_length));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, hand_over);
    }
}

TEST(HandOverWire, RefusesForeignOrOversizedHeaders) {
    const std::string cases[] = {
        std::string("KHO2\0\0\0\0", 8),
        std::string("KHO1\0\0\0", 7),
        std::string("KHO1\x01\x00\x10\x00", 8),  // 1 MiB + 1
        "GET / HT",
    };
    for (const std::string& header : cases) {
        SCOPED_TRACE(header);
        EXPECT_FALSE(hand_over_payload_length(header).has_value());
    }
    EXPECT_EQ(hand_over_payload_length(std::string("KHO1\x00\x00\x10\x00", 8)),
              max_hand_over_payload);
}

TEST(HandOverWire, RefusesMalformedPayloads) {
    const std::string good = encode_hand_over({{"a", "bc"}, "/w"}).substr(hand_over_header_length);
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 1),                     // folder cut short
        good + "x",                                          // bytes left over
        std::string("\xff\xff\xff\xff", 4),                  // a count that cannot fit
        std::string("\x01\0\0\0\x09\0\0\0abc\0\0\0\0", 15),  // an argument longer than the rest
    };
    for (const std::string& payload : cases) {
        SCOPED_TRACE(payload.size());
        EXPECT_FALSE(decode_hand_over_payload(payload).has_value());
    }
}

using SingleInstanceClaims = testing::InstanceSandbox;
using testing::claim_server;
using testing::hands_over;
using testing::Inbox;

TEST_F(SingleInstanceClaims, SecondClaimHandsItsCommandLineToTheFirst) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());

    const HandOver second{{"/opt/kelvo/kelvo", "kelvo://open?path=/scans"}, "/home/u/docs"};
    const HandOver third{{"/opt/kelvo/kelvo"}, "/"};
    EXPECT_TRUE(hands_over(id(), second));
    EXPECT_TRUE(hands_over(id(), third));
    EXPECT_EQ(inbox.wait_for(2), (std::vector<HandOver>{second, third}));
}

TEST_F(SingleInstanceClaims, StoppingGivesTheClaimUp) {
    auto first = claim_server(id());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->start([](HandOver, std::unique_ptr<HandOverReply>) {}).ok());
    first->stop();

    auto next = claim_server(id());
    ASSERT_TRUE(next);
}

// A launch becomes the running instance once the claim is free; `claimed` tells how it ended.
std::future<bool> launch_in_background(const std::string& id, std::string argument) {
    return std::async(std::launch::async, [id, argument = std::move(argument)] {
        auto claim = claim_instance(id, {{argument}, "/"}, std::chrono::seconds(20));
        return claim.ok() && std::holds_alternative<std::unique_ptr<InstanceServer>>(claim.value());
    });
}

// A reply dropped unaccepted (an instance whose event loop closed before it ran the hand-over)
// tells the sender that the instance is ending: the sender tries the claim again, until it is
// free and the launch becomes the running instance itself.
TEST_F(SingleInstanceClaims, ALaunchToldTheInstanceIsEndingBecomesTheNextInstance) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    std::mutex mutex;
    std::condition_variable changed;
    int refused = 0;
    ASSERT_TRUE(server
                    ->start([&](HandOver, std::unique_ptr<HandOverReply> reply) {
                        reply.reset();
                        std::lock_guard lock(mutex);
                        ++refused;
                        changed.notify_all();
                    })
                    .ok());

    // What the sender hears: that the instance is ending, not merely that the connection ended.
    auto claimer = detail::open_instance_claimer(id());
    ASSERT_TRUE(claimer.ok()) << claimer.error();
    auto held = claimer.value()->try_claim();
    ASSERT_TRUE(held.ok() && !held.value());
    const detail::SendResult told =
        claimer.value()->send(encode_hand_over({{"x"}, "/"}), std::chrono::seconds(10));
    EXPECT_EQ(told.outcome, detail::SendOutcome::NotListening);
    EXPECT_EQ(told.text, "the running instance is ending");
    claimer.value().reset();

    auto launch = launch_in_background(id(), "kelvo://open?path=/x");
    {
        std::unique_lock lock(mutex);
        // Told more than once: it keeps trying while the claim is held.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return refused >= 2; }));
    }
    server->stop();
    EXPECT_TRUE(launch.get());
}

// Once its exit begins, the instance takes no further hand-over but keeps the claim: a launch
// waits, and becomes the running instance when the claim goes.
TEST_F(SingleInstanceClaims, AnInstanceThatStoppedListeningKeepsLaunchesWaitingForTheClaim) {
    auto server = claim_server(id());
    ASSERT_TRUE(server);
    Inbox inbox;
    ASSERT_TRUE(server->start(inbox.receiver()).ok());
    server->stop_listening();

    auto launch = launch_in_background(id(), "kelvo://open?path=/x");
    EXPECT_EQ(launch.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    server->stop();
    EXPECT_TRUE(launch.get());
    EXPECT_TRUE(inbox.received().empty());
}

// What a launch hears from the instance once the instance's exit has begun: it looks when its own
// turn comes, after the single-instance facility's, while the event loop has not stopped yet.
class LaunchAsTheExitBegins final : public Facility {
public:
    explicit LaunchAsTheExitBegins(std::string id) : m_id(std::move(id)) {}
    std::string_view name() const override { return "launch-as-the-exit-begins"; }
    void on_exit_begins(AppHandle& app) override {
        (void)app;
        auto claimer = detail::open_instance_claimer(m_id);
        if (!claimer) {
            heard = {detail::SendOutcome::Failed, claimer.error()};
            return;
        }
        auto held = claimer.value()->try_claim();
        if (!held || held.value()) {
            heard = {detail::SendOutcome::Failed, "the claim was not held"};
            return;
        }
        heard = claimer.value()->send(encode_hand_over({{"late"}, "/"}), std::chrono::seconds(5));
    }

    std::optional<detail::SendResult> heard;

private:
    std::string m_id;
};

// From the moment its exit begins, the instance takes no further hand-over: a launch is turned
// away at once and tries the claim again, instead of waiting for an answer that the instance,
// ending, never gives.
TEST_F(SingleInstanceClaims, OnceItsExitBeginsTheInstanceTurnsLaunchesAway) {
    auto launch = std::make_shared<LaunchAsTheExitBegins>(id());
    AppBuilder builder;
    builder.facility(std::make_shared<SingleInstanceFacility>(nullptr)).facility(launch);
    config::ShellContext context = test_support::context_with();
    context.config.identifier = id();
    test_support::RunningApp running(std::move(builder), std::move(context));
    running.app().exit(0);
    EXPECT_EQ(running.wait_exit(), 0);
    ASSERT_TRUE(launch->heard);
    EXPECT_EQ(launch->heard->outcome, detail::SendOutcome::NotListening) << launch->heard->text;
}

}  // namespace
}  // namespace kelvo::shell
