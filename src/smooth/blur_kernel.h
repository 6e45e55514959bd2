// The filter's window of 7, streamed, the kernel that the baseline and the
// AVX2 build share: each source row's means are made once into a ring of
// seven rows, and each output row is the column mean of the ring, compared
// with its source row at once. No channel planes, and every row is touched
// while it is in cache; the integers are those of the planes. `Words` are
// the lanes: four words (SSE2) or eight (AVX2) a vector, with the same
// operations, each working within 128-bit halves, so both give the same
// bits.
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

constexpr std::int32_t kSide = kBlurWindow;
constexpr std::int32_t kReach = kSide / 2;
// s / 7, truncated, for s <= 7 * 255: (s * ceil(2^16 / 7)) >> 16, whose excess
// of at most 5 * 1785 / 2^16 never reaches the next integer.
constexpr unsigned kSeventh = 9363;

inline Word meansOfSeven(const unsigned sums[3]) noexcept {
    return static_cast<Word>((sums[0] * kSeventh) >> 16) << 16 |
           static_cast<Word>((sums[1] * kSeventh) >> 16) << 8 |
           static_cast<Word>((sums[2] * kSeventh) >> 16);
}

// The mean of the seven pixels from p on, per channel.
inline Word meanOfSeven(const CallerWord* p) noexcept {
    unsigned sums[3] = {0, 0, 0};
    for (std::int32_t d = 0; d < kSide; ++d) {
        sums[0] += static_cast<unsigned>(redOf(p[d]));
        sums[1] += static_cast<unsigned>(greenOf(p[d]));
        sums[2] += static_cast<unsigned>(blueOf(p[d]));
    }
    return meansOfSeven(sums);
}

// The blurred pixel of column x (kReach <= x < width - kReach) from the
// seven rows of means.
inline Word columnMean(const Word* const means[kSide], std::int32_t x) noexcept {
    unsigned sums[3] = {0, 0, 0};
    for (std::int32_t k = 0; k < kSide; ++k) {
        const Word p = means[k][x];
        sums[0] += static_cast<unsigned>(redOf(p));
        sums[1] += static_cast<unsigned>(greenOf(p));
        sums[2] += static_cast<unsigned>(blueOf(p));
    }
    return meansOfSeven(sums);
}

