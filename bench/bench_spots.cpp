// Spot removal (spotFactor 5, colorThreshold 10) in megapixels per second on
// the benchmark photo reduced to 8 colours, on the raw photo (nearly every
// pixel a region of its own) and on noise; compare with the Memcpy floor of
// the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "photos.h"
#include "vesk.h"

namespace {

constexpr int kSpotFactor = 5;
constexpr int kColorThreshold = 10;

// Independent random colours: every pixel a region, every neighbour far.
const bench::Photo& noise(double megapixels) { return bench::noisePhoto(megapixels, 0x12345678u); }

void runSpots(benchmark::State& state, const bench::Photo& p) {
    bench::timeInPlace(state, p, [&](VeskPixel* pixels) {
        return vesk_dellSmallSpotsBm(pixels, p.width, p.height, kSpotFactor, kColorThreshold);
    });
}

void SpotsReduced(benchmark::State& state) {
    runSpots(state, bench::reducedPhoto(bench::benchPhoto(state)));
}
BENCHMARK(SpotsReduced)->ArgName("MP")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void SpotsRaw(benchmark::State& state) {
    runSpots(state, bench::benchPhoto(state));
}
BENCHMARK(SpotsRaw)->ArgName("MP")->Arg(1)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

void SpotsNoise(benchmark::State& state) {
    runSpots(state, noise(static_cast<double>(state.range(0))));
}
BENCHMARK(SpotsNoise)->ArgName("MP")->Arg(1)->Arg(4)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
