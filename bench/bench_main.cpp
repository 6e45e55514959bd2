// Throughput of the exports on real photos, in megapixels per second, with a
// memcpy of the same buffer as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "photos.h"
#include "vesk.h"

namespace {

void Memcpy(benchmark::State& state) { bench::timeMemcpy(state, bench::benchPhoto(state)); }
BENCHMARK(Memcpy)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void ColorReplace(benchmark::State& state) {
    const bench::Photo& p = bench::benchPhoto(state);
    const std::vector<VeskPaletteEntry> pal = bench::paletteFrom(p, static_cast<int>(state.range(1)));
    bench::timeInPlace(state, p, [&](VeskPixel* pixels) {
        return vesk_colorReplaceFBm(pixels, static_cast<int32_t>(p.words.size()), pal.data(),
                                    static_cast<int32_t>(pal.size()));
    });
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
