// The tables of one replacement call: the nearest entry at every lattice
// point and the candidate entries of every colour cell.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/memory.h"

namespace vesk {

constexpr int latticeLevels = 17;
constexpr int latticePoints = latticeLevels * latticeLevels * latticeLevels;  // 4913
constexpr int cellCount = 16 * 16 * 16;                                       // 4096
constexpr int maxCandidates = 8;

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
    std::int16_t red[maxCandidates];
    std::int16_t green[maxCandidates];
    std::int16_t blue[maxCandidates];
};

class CandidateTable {
public:
    // Builds every table; false when memory runs out (all freed by the owner).
    bool build(const CallerWord* palette, std::int32_t paletteCount) noexcept;

    int count(int cell) const noexcept { return cellCounts_[cell]; }
    const Word* list(int cell) const noexcept { return cellLists_[cell]; }
    // Per cell, the candidates split by channel, and the same candidates as 8
    // words a cell (lane 0 is the only one of a single-candidate cell).
    const CellChannels* channels() const noexcept { return channels_.get(); }
    const Word* lanes() const noexcept { return candidatePool_.get(); }

private:
    Array<std::int32_t> lattice_;      // nearest palette index per lattice point
    Array<const Word*> cellLists_;     // each cell's candidates in the pool
    Array<std::uint8_t> cellCounts_;   // 1 to 8
    Array<Word> candidatePool_;        // room for 8 candidates in every cell
    Array<CellChannels> channels_;     // the same candidates split by channel
};

}  // namespace vesk
