// Similarity test (of the plane blur's copy, for images below the window)
// and erosion: a pixel close to its blurred color keeps that color (Smooth),
// any other its own color (Detail); then the Smooth set is worn away around
// Detail pixels. The erosion visits the interior column by column, and a
// pixel turned before its own visit spreads nothing, so the result depends
// on that order and is not a plain dilation.
#include <cstring>

#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/stages.h"

namespace vesk {

void buildSmoothMask(const CallerWord* source, std::int32_t width, std::int32_t height, Word* blurred,
                     std::int32_t threshold) noexcept {
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) blurred[i] = similarityMark(source[i], blurred[i], threshold);
}

namespace {

// The erosion as bit columns. A visit spreads exactly when its pixel is
// Detail and none of the visits before it among its neighbours, (x - 1,
// y - 1 .. y + 1) and (x, y - 1), spread. Down one column, the pixels left
// after the column to the left has had its say form runs, and within a run
// every other pixel spreads, from the run's first on. So each column is a
// stack of 64-bit words of rows, worked out from the one to its left with
// shifts and an addition whose carries run to the end of each run; only this
// sweep across the columns is sequential, and it touches a bit per pixel.
// The marks are read into the bits and the Smooth pixels next to a spreading
// one turned Detail in bands of 64 rows.
using Bits = DetailBits;
constexpr int kWordRows = kBitRows;
constexpr Bits kEvenRows = 0x5555555555555555u;  // a word starts on an even row
constexpr std::int32_t kColumnsAtOnce = 256;     // columns a band works on at a time

// bits[k * width + x], bit i: pixel (x, 64 k + i) is Detail. Words k of [first, end).
void detailBits(const Word* work, std::int32_t width, std::int32_t height, Bits* bits, std::int32_t first,
                std::int32_t end) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t k = first; k < end; ++k) {
        const std::int32_t top = k * kWordRows;
        const std::int32_t rows = height - top < kWordRows ? height - top : kWordRows;
        for (std::int32_t x0 = 0; x0 < width; x0 += kColumnsAtOnce) {
            const std::int32_t n = width - x0 < kColumnsAtOnce ? width - x0 : kColumnsAtOnce;
            Bits column[kColumnsAtOnce] = {};
            for (std::int32_t i = 0; i < rows; ++i) {
                const Word* row = work + static_cast<std::size_t>(top + i) * w + static_cast<std::size_t>(x0);
                for (std::int32_t t = 0; t < n; ++t)
                    column[t] |= static_cast<Bits>(smoothMarkOf(row[t]) == Detail) << i;
            }
            std::memcpy(bits + static_cast<std::size_t>(k) * w + static_cast<std::size_t>(x0), column,
                        static_cast<std::size_t>(n) * sizeof(Bits));
        }
    }
}

// a + b + carry over a column of words, word by word: the carry out is left in carry.
inline Bits addWithCarry(Bits a, Bits b, Bits& carry) noexcept {
    const Bits sum = a + b;
    const Bits total = sum + carry;
    carry = static_cast<Bits>(sum < a) | static_cast<Bits>(total < sum);
    return total;
}

// Turns the Detail bits of columns 1 to width - 2 into the bits of the
// pixels that spread, column after column; columns 0 and width - 1 end empty.
void spreadingBits(Bits* bits, std::int32_t width, std::int32_t height) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::int32_t words = (height + kWordRows - 1) / kWordRows;
    // interior rows 1 .. height - 2 of word k
    auto interior = [&](std::int32_t k) noexcept {
        Bits m = ~Bits{0};
        if (k == 0) m &= ~Bits{1};
        const std::int32_t last = height - 2 - k * kWordRows;  // the last interior row's bit
        if (last < kWordRows - 1) m &= last < 0 ? 0 : (Bits{2} << last) - 1;
        return m;
    };
    for (std::int32_t k = 0; k < words; ++k) bits[static_cast<std::size_t>(k) * w] = 0;
    for (std::size_t x = 1; x + 1 < w; ++x) {
        Bits carryEven = 0, carryOdd = 0;
        Bits leftAbove = 0;  // the word before of the column to the left
        Bits candidatesAbove = 0;
        for (std::int32_t k = 0; k < words; ++k) {
            Bits* at = bits + static_cast<std::size_t>(k) * w + x;
            const Bits left = at[-1];
            const Bits leftBelow = k + 1 < words ? at[w - 1] : 0;
            // rows whose left neighbours (y - 1, y, y + 1) do not spread
            const Bits blocked = left | (left << 1 | leftAbove >> 63) | (left >> 1 | leftBelow << 63);
            const Bits candidates = *at & ~blocked & interior(k);
            const Bits starts = candidates & ~(candidates << 1 | candidatesAbove >> 63);
            // each run from its first row on, for runs that start on an even and on an odd row
            const Bits evenRuns = (addWithCarry(candidates, starts & kEvenRows, carryEven) ^ candidates) & candidates;
            const Bits oddRuns = (addWithCarry(candidates, starts & ~kEvenRows, carryOdd) ^ candidates) & candidates;
            *at = (evenRuns & kEvenRows) | (oddRuns & ~kEvenRows);
            leftAbove = left;
            candidatesAbove = candidates;
        }
    }
    for (std::int32_t k = 0; k < words; ++k) bits[static_cast<std::size_t>(k) * w + w - 1] = 0;
}

