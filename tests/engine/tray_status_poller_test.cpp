/*
 * Checks the tray status poller. control_state_from_reply turns an engine reply into pause and
 * resume flags by exact byte matches, and read_control_state fetches that reply over the loopback
 * with a size cap. find_tray_poller_state locates a tray by id and gathers its items and the
 * engine port into the state the poller uses. poll() reads the state once and writes the items and
 * tooltip only when the answer changed. tray_status_poller is the thread body, polling and then
 * sleeping on the state's clock until a sleep is cut short.
 */
#include "engine/tray_status_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "tests/host/stepping_clock.h"
#include "tests/shell/harness.h"

namespace kelvo::engine {
namespace {

using namespace std::chrono_literals;
using fixtures::LoopbackServer;
using shell::test_support::context_with;
using shell::test_support::RunningApp;

// Builds a 200 JSON reply with an exact length; for example, the 29-byte body
// {"pause":true,"resume":false} gives Content-Length: 29.
std::string ok_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Which status each control state shows; the texts of the statuses themselves are checked with the
// labels (tray_status_test.cpp).
TEST(TrayStatusText, NamesTheStatusOfTheControlState) {
    struct Case {
        ControlState state;
        TrayStatus status;
    };
    // pause alone decides Scanning whatever resume says. resume without pause gives Paused, and
    // neither gives Waiting. The text is always the label of the derived status.
    for (const Case& c :
         {Case{{true, false}, TrayStatus::Scanning}, Case{{true, true}, TrayStatus::Scanning},
          Case{{false, true}, TrayStatus::Paused}, Case{{false, false}, TrayStatus::Waiting}}) {
        SCOPED_TRACE(::testing::Message() << c.state.pause << c.state.resume);
        EXPECT_EQ(tray_status(c.state), c.status);
        EXPECT_EQ(tray_status_text(c.state), tray_status_label(c.status));
    }
}

// A marker counts anywhere after a matching status line, even inside a header or when repeated,
// but a blank or a different letter case means absent. The status line must begin with the exact
// bytes HTTP/1.1 200, so HTTP/1.0, 503 and a cut line give nothing, while 2000 still passes. Any
// kind other than Received yields both false.
TEST(ControlStateFromReply, ComparesExactBytesOfTheStatusLineAndTheMarkers) {
    using Kind = EngineReply::Kind;
    struct Case {
        const char* name;
        EngineReply reply;
        ControlState expected;
    };
    const std::vector<Case> cases = {
        {"pause only",
         {Kind::Received, ok_reply(R"({"pause":true,"resume":false})")},
         {true, false}},
        {"resume only",
         {Kind::Received, ok_reply(R"({"pause":false,"resume":true})")},
         {false, true}},
        {"both", {Kind::Received, ok_reply(R"({"pause":true,"resume":true})")}, {true, true}},
        {"neither",
         {Kind::Received, ok_reply(R"({"pause":false,"resume":false})")},
         {false, false}},
        {"blank after the colon",
         {Kind::Received, ok_reply(R"({"pause": true,"resume" :true})")},
         {false, false}},
        {"marker in a header",
         {Kind::Received, "HTTP/1.1 200 OK\r\nX-State: \"pause\":true\r\n\r\n"},
         {true, false}},
        {"marker twice",
         {Kind::Received, ok_reply(R"({"pause":true,"pause":true})")},
         {true, false}},
        {"letter case",
         {Kind::Received, ok_reply(R"({"Pause":true,"resume":True})")},
         {false, false}},
        {"HTTP/1.0", {Kind::Received, "HTTP/1.0 200 OK\r\n\r\n{\"pause\":true}"}, {false, false}},
        {"503", {Kind::Received, "HTTP/1.1 503 Busy\r\n\r\n{\"pause\":true}"}, {false, false}},
        {"status line cut short", {Kind::Received, "HTTP/1.1 20"}, {false, false}},
        {"2000", {Kind::Received, "HTTP/1.1 2000\r\n\r\n{\"resume\":true}"}, {false, true}},
        {"empty", {Kind::Received, ""}, {false, false}},
        {"connect failed", {Kind::ConnectFailed, ""}, {false, false}},
        {"connect timed out", {Kind::ConnectTimedOut, ""}, {false, false}},
        {"write failed", {Kind::WriteFailed, ""}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(control_state_from_reply(c.reply), c.expected);
    }
}

// Besides parsing the reply, the request must be a GET of /control/state. An unused port fails to
// connect and gives the default ControlState.
TEST(ReadControlState, AsksForTheControlStateOverTheLoopback) {
    LoopbackServer server({ok_reply(R"({"pause":false,"resume":true})")});
    EXPECT_EQ(read_control_state(server.port()), (ControlState{false, true}));
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_TRUE(server.requests()[0].starts_with("GET /control/state HTTP/1.1\r\n"));

    EXPECT_EQ(read_control_state(fixtures::unused_loopback_port()), (ControlState{}));
}

TEST(ReadControlState, AMarkerBeyondTheCollectedPartCountsAsAbsent) {
    // The client stops just after 4096 bytes; the marker lies well beyond.
    const std::string filler(engine_reply_limit + 2 * engine_receive_piece, ' ');
    LoopbackServer far({ok_reply("{" + filler + R"("pause":true})")});
    EXPECT_EQ(read_control_state(far.port()), (ControlState{}));
    LoopbackServer near({ok_reply(R"({"pause":true,)" + filler + "}")});
    EXPECT_EQ(read_control_state(near.port()), (ControlState{true, false}));
}

// A tray like the product's: the items `pause` and `resume` built disabled, the waiting tooltip.
class TrayPoller : public ::testing::Test {
protected:
    // Mirrors the built tray: open is enabled, while pause and resume start disabled under the
    // Waiting tooltip. The tests find it by the id main-tray.
    TrayPoller() {
        auto& app = running.app();
        auto pause = shell::MenuItem::create(app, "pause", "إيقاف مؤقت", false).value();
        auto resume = shell::MenuItem::create(app, "resume", "استئناف", false).value();
        auto open = shell::MenuItem::create(app, "open", "فتح", true).value();
        auto menu = shell::Menu::create(app, {open, pause, resume}).value();
        tray = shell::TrayIconBuilder("main-tray")
                   .tooltip(tray_tooltip(TrayStatus::Waiting))
                   .menu(menu)
                   .build(app)
                   .value();
    }

    struct Seen {
        bool pause;
        bool resume;
        std::string tooltip;
        bool operator==(const Seen&) const = default;
    };
    // Takes a snapshot of both items' enabled flags and the tooltip, reading a missing tooltip as
    // an empty string.
    Seen seen(const TrayPollerState& state) {
        return Seen{state.pause_item.is_enabled().value(), state.resume_item.is_enabled().value(),
                    state.tray_icon.tooltip().value().value_or("")};
    }

    RunningApp running{shell::AppBuilder(), context_with()};
    std::optional<shell::TrayIcon> tray;
};

TEST_F(TrayPoller, FindsTheTrayAndItsItems) {
    // The port is passed through unchanged, and an unknown tray id gives nullopt.
    auto state = find_tray_poller_state(running.app(), "main-tray", 47012);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->pause_item.id(), "pause");
    EXPECT_EQ(state->resume_item.id(), "resume");
    EXPECT_EQ(state->engine_port, 47012);
    EXPECT_FALSE(find_tray_poller_state(running.app(), "other-tray", 47012).has_value());
}

// The items and the tooltip follow the engine's answers, and are touched only when the answer
// changes: a change made behind the poller's back stays until the engine's answer changes.
TEST_F(TrayPoller, AppliesEachChangeOnce) {
    LoopbackServer engine({std::nullopt});
    // A 503 reply gives both flags false, which means the Waiting tooltip.
    engine.set_script({"HTTP/1.1 503 Starting\r\n\r\n"});
    TrayStatusPoller poller(*find_tray_poller_state(running.app(), "main-tray", engine.port()));
    const auto& state = poller.state();

    // First poll: applied although it matches what setup built.
    ASSERT_TRUE(state.tray_icon.set_tooltip("set by someone else").ok());
    // The first poll writes even though the values match the built ones, so the foreign tooltip is
    // overwritten.
    poller.poll();
    EXPECT_EQ(seen(state), (Seen{false, false, "كلفو — في انتظار الفحص"}));

    engine.set_script({ok_reply(R"({"pause":true,"resume":false})")});
    poller.poll();
    EXPECT_EQ(seen(state), (Seen{true, false, "كلفو — يفحص…"}));

    // The same answer again: nothing is touched.
    ASSERT_TRUE(state.pause_item.set_enabled(false).ok());
    // Three identical answers leave the hand-made disable in place, which shows that nothing was
    // written.
    for (int i = 0; i < 3; ++i) {
        poller.poll();
    }
    EXPECT_EQ(seen(state), (Seen{false, false, "كلفو — يفحص…"}));

    engine.set_script({ok_reply(R"({"pause":false,"resume":true})")});
    poller.poll();
    EXPECT_EQ(seen(state), (Seen{false, true, "كلفو — متوقّف مؤقتًا"}));

    // With both flags true, both items are enabled and the status is Scanning.
    engine.set_script({ok_reply(R"({"pause":true,"resume":true})")});
    poller.poll();
    EXPECT_EQ(seen(state), (Seen{true, true, "كلفو — يفحص…"}));
}

TEST_F(TrayPoller, AnEngineThatStopsAnsweringDisablesBoth) {
    auto engine = std::make_unique<LoopbackServer>(
        LoopbackServer::Script{ok_reply(R"({"pause":true,"resume":false})")});
    TrayStatusPoller poller(*find_tray_poller_state(running.app(), "main-tray", engine->port()));
    poller.poll();
    EXPECT_EQ(seen(poller.state()), (Seen{true, false, "كلفو — يفحص…"}));
    // Destroying the server closes the port, so the next read fails and falls back to both false:
    // both items are disabled and the tooltip returns to Waiting.
    engine.reset();
    poller.poll();
    EXPECT_EQ(seen(poller.state()), (Seen{false, false, "كلفو — في انتظار الفحص"}));
}

// The thread body polls at once and then after each 1 s pause, and ends when a pause is cut
// short.
TEST_F(TrayPoller, PollsThenSleepsOneSecondUntilAPauseIsCutShort) {
    LoopbackServer engine({ok_reply(R"({"pause":true,"resume":false})")});
    auto state = *find_tray_poller_state(running.app(), "main-tray", engine.port());
    host::test_support::SteppingClock clock;
    state.clock = &clock;
    // Stopping the clock during the third sleep cuts that pause short. The body polls at once and
    // after each of the first two sleeps, which gives three connections and three 1 s sleep
    // requests. It then returns, so it runs synchronously on this thread.
    clock.on_sleep = [&clock] {
        if (clock.sleeps().size() == 3) {
            clock.stop();
        }
    };
    tray_status_poller(state);
    EXPECT_TRUE(engine.wait_for_connections(3));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
    EXPECT_EQ(seen(state), (Seen{true, false, "كلفو — يفحص…"}));
}

}  // namespace
}  // namespace kelvo::engine
