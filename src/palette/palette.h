// Palette generation and colour reduction, as the exports see them.
#pragma once

#include <cstdint>

#include "core/color.h"

namespace vesk {

// Writes the image's palette of dominant colours, background first, into
// palette (room for 256 words) and returns the count (at most 255). The
// image is width x height words, both positive with a product that fits
// int32. 0 with the palette untouched when memory runs out.
// Sampling and chaining use up to `threads` threads (a usableThreads count).
int createPalette(CallerWord* palette, std::int32_t threshold, const CallerWord* pixels,
                  std::int32_t width, std::int32_t height, int threads) noexcept;

// Maps the image (sized as for createPalette) onto the first m entries of its
// own palette (threshold 110), m at least 1. False when nothing was
// generated or memory ran out.
bool reduceColors(CallerWord* pixels, std::int32_t width, std::int32_t height, std::int32_t m,
                  int threads) noexcept;

}  // namespace vesk
