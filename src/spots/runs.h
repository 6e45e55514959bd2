// Stretches of equal pixels in a row, shared by labelling and the jag pass:
// both walk every pixel, and most pixels continue a stretch.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/color.h"

namespace vesk {

// The number of columns from x on (x >= 1) where a pixel equals its left
// neighbour, before the first that does not, in a row of width columns; two
// pairs per 64-bit comparison.
inline std::int32_t equalRun(const CallerWord* line, std::int32_t x, std::int32_t width) noexcept {
    const std::int32_t from = x;
    for (; x + 4 <= width; x += 4) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, line + x, 8);
        std::memcpy(&b, line + x - 1, 8);
        std::memcpy(&c, line + x + 2, 8);
        std::memcpy(&d, line + x + 1, 8);
        if (a != b || c != d) break;
    }
    while (x < width && line[x] == line[x - 1]) ++x;
    return x - from;
}

}  // namespace vesk
