// Spot removal (spotFactor 5, colorThreshold 10) in megapixels per second on
// a photo reduced to 8 colours, on the raw photo (nearly every pixel a region
// of its own) and on noise; compare with the Memcpy floor of the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "photos.h"
#include "vesk.h"

namespace {

constexpr const char* kSpotPhoto = "coffee.png";
constexpr int kSpotFactor = 5;
constexpr int kColorThreshold = 10;

void setSpotRate(benchmark::State& state, const bench::Photo& p) {
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * p.width * p.height / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["MP"] = p.megapixels();
}

// The photo reduced to 8 colours of its own palette, as a user would feed
// spot removal.
const bench::Photo& reducedPhoto(double megapixels) {
    static std::map<double, bench::Photo> cache;
    auto found = cache.find(megapixels);
    if (found != cache.end()) return found->second;
    bench::Photo p = bench::photo(kSpotPhoto, megapixels);
    const int32_t colours = 8;
    if (!vesk_reduceColorsBm(reinterpret_cast<VeskPixel*>(p.words.data()), p.width, p.height,
                             &colours)) {
        std::fprintf(stderr, "colour reduction failed\n");
        std::exit(1);
    }
    return cache.emplace(megapixels, std::move(p)).first->second;
}

// Independent random colours: every pixel a region, every neighbour far.
const bench::Photo& noise(double megapixels) { return bench::noisePhoto(megapixels, 0x12345678u); }

void runSpots(benchmark::State& state, const bench::Photo& p) {
    std::vector<std::uint32_t> work(p.words.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), p.words.data(), work.size() * 4);
        state.ResumeTiming();
        const uint8_t ok = vesk_dellSmallSpotsBm(reinterpret_cast<VeskPixel*>(work.data()), p.width,
                                                 p.height, kSpotFactor, kColorThreshold);
        if (!ok) state.SkipWithError("spot removal failed");
        benchmark::ClobberMemory();
    }
    setSpotRate(state, p);
}

void SpotsReduced(benchmark::State& state) {
    runSpots(state, reducedPhoto(static_cast<double>(state.range(0))));
}
BENCHMARK(SpotsReduced)->ArgName("MP")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void SpotsRaw(benchmark::State& state) {
    runSpots(state, bench::photo(kSpotPhoto, static_cast<double>(state.range(0))));
}
BENCHMARK(SpotsRaw)->ArgName("MP")->Arg(1)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

void SpotsNoise(benchmark::State& state) {
    runSpots(state, noise(static_cast<double>(state.range(0))));
}
BENCHMARK(SpotsNoise)->ArgName("MP")->Arg(1)->Arg(4)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
