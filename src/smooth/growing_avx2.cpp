// Region growing built for AVX2: the kernel of grow_kernel.h with lanes of
// eight pixels, so a window row of pixels is one load. Every function built
// for AVX2 here, the kernel's included, has internal linkage, so none can
// stand in for a baseline one; the headers with inline functions come first,
// outside the AVX2 region.
#include "core/simd.h"
#include "smooth/wide.h"
#include "smooth/stages.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN

#include "smooth/grow_kernel.h"

namespace vesk {
namespace {

struct Avx2Windows : BaselineWindows {
    static constexpr int kGroup = 8;

    // As the baseline's, two window rows a compare: the halves hold rows
    // (0 | 2) and (1 | 3), so that the packed bytes come out row after row.
    static Bits admitted(const Gradient* corner, std::size_t w, std::int32_t threshold) noexcept {
        const __m256i limit = _mm256_set1_epi16(static_cast<short>(threshold));
        const auto row = [&](int j) noexcept {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(corner + static_cast<std::size_t>(j) * w));
        };
        const auto above = [&](__m128i low, __m128i high) noexcept {
            return _mm256_cmpgt_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), limit);
        };
        const __m128i r6 = row(6);
        const unsigned first = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_packs_epi16(above(row(0), row(2)), above(row(1), row(3)))));
        const unsigned second = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_packs_epi16(above(row(4), r6), above(row(5), r6))));
        const Bits over = static_cast<Bits>(first) | static_cast<Bits>(second) << 32;
        return ~over & 0x007F7F7F7F7F7F7Fu;
    }

    // One step of four fills: each region takes its admitted side neighbours.
    static __m256i step(__m256i r, __m256i admitted) noexcept {
        const __m256i sides = _mm256_or_si256(_mm256_slli_epi64(r, 1), _mm256_srli_epi64(r, 1));
        const __m256i rows = _mm256_or_si256(_mm256_slli_epi64(r, kRow), _mm256_srli_epi64(r, kRow));
        return _mm256_and_si256(_mm256_or_si256(r, _mm256_or_si256(sides, rows)), admitted);
    }

    // Eight admitted sets (each with its centre) become the centres' regions.
    static void fill(Bits sets[8]) noexcept {
        const __m256i admittedA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets));
        const __m256i admittedB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets + 4));
        const __m256i centre = _mm256_set1_epi64x(static_cast<long long>(kCentre));
        __m256i a = centre;
        __m256i b = centre;
        for (;;) {
            const __m256i nextA = step(step(a, admittedA), admittedA);
            const __m256i nextB = step(step(b, admittedB), admittedB);
            const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi64(nextA, a), _mm256_cmpeq_epi64(nextB, b));
            a = nextA;
            b = nextB;
            if (_mm256_movemask_epi8(same) == -1) break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sets), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sets + 4), b);
    }

    static void sums(const CallerWord* corner, std::size_t w, Bits region, std::uint32_t& redBlue,
                     std::uint32_t& green) noexcept {
        const __m256i low = _mm256_set1_epi32(0x00FF00FF);
        __m256i rb = _mm256_setzero_si256();
        __m256i g = _mm256_setzero_si256();
        const CallerWord* row = corner;
        for (int j = 0; j < 7; ++j, row += w) {
            const std::uint32_t* keep = kRowKeep.of[static_cast<int>(region >> (kRow * j)) & 0x7F];
            const __m256i p = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)),
                                               _mm256_load_si256(reinterpret_cast<const __m256i*>(keep)));
            rb = _mm256_add_epi32(rb, _mm256_and_si256(p, low));
            g = _mm256_add_epi32(g, _mm256_and_si256(_mm256_srli_epi32(p, 8), low));
        }
        total(_mm_add_epi32(_mm256_castsi256_si128(rb), _mm256_extracti128_si256(rb, 1)),
              _mm_add_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1)), redBlue, green);
    }
};

}  // namespace

void rebuildRowsWide(Word* firstRow, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                     const Gradient* map, std::int32_t gradientFloor, std::int32_t first,
                     std::int32_t end) noexcept {
    rebuildRowsWith<Avx2Windows>(firstRow, pixels, width, height, map, gradientFloor, first, end);
}

}  // namespace vesk

VESK_AVX2_END
#endif
