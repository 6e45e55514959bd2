// Region growing of one pixel, the kernel that the baseline and the AVX2
// build share. The 7 x 7 window is a bit mask with rows 8 bits apart: the
// empty eighth column stops the fill at the sides, and the region's sums do
// not depend on the order in which the fill reaches its pixels. A pixel
// whose window lies inside the image takes the lane form (`Lanes`: a window
// row of map values is one 16-bit compare, a row of pixels one or two loads);
// the others take the scalar form with bounds.
//
// Everything here has internal linkage, so a file that includes it built for
// AVX2 cannot lend its copy to the baseline; such a file includes the headers
// below before its AVX2 region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd.h"
#include "smooth/stages.h"

namespace vesk {
namespace {

using Bits = std::uint64_t;

constexpr int kRow = 8;    // bits per window row in the mask
constexpr int kReach = 3;  // the window is 2 * kReach + 1 = 7 pixels a side
constexpr Bits kCentre = Bits{1} << (kRow * kReach + kReach);

// sum / n, truncated, for 1 <= n <= 49 and sum <= 255 * n: a multiplication
// with ceil(2^24 / n), whose excess over 2^24 / n is too small to reach the
// next integer; the product stays below 2^32. Dividing three times per pixel
// costs more than the rest of a small region.
struct Reciprocals {
    std::uint32_t of[50] = {};
    constexpr Reciprocals() {
        for (std::uint32_t n = 1; n < 50; ++n) of[n] = ((1u << 24) + n - 1) / n;
    }
};
constexpr Reciprocals kReciprocals;

inline std::uint32_t truncatedMean(std::uint32_t sum, int n) noexcept {
    return (sum * kReciprocals.of[n]) >> 24;
}

// The rebuilt word from the region's sums (red and blue in the two 16-bit
// halves of redBlue: at most 49 * 255 each) and its size; mark byte Detail.
inline Word regionMean(std::uint32_t redBlue, std::uint32_t green, int summed) noexcept {
    return truncatedMean(redBlue >> 16, summed) << 16 | truncatedMean(green, summed) << 8 |
           truncatedMean(redBlue & 0xFFFFu, summed) | static_cast<Word>(Detail) << 24;
}

// The 4-connected region of the centre through the admitted bits. Two steps
// between tests: the test is the one branch the processor cannot foretell.
inline Bits regionOf(Bits admitted) noexcept {
    admitted |= kCentre;
    const auto step = [admitted](Bits r) noexcept {
        return (r | r << 1 | r >> 1 | r << kRow | r >> kRow) & admitted;
    };
    Bits region = kCentre;
    for (;;) {
        const Bits next = step(step(region));
        if (next == region) return region;
        region = next;
    }
}

// The least map value of the pixel at `at` and of its four direct neighbours
// inside the image (w values a row), raised to gradientFloor; above
// kMostGradient it admits every pixel, so it is held there to fit a 16-bit
// lane.
inline std::int32_t growThreshold(const Gradient* at, std::ptrdiff_t w, bool left, bool right, bool up,
                                  bool down, std::int32_t gradientFloor) noexcept {
    std::int32_t m = *at;
    if (left && at[-1] < m) m = at[-1];
    if (right && at[1] < m) m = at[1];
    if (up && at[-w] < m) m = at[-w];
    if (down && at[w] < m) m = at[w];
    const std::int32_t t = m > gradientFloor ? m : gradientFloor;
    return t > kMostGradient ? kMostGradient : t;
}

// Any pixel (x, y): the window cut off at the image's edges. mapRow is the
// map row of y; the rows within kReach of it that lie in the image follow it
// and precede it at w values a row.
inline Word growAnywhere(const CallerWord* pixels, const Gradient* mapRow, std::int32_t width,
                         std::int32_t height, std::int32_t x, std::int32_t y,
                         std::int32_t gradientFloor) noexcept {
    const std::ptrdiff_t w = width;
    const std::int32_t threshold =
        growThreshold(mapRow + x, w, x > 0, x < width - 1, y > 0, y < height - 1, gradientFloor);
    const std::int32_t iFirst = x < kReach ? kReach - x : 0;
    const std::int32_t iLast = x + kReach >= width ? width - 1 - x + kReach : 2 * kReach;
    Bits admitted = 0;
    for (std::int32_t j = 0; j <= 2 * kReach; ++j) {
        const std::int32_t row = y + j - kReach;
        if (row < 0 || row >= height) continue;
        const Gradient* m = mapRow + (j - kReach) * w + (x - kReach);
        for (std::int32_t i = iFirst; i <= iLast; ++i)
            admitted |= static_cast<Bits>(m[i] <= threshold) << (kRow * j + i);
    }
    const Bits region = regionOf(admitted);
    std::uint32_t redBlue = 0;
    std::uint32_t green = 0;
    const std::ptrdiff_t top = y - kReach;
    const std::ptrdiff_t leftmost = x - kReach;
    for (Bits left = region; left; left &= left - 1) {
        const int bit = lowestBit(left);
        const Word p = pixels[(top + bit / kRow) * w + leftmost + bit % kRow];
        redBlue += p & 0x00FF00FFu;
        green += (p >> 8) & 0xFFu;
    }
    return regionMean(redBlue, green, bitCount(region));
}

// Lane masks of the eight pixels of a window row, indexed by the row's seven
// region bits: one load instead of spreading the bits over the lanes.
struct RowKeep {
    alignas(32) std::uint32_t of[128][8] = {};
    constexpr RowKeep() {
        for (int bits = 0; bits < 128; ++bits)
            for (int i = 0; i < 7; ++i) of[bits][i] = (bits >> i & 1) ? 0xFFFFFFFFu : 0u;
    }
};
constexpr RowKeep kRowKeep;

#if defined(VESK_SSE2)
// The baseline lanes: four 32-bit or eight 16-bit lanes.
struct BaselineWindows {
    // Bit 8 j + i set where map value i of window row j is at most the
    // threshold; corner is the window's first value, and each row's eighth
    // value (read, one column past the window) is dropped.
    static Bits admitted(const Gradient* corner, std::size_t w, std::int32_t threshold) noexcept {
        const __m128i limit = _mm_set1_epi16(static_cast<short>(threshold));
        const auto above = [&](int j) noexcept {
            return _mm_cmpgt_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(corner + static_cast<std::size_t>(j) * w)),
                limit);
        };
        // rows two by two into bytes: bit 8 k + i of a mask is lane i of row k
        const auto pair = [&](int j) noexcept {
            return static_cast<Bits>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(above(j), above(j + 1)))));
        };
        const Bits last = static_cast<Bits>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(above(6), above(6)))) & 0xFFu);
        const Bits over = pair(0) | pair(2) << 16 | pair(4) << 32 | last << 48;
        return ~over & 0x007F7F7F7F7F7F7Fu;
    }

    // The region's sums over the window whose first pixel is corner: per
    // row, two loads of four pixels, the second from the row's fourth pixel
    // on (eight pixels in all, the last one past the window and never kept).
    static void sums(const CallerWord* corner, std::size_t w, Bits region, std::uint32_t& redBlue,
                     std::uint32_t& green) noexcept {
        const __m128i low = _mm_set1_epi32(0x00FF00FF);
        __m128i rb = _mm_setzero_si128();
        __m128i g = _mm_setzero_si128();
        const CallerWord* row = corner;
        for (int j = 0; j < 7; ++j, row += w) {
            const std::uint32_t* keep = kRowKeep.of[static_cast<int>(region >> (kRow * j)) & 0x7F];
            const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                                            _mm_load_si128(reinterpret_cast<const __m128i*>(keep)));
            const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4)),
                                            _mm_load_si128(reinterpret_cast<const __m128i*>(keep + 4)));
            rb = _mm_add_epi32(rb, _mm_add_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low)));
            g = _mm_add_epi32(g, _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), low),
                                               _mm_and_si128(_mm_srli_epi32(b, 8), low)));
        }
        total(rb, g, redBlue, green);
    }

    // The four lanes' totals. Their 16-bit halves add without carrying: the
    // totals stay below 2^16.
    static void total(__m128i rb, __m128i g, std::uint32_t& redBlue, std::uint32_t& green) noexcept {
        rb = _mm_add_epi32(rb, _mm_shuffle_epi32(rb, 0x4E));
        rb = _mm_add_epi32(rb, _mm_shuffle_epi32(rb, 0xB1));
        g = _mm_add_epi32(g, _mm_shuffle_epi32(g, 0x4E));
        g = _mm_add_epi32(g, _mm_shuffle_epi32(g, 0xB1));
        redBlue = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rb));
        green = static_cast<std::uint32_t>(_mm_cvtsi128_si32(g)) & 0xFFFFu;
    }

    // Pixels whose regions grow side by side.
    static constexpr int kGroup = 4;

    // Four admitted sets (each with its centre) become the centres' regions.
    static void fill(Bits sets[4]) noexcept {
        const __m128i admittedA = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sets));
        const __m128i admittedB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sets + 2));
        const __m128i centre = _mm_set1_epi64x(static_cast<long long>(kCentre));
        const auto step = [](__m128i r, __m128i admitted) noexcept {
            const __m128i sides = _mm_or_si128(_mm_slli_epi64(r, 1), _mm_srli_epi64(r, 1));
            const __m128i rows = _mm_or_si128(_mm_slli_epi64(r, kRow), _mm_srli_epi64(r, kRow));
            return _mm_and_si128(_mm_or_si128(r, _mm_or_si128(sides, rows)), admitted);
        };
        __m128i a = centre;
        __m128i b = centre;
        for (;;) {
            const __m128i nextA = step(step(a, admittedA), admittedA);
            const __m128i nextB = step(step(b, admittedB), admittedB);
            const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(nextA, a), _mm_cmpeq_epi32(nextB, b));
            a = nextA;
            b = nextB;
            if (_mm_movemask_epi8(same) == 0xFFFF) break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sets), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sets + 2), b);
    }
};

