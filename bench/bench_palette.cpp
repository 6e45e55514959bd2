// Palette generation and colour reduction on real photos, in megapixels per
// second (the memcpy floor runs in the same binary).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "photos.h"
#include "vesk.h"

namespace {

constexpr const char* kPhoto = "coffee.png";

void setRate(benchmark::State& state, const bench::Photo& p) {
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * p.width * p.height / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["MP"] = p.megapixels();
}

void PaletteCreate(benchmark::State& state) {
    const bench::Photo& p = bench::photo(kPhoto, static_cast<double>(state.range(0)));
    VeskPaletteEntry palette[256];
    int count = 0;
    for (auto _ : state) {
        count = vesk_palleteCreateBm(palette, 110, reinterpret_cast<const VeskPixel*>(p.words.data()),
                                     p.width, p.height);
        if (count == 0) state.SkipWithError("no palette");
        benchmark::DoNotOptimize(palette);
    }
    setRate(state, p);
    state.counters["colours"] = count;
}
BENCHMARK(PaletteCreate)->ArgName("MP")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void ReduceColors(benchmark::State& state) {
    const bench::Photo& p = bench::photo(kPhoto, static_cast<double>(state.range(0)));
    const int32_t colours = static_cast<int32_t>(state.range(1));
    std::vector<std::uint32_t> work(p.words.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), p.words.data(), work.size() * 4);
        state.ResumeTiming();
        if (!vesk_reduceColorsBm(reinterpret_cast<VeskPixel*>(work.data()), p.width, p.height, &colours))
            state.SkipWithError("reduction failed");
        benchmark::ClobberMemory();
    }
    setRate(state, p);
}
BENCHMARK(ReduceColors)
    ->ArgNames({"MP", "colours"})
    ->Args({1, 8})
    ->Args({1, 16})
    ->Args({12, 8})
    ->Args({12, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace
