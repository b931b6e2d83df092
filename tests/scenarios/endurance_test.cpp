// A bounded run of the real host under churn: the engine crashes mid-run, the app goes down and
// comes back again and again, and a second process keeps sending deep links. Afterwards nothing
// is lost or leaked: the host's descriptors and threads are back at (or below) their level after
// start, its resident memory grew by no more than a small bound, every line of its log is whole,
// and it still answers: a last deep link reaches the app.
//
// KELVO_ENDURANCE_SECONDS sets the length of the churn (CTest passes the build's setting).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_server.h"
#include "deadline_race.h"
#include "host_process.h"
#include "host_watch.h"
#include "system.h"

namespace kelvo::scenarios {
namespace {

using namespace std::chrono_literals;

std::chrono::seconds churn_length() {
    const char* text = std::getenv("KELVO_ENDURANCE_SECONDS");
    long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// Growth of resident memory the run may show. The development build keeps freed memory in its
// sanitizer's quarantine for a while, which this bound allows for.
constexpr std::size_t kResidentGrowthKib = 24 * 1024;

struct Level {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::size_t resident_kib = 0;
};

Level level_of(std::uint32_t pid) {
    Level level;
    level.descriptors = open_descriptor_count(pid).value_or(0);
    level.threads = thread_count(pid).value_or(0);
    level.resident_kib = resident_kib(pid).value_or(0);
    return level;
}

TEST(Endurance, CrashesFlapsAndDeepLinksLeaveNothingBehind) {
    fixtures::adopt_orphans();
    fixtures::run_again_when_too_slow([](fixtures::Attempt& attempt) {
        const auto length = churn_length();
        AppServer app(true);
        fixtures::HostRun run;
        run.set_variable("KELVO_PUBLIC_APP_URL", app.origin());
        run.set_variable("KELVO_STANDIN_HEALTHY_AFTER_MS", "200");
        // The engine crashes a third of the way into the churn.
        const auto settle = 3s;
        run.set_variable(
            "KELVO_STANDIN_EXIT_AFTER_MS",
            std::to_string(std::chrono::milliseconds(settle + length / 3).count() + 2000));
        fixtures::EngineStartWatch ready_in_time(200ms);
        run.start();
        const std::uint32_t host = run.pid();
        ready_in_time.wait_for_listening(run);
        ASSERT_TRUE(run.wait_for_log_line("engine ")) << run.host_log_text();
        if (auto why = ready_in_time.too_slow(run)) {
            attempt.too_slow(*why);
            return;
        }
        ASSERT_TRUE(run.wait_for_log_line("engine Ready after_ms=", 0ms)) << run.host_log_text();
        ASSERT_TRUE(app.wait_for("GET /", 0, fixtures::kProcessDeadline));
        std::this_thread::sleep_for(settle);
        const Level start = level_of(host);
        ASSERT_GT(start.descriptors, 0u);

        const ChurnResult churned = churn(run, app, length);
        EXPECT_EQ(churned.failed_launches, 0) << ::testing::PrintToString(churned.failures) << "\n"
                                              << run.host_log_text();
        if (churned.outlasted_launches > 0) {
            attempt.too_slow(std::to_string(churned.outlasted_launches) +
                             " deep-link launches gave up after the hand-over's patience: " +
                             ::testing::PrintToString(churned.failures));
            return;
        }
        if (churned.links <= 5) {
            attempt.too_slow("only " + std::to_string(churned.links) +
                             " deep links could be sent during the churn");
            return;
        }
        ASSERT_TRUE(run.wait_for_log_line("engine Lost after_ms=")) << run.host_log_text();

        // The host still answers: a last link reaches the app, from whichever page the window is
        // on.
        const std::size_t before = app.request_count();
        const auto began = std::chrono::steady_clock::now();
        const auto last = run.second_launch({open_link("/last")});
        if (outlasted_hand_over(began, last)) {
            attempt.too_slow("the last deep-link launch gave up after the hand-over's patience");
            return;
        }
        ASSERT_EQ(last.value_or(platform::ExitStatus{}).code, std::optional<int>(0))
            << describe(last) << "\n"
            << run.host_log_text();
        ASSERT_TRUE(app.wait_for("GET /last", before, fixtures::kProcessDeadline))
            << ::testing::PrintToString(app.request_lines(before));

        // Back at the level after start once the last loads and probes are over.
        Level end;
        fixtures::wait_until(
            [&] {
                end = level_of(host);
                return end.descriptors <= start.descriptors && end.threads < start.threads;
            },
            10s);
        EXPECT_LE(end.descriptors, start.descriptors);
        // The watchdog's thread ended after the loss; nothing else was added.
        EXPECT_LE(end.threads, start.threads - 1);
        EXPECT_LE(end.resident_kib, start.resident_kib + kResidentGrowthKib)
            << "start " << start.resident_kib << " KiB, end " << end.resident_kib << " KiB";
        std::printf(
            "links=%d descriptors %zu -> %zu, threads %zu -> %zu, resident %zu -> %zu KiB\n",
            churned.links, start.descriptors, end.descriptors, start.threads, end.threads,
            start.resident_kib, end.resident_kib);

        EXPECT_EQ(check_log_lines(run.host_log_text()), "");
        ASSERT_TRUE(fixtures::send_signal(host, fixtures::Signal::Terminate));
        auto status = run.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, std::optional<int>(0));
        EXPECT_EQ(processes_running_from(run.app_folder()), std::vector<std::uint32_t>{});
    });
}

}  // namespace
}  // namespace kelvo::scenarios
