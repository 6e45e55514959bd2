// The vector operations the lane kernels are written in, once per width.
// A kernel is a template over one of these: Sse2Lanes (eight 16-bit lanes,
// the baseline) or Avx2Lanes (sixteen, picked at run time). 256-bit
// operations work within each 128-bit half, as the SSE2 forms do on their
// one half, so a kernel gets the same bits at either width.
//
// A kernel template takes the instruction set of the place where it is
// defined, not of the type it is given; so a kernel's header is included
// once by the baseline file and once, between VESK_AVX2_BEGIN and
// VESK_AVX2_END, by the AVX2 file of its stage, and it defines everything in
// an unnamed namespace so that the two compiled forms never meet.
#pragma once

#include <cstdint>

#include "core/simd.h"

namespace vesk {

#ifdef VESK_SSE2
struct Sse2Lanes {
    using I = __m128i;
    using F = __m128;
    static constexpr int kLanes16 = 8;
    static constexpr bool kByteShuffle = false;

    static I zero() noexcept { return _mm_setzero_si128(); }
    static I ones() noexcept { return _mm_set1_epi16(-1); }
    static I set16(int v) noexcept { return _mm_set1_epi16(static_cast<short>(v)); }
    static I set32(int v) noexcept { return _mm_set1_epi32(v); }
    static F setFloat(float v) noexcept { return _mm_set1_ps(v); }
    // Unaligned: the heap promises only 8 bytes on 32-bit Windows.
    static I load(const void* at) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
    static void store(void* at, I v) noexcept { _mm_storeu_si128(static_cast<__m128i*>(at), v); }

    static I bitAnd(I a, I b) noexcept { return _mm_and_si128(a, b); }
    static I bitOr(I a, I b) noexcept { return _mm_or_si128(a, b); }
    static I bitXor(I a, I b) noexcept { return _mm_xor_si128(a, b); }
    static I andNot(I a, I b) noexcept { return _mm_andnot_si128(a, b); }  // ~a & b
    // mask ? a : b, for masks of whole lanes
    static I select(I mask, I a, I b) noexcept { return bitOr(bitAnd(mask, a), andNot(mask, b)); }

    static I add16(I a, I b) noexcept { return _mm_add_epi16(a, b); }
    static I sub16(I a, I b) noexcept { return _mm_sub_epi16(a, b); }
    static I max16(I a, I b) noexcept { return _mm_max_epi16(a, b); }
    static I abs16(I a) noexcept { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
    static I min16(I a, I b) noexcept { return _mm_min_epi16(a, b); }
    static I greater16(I a, I b) noexcept { return _mm_cmpgt_epi16(a, b); }
    static I equal16(I a, I b) noexcept { return _mm_cmpeq_epi16(a, b); }
    static I equal32(I a, I b) noexcept { return _mm_cmpeq_epi32(a, b); }
    static I mulLow16(I a, I b) noexcept { return _mm_mullo_epi16(a, b); }
    static I mulHighUnsigned16(I a, I b) noexcept { return _mm_mulhi_epu16(a, b); }
    template <int n> static I shiftLeft16(I a) noexcept { return _mm_slli_epi16(a, n); }
    template <int n> static I shiftRight16(I a) noexcept { return _mm_srli_epi16(a, n); }
    template <int n> static I shiftLeft32(I a) noexcept { return _mm_slli_epi32(a, n); }
    template <int n> static I shiftRight32(I a) noexcept { return _mm_srli_epi32(a, n); }

    static I sub32(I a, I b) noexcept { return _mm_sub_epi32(a, b); }
    static I pack32(I low, I high) noexcept { return _mm_packs_epi32(low, high); }
    static I low16(I a, I b) noexcept { return _mm_unpacklo_epi16(a, b); }
    static I high16(I a, I b) noexcept { return _mm_unpackhi_epi16(a, b); }
    static I low32(I a, I b) noexcept { return _mm_unpacklo_epi32(a, b); }
    static I high32(I a, I b) noexcept { return _mm_unpackhi_epi32(a, b); }
    static I low64(I a, I b) noexcept { return _mm_unpacklo_epi64(a, b); }
    static I high64(I a, I b) noexcept { return _mm_unpackhi_epi64(a, b); }
    template <int order> static I shuffle32(I a) noexcept { return _mm_shuffle_epi32(a, order); }
    template <int order> static I shuffle16(I a) noexcept {  // both halves of each 128 bits
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, order), order);
    }
    static unsigned byteMask(I a) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(a)); }

    static F toFloat(I a) noexcept { return _mm_cvtepi32_ps(a); }
    static I truncate(F a) noexcept { return _mm_cvttps_epi32(a); }
    static F divide(F a, F b) noexcept { return _mm_div_ps(a, b); }
};
#endif

