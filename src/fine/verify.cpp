// Verification on the pixels themselves: the bins stand for groups of
// colours, so an entry that some bin reaches may still be reached by no
// pixel. Such an entry takes the colour of the counted pixel that the
// palette serves worst, and the check runs again, as long as each move
// reaches more entries (a move that does not is undone). Only the rows the
// bins counted are read: an entry reached there is reached in the image.
#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

struct Reach {
    bool reached[256] = {};
    int missing = 0;
    Word worst = 0;
    int worstDistance = -1;
};

void scanRows(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t first,
              std::int32_t step, const std::uint8_t* mask, const EntryMapper& mapper, const Word* entries,
              Reach& r) noexcept {
    for (std::int32_t y = first; y < height && r.missing > 0; y += step) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        Word previous = ~0u;
        for (std::int32_t x = 0; x < width; ++x) {
            if (mask && !mask[row + x]) continue;
            const Word w = colorBits(pixels[row + x]);
            if (w == previous) continue;
            previous = w;
            const int e = mapper(w);
            if (!r.reached[e]) r.reached[e] = true, --r.missing;
            const int dr = redOf(w) - redOf(entries[e]), dg = greenOf(w) - greenOf(entries[e]),
                      db = blueOf(w) - blueOf(entries[e]);
            const int d = dr * dr + dg * dg + db * db;
            if (d > r.worstDistance) r.worstDistance = d, r.worst = w;
        }
    }
}

}  // namespace

bool reachEveryEntry(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t rowStep,
                     const std::uint8_t* mask, Word* entries, int count) noexcept {
    Word saved[256];
    int before = count + 1;  // unreached entries of the round before
    for (int round = 0; round < verifyRounds; ++round) {
        EntryMapper mapper;
        if (!mapper.build(entries, count)) return false;
        Reach r;
        r.missing = count;
        scanRows(pixels, width, height, 0, rowStep, mask, mapper, entries, r);
        if (r.missing == 0) return true;
        if (r.missing >= before) {
            // The last move reached nothing more: undone, and the search ends.
            for (int e = 0; e < count; ++e) entries[e] = saved[e];
            return true;
        }
        before = r.missing;
        if (r.worstDistance <= 0) return true;
        // Every counted row was read: worst is the worst-served colour. One
        // that is already an entry (the lattice may send it elsewhere) would
        // only repeat it: then the entries stay as they are.
        for (int e = 0; e < count; ++e)
            if (colorBits(entries[e]) == r.worst) return true;
        for (int e = 0; e < count; ++e) saved[e] = entries[e];
        int dead = 0;
        while (r.reached[dead]) ++dead;
        entries[dead] = r.worst | (entries[dead] & 0xFF000000u);
    }
    return true;
}

}  // namespace fine
}  // namespace vesk
