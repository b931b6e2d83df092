// The stand-in engine that the process tests run beside the host: its replies, its state and its
// knobs, through the host's own engine client.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/loopback_client.h"
#include "host_process.h"
#include "loopback_server.h"
#include "platform/fs.h"
#include "system.h"
#include "temp_folder.h"

namespace kelvo::fixtures {
namespace {

using namespace std::chrono_literals;
using engine::EngineMethod;
using engine::ProbeResult;

using Knobs = std::vector<platform::EnvironmentEntry>;

class StandIn {
public:
    explicit StandIn(const Knobs& knobs = {}) : port(unused_loopback_port()) {
        platform::ProcessOptions options;
        options.program = standin_engine_program();
        options.environment = platform::EnvironmentBlock::current();
        options.environment.set("KELVO_DESKTOP_PORT", std::to_string(port));
        options.environment.set("KELVO_STANDIN_EVENTS", platform::utf8_from_path(events()));
        for (const auto& knob : knobs) {
            options.environment.set(knob.name, knob.value);
        }
        // `folder` is declared before `port` and `process`, so it already exists when the
        // constructor body uses its path here and in events().
        options.working_folder = folder.path();
        auto spawned = platform::spawn_process(options);
        if (!spawned) {
            throw std::runtime_error(spawned.error());
        }
        process.emplace(std::move(spawned).value());
        // Waits up to 20 s for the engine to record that it listens on this port, so the first
        // request of a test does not race its start.
        wait_until([this] { return has_event("listening port=" + std::to_string(port)); }, 20s);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    // Terminating and then waiting ends the engine in the body, before the members, the temporary
    // folder among them, are destroyed.
    ~StandIn() {
        (void)process->terminate();
        (void)process->wait();
    }

    std::filesystem::path events() const { return folder.path() / "events.txt"; }
    // Compares whole lines exactly; an events file not yet written reads as no lines, so the
    // answer is false.
    bool has_event(const std::string& line) const {
        std::ifstream in(events());
        for (std::string l; std::getline(in, l);) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    // The text is the raw reply, status line included, which is why the tests match its start
    // against "HTTP/1.1 200" or "HTTP/1.1 404".
    std::string get(const char* path) const {
        return engine::engine_exchange(port, EngineMethod::Get, path).text;
    }

    TempFolder folder;
    std::uint16_t port;
    std::optional<platform::Process> process;
};

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A fresh engine offers pause but not resume; a pause swaps the two and a resume swaps them back.
TEST(StandInEngine, AnswersHealthStateControlAndItsPage) {
    StandIn engine;
    EXPECT_EQ(engine::probe_engine_health(engine.port), ProbeResult::Healthy);

    std::string state = engine.get("/control/state");
    EXPECT_TRUE(state.starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(contains(state, "\"pause\":true"));
    EXPECT_FALSE(contains(state, "\"resume\":true"));

    engine::post_engine_control(engine.port, "/control/pause");
    state = engine.get("/control/state");
    EXPECT_FALSE(contains(state, "\"pause\":true"));
    EXPECT_TRUE(contains(state, "\"resume\":true"));
    engine::post_engine_control(engine.port, "/control/resume");
    EXPECT_TRUE(contains(engine.get("/control/state"), "\"pause\":true"));

    std::string page = engine.get("/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(contains(page, "<html"));
    EXPECT_TRUE(engine.get("/nothing").starts_with("HTTP/1.1 404"));

    EXPECT_TRUE(engine.has_event("request GET /healthz"));
    EXPECT_TRUE(engine.has_event("request POST /control/pause"));
    EXPECT_TRUE(engine.has_event("request POST /control/resume"));
    EXPECT_TRUE(engine.has_event("request GET /nothing"));
}

// Each block starts its own engine, so each knob is seen alone and the engine is ended at the
// block's close.
TEST(StandInEngine, KnobsForHealthAndSilence) {
    {
        StandIn engine(Knobs{{"KELVO_STANDIN_NEVER_HEALTHY", "1"}});
        EXPECT_TRUE(engine.get("/healthz").starts_with("HTTP/1.1 503"));
        EXPECT_EQ(engine::probe_engine_health(engine.port), ProbeResult::Unhealthy);
    }
    {
        StandIn engine(Knobs{{"KELVO_STANDIN_HEALTHY_AFTER_MS", "1500"}});
        // `started` is taken after the constructor's wait, so only 1 s of the 1500 ms delay is
        // asked for as a lower bound.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(engine::probe_engine_health(engine.port), ProbeResult::Unhealthy);
        EXPECT_TRUE(wait_until(
            [&] { return engine::probe_engine_health(engine.port) == ProbeResult::Healthy; }, 20s));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    }
    {
        // With the engine silent, the exchange still counts as received but no text comes back.
        StandIn engine(Knobs{{"KELVO_STANDIN_SILENT", "1"}, {"KELVO_STANDIN_STATE", "paused"}});
        auto reply = engine::engine_exchange(engine.port, EngineMethod::Get, "/healthz");
        EXPECT_EQ(reply.kind, engine::EngineReply::Kind::Received);
        EXPECT_EQ(reply.text, "");
    }
}

TEST(StandInEngine, EndsAtEndOfInputOrAfterItsTime) {
    {
        StandIn engine;
        // Closing its input makes the engine end with code 0 and record "stdin-eof".
        engine.process->close_stdin();
        auto status = engine.process->wait();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->code, std::optional<int>(0));
        EXPECT_TRUE(engine.has_event("stdin-eof"));
    }
    {
        // With its input ignored, only the 300 ms timer ends the engine, with code 7 and the event
        // "exit-after".
        StandIn engine(
            {{"KELVO_STANDIN_EXIT_AFTER_MS", "300"}, {"KELVO_STANDIN_IGNORE_STDIN", "1"}});
        auto status = engine.process->wait();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->code, std::optional<int>(7));
        EXPECT_TRUE(engine.has_event("exit-after"));
    }
}

}  // namespace
}  // namespace kelvo::fixtures
