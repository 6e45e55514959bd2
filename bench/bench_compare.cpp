// The library's side of the peer comparison: one benchmark per job of the
// comparison tables, on each large photo, on their mosaic and on the small
// photo scaled to 1 and 12 megapixels, each with its working memory. bench/compare.py pairs these with bench/peers/.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "memory_probe.h"
#include "vesk.h"

namespace {

using bench::Photo;

// The shared timing, with the working memory of one call reported first.
template <class Op>
void timedWithMemory(benchmark::State& state, const Photo& p, Op op) {
    std::vector<std::uint32_t> probe(p.words);
    VeskPixel* pixels = reinterpret_cast<VeskPixel*>(probe.data());
    bench::reportWorkingMemory(state, static_cast<double>(probe.size()), [&] { op(pixels); });
    bench::timeInPlace(state, p, op);
}

void replace16(benchmark::State& state, const Photo& p) {
    const std::vector<VeskPaletteEntry> pal = bench::paletteFrom(p, 16);
    timedWithMemory(state, p, [&](VeskPixel* px) {
        return vesk_colorReplaceFBm(px, static_cast<int32_t>(p.words.size()), pal.data(), 16);
    });
}

void reduce8(benchmark::State& state, const Photo& p) {
    const int32_t count = 8;
    timedWithMemory(state, p, [&](VeskPixel* px) { return vesk_reduceColorsBm(px, p.width, p.height, &count); });
}

// Palette generation only reads the image: no copy per iteration.
void palette(benchmark::State& state, const Photo& p) {
    const VeskPixel* px = reinterpret_cast<const VeskPixel*>(p.words.data());
    VeskPaletteEntry pal[256];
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

void filter(benchmark::State& state, const Photo& p) {
    timedWithMemory(state, p, [&](VeskPixel* px) { return vesk_filterSEP2Bm(px, p.width, p.height, 0, 100); });
}

void spots(benchmark::State& state, const Photo& p) {
    timedWithMemory(state, p, [&](VeskPixel* px) { return vesk_dellSmallSpotsBm(px, p.width, p.height, 5, 10); });
}

const bool registered = [] {
    using bench::kEverywhere;
    bench::registerOn("Ours/Reduce8", kEverywhere, reduce8);
    bench::registerOn("Ours/Palette", kEverywhere, palette);
    bench::registerOn("Ours/Replace16", kEverywhere, replace16);
    bench::registerOn("Ours/Filter", kEverywhere, filter);
    bench::registerOn("Ours/SpotsReduced", kEverywhere, [](benchmark::State& state, const Photo& p) {
        spots(state, bench::reducedPhoto(p));
    });
    // Spot removal of the peer quantizer's 8-colour image: more and
    // rougher regions than the library's own reduction leaves.
    bench::registerOn("Ours/SpotsPeerReduced", bench::kPhotos | bench::kMosaic,
                      [](benchmark::State& state, const Photo& p) {
                          const Photo* reduced = bench::peerReducedPhoto(p);
                          if (!reduced) {
                              state.SkipWithError("built without the peer quantizer");
                              return;
                          }
                          spots(state, *reduced);
                      });
    // The raw photo is the worst case: almost every pixel starts as a region.
    bench::registerOn("Ours/SpotsRaw", bench::kScaled, spots);
    bench::registerOn("Floor/Memcpy", bench::kMosaic | bench::kScaled, bench::timeMemcpy);
    return true;
}();

}  // namespace
