// classify_navigation runs on the main thread before every navigation and new-window request of
// the main window. It parses the URL and up to three origins each time; the held-origins form
// parses only the URL. Aim: below a microsecond per call.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "policy/url_policy.h"

namespace {

constexpr std::string_view kApp = "https://kelvo.io";
constexpr std::string_view kEngine = "http://127.0.0.1:47615";
constexpr std::string_view kLocal = "http://kelvo.localhost";

// What the window sees in a session: mostly app and local pages, some engine pages, outside
// links, mail links and the odd blocked URL.
constexpr std::array<std::string_view, 10> kMix = {
    "https://kelvo.io/scans?id=3#top",
    "https://kelvo.io/dashboard",
    "http://kelvo.localhost/starting.html",
    "http://kelvo.localhost/offline.html",
    "http://127.0.0.1:47615/ui/devices",
    "https://docs.example.com/guide/getting-started?lang=ar",
    "mailto:support@kelvo.io",
    "http://localhost:3000/",
    "about:blank",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders",
};

void BM_ClassifyNavigationMix(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            kelvo::policy::classify_navigation(kMix[i], kApp, kEngine, kLocal));
        i = (i + 1) % kMix.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyNavigationMix);

// The navigation hooks' form: the origins parsed once, only the URL parsed per call.
void BM_ClassifyNavigationMixHeldOrigins(benchmark::State& state) {
    const kelvo::policy::NavigationOrigins origins(kApp, kEngine, kLocal);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(origins.classify(kMix[i]));
        i = (i + 1) % kMix.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyNavigationMixHeldOrigins);

// The slowest common path: a page outside every origin, compared with all three first.
void BM_ClassifyNavigationExternal(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelvo::policy::classify_navigation(
            "https://docs.example.com/guide/getting-started?lang=ar", kApp, kEngine, kLocal));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyNavigationExternal);

}  // namespace

BENCHMARK_MAIN();
