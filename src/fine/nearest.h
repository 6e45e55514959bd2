// The nearest entry by squared Euclidean distance, the lowest index of
// equally near entries, found by trying every entry of a small palette, four
// colours at a time: what EntryMapper gives, without its cell lists, whose
// build and dependent loads cost more than a few entries tried in lanes.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/simd.h"

namespace vesk {
namespace fine {

// Entries at most this many are tried all; more go through EntryMapper.
constexpr int kTriedEntries = 8;

#ifdef VESK_SSE2
class TriedEntries {
public:
    // value[e] is what a colour nearest to entries[e] gets.
    TriedEntries(const Word* entries, int count, const std::uint32_t* value) noexcept : count_(count) {
        for (int e = 0; e < count; ++e) {
            const Word w = entries[e];
            for (int lane = 0; lane < 4; ++lane) {
                redGreen_[e][lane] = static_cast<std::uint32_t>(redOf(w) << 16 | greenOf(w));
                blue_[e][lane] = static_cast<std::uint32_t>(blueOf(w));
                value_[e][lane] = value[e];
            }
        }
    }

    // For the four words of w (colour in the low 24 bits), the value of each
    // one's nearest entry.
    __m128i operator()(__m128i w) const noexcept {
        const __m128i redMask = _mm_set1_epi32(0x00FF0000), byteMask = _mm_set1_epi32(0xFF);
        // 16-bit pairs (green, red), and (blue, 0)
        const __m128i redGreen =
            _mm_or_si128(_mm_and_si128(w, redMask), _mm_and_si128(_mm_srli_epi32(w, 8), byteMask));
        const __m128i blue = _mm_and_si128(w, byteMask);
        __m128i best = distance(redGreen, blue, 0), chosen = lanes(value_[0]);
        for (int e = 1; e < count_; ++e) {
            const __m128i d = distance(redGreen, blue, e);
            const __m128i nearer = _mm_cmplt_epi32(d, best);  // strictly: the earlier entry keeps a tie
            best = _mm_or_si128(_mm_and_si128(nearer, d), _mm_andnot_si128(nearer, best));
            chosen = _mm_or_si128(_mm_and_si128(nearer, lanes(value_[e])), _mm_andnot_si128(nearer, chosen));
        }
        return chosen;
    }

    std::uint32_t one(Word w) const noexcept {
        const __m128i v = (*this)(_mm_cvtsi32_si128(static_cast<int>(w)));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    }

private:
    __m128i distance(__m128i redGreen, __m128i blue, int e) const noexcept {
        const __m128i dRedGreen = _mm_sub_epi16(redGreen, lanes(redGreen_[e]));  // within +-255
        const __m128i dBlue = _mm_sub_epi16(blue, lanes(blue_[e]));
        return _mm_add_epi32(_mm_madd_epi16(dRedGreen, dRedGreen), _mm_madd_epi16(dBlue, dBlue));
    }

    // Unaligned: a 32-bit Windows thread's stack keeps 4-byte alignment only.
    static __m128i lanes(const std::uint32_t (&v)[4]) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    }

    int count_;
    std::uint32_t redGreen_[kTriedEntries][4], blue_[kTriedEntries][4], value_[kTriedEntries][4];
};
#endif

#ifdef VESK_AVX2
// TriedEntries's answers for pixels [begin, end), in place, eight at a time
// (map_avx2.cpp; only where hasAvx2()): value[e] for a pixel nearest to
// entries[e]. Returns where the last whole eight ended.
std::int32_t mapTriedAvx2(Word* pixels, std::int32_t begin, std::int32_t end, const Word* entries, int count,
                          const std::uint32_t* value) noexcept;
// The index of the nearest entry of each bin's colour in [begin, end), into
// owner, eight at a time; returns where the last whole eight ended.
struct Bin;
std::int32_t ownersTriedAvx2(const Bin* bins, std::int32_t begin, std::int32_t end, const Word* entries, int count,
                             std::uint8_t* owner) noexcept;
#endif

}  // namespace fine
}  // namespace vesk
