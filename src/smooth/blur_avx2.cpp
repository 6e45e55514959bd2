// The blur built for AVX2: the kernel of blur_kernel.h with lanes of eight
// words. Every function built for AVX2 here, the kernel's included, has
// internal linkage, so none can stand in for a baseline one; the headers with
// inline functions come first, outside the AVX2 region.
#include "core/simd.h"
#include "smooth/stages.h"
#include "smooth/wide.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN

#include "smooth/blur_kernel.h"

namespace vesk {
namespace {

struct Avx2Words {
    using V = __m256i;
    static constexpr int kWords = 8;
    static V load(const CallerWord* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(Word* p, V v) noexcept { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V zero() noexcept { return _mm256_setzero_si256(); }
    static V words(int v) noexcept { return _mm256_set1_epi32(v); }
    static V halves(short v) noexcept { return _mm256_set1_epi16(v); }
    static V low8(V a) noexcept { return _mm256_unpacklo_epi8(a, _mm256_setzero_si256()); }
    static V high8(V a) noexcept { return _mm256_unpackhi_epi8(a, _mm256_setzero_si256()); }
    static V add16(V a, V b) noexcept { return _mm256_add_epi16(a, b); }
    static V mulHigh16(V a, V b) noexcept { return _mm256_mulhi_epu16(a, b); }
    static V pack16(V a, V b) noexcept { return _mm256_packus_epi16(a, b); }
    static V both(V a, V b) noexcept { return _mm256_and_si256(a, b); }
    static V either(V a, V b) noexcept { return _mm256_or_si256(a, b); }
    static V butNot(V a, V b) noexcept { return _mm256_andnot_si256(a, b); }
    static V minusSaturated8(V a, V b) noexcept { return _mm256_subs_epu8(a, b); }
    static V shiftByte(V a) noexcept { return _mm256_srli_epi32(a, 8); }
    static V pairSums16(V a, V b) noexcept { return _mm256_madd_epi16(a, b); }
    static V below32(V a, V b) noexcept { return _mm256_cmpgt_epi32(b, a); }
};

}  // namespace

void blurRowsWide(const CallerWord* source, Word* out, std::ptrdiff_t outStride, std::int32_t width,
                  std::int32_t height, std::int32_t threshold, Word* ring, std::int32_t first, std::int32_t end,
                  DetailBits* detail, std::int32_t& made) noexcept {
    blurRowsWith<Avx2Words>(source, out, outStride, width, height, threshold, ring, first, end, detail, made);
}

}  // namespace vesk

VESK_AVX2_END
#endif
