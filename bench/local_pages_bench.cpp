// Every local page is decoded and given a fresh nonce on each request; the aim is well under
// 20 microseconds a page.
#include <benchmark/benchmark.h>

#include <string_view>

#include "config/local_pages.h"
#include "shell/local_pages/local_page_server.h"

namespace {

constexpr std::string_view k_policy =
    "default-src 'self' https://kelvo.io http://127.0.0.1:*; "
    "style-src 'self' 'unsafe-inline' https://kelvo.io http://127.0.0.1:*; "
    "img-src 'self' data: https://kelvo.io http://127.0.0.1:*; "
    "connect-src 'self' https://kelvo.io http://127.0.0.1:*";

void BM_ServeStartingPage(benchmark::State& state) {
    const kelvo::shell::LocalPageServer server =
        kelvo::shell::make_local_page_server(kelvo::config::local_page_table(), k_policy);
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.serve("/starting.html"));
    }
}
BENCHMARK(BM_ServeStartingPage)->Unit(benchmark::kMicrosecond);

// The largest file, for comparison: decoding only, no policy step.
void BM_ServeTokenSheet(benchmark::State& state) {
    const kelvo::shell::LocalPageServer server =
        kelvo::shell::make_local_page_server(kelvo::config::local_page_table(), k_policy);
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.serve("/tokens.css"));
    }
}
BENCHMARK(BM_ServeTokenSheet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
