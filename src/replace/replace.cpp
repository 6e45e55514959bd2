// The pixel pass of replacement: one walk over the buffer in memory order.
// A run of identical words is looked up once; a single-candidate cell needs
// no search; otherwise the nearest of at most 8 candidates wins.
#include "replace/replace.h"

#include "replace/lattice.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VESK_REPLACE_SSE2 1
#include <emmintrin.h>
#endif

namespace vesk {
namespace {

#ifdef VESK_REPLACE_SSE2
inline int firstSetBit(unsigned mask) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(mask);
#else
    int bit = 0;
    while (!(mask & 1u)) mask >>= 1, ++bit;
    return bit;
#endif
}

// All eight lanes of a cell at once: the weighted distances in 16 bits, their
// minimum, and the first lane that holds it (the earliest candidate, as the
// scalar search keeps the first minimum).
inline int nearestLane(const CellChannels& c, Word w) noexcept {
    const __m128i zero = _mm_setzero_si128();
    auto absDiff = [&](const std::int16_t* lanes, int q) {
        const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes)),
                                        _mm_set1_epi16(static_cast<short>(q)));
        return _mm_max_epi16(d, _mm_sub_epi16(zero, d));
    };
    const __m128i dr = absDiff(c.red, redOf(w));
    const __m128i dg = absDiff(c.green, greenOf(w));
    const __m128i db = absDiff(c.blue, blueOf(w));
    const __m128i d = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(dr, _mm_slli_epi16(dr, 1)),
                                                  _mm_slli_epi16(dg, 2)),
                                    _mm_slli_epi16(db, 1));
    __m128i m = _mm_min_epi16(d, _mm_shuffle_epi32(d, 0x4E));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, 0xB1));
    m = _mm_min_epi16(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0xB1), 0xB1));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(d, m)));
    return firstSetBit(mask) >> 1;
}
#endif

// Maps one pixel word through the tables; a single-candidate cell needs no
// search in the scalar form.
class WordMapper {
public:
    explicit WordMapper(const CandidateTable& table) noexcept
        : table_(table), channels_(table.channels()), lanes_(table.lanes()) {}

    Word operator()(Word w) const noexcept {
        const int cell = cellOf(w);
#ifdef VESK_REPLACE_SSE2
        // Branch-free: a single-candidate cell answers lane 0 like any other,
        // and photos make the count too unpredictable to branch on.
        return lanes_[cell * maxCandidates + nearestLane(channels_[cell], w)];
#else
        const int n = table_.count(cell);
        const Word* list = table_.list(cell);
        if (n == 1) return list[0];
        return list[nearestEntry(redOf(w), greenOf(w), blueOf(w), list, n)];
#endif
    }

private:
    const CandidateTable& table_;
    const CellChannels* channels_;
    const Word* lanes_;
};

}  // namespace

bool replaceWithPalette(std::uint32_t* pixels, std::int32_t pixelCount,
                        const std::uint32_t* palette, std::int32_t paletteCount) noexcept {
    if (paletteCount < 1) return true;
    {
        CandidateTable table;
        if (!table.build(palette, paletteCount)) return false;
        if (pixelCount > 0) {
            const WordMapper mapWord(table);
            Word previous = pixels[0];
            Word written = mapWord(previous);
            pixels[0] = written;
            for (std::int32_t i = 1; i < pixelCount; ++i) {
                const Word w = pixels[i];
                if (w != previous) {
                    previous = w;
                    written = mapWord(w);
                }
                pixels[i] = written;
            }
        }
    }
    foldToBackground(pixels, pixelCount, palette, paletteCount);
    return true;
}

}  // namespace vesk
