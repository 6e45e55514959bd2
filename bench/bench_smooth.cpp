// Throughput of the smoothing filter on real photos (gradientFloor 100), in
// megapixels per second; compare with the memcpy floor of the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "photos.h"
#include "vesk.h"

namespace {

const char* const kSmoothPhotos[] = {"coffee.png", "chelsea.png", "astronaut.png"};

void SmoothFilter(benchmark::State& state) {
    const char* name = kSmoothPhotos[state.range(0)];
    const bench::Photo& p = bench::photo(name, static_cast<double>(state.range(1)));
    std::vector<std::uint32_t> work(p.words.size());
    long rebuilt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), p.words.data(), work.size() * 4);
        state.ResumeTiming();
        const uint8_t ok =
            vesk_filterSEP2Bm(reinterpret_cast<Pixel*>(work.data()), p.width, p.height, 0, 100);
        if (!ok) state.SkipWithError("smoothing failed");
        benchmark::ClobberMemory();
    }
    for (std::uint32_t w : work) rebuilt += (w >> 24) == 0;
    state.SetLabel(name);
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * p.width * p.height / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["MP"] = p.megapixels();
    state.counters["rebuilt%"] =
        100.0 * static_cast<double>(rebuilt) / static_cast<double>(work.size());
}
BENCHMARK(SmoothFilter)
    ->ArgNames({"photo", "MP"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 12})
    ->Args({1, 12})
    ->Args({2, 12})
    ->Unit(benchmark::kMillisecond);

}  // namespace
