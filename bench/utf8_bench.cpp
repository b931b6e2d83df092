// Lossy decoding runs on every engine reply and on outside text written to the host log.
#include <benchmark/benchmark.h>

#include <string>

#include "base/utf8.h"

namespace {

void BM_DecodeLossyValidArabic(benchmark::State& state) {
    std::string text;
    // Whole 15-byte units are appended until range(0) is reached, so 512 gives 35 units (525
    // bytes) and 4096 gives 274 units (4110 bytes).
    while (text.size() < static_cast<std::size_t>(state.range(0))) {
        text += "\xD9\x83\xD9\x84\xD9\x81\xD9\x88 kelvo ";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelvo::utf8::decode_lossy(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeLossyValidArabic)->Arg(512)->Arg(4096);

void BM_DecodeLossyInvalid(benchmark::State& state) {
    // 0xC0 never occurs in valid UTF-8, so every byte of this input is an invalid sequence.
    std::string text(static_cast<std::size_t>(state.range(0)), '\xC0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelvo::utf8::decode_lossy(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeLossyInvalid)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
