// Every local page is decoded and given a fresh nonce on each request; the aim is well under
// 20 microseconds a page.
#include <benchmark/benchmark.h>

#include "config/local_pages.h"
#include "config/security.h"
#include "shell/local_pages/local_page_server.h"

namespace {

void BM_ServeStartingPage(benchmark::State& state) {
    const kelvo::shell::LocalPageServer server = kelvo::shell::make_local_page_server(
        kelvo::config::local_page_table(), kelvo::config::local_page_policy());
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.serve("/starting.html"));
    }
}
BENCHMARK(BM_ServeStartingPage)->Unit(benchmark::kMicrosecond);

// The largest file, for comparison: decoding only, no policy step.
void BM_ServeTokenSheet(benchmark::State& state) {
    const kelvo::shell::LocalPageServer server = kelvo::shell::make_local_page_server(
        kelvo::config::local_page_table(), kelvo::config::local_page_policy());
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.serve("/tokens.css"));
    }
}
BENCHMARK(BM_ServeTokenSheet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