// Lanes::kGroup pixels whose windows, and one more column to their right,
// lie inside the image (3 <= x <= width - 5 and 3 <= y <= height - 4), at
// columns xs of the row whose map row is mapRow and whose caller's pixels
// are pixelRow: their regions grow side by side, one per 64-bit lane, so the
// fill's last test is met once for the group.
template <class Lanes>
inline void growGroupInside(Word* row, const std::int32_t* xs, const CallerWord* pixelRow, const Gradient* mapRow,
                            std::ptrdiff_t w, std::int32_t gradientFloor) noexcept {
    Bits regions[Lanes::kGroup];
    for (int i = 0; i < Lanes::kGroup; ++i) {
        const Gradient* at = mapRow + xs[i];
        const std::int32_t threshold = growThreshold(at, w, true, true, true, true, gradientFloor);
        regions[i] = Lanes::admitted(at - kReach * w - kReach, static_cast<std::size_t>(w), threshold) | kCentre;
    }
    Lanes::fill(regions);
    for (int i = 0; i < Lanes::kGroup; ++i) {
        std::uint32_t redBlue = 0;
        std::uint32_t green = 0;
        Lanes::sums(pixelRow + xs[i] - kReach * w - kReach, static_cast<std::size_t>(w), regions[i], redBlue, green);
        row[xs[i]] = regionMean(redBlue, green, bitCount(regions[i]));
    }
}
#endif

