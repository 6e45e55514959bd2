// Palette generation and colour reduction on the benchmark photo, in
// megapixels per second (the memcpy floor runs in the same binary).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "photos.h"
#include "vesk.h"

namespace {

// Generation takes the pixels as const, so the shared photo is passed in directly and there is no
// copy to keep out of the timing.
void PaletteCreate(benchmark::State& state) {
    const bench::Photo& p = bench::benchPhoto(state);
    VeskPaletteEntry palette[256];
    int count = 0;
    for (auto _ : state) {
        count = vesk_palleteCreateBm(palette, 110, reinterpret_cast<const VeskPixel*>(p.words.data()),
                                     p.width, p.height);
        if (count == 0) state.SkipWithError("no palette");
        benchmark::DoNotOptimize(palette);
    }
    bench::setRate(state, p);
    // Holds the count from the last iteration.
    state.counters["colours"] = count;
}
BENCHMARK(PaletteCreate)->ArgName("MP")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void ReduceColors(benchmark::State& state) {
    const bench::Photo& p = bench::benchPhoto(state);
    const int32_t colors = static_cast<int32_t>(state.range(1));
    // Reduction overwrites its pixels, so timeInPlace restores the photo before each call;
    // otherwise later iterations would time an already reduced image. The export reads the colour
    // count through a pointer, and colors outlives the loop.
    bench::timeInPlace(state, p, [&](VeskPixel* pixels) {
        return vesk_reduceColorsBm(pixels, p.width, p.height, &colors);
    });
}
BENCHMARK(ReduceColors)
    ->ArgNames({"MP", "colours"})
    ->Args({1, 8})
    ->Args({1, 16})
    ->Args({12, 8})
    ->Args({12, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace
