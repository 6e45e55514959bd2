// The pixel pass of replacement: one walk over the buffer in memory order.
// A run of identical words is looked up once; a single-candidate cell needs
// no search; otherwise the nearest of at most 8 candidates wins. With AVX2
// two pixels are searched at once, one in each half of the vector.
#include "replace/replace.h"

#include "core/parallel.h"
#include "core/simd.h"
#include "replace/lattice.h"

namespace vesk {
namespace {

#ifdef VESK_SSE2
// All eight lanes of a cell at once: the weighted distances in 16 bits, their
// minimum, and the first lane that holds it (the earliest candidate, as the
// scalar search keeps the first minimum).
inline int nearestLane(const CellChannels& c, Word w) noexcept {
    const __m128i zero = _mm_setzero_si128();
    auto absDiff = [&](const std::int16_t* lanes, int q) {
        // Unaligned load: the heap guarantees only 8-byte alignment on 32-bit
        // Windows, so the table may not sit on a 16-byte boundary.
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
    return lowestBit(mask) >> 1;
}
#endif

// Maps one pixel word through the tables; a single-candidate cell needs no
// search in the scalar form.
class WordMapper {
public:
#ifdef VESK_SSE2
    explicit WordMapper(const CandidateTable& table) noexcept
        : channels_(table.channels()), lanes_(table.lanes()) {}

    // Branch-free: a single-candidate cell answers lane 0 like any other,
    // and photos make the count too unpredictable to branch on.
    Word operator()(Word w) const noexcept {
        const int cell = cellOf(w);
        return lanes_[cell * maxCandidates + nearestLane(channels_[cell], w)];
    }

private:
    const CellChannels* channels_;
    const Word* lanes_;
#else
    explicit WordMapper(const CandidateTable& table) noexcept : table_(table) {}

    Word operator()(Word w) const noexcept {
        const int cell = cellOf(w);
        const int n = table_.count(cell);
        const Word* list = table_.list(cell);
        if (n == 1) return list[0];
        return list[nearestEntry(redOf(w), greenOf(w), blueOf(w), list, n)];
    }

private:
    const CandidateTable& table_;
#endif
};

#ifdef VESK_AVX2
// Two pixels at a time where the processor has AVX2 (checked at run time):
// each 128-bit half searches one pixel's cell exactly as nearestLane does.
// A pixel's entry depends on its word alone, so mapping the pixels of a pair
// side by side gives what mapping them one after the other gives; a pair
// that repeats the word before it is copied, as a run is.
VESK_AVX2_BEGIN
inline __m256i bothHalves(const std::int16_t* low, const std::int16_t* high) noexcept {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline __m256i bothBroadcast(int low, int high) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(low))),
                                   _mm_set1_epi16(static_cast<short>(high)), 1);
}

void mapPairs(CallerWord* pixels, std::int32_t pixelCount, const CandidateTable& table) noexcept {
    const CellChannels* channels = table.channels();
    const Word* lanes = table.lanes();
    const WordMapper mapWord(table);
    const __m256i zero = _mm256_setzero_si256();
    Word previous = pixels[0];
    Word written = mapWord(previous);
    pixels[0] = written;
    std::int32_t i = 1;
    for (; i + 1 < pixelCount; i += 2) {
        const Word w0 = pixels[i], w1 = pixels[i + 1];
        if (w0 == previous && w1 == previous) {
            pixels[i] = pixels[i + 1] = written;
            continue;
        }
        const int cell0 = cellOf(w0), cell1 = cellOf(w1);
        const CellChannels& c0 = channels[cell0];
        const CellChannels& c1 = channels[cell1];
        auto absDiff = [&](const std::int16_t* a, const std::int16_t* b, int q0, int q1) {
            const __m256i d = _mm256_sub_epi16(bothHalves(a, b), bothBroadcast(q0, q1));
            return _mm256_max_epi16(d, _mm256_sub_epi16(zero, d));
        };
        const __m256i dr = absDiff(c0.red, c1.red, redOf(w0), redOf(w1));
        const __m256i dg = absDiff(c0.green, c1.green, greenOf(w0), greenOf(w1));
        const __m256i db = absDiff(c0.blue, c1.blue, blueOf(w0), blueOf(w1));
        const __m256i d = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_add_epi16(dr, _mm256_slli_epi16(dr, 1)), _mm256_slli_epi16(dg, 2)),
            _mm256_slli_epi16(db, 1));
        __m256i m = _mm256_min_epi16(d, _mm256_shuffle_epi32(d, 0x4E));
        m = _mm256_min_epi16(m, _mm256_shuffle_epi32(m, 0xB1));
        m = _mm256_min_epi16(m, _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(m, 0xB1), 0xB1));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(d, m)));
        // w0 takes the entry of its own search even when it repeats the word
        // before it: the entry of a word is the same wherever it stands.
        pixels[i] = lanes[cell0 * maxCandidates + (lowestBit(mask & 0xFFFFu) >> 1)];
        written = lanes[cell1 * maxCandidates + (lowestBit(mask >> 16) >> 1)];
        pixels[i + 1] = written;
        previous = w1;
    }
    if (i < pixelCount) pixels[i] = pixels[i] == previous ? written : mapWord(pixels[i]);
}
VESK_AVX2_END
#endif

}  // namespace

namespace {

// Bands shorter than this are not worth a thread.
constexpr std::int32_t replacementGrain = 1 << 16;

// Maps one stretch of pixels; a pixel's entry depends on its word alone, so
// stretches can be mapped in any order and on any thread.
void mapStretch(CallerWord* pixels, std::int32_t count, const CandidateTable& table) noexcept {
    if (count <= 0) return;
#ifdef VESK_AVX2
    if (hasAvx2()) {
        mapPairs(pixels, count, table);
        return;
    }
#endif
    const WordMapper mapWord(table);
    Word previous = pixels[0];
    Word written = mapWord(previous);
    pixels[0] = written;
    for (std::int32_t i = 1; i < count; ++i) {
        const Word w = pixels[i];
        if (w != previous) {
            previous = w;
            written = mapWord(w);
        }
        pixels[i] = written;
    }
}

}  // namespace

bool replaceWithPalette(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                        std::int32_t paletteCount, int threads) noexcept {
    if (paletteCount < 1) return true;
    CandidateTable table;
    if (!table.build(palette, paletteCount)) return false;
    BackgroundFold fold;
    fold.prepare(palette, paletteCount);  // a palette that cannot fold maps only
    if (pixelCount <= 0) return true;
    const int bands = bandCount(threads, pixelCount, replacementGrain);
    forBands(bands, pixelCount, [&](std::int32_t begin, std::int32_t end, int) noexcept {
        mapStretch(pixels + begin, end - begin, table);
        fold.apply(pixels, begin, end);
        return true;
    });
    return true;
}

}  // namespace vesk
