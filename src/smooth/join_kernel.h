// The neighbour join's rows, the kernel that the baseline and the AVX2 build
// share: a Detail pixel that forms a flat 2 x 2 square with three of its
// neighbours, each closer than 10 to it, is marked Joined. `Pairs` gives the
// closeness of 16 pairs of pixels as 16 flag bytes: four pairs a vector
// (SSE2) or eight (AVX2), the same bytes.
//
// Everything here has internal linkage, so a file that includes it built for
// AVX2 cannot lend its copy to the baseline; such a file includes the headers
// below before its AVX2 region.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/simd.h"
#include "smooth/stages.h"

namespace vesk {
namespace {

// Closer than 10 by euclideanColorDistance: its integer root is below 10
// exactly when the sum of squares is below 100, so no root is taken.
inline bool close(Word p, Word q) noexcept {
    const int db = blueOf(p) - blueOf(q);
    const int dg = greenOf(p) - greenOf(q);
    const int dr = redOf(p) - redOf(q);
    return db * db + dg * dg + dr * dr < 100;
}

#if defined(VESK_SSE2)
inline __m128i loadWords(const Word* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The join of a whole row at once: a pixel's test needs the closeness of
// eight pairs, and each pair is shared by two pixels, so the closeness of
// four kinds of pairs (right, down, down-right and the other diagonal) is
// computed per row for every pixel, 16 pairs at a time, and combined. The
// test reads colors only, so marking pixels while the row is walked changes
// nothing. The rows are walked in strips of columns to keep the flags of the
// row above on the stack.
constexpr std::int32_t kJoinStrip = 256;

// Flags of one row, a byte each (0xFF close, 0 not or no such pair), for the
// columns x0 - 1 to x0 + kJoinStrip of a strip; index i is column x0 - 1 + i.
struct PairFlags {
    std::uint8_t right[kJoinStrip + 2 + 16];      // (x, y) and (x + 1, y)
    std::uint8_t down[kJoinStrip + 2 + 16];       // (x, y) and (x, y + 1)
    std::uint8_t downRight[kJoinStrip + 2 + 16];  // (x, y) and (x + 1, y + 1)
    std::uint8_t downLeft[kJoinStrip + 2 + 16];   // (x + 1, y) and (x, y + 1)
};

inline std::uint8_t flag(bool f) noexcept { return f ? 0xFF : 0; }

// The 17 pixels from p on are all Smooth.
inline bool allSmooth(const Word* p) noexcept {
    const __m128i smooth = _mm_set1_epi32(Smooth);
    __m128i all = _mm_cmpeq_epi32(_mm_srli_epi32(loadWords(p), 24), smooth);
    for (int k = 4; k < 16; k += 4)
        all = _mm_and_si128(all, _mm_cmpeq_epi32(_mm_srli_epi32(loadWords(p + k), 24), smooth));
    return _mm_movemask_epi8(all) == 0xFFFF && smoothMarkOf(p[16]) == Smooth;
}

// The flags of row y (next: row y + 1, or null for the last row) for the
// strip of n columns from x0.
template <class P>
void pairFlags(const Word* row, const Word* next, std::int32_t x0, std::int32_t n,
               std::int32_t width, PairFlags& f) noexcept {
    std::int32_t x = x0 - 1;
    if (x < 0) {
        f.right[0] = f.down[0] = f.downRight[0] = f.downLeft[0] = 0;
        x = 0;
    }
    const std::int32_t end = x0 + n + 1;  // one past the last column of the strip's flags
    // 16 columns at a time while column x + 16 lies inside the image
    const std::int32_t vectorEnd = end < width - 1 ? end : width - 1;
    for (; x + 16 <= vectorEnd; x += 16) {
        const std::int32_t i = x - x0 + 1;
        // These flags serve only the pixels of columns x to x + 16 in this
        // row and the next; where all of them are Smooth, none is tested.
        if (allSmooth(row + x) && (!next || allSmooth(next + x))) {
            const __m128i zero = _mm_setzero_si128();
            for (std::uint8_t* to : {f.right + i, f.down + i, f.downRight + i, f.downLeft + i})
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to), zero);
            continue;
        }
        P::closeBytes(row + x, row + x + 1, f.right + i);
        if (next) {
            P::closeBytes(row + x, next + x, f.down + i);
            P::closeBytes(row + x, next + x + 1, f.downRight + i);
            P::closeBytes(row + x + 1, next + x, f.downLeft + i);
        }
    }
    for (; x < end; ++x) {
        const std::int32_t i = x - x0 + 1;
        const bool pair = x + 1 < width;
        f.right[i] = flag(pair && close(row[x], row[x + 1]));
        if (next) {
            f.down[i] = flag(x < width && close(row[x], next[x]));
            f.downRight[i] = flag(pair && close(row[x], next[x + 1]));
            f.downLeft[i] = flag(pair && close(row[x + 1], next[x]));
        }
    }
    if (!next)
        for (std::int32_t i = 0; i < n + 2; ++i) f.down[i] = f.downRight[i] = f.downLeft[i] = 0;
}

inline __m128i loadBytes(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Marks Smooth the pixels of the strip that pass the test, given the flags
// of the row above (up) and of their own row (here).
void joinStripRow(Word* row, std::int32_t x0, std::int32_t n, const PairFlags& up,
                  const PairFlags& here) noexcept {
    // Pixel x (index i = x - x0 + 1) joins through a square whose other three
    // pixels are close to it: left (right[i - 1]) or right (right[i]), above
    // (up.down[i]) or below (here.down[i]), and the corner between them.
    std::int32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const std::int32_t i = k + 1;
        const __m128i left = loadBytes(here.right + i - 1);
        const __m128i right = loadBytes(here.right + i);
        const __m128i above = loadBytes(up.down + i);
        const __m128i below = loadBytes(here.down + i);
        const __m128i upLeft = loadBytes(up.downRight + i - 1);
        const __m128i upRight = loadBytes(up.downLeft + i);
        const __m128i downLeft = loadBytes(here.downLeft + i - 1);
        const __m128i downRight = loadBytes(here.downRight + i);
        const __m128i flat = _mm_or_si128(
            _mm_and_si128(left, _mm_or_si128(_mm_and_si128(above, upLeft),
                                             _mm_and_si128(below, downLeft))),
            _mm_and_si128(right, _mm_or_si128(_mm_and_si128(above, upRight),
                                              _mm_and_si128(below, downRight))));
        if (_mm_movemask_epi8(flat) == 0) continue;  // nothing joins: no stores
        // Detail (0) becomes Joined (2); Smooth (1) pixels stay as they are.
        const __m128i ones = _mm_and_si128(flat, _mm_set1_epi8(1));
        const __m128i low = _mm_unpacklo_epi8(ones, _mm_setzero_si128());
        const __m128i high = _mm_unpackhi_epi8(ones, _mm_setzero_si128());
        Word* at = row + x0 + k;
        const __m128i lanes[4] = {_mm_unpacklo_epi16(low, _mm_setzero_si128()),
                                  _mm_unpackhi_epi16(low, _mm_setzero_si128()),
                                  _mm_unpacklo_epi16(high, _mm_setzero_si128()),
                                  _mm_unpackhi_epi16(high, _mm_setzero_si128())};
        for (int q = 0; q < 4; ++q) {
            __m128i* to = reinterpret_cast<__m128i*>(at + 4 * q);
            const __m128i v = _mm_loadu_si128(to);
            const __m128i joins = _mm_andnot_si128(v, _mm_slli_epi32(lanes[q], 24));  // flat and Detail
            _mm_storeu_si128(to, _mm_or_si128(v, _mm_slli_epi32(joins, 1)));
        }
    }
    for (; k < n; ++k) {
        const std::int32_t i = k + 1;
        const int flat = (here.right[i - 1] & ((up.down[i] & up.downRight[i - 1]) |
                                               (here.down[i] & here.downLeft[i - 1]))) |
                         (here.right[i] & ((up.down[i] & up.downLeft[i]) |
                                           (here.down[i] & here.downRight[i])));
        const Word v = row[x0 + k];
        row[x0 + k] = v | (static_cast<Word>(flat & 1) & ~(v >> 24)) << 25;
    }
}

// Rows first to end - 1 of the join; above and below are rows first - 1 and
// end (null outside the image). Only colors are compared, and the rows
// outside the band may be copies.
template <class P>
void joinRowsWith(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
              const Word* below) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    PairFlags flags[2];
    for (std::int32_t x0 = 0; x0 < width; x0 += kJoinStrip) {
        const std::int32_t n = width - x0 < kJoinStrip ? width - x0 : kJoinStrip;
        PairFlags* up = &flags[0];
        PairFlags* here = &flags[1];
        if (above)
            pairFlags<P>(above, work + static_cast<std::size_t>(first) * w, x0, n, width, *up);
        else
            std::memset(up, 0, sizeof(PairFlags));  // no row above row 0
        for (std::int32_t y = first; y < end; ++y) {
            Word* row = work + static_cast<std::size_t>(y) * w;
            pairFlags<P>(row, y + 1 < end ? row + w : below, x0, n, width, *here);
            joinStripRow(row, x0, n, *up, *here);
            PairFlags* swap = up;
            up = here;
            here = swap;
        }
    }
}