#if defined(VESK_SSE2)
// The baseline lanes: four words a vector.
struct BaselineWords {
    using V = __m128i;
    static constexpr int kWords = 4;
    static V load(const CallerWord* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(Word* p, V v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V zero() noexcept { return _mm_setzero_si128(); }
    static V words(int v) noexcept { return _mm_set1_epi32(v); }
    static V halves(short v) noexcept { return _mm_set1_epi16(v); }
    static V low8(V a) noexcept { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
    static V high8(V a) noexcept { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
    static V add16(V a, V b) noexcept { return _mm_add_epi16(a, b); }
    static V mulHigh16(V a, V b) noexcept { return _mm_mulhi_epu16(a, b); }
    static V pack16(V a, V b) noexcept { return _mm_packus_epi16(a, b); }
    static V both(V a, V b) noexcept { return _mm_and_si128(a, b); }
    static V either(V a, V b) noexcept { return _mm_or_si128(a, b); }
    static V butNot(V a, V b) noexcept { return _mm_andnot_si128(a, b); }  // ~a & b
    static V minusSaturated8(V a, V b) noexcept { return _mm_subs_epu8(a, b); }
    static V shiftByte(V a) noexcept { return _mm_srli_epi32(a, 8); }
    static V pairSums16(V a, V b) noexcept { return _mm_madd_epi16(a, b); }
    static V below32(V a, V b) noexcept { return _mm_cmplt_epi32(a, b); }
};

// kWords words of per-byte sums of seven words each, divided by 7.
template <class L>
struct SevenSums {
    typename L::V low;
    typename L::V high;
    SevenSums() noexcept : low(L::zero()), high(L::zero()) {}
    void add(typename L::V p) noexcept {
        low = L::add16(low, L::low8(p));
        high = L::add16(high, L::high8(p));
    }
    typename L::V means() const noexcept {
        const typename L::V seventh = L::halves(static_cast<short>(kSeventh));
        return L::pack16(L::mulHigh16(low, seventh), L::mulHigh16(high, seventh));
    }
};
#endif

// out[x], for kReach <= x < width - kReach: the truncated mean of each
// channel over the seven pixels centred on x. The mark byte holds junk.
template <class L>
void rowMeans(const CallerWord* row, Word* out, std::int32_t width) noexcept {
    std::int32_t x = kReach;
#if defined(VESK_SSE2)
    for (; x + L::kWords <= width - kReach; x += L::kWords) {
        SevenSums<L> sums;
        for (std::int32_t d = -kReach; d <= kReach; ++d) sums.add(L::load(row + x + d));
        L::store(out + x, sums.means());
    }
#endif
    for (; x < width - kReach; ++x) out[x] = meanOfSeven(row + x - kReach);
}

// One row of the work image: the column means of the seven rows of means,
// repeated outwards in the three columns at either side, against the source.
template <class L>
void maskedRow(const CallerWord* source, const Word* const means[kSide], Word* out, std::int32_t width,
               std::int32_t threshold) noexcept {
    const Word left = columnMean(means, kReach);
    const Word right = columnMean(means, width - kReach - 1);
    for (std::int32_t x = 0; x < kReach; ++x) out[x] = similarityMark(source[x], left, threshold);
    std::int32_t x = kReach;
#if defined(VESK_SSE2)
    using V = typename L::V;
    const V color = L::words(0xFFFFFF);
    const V smooth = L::words(static_cast<int>(Smooth) << 24);
    const V limit = L::words(threshold);
    const V ones = L::halves(1);
    const V low = L::words(0x00FF00FF);
    for (; x + L::kWords <= width - kReach; x += L::kWords) {
        SevenSums<L> sums;
        for (std::int32_t k = 0; k < kSide; ++k) sums.add(L::load(means[k] + x));
        const V b = L::both(sums.means(), color);
        const V s = L::both(L::load(source + x), color);
        // |s - b| per byte; then blue + green and red in 16-bit halves, added by madd
        const V d = L::either(L::minusSaturated8(s, b), L::minusSaturated8(b, s));
        const V halves = L::add16(L::both(d, low), L::both(L::shiftByte(d), low));
        const V close = L::below32(L::pairSums16(halves, ones), limit);
        L::store(out + x, L::either(L::both(close, L::either(b, smooth)), L::butNot(close, s)));
    }
#endif
    for (; x < width - kReach; ++x) out[x] = similarityMark(source[x], columnMean(means, x), threshold);
    for (; x < width; ++x) out[x] = similarityMark(source[x], right, threshold);
}

// Work rows first to end - 1 into out (row first at out, each next one
// outStride words on; 0 reuses one row), and their Detail bits when detail
// is given (first is then a multiple of kBitRows). ring has room for kSide
// rows of means; made, the next source row whose means are to be made,
// carries the ring over to a call for the rows that follow (any other value
// starts it afresh).
template <class L>
void blurRowsWith(const CallerWord* source, Word* out, std::ptrdiff_t outStride, std::int32_t width,
                  std::int32_t height, std::int32_t threshold, Word* ring, std::int32_t first, std::int32_t end,
                  DetailBits* detail, std::int32_t& made) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    auto slot = [&](std::int32_t row) noexcept { return ring + static_cast<std::size_t>(row % kSide) * w; };
    // Rows within kReach of the top or bottom take the blur of the nearest
    // row that has a whole window.
    auto centreOf = [&](std::int32_t y) noexcept {
        return y < kReach ? kReach : y > height - kReach - 1 ? height - kReach - 1 : y;
    };
    // The ring holds the rows of means from made - kSide on.
    const std::int32_t lowest = centreOf(first) - kReach;
    if (made < lowest || made > lowest + kSide) made = lowest;
    for (std::int32_t y = first; y < end; ++y, out += outStride) {
        const std::int32_t centre = centreOf(y);
        for (; made <= centre + kReach; ++made) rowMeans<L>(source + static_cast<std::size_t>(made) * w, slot(made), width);
        const Word* means[kSide];
        for (std::int32_t k = 0; k < kSide; ++k) means[k] = slot(centre - kReach + k);
        maskedRow<L>(source + static_cast<std::size_t>(y) * w, means, out, width, threshold);
        if (detail) {
            DetailBits* bits = detail + static_cast<std::size_t>(y / kBitRows) * w;
            const int i = y % kBitRows;
            for (std::size_t x = 0; x < w; ++x) {
                const DetailBits bit = static_cast<DetailBits>((out[x] >> 24) == Detail) << i;
                bits[x] = i == 0 ? bit : bits[x] | bit;
            }
        }
    }
}

}  // namespace
}  // namespace vesk
