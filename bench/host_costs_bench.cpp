// What the host costs as a running process: kelvo-headless with the stand-in engine beside it and a
// loopback app server.
//
// - BM_IdleHostCpu: the CPU the host uses over a quiet stretch (KELVO_BENCH_IDLE_SECONDS, 60 by
//   default) with a healthy engine and a reachable app, as a share of one core (counter
//   cpu_share; busiest_thread_share names the share of its busiest thread), once its start is
//   over. Only the watcher (every 200 ms), the poller (every 1 s) and the watchdog (every 2 s)
//   should wake; the app server's requests in that stretch are counted too (app_requests).
// - BM_ResidentAfterChurn: the host's resident memory after start and after a churn of
//   KELVO_BENCH_CHURN_SECONDS (60 by default) in which the app flaps, a second process sends deep
//   links and the engine crashes a third of the way in (counters rss_start_kib, rss_end_kib).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app_server.h"
#include "host_process.h"
#include "host_watch.h"
#include "system.h"

namespace {

using namespace std::chrono_literals;
using kelvo::fixtures::HostRun;
using kelvo::scenarios::AppServer;

std::chrono::seconds seconds_setting(const char* name, long fallback) {
    const char* text = std::getenv(name);
    long value = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(value > 0 ? value : fallback);
}

// Clock ticks of user and system time, per thread of `pid`.
std::map<std::string, long long> thread_ticks(std::uint32_t pid) {
    std::map<std::string, long long> ticks;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        long long total = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14) {
                total += std::stoll(field);
            }
        }
        ticks[task.path().filename().string()] = total;
    }
    return ticks;
}

// Starts a host on `app` with a quick engine and waits until the app is open and the engine Ready.
bool start_host(HostRun& run, AppServer& app, benchmark::State& state) {
    run.set_variable("KELVO_PUBLIC_APP_URL", app.origin());
    run.set_variable("KELVO_STANDIN_HEALTHY_AFTER_MS", "200");
    run.start();
    if (!run.wait_for_log_line("engine Ready after_ms=") ||
        !app.wait_for("GET /", 0, kelvo::fixtures::kProcessDeadline)) {
        state.SkipWithError("the host did not open the app");
        return false;
    }
    std::this_thread::sleep_for(3s);
    return true;
}

void stop_host(HostRun& run) {
    kelvo::fixtures::send_signal(run.pid(), kelvo::fixtures::Signal::Terminate);
    run.wait_exit();
}

void BM_IdleHostCpu(benchmark::State& state) {
    const auto idle = seconds_setting("KELVO_BENCH_IDLE_SECONDS", 60);
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        state.PauseTiming();
        AppServer app(true);
        HostRun run;
        if (!start_host(run, app, state)) {
            return;
        }
        state.ResumeTiming();

        const auto before = thread_ticks(run.pid());
        const std::size_t requests_before = app.request_count();
        std::this_thread::sleep_for(idle);
        const auto after = thread_ticks(run.pid());

        state.PauseTiming();
        long long total = 0;
        long long busiest = 0;
        for (const auto& [thread, ticks] : after) {
            auto earlier = before.find(thread);
            long long used = ticks - (earlier == before.end() ? 0 : earlier->second);
            total += used;
            busiest = std::max(busiest, used);
        }
        const double seconds = static_cast<double>(idle.count());
        state.counters["cpu_share"] = static_cast<double>(total) / ticks_per_second / seconds;
        state.counters["busiest_thread_share"] =
            static_cast<double>(busiest) / ticks_per_second / seconds;
        state.counters["threads"] = static_cast<double>(after.size());
        state.counters["app_requests"] = static_cast<double>(app.request_count() - requests_before);
        stop_host(run);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IdleHostCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ResidentAfterChurn(benchmark::State& state) {
    const auto length = seconds_setting("KELVO_BENCH_CHURN_SECONDS", 60);
    for (auto _ : state) {
        state.PauseTiming();
        AppServer app(true);
        HostRun run;
        run.set_variable("KELVO_STANDIN_EXIT_AFTER_MS",
                         std::to_string(std::chrono::milliseconds(length / 3).count() + 8000));
        if (!start_host(run, app, state)) {
            return;
        }
        const double start_kib =
            static_cast<double>(kelvo::scenarios::resident_kib(run.pid()).value_or(0));
        state.ResumeTiming();

        const auto churned = kelvo::scenarios::churn(run, app, length);
        const std::size_t before = app.request_count();
        run.second_launch({kelvo::scenarios::open_link("/last")});
        app.wait_for("GET /last", before, kelvo::fixtures::kProcessDeadline);
        std::this_thread::sleep_for(3s);

        state.PauseTiming();
        state.counters["rss_start_kib"] = start_kib;
        state.counters["rss_end_kib"] =
            static_cast<double>(kelvo::scenarios::resident_kib(run.pid()).value_or(0));
        state.counters["links"] = churned.links;
        stop_host(run);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ResidentAfterChurn)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
