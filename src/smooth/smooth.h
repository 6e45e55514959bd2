// Edge-preserving smoothing: smooth areas take their 7 x 7 box blur, the
// other pixels are rebuilt from the mean of a region grown around them inside
// a 7 x 7 window, bounded by a gradient threshold so edges stay sharp.
#pragma once

#include <cstdint>

#include "core/color.h"

namespace vesk {

// Smooths width x height pixel words in place with the window of 7: both at
// least 5 (the gradient map's reach), with a byte size that fits int32. Mark
// bytes end 1 for kept and 0 for rebuilt pixels. False, with the pixels
// unchanged, when memory runs out. The stages whose pixels depend only on
// their neighbourhood run in row bands on up to `threads` threads (a
// usableThreads count).
bool smoothImage(CallerWord* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t gradientFloor, int threads) noexcept;

}  // namespace vesk
