// The URL parser runs on every navigation, new-window request, host command and deep link.
// Reports time per URL for typical application URLs and for the conformance data's inputs, and
// throughput on long inputs of 1 KB, 64 KB and 1 MB (constant throughput shows linear time).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"
#include "usv_json.h"

namespace {

using kelvo::url::Url;

// Mixes special schemes, an IP host with a port, percent-encoded queries, a mailto link and a
// non-special scheme.
const char* const kTypical[] = {
    "https://kelvo.io/scans?id=3#top",
    "https://kelvo.io/",
    "http://127.0.0.1:47110/api/health",
    "http://kelvo.localhost/offline.html",
    "kelvo://open?path=%2Fscans%3Fid%3D3",
    "https://app.kelvo.io/projects/42/scans/7/findings?severity=high&sort=-date",
    "mailto:support@kelvo.io",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders",
};

void BM_ParseTypical(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* input : kTypical) {
            benchmark::DoNotOptimize(Url::parse(input));
        }
    }
    // Each iteration parses all eight inputs, so items are iterations × 8 and the reported
    // per-item rate is the time per URL.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::size(kTypical)));
}
BENCHMARK(BM_ParseTypical);

void BM_JoinTypical(benchmark::State& state) {
    const auto base = Url::parse("https://kelvo.io/app/");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Url::parse("/scans?id=3#top", &*base));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_JoinTypical);

struct Case {
    std::string input;
    std::optional<Url> base;
};

// Returns an empty vector when the data file cannot be opened, which the benchmark reports as a
// skip; entries that are not JSON objects are left out.
std::vector<Case> load_conformance_inputs() {
    std::vector<Case> cases;
    std::ifstream file(std::string(KELVO_SHARED_DIR) + "/testdata/url/urltestdata.json");
    if (!file) {
        return cases;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const auto tests = nlohmann::json::parse(kelvo::tools::replace_lone_surrogates(text.str()));
    for (const auto& test : tests) {
        if (!test.is_object()) {
            continue;
        }
        Case c{test["input"], std::nullopt};
        if (test["base"].is_string()) {
            // Bases are parsed here, at load time, so the timed loop spends its time only on the
            // inputs.
            c.base = Url::parse(test["base"].get<std::string>());
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

void BM_ParseConformanceInputs(benchmark::State& state) {
    const auto cases = load_conformance_inputs();
    if (cases.empty()) {
        state.SkipWithError("urltestdata.json not found");
        return;
    }
    for (auto _ : state) {
        for (const auto& c : cases) {
            benchmark::DoNotOptimize(Url::parse(c.input, c.base ? &*c.base : nullptr));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(cases.size()));
}
BENCHMARK(BM_ParseConformanceInputs);

// An input of about `size` bytes: `prefix`, then `unit` repeated, then `suffix`.
std::string long_input(std::size_t size, const std::string& prefix, const std::string& unit,
                       const std::string& suffix) {
    std::string text = prefix;
    while (text.size() + suffix.size() < size) {
        text += unit;
    }
    return text + suffix;
}

void run_long(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Url::parse(input));
    }
    // Throughput uses the built input's real length, not range(0), so any overshoot from
    // long_input is counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

void BM_LongPath(benchmark::State& state) {
    run_long(state, long_input(static_cast<std::size_t>(state.range(0)), "https://kelvo.io/",
                               "segment/", ""));
}
void BM_LongPathWithDotSegments(benchmark::State& state) {
    // Each "a/b/../" unit collapses to "a/" under dot-segment removal, so the parser keeps pushing
    // and popping path segments.
    run_long(state, long_input(static_cast<std::size_t>(state.range(0)), "https://kelvo.io/",
                               "a/b/../", ""));
}
void BM_LongQuery(benchmark::State& state) {
    run_long(state, long_input(static_cast<std::size_t>(state.range(0)), "https://kelvo.io/s?",
                               "key=value&", "#top"));
}
void BM_LongEncodedPath(benchmark::State& state) {
    // Every byte needs percent-encoding.
    run_long(state, long_input(static_cast<std::size_t>(state.range(0)), "https://kelvo.io/",
                               "\xD9\x83 <>", ""));
}
void BM_LongHost(benchmark::State& state) {
    run_long(state,
             long_input(static_cast<std::size_t>(state.range(0)), "https://", "label.", "io/"));
}
void BM_LongInternationalHost(benchmark::State& state) {
    // Each label holds non-ASCII bytes, so the host needs domain-to-ASCII conversion; \x63 is
    // written as an escape because a hex-digit letter right after \xBC would be read into the same
    // hex escape.
    run_long(state, long_input(static_cast<std::size_t>(state.range(0)), "https://",
                               "b\xC3\xBC\x63her.", "io/"));
}
void BM_LongUserinfo(benchmark::State& state) {
    // Every unit ends in "@", so the authority holds many "@" signs before the host is reached.
    run_long(state, long_input(static_cast<std::size_t>(state.range(0)), "https://", "us:er@",
                               "kelvo.io/"));
}

// Appends the three sizes, 1 KiB, 64 KiB and 1 MiB, as range(0) to each long-input benchmark.
#define KELVO_LONG_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_LongPath) KELVO_LONG_SIZES;
BENCHMARK(BM_LongPathWithDotSegments) KELVO_LONG_SIZES;
BENCHMARK(BM_LongQuery) KELVO_LONG_SIZES;
BENCHMARK(BM_LongEncodedPath) KELVO_LONG_SIZES;
BENCHMARK(BM_LongHost) KELVO_LONG_SIZES;
BENCHMARK(BM_LongInternationalHost) KELVO_LONG_SIZES;
BENCHMARK(BM_LongUserinfo) KELVO_LONG_SIZES;

}  // namespace

BENCHMARK_MAIN();
