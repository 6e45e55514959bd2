// The pixel pass of replacement: one walk over the buffer in memory order.
// A run of identical words is looked up once; otherwise the nearest of a
// cell's at most 8 candidates wins, searched in vector lanes where there are
// any (two pixels at once with AVX2, replace_avx2.cpp).
#include "replace/replace.h"

#include "core/parallel.h"
#include "core/simd.h"
#include "replace/lattice.h"
#ifdef VESK_SSE2
#include "replace/nearest_lanes.h"
#endif

namespace vesk {
namespace {

// Bands shorter than this are not worth a thread.
constexpr std::int32_t kReplacementGrain = 1 << 16;

// The entry of one pixel word.
inline Word nearestOf(const CandidateTable& table, Word w) noexcept {
    const int cell = cellOf(w);
#ifdef VESK_SSE2
    // Branch-free: a single-candidate cell answers lane 0 like any other,
    // and photos make the count too unpredictable to branch on.
    using V = Sse2Lanes;
    const CellChannels& c = table.channels()[cell];
    const unsigned mask = nearestMask<V>(V::load(c.red), V::load(c.green), V::load(c.blue),
                                         V::set16(redOf(w)), V::set16(greenOf(w)), V::set16(blueOf(w)));
    return table.lanes()[cell * kMaxCandidates + (lowestBit(mask) >> 1)];
#else
    const int n = table.count(cell);
    const Word* list = table.list(cell);
    if (n == 1) return list[0];
    return list[nearestEntry(redOf(w), greenOf(w), blueOf(w), list, n)];
#endif
}

// Maps one stretch of pixels; a pixel's entry depends on its word alone, so
// stretches can be mapped in any order and on any thread.
void mapStretch(CallerWord* pixels, std::int32_t count, const CandidateTable& table) noexcept {
    if (count <= 0) return;
#ifdef VESK_AVX2
    if (hasAvx2()) {
        mapStretchAvx2(pixels, count, table);
        return;
    }
#endif
    Word previous = pixels[0];
    Word written = nearestOf(table, previous);
    pixels[0] = written;
    for (std::int32_t i = 1; i < count; ++i) {
        const Word w = pixels[i];
        if (w != previous) {
            previous = w;
            written = nearestOf(table, w);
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
    const int bands = bandCount(threads, pixelCount, kReplacementGrain);
    forBands(bands, pixelCount, [&](std::int32_t begin, std::int32_t end, int) noexcept {
        mapStretch(pixels + begin, end - begin, table);
        fold.apply(pixels, begin, end);
        return true;
    });
    return true;
}

}  // namespace vesk