// Pixels a row is taken in at a time by rebuildRowsWith.
constexpr std::int32_t kListed = 256;

// For each pattern of four lanes, the set lanes in order (then zeros) and
// their count.
struct LanePatterns {
    alignas(16) std::int32_t columns[16][4] = {};
    std::int32_t count[16] = {};
    constexpr LanePatterns() {
        for (int bits = 0; bits < 16; ++bits)
            for (int lane = 0; lane < 4; ++lane)
                if (bits >> lane & 1) columns[bits][count[bits]++] = lane;
    }
};
constexpr LanePatterns kLanePatterns;

// Rows first to end - 1, the first at firstRow and the others after it:
// every Detail pixel becomes the mean of its region, every Joined one Smooth.
// firstMapRow is the map row of `first`; the map
// rows within kReach above and below the rows that lie in the image follow
// and precede it at width values a row. The pixels to rebuild are listed
// first, kListed columns at a time, without a branch per pixel.
template <class Lanes>
void rebuildRowsWith(Word* firstRow, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                     const Gradient* firstMapRow, std::int32_t gradientFloor, std::int32_t first,
                     std::int32_t end) noexcept {
    const std::ptrdiff_t w = width;
    alignas(16) std::int32_t list[kListed + 4];  // a store of four lanes may pass the last entry
    for (std::int32_t y = first; y < end; ++y) {
        Word* row = firstRow + (y - first) * w;
        const Gradient* mapRow = firstMapRow + (y - first) * w;
        const CallerWord* pixelRow = pixels + y * w;
        const bool rowInside = y >= kReach && y < height - kReach;
        for (std::int32_t x0 = 0; x0 < width; x0 += kListed) {
            const std::int32_t x1 = width - x0 < kListed ? width : x0 + kListed;
            std::int32_t count = 0;
            std::int32_t x = x0;
#if defined(VESK_SSE2)
            // Four words at a time: the Detail ones' columns packed through a
            // table of the 16 lane patterns, Joined marks lowered to Smooth.
            const __m128i joinedToSmooth = _mm_set1_epi32(static_cast<int>(Joined - Smooth) << 24);
            for (; x + 4 <= x1; x += 4) {
                __m128i* at = reinterpret_cast<__m128i*>(row + x);
                const __m128i v = _mm_loadu_si128(at);
                const __m128i marks = _mm_srli_epi32(v, 24);
                const __m128i joined = _mm_cmpeq_epi32(marks, _mm_set1_epi32(Joined));
                _mm_storeu_si128(at, _mm_sub_epi32(v, _mm_and_si128(joined, joinedToSmooth)));
                const int detail = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(marks, _mm_setzero_si128())));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(list + count),
                                 _mm_add_epi32(_mm_set1_epi32(x), _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                                      kLanePatterns.columns[detail]))));
                count += kLanePatterns.count[detail];
            }