// Columns [x0, x0 + n) of word row k of the spreading bits: each pixel
// next to a spreading one (or one itself), which the erosion makes Detail.
void nearSpreading(const Bits* bits, std::int32_t width, std::int32_t words, std::int32_t k, std::size_t x0,
                   std::size_t n, Bits* out) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const Bits* here = bits + static_cast<std::size_t>(k) * w;
    const Bits* above = k > 0 ? here - w : nullptr;
    const Bits* below = k + 1 < words ? here + w : nullptr;
    // rows y - 1 .. y + 1 of column x
    auto rowsNear = [&](std::size_t x) noexcept {
        const Bits b = here[x];
        return b | b << 1 | b >> 1 | (above ? above[x] >> 63 : 0) | (below ? below[x] << 63 : 0);
    };
    Bits previous = x0 > 0 ? rowsNear(x0 - 1) : 0;
    Bits current = rowsNear(x0);
    for (std::size_t t = 0; t < n; ++t) {
        const std::size_t x = x0 + t;
        const Bits next = x + 1 < w ? rowsNear(x + 1) : 0;
        out[t] = previous | current | next;
        previous = current;
        current = next;
    }
}

// Words k of [first, end): every pixel next to a spreading one (or one
// itself) becomes Detail; the colors stay.
void wearAway(Word* work, std::int32_t width, std::int32_t height, const Bits* bits, std::int32_t first,
              std::int32_t end) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::int32_t words = (height + kWordRows - 1) / kWordRows;
    for (std::int32_t k = first; k < end; ++k) {
        const std::int32_t top = k * kWordRows;
        const std::int32_t rows = height - top < kWordRows ? height - top : kWordRows;
        for (std::int32_t x0 = 0; x0 < width; x0 += kColumnsAtOnce) {
            const std::int32_t n = width - x0 < kColumnsAtOnce ? width - x0 : kColumnsAtOnce;
            Bits near[kColumnsAtOnce];
            nearSpreading(bits, width, words, k, static_cast<std::size_t>(x0), static_cast<std::size_t>(n), near);
            for (std::int32_t i = 0; i < rows; ++i) {
                Word* row = work + static_cast<std::size_t>(top + i) * w + static_cast<std::size_t>(x0);
                for (std::int32_t t = 0; t < n; ++t)
                    row[t] &= ~(static_cast<Word>((near[t] >> i) & 1u) << 24);
            }
        }
    }
}

// Words k of [first, end) of turned: the pixels the erosion makes Detail.
void turnedBits(const Bits* bits, Bits* turned, std::int32_t width, std::int32_t height, std::int32_t first,
                std::int32_t end) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::int32_t words = (height + kWordRows - 1) / kWordRows;
    for (std::int32_t k = first; k < end; ++k)
        nearSpreading(bits, width, words, k, 0, w, turned + static_cast<std::size_t>(k) * w);
}

}  // namespace

void erosionBits(DetailBits* detail, DetailBits* turned, std::int32_t width, std::int32_t height,
                 int threads) noexcept {
    const std::int32_t words = (height + kWordRows - 1) / kWordRows;
    const int bands = bandCount(threads, words, (65536 / width + kWordRows) / kWordRows);
    spreadingBits(detail, width, height);
    forBands(bands, words, [&](std::int32_t first, std::int32_t end, int) noexcept {
        turnedBits(detail, turned, width, height, first, end);
        return true;
    });
}

void erodeRow(Word* row, const DetailBits* turned, std::int32_t width, std::int32_t y) noexcept {
    const Bits* bits = turned + static_cast<std::size_t>(y / kWordRows) * static_cast<std::size_t>(width);
    const int i = y % kWordRows;
    std::int32_t x = 0;
#if defined(VESK_SSE2)
    // Four columns a step: each word's bit i, moved to the mark's lowest bit.
    const __m128i shift = _mm_cvtsi32_si128(i);
    const __m128i one = _mm_set1_epi32(1);
    for (; x + 4 <= width; x += 4) {
        const __m128i a = _mm_srl_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + x)), shift);
        const __m128i b = _mm_srl_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + x + 2)), shift);
        const __m128i low = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
        __m128i* at = reinterpret_cast<__m128i*>(row + x);
        _mm_storeu_si128(at, _mm_andnot_si128(_mm_slli_epi32(_mm_and_si128(low, one), 24), _mm_loadu_si128(at)));
    }
#endif
    for (; x < width; ++x) row[x] &= ~(static_cast<Word>((bits[x] >> i) & 1u) << 24);
}

void erodeWithDetailBits(Word* work, std::int32_t width, std::int32_t height, DetailBits* bits,
                         int threads) noexcept {
    const std::int32_t words = (height + kWordRows - 1) / kWordRows;
    const int bands = bandCount(threads, words, (65536 / width + kWordRows) / kWordRows);
    spreadingBits(bits, width, height);
    forBands(bands, words, [&](std::int32_t first, std::int32_t end, int) noexcept {
        wearAway(work, width, height, bits, first, end);
        return true;
    });
}

bool erodeSmoothMask(Word* work, std::int32_t width, std::int32_t height, int threads) noexcept {
    if (width < 3 || height < 3) return true;  // no interior pixel: nothing is visited
    const std::int32_t words = (height + kWordRows - 1) / kWordRows;
    Array<Bits> bits(detailBitWords(width, height), false);
    if (!bits) return false;
    const int bands = bandCount(threads, words, (65536 / width + kWordRows) / kWordRows);
    forBands(bands, words, [&](std::int32_t first, std::int32_t end, int) noexcept {
        detailBits(work, width, height, bits.get(), first, end);
        return true;
    });
    erodeWithDetailBits(work, width, height, bits.get(), threads);
    return true;
}

}  // namespace vesk
