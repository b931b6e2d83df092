// What one reachability probe costs the navigation watcher's thread against a server on this
// machine: over a kept connection, and when every probe has to connect (and shake hands) anew.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "../tests/connectivity/test_http_server.h"
#include "connectivity/reachability_probe.h"

namespace {

using kelvo::connectivity::HttpClient;
using kelvo::connectivity::HttpClientSettings;
using kelvo::connectivity::probe_app_reachability;
using kelvo::connectivity::watcher_client_settings;
using kelvo::test_server::status_answer;
using kelvo::test_server::TestCertificate;
using kelvo::test_server::TestHttpServer;

std::unique_ptr<HttpClient> make_client(const TestCertificate* trusted) {
    HttpClientSettings settings = watcher_client_settings();
    if (trusted != nullptr) {
        settings.trust_anchors_file = trusted->pem_file();
    }
    auto built = HttpClient::build(settings);
    return built.ok() ? std::move(built).value() : nullptr;
}

// range(0): 0 plain HTTP, 1 HTTPS. range(1): 1 keeps one client (its connection is reused),
// 0 builds a client per probe (a new connection each time).
void BM_Probe(benchmark::State& state) {
    auto no_proxies = kelvo::test_server::without_proxies();
    const bool tls = state.range(0) == 1;
    const bool reuse = state.range(1) == 1;
    TestCertificate certificate("IP:127.0.0.1");
    const TestCertificate* trusted = tls ? &certificate : nullptr;
    TestHttpServer server([](const std::string&) { return status_answer(200); }, trusted);
    const std::string url = server.url();
    auto kept = make_client(trusted);
    if (!kept) {
        state.SkipWithError("the client could not be built");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<HttpClient> fresh = reuse ? nullptr : make_client(trusted);
        HttpClient& client = reuse ? *kept : *fresh;
        if (!probe_app_reachability(client, url).responded) {
            state.SkipWithError("the probe got no response");
            break;
        }
    }
    state.counters["connections"] = server.connections();
}
BENCHMARK(BM_Probe)
    ->ArgNames({"tls", "reuse"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
