// The library's side of the peer comparison: one benchmark per job of the
// comparison table, on the benchmark photo at 1 and 12 megapixels, each with
// its working memory. bench/compare.py pairs these with bench/peers/.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "memory_probe.h"
#include "vesk.h"

namespace {

using bench::Photo;

// Times op on a fresh copy of the photo per iteration (the copy untimed);
// op returns the export's result byte, 0 ends the benchmark with an error.
template <class Op>
void timeInPlace(benchmark::State& state, const Photo& p, Op op) {
    std::vector<std::uint32_t> work(p.words);
    Pixel* pixels = reinterpret_cast<Pixel*>(work.data());
    bench::reportWorkingMemory(state, static_cast<double>(work.size()), [&] { op(pixels); });
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), p.words.data(), work.size() * 4);
        state.ResumeTiming();
        if (!op(pixels)) {
            state.SkipWithError("the export failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    bench::setRate(state, p);
}

void Replace16(benchmark::State& state) {
    const Photo& p = bench::benchPhoto(state);
    const std::vector<PaletteEntry> pal = bench::paletteFrom(p, 16);
    timeInPlace(state, p, [&](Pixel* px) {
        return vesk_colorReplaceFBm(px, static_cast<int32_t>(p.words.size()), pal.data(), 16);
    });
}

void Reduce8(benchmark::State& state) {
    const Photo& p = bench::benchPhoto(state);
    const int32_t count = 8;
    timeInPlace(state, p, [&](Pixel* px) { return vesk_reduceColorsBm(px, p.width, p.height, &count); });
}

// Palette generation only reads the image: no copy per iteration.
void Palette(benchmark::State& state) {
    const Photo& p = bench::benchPhoto(state);
    const Pixel* px = reinterpret_cast<const Pixel*>(p.words.data());
    PaletteEntry pal[256];
    bench::reportWorkingMemory(state, static_cast<double>(p.words.size()),
                               [&] { vesk_palleteCreateBm(pal, 110, px, p.width, p.height); });
    for (auto _ : state) {
        if (vesk_palleteCreateBm(pal, 110, px, p.width, p.height) == 0) {
            state.SkipWithError("no palette");
            break;
        }
        benchmark::ClobberMemory();
    }
    bench::setRate(state, p);
}

void Filter(benchmark::State& state) {
    const Photo& p = bench::benchPhoto(state);
    timeInPlace(state, p, [&](Pixel* px) { return vesk_filterSEP2Bm(px, p.width, p.height, 0, 100); });
}

void spots(benchmark::State& state, const Photo& p) {
    timeInPlace(state, p, [&](Pixel* px) { return vesk_dellSmallSpotsBm(px, p.width, p.height, 5, 10); });
}

void SpotsReduced(benchmark::State& state) {
    spots(state, bench::reducedPhoto(static_cast<double>(state.range(0))));
}

// The raw photo is the worst case: almost every pixel starts as a region.
void SpotsRaw(benchmark::State& state) { spots(state, bench::benchPhoto(state)); }

}  // namespace

#define VESK_COMPARE(fn, name) \
    BENCHMARK(fn)->Name(name)->ArgName("MP")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond)

VESK_COMPARE(Reduce8, "Ours/Reduce8");
VESK_COMPARE(Palette, "Ours/Palette");
VESK_COMPARE(Replace16, "Ours/Replace16");
VESK_COMPARE(Filter, "Ours/Filter");
VESK_COMPARE(SpotsReduced, "Ours/SpotsReduced");
VESK_COMPARE(SpotsRaw, "Ours/SpotsRaw")->Arg(4);