#endif
            for (; x < x1; ++x) {
                const Word v = row[x];
                list[count] = x;
                count += (v >> 24) == Detail;
                row[x] = (v >> 24) == Joined ? colorBits(v) | static_cast<Word>(Smooth) << 24 : v;
            }
            std::int32_t k = 0;
#if defined(VESK_SSE2)
            if (rowInside) {
                // The listed pixels from x = kReach on that leave a column to their right.
                while (k < count && list[k] < kReach) {
                    row[list[k]] = growAnywhere(pixels, mapRow, width, height, list[k], y, gradientFloor);
                    ++k;
                }
                std::int32_t inside = count;
                while (inside > k && list[inside - 1] >= width - kReach - 1) --inside;
                for (; k + Lanes::kGroup <= inside; k += Lanes::kGroup)
                    growGroupInside<Lanes>(row, list + k, pixelRow, mapRow, w, gradientFloor);
                if (k < inside) {
                    // The last few make a group too, its last pixel standing in
                    // for the missing ones: it is rebuilt again to the same word.
                    std::int32_t group[Lanes::kGroup];
                    for (int i = 0; i < Lanes::kGroup; ++i) group[i] = list[k + i < inside ? k + i : inside - 1];
                    growGroupInside<Lanes>(row, group, pixelRow, mapRow, w, gradientFloor);
                    k = inside;
                }
            }
#else
            (void)rowInside;
            (void)pixelRow;
#endif
            for (; k < count; ++k)
                row[list[k]] = growAnywhere(pixels, mapRow, width, height, list[k], y, gradientFloor);
        }
    }
}

}  // namespace
}  // namespace vesk
