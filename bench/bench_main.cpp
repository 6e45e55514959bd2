// Throughput of the exports on real photos, in megapixels per second, with a
// memcpy of the same buffer as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "photos.h"
#include "vesk.h"

namespace {


void setRate(benchmark::State& state, const bench::Photo& p) {
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * p.width * p.height / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["MP"] = p.megapixels();
}

void Memcpy(benchmark::State& state) {
    const bench::Photo& p = bench::photo(bench::benchPhotoName(), static_cast<double>(state.range(0)));
    std::vector<std::uint32_t> out(p.words.size());
    for (auto _ : state) {
        std::memcpy(out.data(), p.words.data(), p.words.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, p);
}
BENCHMARK(Memcpy)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

// A palette of n colours taken from pixels spread evenly over the photo.
std::vector<VeskPaletteEntry> samplePalette(const bench::Photo& p, int n) {
    std::vector<VeskPaletteEntry> pal(static_cast<std::size_t>(n));
    const std::size_t step = p.words.size() / static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
        std::uint32_t w = p.words[step * static_cast<std::size_t>(i) + step / 2] & 0xFFFFFFu;
        std::memcpy(&pal[static_cast<std::size_t>(i)], &w, 4);
    }
    return pal;
}

void ColorReplace(benchmark::State& state) {
    const bench::Photo& p = bench::photo(bench::benchPhotoName(), static_cast<double>(state.range(0)));
    const std::vector<VeskPaletteEntry> pal = samplePalette(p, static_cast<int>(state.range(1)));
    std::vector<std::uint32_t> work(p.words.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), p.words.data(), work.size() * 4);
        state.ResumeTiming();
        const uint8_t ok = vesk_colorReplaceFBm(reinterpret_cast<VeskPixel*>(work.data()),
                                                static_cast<int32_t>(work.size()), pal.data(),
                                                static_cast<int32_t>(pal.size()));
        if (!ok) state.SkipWithError("replacement failed");
        benchmark::ClobberMemory();
    }
    setRate(state, p);
}
BENCHMARK(ColorReplace)
    ->ArgNames({"MP", "colours"})
    ->Args({1, 16})
    ->Args({4, 8})
    ->Args({4, 16})
    ->Args({4, 256})
    ->Args({12, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
