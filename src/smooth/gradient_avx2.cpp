// The gradient map's full spans built for AVX2: the kernel of
// gradient_kernel.h with four pixels a vector. Every function built for AVX2
// here, the kernel's included, has internal linkage, so none can stand in for
// a baseline one; the headers with inline functions come first, outside the
// AVX2 region.
#include "core/simd.h"
#include "smooth/stages.h"
#include "smooth/wide.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN

#include "smooth/gradient_kernel.h"

namespace vesk {
namespace {

struct Avx2Columns {
    using V = __m256i;
    static constexpr int kColumns = 4;
    static V widen(const Word* p) noexcept {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V at(const std::int16_t* v, int c) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4 * c));
    }
    static void put(std::int16_t* v, int c, V x) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 4 * c), x);
    }
    static V add(V a, V b) noexcept { return _mm256_add_epi16(a, b); }
    static V sub(V a, V b) noexcept { return _mm256_sub_epi16(a, b); }
    static V twice(V a) noexcept { return _mm256_slli_epi16(a, 1); }
    static V fourTimes(V a) noexcept { return _mm256_slli_epi16(a, 2); }
    // within each 128-bit half as in the baseline: low holds columns 0 and 2
    // of the vector, high columns 1 and 3
    static void squares(V gx, V gy, V& low, V& high) noexcept {
        const V l = _mm256_unpacklo_epi16(gx, gy);
        const V h = _mm256_unpackhi_epi16(gx, gy);
        low = _mm256_madd_epi16(l, l);
        high = _mm256_madd_epi16(h, h);
    }
    static V root(V s) noexcept {
        V k = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(s)));
        k = _mm256_add_epi32(k, _mm256_cmpgt_epi32(_mm256_madd_epi16(k, k), s));
        const V next = _mm256_add_epi32(k, _mm256_set1_epi32(1));
        return _mm256_add_epi32(next, _mm256_cmpgt_epi32(_mm256_madd_epi16(next, next), s));
    }

    static constexpr int kOutputs = 8;
    static bool allSmooth(const Word* centre) noexcept {
        const V marks = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre)), 24);
        return _mm256_movemask_epi8(_mm256_cmpeq_epi32(marks, _mm256_set1_epi32(Smooth))) == -1;
    }
    static void zeros(std::int32_t* out) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_setzero_si256());
    }
    // sq holds the columns (0 | 2), (1 | 3), (4 | 6), (5 | 7): the regrouping
    // of the baseline leaves them in the order 0 1 4 5 2 3 6 7, which one
    // permutation of 64-bit blocks puts right at the end.
    static void outputs(const V sq[4], std::int32_t* out) noexcept {
        const V bg01 = _mm256_unpacklo_epi32(sq[0], sq[1]);
        const V rm01 = _mm256_unpackhi_epi32(sq[0], sq[1]);
        const V bg23 = _mm256_unpacklo_epi32(sq[2], sq[3]);
        const V rm23 = _mm256_unpackhi_epi32(sq[2], sq[3]);
        const V blue = root(_mm256_unpacklo_epi64(bg01, bg23));
        const V green = root(_mm256_unpackhi_epi64(bg01, bg23));
        const V red = root(_mm256_unpacklo_epi64(rm01, rm23));
        const V sum = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(blue, blue), _mm256_madd_epi16(green, green)),
            _mm256_madd_epi16(red, red));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(root(sum), 0xD8));
    }
};

}  // namespace

void fullSpanWide(const Word* const window[5], const Word* centre, std::int32_t* out) noexcept {
    fullSpanWith<Avx2Columns>(window, centre, out);
}

}  // namespace vesk

VESK_AVX2_END
#endif
