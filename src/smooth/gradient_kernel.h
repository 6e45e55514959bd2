// The gradient map's full spans, the kernel that the baseline and the AVX2
// build share: the kSpan values of a span with the three channels side by
// side. A pixel's bytes widen to four 16-bit lanes (blue, green, red and the
// mark, whose lane is computed and dropped), so one pass does the work of
// three and every load serves all channels. `Columns` are the lanes: two
// pixels a vector (SSE2) or four (AVX2); the integers are the same.
//
// Everything here has internal linkage, so a file that includes it built for
// AVX2 cannot lend its copy to the baseline; such a file includes the headers
// below before its AVX2 region.
#pragma once

#include <cstdint>

#include "core/simd.h"
#include "smooth/stages.h"

namespace vesk {
namespace {

// Output pixels computed together along a row; the scratch stays on the stack.
constexpr std::int32_t kSpan = 32;

#if defined(VESK_SSE2)
// The baseline: two pixels of four 16-bit lanes a vector.
struct BaselineColumns {
    using V = __m128i;
    static constexpr int kColumns = 2;
    static V widen(const Word* p) noexcept {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    }
    // kColumns columns from column c of an array of 16-bit lanes, four a column
    static V at(const std::int16_t* v, int c) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4 * c));
    }
    static void put(std::int16_t* v, int c, V x) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 4 * c), x); }
    static V add(V a, V b) noexcept { return _mm_add_epi16(a, b); }
    static V sub(V a, V b) noexcept { return _mm_sub_epi16(a, b); }
    static V twice(V a) noexcept { return _mm_slli_epi16(a, 1); }
    static V fourTimes(V a) noexcept { return _mm_slli_epi16(a, 2); }
    // squares of gx and gy summed per channel: the first column of the
    // vector in low, the second in high
    static void squares(V gx, V gy, V& low, V& high) noexcept {
        const V l = _mm_unpacklo_epi16(gx, gy);
        const V h = _mm_unpackhi_epi16(gx, gy);
        low = _mm_madd_epi16(l, l);
        high = _mm_madd_epi16(h, h);
    }

    // The largest k with k * k <= s per lane, for 0 <= s < 2^28: the
    // single-precision root comes within one of k and integer squares settle
    // it.
    static V root(V s) noexcept {
        V k = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(s)));
        // k <= 2^14 fills only the low half of its lane: madd squares it exactly
        k = _mm_add_epi32(k, _mm_cmpgt_epi32(_mm_madd_epi16(k, k), s));
        const V next = _mm_add_epi32(k, _mm_set1_epi32(1));
        return _mm_add_epi32(next, _mm_cmpgt_epi32(_mm_madd_epi16(next, next), s));
    }

    static constexpr int kOutputs = 4;  // outputs per step: two vectors of columns
    static bool allSmooth(const Word* centre) noexcept {
        const V marks = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre)), 24);
        return _mm_movemask_epi8(_mm_cmpeq_epi32(marks, _mm_set1_epi32(Smooth))) == 0xFFFF;
    }
    static void zeros(std::int32_t* out) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_setzero_si128()); }
    // The kOutputs values from the squares of the step's columns, in the
    // order squares() gave them.
    static void outputs(const V sq[4], std::int32_t* out) noexcept {
        // regroup by channel, a column a lane, and drop the mark lanes
        const V bg01 = _mm_unpacklo_epi32(sq[0], sq[1]);
        const V rm01 = _mm_unpackhi_epi32(sq[0], sq[1]);
        const V bg23 = _mm_unpacklo_epi32(sq[2], sq[3]);
        const V rm23 = _mm_unpackhi_epi32(sq[2], sq[3]);
        const V blue = root(_mm_unpacklo_epi64(bg01, bg23));
        const V green = root(_mm_unpackhi_epi64(bg01, bg23));
        const V red = root(_mm_unpacklo_epi64(rm01, rm23));
        const V sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(blue, blue), _mm_madd_epi16(green, green)),
                                    _mm_madd_epi16(red, red));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), root(sum));
    }
};

// out[0 .. kSpan - 1] from the five rows of window (kSpan + 4 columns from
// two before the span). Steps whose centres are all Smooth are left out:
// they are 0.
template <class L>
void fullSpanWith(const Word* const window[5], const Word* centre, std::int32_t* out) noexcept {
    using V = typename L::V;
    constexpr int kColumns = kSpan + 4;
    // per column: the four weighted sums down the five rows, four lanes each
    alignas(32) std::int16_t a4[4 * kColumns], a3[4 * kColumns], d4[4 * kColumns], d3[4 * kColumns];
    for (int c = 0; c < kColumns; c += L::kColumns) {
        V p[5];
        for (int k = 0; k < 5; ++k) p[k] = L::widen(window[k] + c);
        const V outer = L::add(p[0], p[4]);
        const V inner = L::add(p[1], p[3]);
        const V inner3 = L::add(inner, L::add(inner, inner));
        const V v3 = L::add(p[2], L::add(p[2], p[2]));
        L::put(a4, c, L::add(L::add(L::twice(outer), inner3), L::fourTimes(p[2])));
        L::put(a3, c, L::add(L::add(outer, L::twice(inner)), v3));
        L::put(d4, c, L::sub(p[4], p[0]));
        L::put(d3, c, L::sub(p[3], p[1]));
    }
    for (int t = 0; t < kSpan; t += L::kOutputs) {
        if (L::allSmooth(centre + t)) {
            L::zeros(out + t);
            continue;
        }
        V sq[4];
        for (int g = 0; g < 2; ++g) {
            const int c = t + g * L::kColumns;
            const V gx = L::add(L::sub(L::at(a4, c), L::at(a4, c + 4)), L::sub(L::at(a3, c + 1), L::at(a3, c + 3)));
            const V outer4 = L::add(L::at(d4, c), L::at(d4, c + 4));
            const V outer3 = L::add(L::at(d3, c), L::at(d3, c + 4));
            const V inner4 = L::add(L::at(d4, c + 1), L::at(d4, c + 3));
            const V inner3 = L::add(L::at(d3, c + 1), L::at(d3, c + 3));
            const V mid4 = L::at(d4, c + 2);
            const V mid3 = L::at(d3, c + 2);
            const V gy = L::add(L::add(L::add(L::twice(outer4), outer3),
                                       L::add(L::add(inner4, L::add(inner4, inner4)), L::twice(inner3))),
                                L::add(L::fourTimes(mid4), L::add(mid3, L::add(mid3, mid3))));
            L::squares(gx, gy, sq[2 * g], sq[2 * g + 1]);
        }
        L::outputs(sq, out + t);
    }
}
#endif

}  // namespace
}  // namespace vesk