// Four pairs: lanes of 0xFFFFFFFF where the sum of squares is below 100.
inline __m128i closeLanes(__m128i a, __m128i b) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i color = _mm_set1_epi32(0xFFFFFF);
    a = _mm_and_si128(a, color);
    b = _mm_and_si128(b, color);
    const __m128i dLow = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i dHigh = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // per pixel: blue^2 + green^2 and red^2 + 0
    const __m128 low = _mm_castsi128_ps(_mm_madd_epi16(dLow, dLow));
    const __m128 high = _mm_castsi128_ps(_mm_madd_epi16(dHigh, dHigh));
    const __m128i sums =
        _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                      _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
    return _mm_cmplt_epi32(sums, _mm_set1_epi32(100));
}


// The baseline: four pairs a vector.
struct BaselinePairs {
    // 16 pairs (a[k], b[k]) into 16 flag bytes.
    static void closeBytes(const Word* a, const Word* b, std::uint8_t* out) noexcept {
        const __m128i m0 = closeLanes(loadWords(a), loadWords(b));
        const __m128i m1 = closeLanes(loadWords(a + 4), loadWords(b + 4));
        const __m128i m2 = closeLanes(loadWords(a + 8), loadWords(b + 8));
        const __m128i m3 = closeLanes(loadWords(a + 12), loadWords(b + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3)));
    }
};

#endif

}  // namespace
}  // namespace vesk
