// The neighbour join built for AVX2: the rows of join_kernel.h with the
// closeness of eight pairs a vector. Every function built for AVX2 here, the
// kernel's included, has internal linkage, so none can stand in for a
// baseline one; the headers with inline functions come first, outside the
// AVX2 region.
#include "core/simd.h"
#include "smooth/stages.h"
#include "smooth/wide.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN

#include "smooth/join_kernel.h"

namespace vesk {
namespace {

struct Avx2Pairs {
    static __m256i load(const Word* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

    // As the baseline's closeLanes, within each 128-bit half: the lanes come
    // out in the pairs' order.
    static __m256i closeLanes(__m256i a, __m256i b) noexcept {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i color = _mm256_set1_epi32(0xFFFFFF);
        a = _mm256_and_si256(a, color);
        b = _mm256_and_si256(b, color);
        const __m256i dLow = _mm256_sub_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
        const __m256i dHigh = _mm256_sub_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
        const __m256 low = _mm256_castsi256_ps(_mm256_madd_epi16(dLow, dLow));
        const __m256 high = _mm256_castsi256_ps(_mm256_madd_epi16(dHigh, dHigh));
        const __m256i sums =
            _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(100), sums);
    }

    // 16 pairs into 16 flag bytes: the in-half packs leave blocks of four
    // pairs out of order, and two permutations of 64-bit blocks put them back.
    static void closeBytes(const Word* a, const Word* b, std::uint8_t* out) noexcept {
        const __m256i m0 = closeLanes(load(a), load(b));
        const __m256i m1 = closeLanes(load(a + 8), load(b + 8));
        const __m256i halves = _mm256_permute4x64_epi64(_mm256_packs_epi32(m0, m1), 0xD8);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(halves, halves), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    }
};

}  // namespace

void joinRowsWide(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
                  const Word* below) noexcept {
    joinRowsWith<Avx2Pairs>(work, width, first, end, above, below);
}

}  // namespace vesk

VESK_AVX2_END
#endif
