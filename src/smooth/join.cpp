// The neighbour join: a Detail pixel that forms a flat 2 x 2 square with
// three of its neighbours, each closer than 10 to it, is marked Joined and
// keeps its work-image color. The test reads colors only, never marks, so
// the order of the visits does not matter; with SSE2 it works on whole rows
// of pixel pairs (join_kernel.h, built for AVX2 too in join_avx2.cpp).
#include <cstring>

#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/join_kernel.h"
#include "smooth/stages.h"
#include "smooth/wide.h"

namespace vesk {
namespace {

#if !defined(VESK_SSE2)
// The first x from `from` on whose mark is not Smooth, or width. Most pixels
// of a photo end Smooth, so the later stages skip them four at a time.
inline std::int32_t nextNotSmooth(const Word* row, std::int32_t from, std::int32_t width) noexcept {
    constexpr std::uint64_t marks = 0xFF000000FF000000u;
    constexpr std::uint64_t smooth = 0x0100000001000000u;
    std::int32_t x = from;
    for (; x + 4 <= width; x += 4) {
        std::uint64_t a, b;
        std::memcpy(&a, row + x, 8);
        std::memcpy(&b, row + x + 2, 8);
        if ((a & marks) != smooth || (b & marks) != smooth) break;
    }
    while (x < width && smoothMarkOf(row[x]) == Smooth) ++x;
    return x;
}

// Marks row[x] Joined when one of the 2 x 2 squares that hold it lies inside
// the image with its three other pixels closer than 10 to it; up and down
// are the rows above and below (null outside the image).
void inFlatSquare(Word* row, const Word* up, const Word* down, std::int32_t x, std::int32_t width) noexcept {
    const Word p = row[x];
    bool flat = false;
    if (x > 0 && close(p, row[x - 1]))
        flat = (up && close(p, up[x - 1]) && close(p, up[x])) || (down && close(p, down[x - 1]) && close(p, down[x]));
    if (!flat && x < width - 1 && close(p, row[x + 1]))
        flat = (up && close(p, up[x + 1]) && close(p, up[x])) || (down && close(p, down[x + 1]) && close(p, down[x]));
    if (flat) row[x] = colorBits(p) | static_cast<Word>(Joined) << 24;
}

void joinRows(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
              const Word* below) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = first; y < end; ++y) {
        Word* row = work + static_cast<std::size_t>(y) * w;
        const Word* up = y > first ? row - w : above;
        const Word* down = y + 1 < end ? row + w : below;
        for (std::int32_t x = nextNotSmooth(row, 0, width); x < width; x = nextNotSmooth(row, x + 1, width))
            inFlatSquare(row, up, down, x, width);
    }
}
#endif

#if defined(VESK_SSE2)
void joinRows(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
              const Word* below) noexcept {
#ifdef VESK_AVX2
    if (hasAvx2()) {
        joinRowsWide(work, width, first, end, above, below);
        return;
    }
#endif
    joinRowsWith<BaselinePairs>(work, width, first, end, above, below);
}
#endif

}  // namespace

bool joinFlatSquares(Word* work, std::int32_t width, std::int32_t height, int threads) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    // A band reads the rows just outside it as they were before the join:
    // copies taken first, since their own band writes their marks.
    const int bands = bandCount(threads, height, 65536 / width + 1);
    if (bands == 1) {
        joinRows(work, width, 0, height, nullptr, nullptr);
        return true;
    }
    Array<Word> edges(static_cast<std::size_t>(bands) * 2 * w, false);
    if (!edges) return false;
    for (int b = 0; b < bands; ++b) {
        const std::int32_t first = bandStart(height, bands, b);
        const std::int32_t end = bandStart(height, bands, b + 1);
        if (first > 0)
            std::memcpy(edges.get() + (2 * static_cast<std::size_t>(b)) * w,
                        work + static_cast<std::size_t>(first - 1) * w, w * sizeof(Word));
        if (end < height)
            std::memcpy(edges.get() + (2 * static_cast<std::size_t>(b) + 1) * w,
                        work + static_cast<std::size_t>(end) * w, w * sizeof(Word));
    }
    forBands(bands, height, [&](std::int32_t first, std::int32_t end, int b) noexcept {
        joinRows(work, width, first, end,
                 first > 0 ? edges.get() + (2 * static_cast<std::size_t>(b)) * w : nullptr,
                 end < height ? edges.get() + (2 * static_cast<std::size_t>(b) + 1) * w : nullptr);
        return true;
    });
    return true;
}

void joinRowsOf(Word* rows, std::int32_t width, std::int32_t count, const Word* above, const Word* below) noexcept {
    joinRows(rows, width, 0, count, above, below);
}

}  // namespace vesk
