// Palette generation and colour reduction, as the exports see them.
#pragma once

#include <cstdint>

#include "core/color.h"

namespace vesk {

// Writes the image's palette of dominant colours, background first, into
// palette (room for 256 words) and returns the count (at most 255). 0 with
// the palette untouched for a null image, a non-positive size, a pixel count
// beyond int32 or exhausted memory.
// Sampling and chaining use up to `threads` threads (a usableThreads count).
int createPalette(CallerWord* palette, std::int32_t threshold, const CallerWord* pixels,
                  std::int32_t width, std::int32_t height, int threads) noexcept;

// Maps the image onto the first *count entries of its own palette (threshold
// 110). The result byte is that of the reduction export.
std::uint8_t reduceColors(CallerWord* pixels, std::int32_t width, std::int32_t height,
                          const std::int32_t* count, int threads) noexcept;

}  // namespace vesk
