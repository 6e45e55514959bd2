// The smoothing filter (gradientFloor 100) in megapixels per second on the
// benchmark photo and on noise, where nearly every pixel is rebuilt; compare
// with the Memcpy floor of the same run. rebuilt% is the share of pixels that
// region growing rebuilt (mark byte 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "photos.h"
#include "vesk.h"

namespace {

constexpr int kGradientFloor = 100;

// Independent random colours in the shape of the benchmark photo.
const bench::Photo& smoothNoise(double megapixels) { return bench::noisePhoto(megapixels, 0x2545F491u); }

void runSmooth(benchmark::State& state, const bench::Photo& p) {
    const std::vector<std::uint32_t> work = bench::timeInPlace(
        state, p, [&](VeskPixel* pixels) { return vesk_filterSEP2Bm(pixels, p.width, p.height, 0, kGradientFloor); });
    long rebuilt = 0;
    for (std::uint32_t w : work) rebuilt += (w >> 24) == 0;
    state.counters["rebuilt%"] =
        100.0 * static_cast<double>(rebuilt) / static_cast<double>(work.size());
}

void SmoothPhoto(benchmark::State& state) {
    runSmooth(state, bench::benchPhoto(state));
    state.SetLabel(bench::benchPhotoName());
}
BENCHMARK(SmoothPhoto)->ArgName("MP")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void SmoothNoise(benchmark::State& state) {
    runSmooth(state, smoothNoise(static_cast<double>(state.range(0))));
}
BENCHMARK(SmoothNoise)->ArgName("MP")->Arg(1)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
