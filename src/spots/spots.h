// Small-spot removal as the exports run it: regions of one colour that are
// small or near in colour to a neighbour are absorbed into it, then one-pixel
// notches are filled. Pixels are 0xMMRRGGBB words, row after row.
#pragma once

#include <cstdint>

#include "core/color.h"

namespace vesk {

// Clears every mark byte, absorbs spots and runs smoothJags. width and height
// are positive with a product that fits in int32. False when memory runs out;
// the colours are then unchanged (the mark bytes stay 0).
bool removeSmallSpots(CallerWord* pixels, std::int32_t width, std::int32_t height,
                      std::int32_t spotFactor, std::int32_t colorThreshold, int threads) noexcept;

// Fills a pixel that is the one exception at the end of a stretch in a 4 x 3
// block of one colour. One pass in reading order, in place; the same bits on
// any number of threads.
void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height, int threads = 1) noexcept;

}  // namespace vesk
