// The tables of one replacement call: the nearest entry at every lattice
// point and the candidate entries of every color cell.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/memory.h"
#include "core/simd.h"

namespace vesk {

constexpr int kLatticeLevels = 17;  // 0, 16, ..., 240 and 255 per channel
constexpr int kLatticePoints = kLatticeLevels * kLatticeLevels * kLatticeLevels;  // 4913
constexpr int kCellCount = 16 * 16 * 16;  // the cells between the levels: 4096
constexpr int kMaxCandidates = 8;         // a cell's corners


// Index of the entry nearest to (red, green, blue) by weightedColorDistance;
// the earliest of equally near entries. count >= 1.
inline std::int32_t nearestEntry(int red, int green, int blue, const CallerWord* entries,
                                 std::int32_t count) noexcept {
    const Word query = makeWord(red, green, blue);
    std::int32_t best = 0;
    int bestDistance = weightedColorDistance(entries[0], query);
    for (std::int32_t i = 1; i < count; ++i) {
        const int d = weightedColorDistance(entries[i], query);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// The cell of a colour: (red >> 4) + 16 (green >> 4) + 256 (blue >> 4).
inline int cellOf(Word w) noexcept {
    return static_cast<int>(((w >> 20) & 0x00Fu) | ((w >> 8) & 0x0F0u) | ((w << 4) & 0xF00u));
}

// The candidate colours of one cell, channel by channel, for a search of all
// eight lanes at once. Lanes past the cell's count hold a colour farther from
// every real colour than any candidate, so they never win. No over-alignment:
// the table comes from the heap, which promises only 8 bytes on 32-bit
// Windows; the search loads the lanes unaligned.
struct CellChannels {
    std::int16_t red[kMaxCandidates];
    std::int16_t green[kMaxCandidates];
    std::int16_t blue[kMaxCandidates];
};

class CandidateTable {
public:
    // Builds every table; false when memory runs out (all freed by the owner).
    bool build(const CallerWord* palette, std::int32_t paletteCount) noexcept;

    // Per cell, its candidates as 8 words, the real ones first (lane 0 is the
    // only one of a single-candidate cell).
    const Word* lanes() const noexcept { return candidatePool_.get(); }
    const Word* list(int cell) const noexcept {
        return candidatePool_.get() + static_cast<std::size_t>(cell) * kMaxCandidates;
    }
#ifdef VESK_SSE2
    // The same candidates split by channel, for a search of all lanes at once.
    const CellChannels* channels() const noexcept { return channels_.get(); }
#else
    int count(int cell) const noexcept { return cellCounts_[cell]; }
#endif

private:
    Array<std::int32_t> lattice_;  // nearest palette index per lattice point
    Array<Word> candidatePool_;    // room for 8 candidates in every cell
#ifdef VESK_SSE2
    Array<CellChannels> channels_;
#else
    Array<std::uint8_t> cellCounts_;  // 1 to 8; the lanes' search needs no count
#endif
};

#ifdef VESK_AVX2
// Maps count (at least 1) pixels in place through the tables with AVX2
// (replace_avx2.cpp); called only where the processor has it.
void mapStretchAvx2(CallerWord* pixels, std::int32_t count, const CandidateTable& table) noexcept;
#endif

}  // namespace vesk
