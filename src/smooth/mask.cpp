// Similarity test and erosion: a pixel close to its blurred colour keeps that
// colour (Smooth), any other its own colour (Detail), written over the blur
// copy, which nothing needs afterwards; then the Smooth set is worn away
// around Detail pixels. The erosion visits the interior column by column, and
// a pixel turned before its own visit spreads nothing, so the result depends
// on that order and is not a plain dilation.
#include "smooth/stages.h"

namespace vesk {

void buildSmoothMask(const CallerWord* source, std::int32_t width, std::int32_t height, Word* blurred,
                     std::int32_t threshold) noexcept {
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) {
        const Word s = source[i];
        const Word b = blurred[i];
        const int dg = greenOf(s) - greenOf(b);
        const int dr = redOf(s) - redOf(b);
        const int db = blueOf(s) - blueOf(b);
        const int sum = (dg < 0 ? -dg : dg) + (dr < 0 ? -dr : dr) + (db < 0 ? -db : db);
        blurred[i] =
            sum < threshold ? colorBits(b) | static_cast<Word>(Smooth) << 24 : colorBits(s);
    }
}

namespace {

constexpr std::int32_t kAhead = 16;  // rows

inline void prefetch(const Word* from, std::int32_t count) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    for (std::int32_t i = 0; i < count; i += 16) __builtin_prefetch(from + i);
    __builtin_prefetch(from + count - 1);
#else
    (void)from;
    (void)count;
#endif
}

}  // namespace

void erodeSmoothMask(Word* work, std::int32_t width, std::int32_t height) noexcept {
    // Column by column, strictly, would walk the image against its memory
    // order. A visit only has to follow the visits of (x - 1, y - 1 .. y + 1)
    // and (x, y - 1) and precede the others of its neighbourhood, so strips of
    // columns are swept as a wavefront: at step t, column x0 + k is at row
    // t - 2k. That is the same order where it matters, and stays in cache.
    constexpr std::int32_t kStrip = 16;
    const std::ptrdiff_t w = width;
    const std::int32_t lastRow = height - 2;
    for (std::int32_t x0 = 1; x0 <= width - 2; x0 += kStrip) {
        const std::int32_t columns = width - 1 - x0 < kStrip ? width - 1 - x0 : kStrip;
        const std::int32_t lastStep = lastRow + 2 * (columns - 1);
        for (std::int32_t t = 1; t <= lastStep; ++t) {
            // The diagonal walk defeats the hardware prefetcher; fetch the
            // strip's stretch of the row that column x0 reaches a few steps on.
            if (t + kAhead <= lastRow) prefetch(work + (t + kAhead) * w + x0, columns);
            const std::int32_t below = t - lastRow;  // columns still below the last row
            for (std::int32_t k = below > 0 ? (below + 1) / 2 : 0; k < columns; ++k) {
                const std::int32_t y = t - 2 * k;
                if (y < 1) break;
                Word* p = work + y * w + x0 + k;
                if (smoothMarkOf(*p) != Detail) continue;
                for (std::ptrdiff_t d :
                     {-w - 1, -w, -w + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1}, w - 1, w, w + 1})
                    p[d] = colorBits(p[d]) | static_cast<Word>(Pending) << 24;
            }
        }
    }
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) {
        const Word p = work[i];
        work[i] = smoothMarkOf(p) == Pending ? colorBits(p) : p;
    }
}

}  // namespace vesk
