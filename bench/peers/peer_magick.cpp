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

void quantize8(benchmark::State& state, const Photo& source) {
    setUp();
    const Photo& p = source;
    const Magick::Image original = imageOf(p);
    timeOnCopies(state, p, original, [](Magick::Image& image) {
        image.quantizeColors(8);
        image.quantizeDither(false);
        image.quantize();
    });
}

// 4-connected components of the 8-colour photo; components below the area
// threshold are merged into their neighbours and take their mean colour.
void speckle(benchmark::State& state, const Photo& source, int area) {
    setUp();
    const Photo& p = bench::reducedPhoto(source);
    Magick::Image original = imageOf(p);
    original.artifact("connected-components:area-threshold", std::to_string(area));
    original.artifact("connected-components:mean-color", "true");
    timeOnCopies(state, p, original, [](Magick::Image& image) { image.connectedComponents(4); });
}

const bool registered = [] {
    bench::registerOn("Peer/MagickQuantize8", bench::kMosaic | bench::kScaled, quantize8);
    // Its labelling takes about half a minute on the mosaic: scaled photo only.
    bench::registerOn("Peer/MagickSpeckle/area:100", bench::kScaled,
                      [](benchmark::State& state, const Photo& p) { speckle(state, p, 100); });
    return true;
}();

}  // namespace
