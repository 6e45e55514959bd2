// The pixel pass of replacement: one walk over the buffer in memory order.
// A run of identical words is looked up once; a single-candidate cell needs
// no search; otherwise the nearest of at most 8 candidates wins.
#include "replace/replace.h"

#include "replace/lattice.h"

namespace vesk {
namespace {

Word mapWord(const CandidateTable& table, Word w) noexcept {
    const int cell = cellOf(w);
    const int n = table.count(cell);
    const Word* list = table.list(cell);
    if (n == 1) return list[0];
    return list[nearestEntry(redOf(w), greenOf(w), blueOf(w), list, n)];
}

}  // namespace

bool replaceWithPalette(std::uint32_t* pixels, std::int32_t pixelCount,
                        const std::uint32_t* palette, std::int32_t paletteCount) noexcept {
    if (paletteCount < 1) return true;
    {
        CandidateTable table;
        if (!table.build(palette, paletteCount)) return false;
        if (pixelCount > 0) {
            Word previous = pixels[0];
            Word written = mapWord(table, previous);
            pixels[0] = written;
            for (std::int32_t i = 1; i < pixelCount; ++i) {
                const Word w = pixels[i];
                if (w != previous) {
                    previous = w;
                    written = mapWord(table, w);
                }
                pixels[i] = written;
            }
        }
    }
    foldToBackground(pixels, pixelCount, palette, paletteCount);
    return true;
}

}  // namespace vesk
