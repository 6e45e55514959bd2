// What the comparison benchmarks share: the rate counters, palettes taken
// from a photo, and the photo reduced to 8 colours that spot removal and the
// labelling peers work on.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "photos.h"
#include "vesk.h"

namespace bench {

// Megapixels per second and the image size, on the photo the call ran on.
void setRate(benchmark::State& state, const Photo& p);

// n colours taken from pixels spread evenly over the photo, role Normal.
std::vector<PaletteEntry> paletteFrom(const Photo& p, int n);

// The benchmark photo at this size, reduced to 8 colours by the library;
// cached for the process.
const Photo& reducedPhoto(double megapixels);

// The distinct colours of a photo (0x00RRGGBB), in order of appearance.
std::vector<std::uint32_t> distinctColours(const Photo& p);

// The benchmark photo at the size given by the benchmark's first argument.
const Photo& benchPhoto(const benchmark::State& state);

}  // namespace bench
