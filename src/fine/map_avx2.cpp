// The mapping onto a palette of up to kTriedEntries entries, eight pixels at
// a time with AVX2: the distances and comparisons of TriedEntries (16-bit
// channel differences, squared and added in 32-bit lanes; a strictly nearer
// entry replaces, so the earliest of equally near ones stays), in lanes
// twice as wide: for the mapping of pixels and for the owners of bins in
// the refinement, where the processor has AVX2.
#include "fine/nearest.h"
#include "fine/stages.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN
namespace vesk {
namespace fine {

namespace {

// The entries, as TriedEntries holds them, in plain words broadcast where
// used: a 32-bit Windows thread's stack keeps 4-byte alignment only.
struct Entries8 {
    std::uint32_t redGreen[kTriedEntries], blue[kTriedEntries], value[kTriedEntries];
    int count;
    Entries8(const Word* entries, int n, const std::uint32_t* values) noexcept : count(n) {
        for (int e = 0; e < n; ++e) {
            redGreen[e] = static_cast<std::uint32_t>(redOf(entries[e]) << 16 | greenOf(entries[e]));
            blue[e] = static_cast<std::uint32_t>(blueOf(entries[e]));
            value[e] = values ? values[e] : static_cast<std::uint32_t>(e);
        }
    }
    // For the eight words of w, the value of each one's nearest entry.
    __m256i operator()(__m256i w) const noexcept {
        const __m256i redMask = _mm256_set1_epi32(0x00FF0000), byteMask = _mm256_set1_epi32(0xFF);
        const __m256i rg = _mm256_or_si256(_mm256_and_si256(w, redMask), _mm256_and_si256(_mm256_srli_epi32(w, 8), byteMask));
        const __m256i b = _mm256_and_si256(w, byteMask);
        auto distance = [&](int e) {
            const __m256i dRedGreen = _mm256_sub_epi16(rg, _mm256_set1_epi32(static_cast<int>(redGreen[e])));
            const __m256i dBlue = _mm256_sub_epi16(b, _mm256_set1_epi32(static_cast<int>(blue[e])));
            return _mm256_add_epi32(_mm256_madd_epi16(dRedGreen, dRedGreen), _mm256_madd_epi16(dBlue, dBlue));
        };
        __m256i best = distance(0), chosen = _mm256_set1_epi32(static_cast<int>(value[0]));
        for (int e = 1; e < count; ++e) {
            const __m256i d = distance(e);
            const __m256i nearer = _mm256_cmpgt_epi32(best, d);
            best = _mm256_min_epi32(best, d);
            chosen = _mm256_blendv_epi8(chosen, _mm256_set1_epi32(static_cast<int>(value[e])), nearer);
        }
        return chosen;
    }
};

}  // namespace

std::int32_t mapTriedAvx2(Word* pixels, std::int32_t begin, std::int32_t end, const Word* entries, int count,
                          const std::uint32_t* value) noexcept {
    const Entries8 nearest(entries, count, value);
    std::int32_t i = begin;
    for (; i + 8 <= end; i += 8) {
        __m256i* at = reinterpret_cast<__m256i*>(pixels + i);
        _mm256_storeu_si256(at, nearest(_mm256_loadu_si256(at)));
    }
    return i;
}

std::int32_t ownersTriedAvx2(const Bin* bins, std::int32_t begin, std::int32_t end, const Word* entries, int count,
                             std::uint8_t* owner) noexcept {
    const Entries8 nearest(entries, count, nullptr);
    std::int32_t i = begin;
    for (; i + 8 <= end; i += 8) {
        auto c = [&](int k) { return static_cast<int>(bins[i + k].color); };
        const __m256i e = nearest(_mm256_set_epi32(c(7), c(6), c(5), c(4), c(3), c(2), c(1), c(0)));  // 0 to 7
        const __m128i halves = _mm_packs_epi32(_mm256_castsi256_si128(e), _mm256_extracti128_si256(e, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(owner + i), _mm_packus_epi16(halves, halves));
    }
    return i;
}

}  // namespace fine
}  // namespace vesk
VESK_AVX2_END
#endif
