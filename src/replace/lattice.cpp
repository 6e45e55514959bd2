// Nearest-colour lattice and candidate cells. The lattice holds the nearest
// palette entry at the 17^3 points with levels 0, 16, ..., 240, 255; a cell's
// candidates are the distinct entries of its eight corners, highest palette
// index first, so that of equally near candidates the later entry wins.
#include "replace/lattice.h"

namespace vesk {
namespace {

#ifdef VESK_SSE2
// A padding lane's channels: 1000 in every channel is at least 9 * 745 away
// from any color, beyond the largest real distance of 2295, so it never wins.
constexpr std::int16_t kOutOfReach = 1000;
#endif

int level(int k) noexcept { return k == 16 ? 255 : 16 * k; }

int latticeIndex(int r, int g, int b) noexcept { return r + 17 * g + 289 * b; }

}  // namespace

bool CandidateTable::build(const CallerWord* palette, std::int32_t paletteCount) noexcept {
    if (!lattice_.allocate(kLatticePoints)) return false;
    for (int r = 0; r < kLatticeLevels; ++r)
        for (int g = 0; g < kLatticeLevels; ++g)
            for (int b = 0; b < kLatticeLevels; ++b)
                lattice_[latticeIndex(r, g, b)] =
                    nearestEntry(level(r), level(g), level(b), palette, paletteCount);

    // One block for all candidate lists instead of one per cell.
    if (!candidatePool_.allocate(static_cast<std::size_t>(kCellCount) * kMaxCandidates, false))
        return false;
#ifdef VESK_SSE2
    if (!channels_.allocate(kCellCount, false)) return false;
#else
    if (!cellCounts_.allocate(kCellCount)) return false;
#endif

    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 16; ++z) {
                std::int32_t corners[8];
                int n = 0;
                for (int dx = 0; dx < 2; ++dx)
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dz = 0; dz < 2; ++dz)
                            corners[n++] = lattice_[latticeIndex(x + dx, y + dy, z + dz)];
                // Descending palette position; equal indices are one entry.
                for (int i = 1; i < 8; ++i) {
                    const std::int32_t v = corners[i];
                    int j = i;
                    for (; j > 0 && corners[j - 1] < v; --j) corners[j] = corners[j - 1];
                    corners[j] = v;
                }
                const int cell = x + 16 * y + 256 * z;
                Word* list = candidatePool_.get() + static_cast<std::size_t>(cell) * kMaxCandidates;
                int kept = 0;
                for (int i = 0; i < 8; ++i)
                    if (i == 0 || corners[i] != corners[i - 1]) list[kept++] = palette[corners[i]];
#ifdef VESK_SSE2
                CellChannels& split = channels_[cell];
                for (int i = 0; i < kMaxCandidates; ++i) {
                    split.red[i] = static_cast<std::int16_t>(i < kept ? redOf(list[i]) : kOutOfReach);
                    split.green[i] = static_cast<std::int16_t>(i < kept ? greenOf(list[i]) : kOutOfReach);
                    split.blue[i] = static_cast<std::int16_t>(i < kept ? blueOf(list[i]) : kOutOfReach);
                }
#else
                cellCounts_[cell] = static_cast<std::uint8_t>(kept);
#endif
            }
    return true;
}

}  // namespace vesk