#ifdef VESK_AVX2
VESK_AVX2_BEGIN
struct Avx2Lanes {
    using I = __m256i;
    using F = __m256;
    static constexpr int kLanes16 = 16;
    static constexpr bool kByteShuffle = true;

    static I zero() noexcept { return _mm256_setzero_si256(); }
    static I ones() noexcept { return _mm256_set1_epi16(-1); }
    static I set16(int v) noexcept { return _mm256_set1_epi16(static_cast<short>(v)); }
    static I set32(int v) noexcept { return _mm256_set1_epi32(v); }
    static F setFloat(float v) noexcept { return _mm256_set1_ps(v); }
    static I load(const void* at) noexcept { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
    // Two 128-bit halves from two places.
    static I load(const void* low, const void* high) noexcept {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(low))),
            _mm_loadu_si128(static_cast<const __m128i*>(high)), 1);
    }
    static I set16(int low, int high) noexcept {  // each half filled with one value
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(low))),
                                       _mm_set1_epi16(static_cast<short>(high)), 1);
    }
    static void store(void* at, I v) noexcept { _mm256_storeu_si256(static_cast<__m256i*>(at), v); }

    static I bitAnd(I a, I b) noexcept { return _mm256_and_si256(a, b); }
    static I bitOr(I a, I b) noexcept { return _mm256_or_si256(a, b); }
    static I bitXor(I a, I b) noexcept { return _mm256_xor_si256(a, b); }
    static I andNot(I a, I b) noexcept { return _mm256_andnot_si256(a, b); }
    static I select(I mask, I a, I b) noexcept { return _mm256_blendv_epi8(b, a, mask); }

    static I add16(I a, I b) noexcept { return _mm256_add_epi16(a, b); }
    static I sub16(I a, I b) noexcept { return _mm256_sub_epi16(a, b); }
    static I max16(I a, I b) noexcept { return _mm256_max_epi16(a, b); }
    static I abs16(I a) noexcept { return _mm256_abs_epi16(a); }
    static I min16(I a, I b) noexcept { return _mm256_min_epi16(a, b); }
    static I greater16(I a, I b) noexcept { return _mm256_cmpgt_epi16(a, b); }
    static I equal16(I a, I b) noexcept { return _mm256_cmpeq_epi16(a, b); }
    static I equal32(I a, I b) noexcept { return _mm256_cmpeq_epi32(a, b); }
    static I mulLow16(I a, I b) noexcept { return _mm256_mullo_epi16(a, b); }
    static I mulHighUnsigned16(I a, I b) noexcept { return _mm256_mulhi_epu16(a, b); }
    template <int n> static I shiftLeft16(I a) noexcept { return _mm256_slli_epi16(a, n); }
    template <int n> static I shiftRight16(I a) noexcept { return _mm256_srli_epi16(a, n); }
    template <int n> static I shiftLeft32(I a) noexcept { return _mm256_slli_epi32(a, n); }
    template <int n> static I shiftRight32(I a) noexcept { return _mm256_srli_epi32(a, n); }

    static I sub32(I a, I b) noexcept { return _mm256_sub_epi32(a, b); }
    static I pack32(I low, I high) noexcept { return _mm256_packs_epi32(low, high); }
    static I low16(I a, I b) noexcept { return _mm256_unpacklo_epi16(a, b); }
    static I high16(I a, I b) noexcept { return _mm256_unpackhi_epi16(a, b); }
    static I low32(I a, I b) noexcept { return _mm256_unpacklo_epi32(a, b); }
    static I high32(I a, I b) noexcept { return _mm256_unpackhi_epi32(a, b); }
    static I low64(I a, I b) noexcept { return _mm256_unpacklo_epi64(a, b); }
    static I high64(I a, I b) noexcept { return _mm256_unpackhi_epi64(a, b); }
    template <int order> static I shuffle32(I a) noexcept { return _mm256_shuffle_epi32(a, order); }
    template <int order> static I shuffle16(I a) noexcept {
        return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, order), order);
    }
    static unsigned byteMask(I a) noexcept { return static_cast<unsigned>(_mm256_movemask_epi8(a)); }
    // Per byte, the byte of table (16 bytes, the same in both halves) that
    // the low four bits of index pick.
    static I shuffleBytes(I table, I index) noexcept { return _mm256_shuffle_epi8(table, index); }

    static F toFloat(I a) noexcept { return _mm256_cvtepi32_ps(a); }
    static I truncate(F a) noexcept { return _mm256_cvttps_epi32(a); }
    static F divide(F a, F b) noexcept { return _mm256_div_ps(a, b); }
};
VESK_AVX2_END
#endif

}  // namespace vesk
