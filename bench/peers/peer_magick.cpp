// Peer: the image suite's colour quantizer (no dither) and its connected
// components with an area threshold (speckle removal), in process through
// its C++ interface, on one thread. The image is imported once; each
// iteration works on a fresh deep copy made outside the timing.
#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <string>

#include "../fixtures.h"
#include "../memory_probe.h"
#include "peer_threads.h"

namespace {

using bench::Photo;

void setUp() {
    static const bool initialised = [] {
        Magick::InitializeMagick(nullptr);
        return true;
    }();
    (void)initialised;
    MagickCore::SetMagickResourceLimit(MagickCore::ThreadResource, 1);
    bench::singleThreadedOpenMp();
}

Magick::Image imageOf(const Photo& p) {
    // The pad byte skips the library's mark byte.
    return Magick::Image(static_cast<size_t>(p.width), static_cast<size_t>(p.height), "BGRP",
                         Magick::CharPixel, p.words.data());
}

template <class Call>
void timeOnCopies(benchmark::State& state, const Photo& p, const Magick::Image& original, Call call) {
    Magick::Image work = original;
    work.modifyImage();
    bench::reportWorkingMemory(state, p.width * static_cast<double>(p.height), [&] { call(work); });
    for (auto _ : state) {
        state.PauseTiming();
        work = original;
        work.modifyImage();
        state.ResumeTiming();
        call(work);
        benchmark::ClobberMemory();
    }
    bench::setRate(state, p);
}

void MagickQuantize8(benchmark::State& state) {
    setUp();
    const Photo& p = bench::benchPhoto(state);
    const Magick::Image original = imageOf(p);
    timeOnCopies(state, p, original, [](Magick::Image& image) {
        image.quantizeColors(8);
        image.quantizeDither(false);
        image.quantize();
    });
}

// 4-connected components of the 8-colour photo; components below the area
// threshold are merged into their neighbours and take their mean colour.
void MagickSpeckle(benchmark::State& state) {
    setUp();
    const Photo& p = bench::reducedPhoto(static_cast<double>(state.range(0)));
    Magick::Image original = imageOf(p);
    original.artifact("connected-components:area-threshold", std::to_string(state.range(1)));
    original.artifact("connected-components:mean-color", "true");
    timeOnCopies(state, p, original, [](Magick::Image& image) { image.connectedComponents(4); });
}

}  // namespace

BENCHMARK(MagickQuantize8)->Name("Peer/MagickQuantize8")->ArgName("MP")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MagickSpeckle)
    ->Name("Peer/MagickSpeckle")
    ->ArgNames({"MP", "area"})
    ->Args({1, 100})
    ->Unit(benchmark::kMillisecond);
