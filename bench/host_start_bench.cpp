// kelvo-headless as a process, with the stand-in engine beside it: the time from starting the
// process to the end of setup, and the host's resident memory then.
//
// The end of setup is seen from outside as the deep-link scheme's registration, the last file that
// setup writes ($XDG_CONFIG_HOME/mimeapps.list), after the engine launch, the window, the menus and
// the tray. The folders, the copies and the host's stop are outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host_process.h"
#include "system.h"

namespace {

using namespace std::chrono_literals;
using kelvo::fixtures::HostRun;

// VmRSS of a process in KiB, or 0 when it cannot be read.
double resident_kib(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6));
        }
    }
    return 0;
}

void BM_HostStartToEndOfSetup(benchmark::State& state) {
    double rss_total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<HostRun>();
        const std::filesystem::path registered = run->root() / "config" / "mimeapps.list";
        state.ResumeTiming();

        auto started = std::chrono::steady_clock::now();
        run->start();
        while (!std::filesystem::exists(registered)) {
            if (std::chrono::steady_clock::now() - started > 30s) {
                state.SkipWithError("setup did not end within 30 s");
                return;
            }
            std::this_thread::sleep_for(200us);
        }

        state.PauseTiming();
        rss_total += resident_kib(run->pid());
        ++runs;
        kelvo::fixtures::send_signal(run->pid(), kelvo::fixtures::Signal::Terminate);
        run->wait_exit();
        run.reset();
        state.ResumeTiming();
    }
    state.counters["rss_kib"] = runs > 0 ? rss_total / static_cast<double>(runs) : 0;
}
BENCHMARK(BM_HostStartToEndOfSetup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
