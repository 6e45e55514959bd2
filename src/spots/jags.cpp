// Jag clean-up: one pass in reading order that fills a one-pixel notch at the
// end of a horizontal stretch, where the pixel is the one exception in a 4 x 3
// block of the stretch's colour. It works on the pixels alone and in place, so
// every test sees the fills already made before it.
#include <cstddef>

#include "spots/runs.h"
#include "spots/spots.h"

namespace vesk {

namespace {

// True when columns k - 3 to k of rows y + 1 * side and y + 2 * side are all d,
// row y - side does not continue the stretch over columns k - 3 to k - 1
// (unless it lies outside the image), and column k + 1 shows no d in the
// three rows next to row y on the block's side (unless k is the last column).
bool blockHolds(const CallerWord* px, std::int32_t width, std::int32_t height, std::int32_t k,
                std::int32_t y, int side, std::uint32_t d) {
    auto at = [&](std::int32_t x, std::int32_t row) {
        return px[static_cast<std::size_t>(row) * width + x];
    };
    // Column k first: where a border runs on straight, the row next to the
    // pixel already differs there, and most tests end at once.
    for (std::int32_t x = k; x >= k - 3; --x)
        if (at(x, y + side) != d || at(x, y + 2 * side) != d) return false;
    const std::int32_t other = y - side;
    if (other >= 0 && other < height)
        for (std::int32_t x = k - 3; x <= k - 1; ++x)
            if (at(x, other) == d) return false;
    if (k < width - 1)
        for (int step = 1; step <= 3; ++step)
            if (at(k + 1, y + step * side) == d) return false;
    return true;
}

}  // namespace

void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height) noexcept {
    if (!pixels || width <= 0 || height <= 0) return;
    for (std::int32_t y = 0; y < height; ++y) {
        CallerWord* line = pixels + static_cast<std::size_t>(y) * width;
        std::int32_t stretch = 1;  // equal pixels ending at column k - 1, from column 2 on
        for (std::int32_t k = 3; k < width; ++k) {
            // most pixels continue a stretch: pass them by in blocks
            const std::int32_t same = equalRun(line, k, width);
            stretch += same;
            k += same;
            if (k >= width) break;
            const std::uint32_t d = line[k - 1];
            const std::int32_t previous = stretch;
            stretch = 1;
            if (previous < 3) continue;
            if (y >= 3 && blockHolds(pixels, width, height, k, y, -1, d)) {
                line[k] = d;
                continue;
            }
            if (y <= height - 4 && blockHolds(pixels, width, height, k, y, +1, d)) line[k] = d;
        }
    }
}

}  // namespace vesk
