// What the comparison benchmarks share: the images they run on (the four
// large photos at their own size, their 16 MP mosaic, and a small photo
// scaled up for the secondary table), the rate counters, palettes taken from
// a photo, and the 8-colour images that spot removal and the labelling peers
// work on.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "photos.h"
#include "vesk.h"

namespace bench {

// Where a comparison benchmark runs: on each large photo, on the mosaic, on
// the scaled-up photo (1 and 12 MP, names under "Scaled/").
enum Where : unsigned { kPhotos = 1, kMosaic = 2, kScaled = 4, kEverywhere = 7 };

struct Subject {
    std::string name;  // "EveningGlow", ..., "mosaic", "MP:1", "MP:12"
    Where where;
    const Photo& (*image)();
};

// The subjects in that order; images are made when first asked for.
const std::vector<Subject>& subjects();

// Registers fn(state, image) as "<stem>/<subject>" ("Scaled/<stem>/MP:N" for
// the scaled photo) on every subject in where, timed in milliseconds.
template <class Fn>
void registerOn(const std::string& stem, unsigned where, Fn fn) {
    for (const Subject& s : subjects()) {
        if (!(s.where & where)) continue;
        const std::string name = (s.where == kScaled ? "Scaled/" : "") + stem + "/" + s.name;
        const auto image = s.image;
        benchmark::RegisterBenchmark(name.c_str(), [fn, image](benchmark::State& state) {
            fn(state, image());
        })->Unit(benchmark::kMillisecond);
    }
}

// Megapixels per second and the image size, on the photo the call ran on.
void setRate(benchmark::State& state, const Photo& p);

// Times op on a fresh copy of the photo per iteration (the copy untimed);
// op returns the export's result byte, 0 ends the benchmark with an error.
// Gives the pixels of the last call, for counters on the result.
template <class Op>
std::vector<std::uint32_t> timeInPlace(benchmark::State& state, const Photo& p, Op op) {
    std::vector<std::uint32_t> work(p.words);
    VeskPixel* pixels = reinterpret_cast<VeskPixel*>(work.data());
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
    setRate(state, p);
    return work;
}

// The floor: a memcpy of the photo's pixels, in the same units.
void timeMemcpy(benchmark::State& state, const Photo& p);

// n colours taken from pixels spread evenly over the photo, role Normal.
std::vector<VeskPaletteEntry> paletteFrom(const Photo& p, int n);

// The photo reduced to 8 colours by the library (vesk_reduceColorsBm), mark
// bytes cleared; cached per photo for the process.
const Photo& reducedPhoto(const Photo& p);

// The photo reduced to 8 colours by imagequant (default speed, no
// dithering); null where the benchmarks are built without it.
const Photo* peerReducedPhoto(const Photo& p);

// The benchmark photo reduced to 8 colours (the older benchmarks' fixture).
const Photo& reducedPhoto(double megapixels);

// The distinct colours of a photo (0x00RRGGBB), in order of appearance.
std::vector<std::uint32_t> distinctColors(const Photo& p);

// The benchmark photo at the size given by the benchmark's first argument.
const Photo& benchPhoto(const benchmark::State& state);

}  // namespace bench
