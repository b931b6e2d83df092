// One healthy exchange with a local stand-in engine: connect, request, reply, close.
#include <benchmark/benchmark.h>

#include "engine/loopback_client.h"
#include "loopback_server.h"

namespace {

void BM_HealthProbe(benchmark::State& state) {
    const std::string body = "{\"status\":\"ok\"}";
    // Content-Length comes from body.size(), 15 bytes for this body, so the header matches
    // whatever body is set; the server closes the connection after each reply.
    kelvo::fixtures::LoopbackServer server(
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         kelvo::fixtures::LoopbackServer::AfterReply::Close});
    for (auto _ : state) {
        // A probe that is not Healthy marks the run as failed; the break is needed because
        // SkipWithError does not leave the loop by itself.
        if (kelvo::engine::probe_engine_health(server.port()) !=
            kelvo::engine::ProbeResult::Healthy) {
            state.SkipWithError("the stand-in engine did not answer healthy");
            break;
        }
    }
}
BENCHMARK(BM_HealthProbe)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
