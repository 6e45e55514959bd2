// Colour bins: a 6-bit-a-channel histogram with exact sums, or, when the
// image has few bins, its exact colours from a hash table.
#include <algorithm>

#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

constexpr int coarseBins = 1 << 18;
// Below this many 6-bit bins the exact colours (at most 64 a bin) are taken.
constexpr std::int32_t exactBelow = 2048;
constexpr std::uint32_t exactSlots = 1u << 18;  // twice the most exact colours

struct Sums {
    std::uint64_t count, red, green, blue;
};

inline std::uint32_t coarseKey(Word w) noexcept {
    return ((w >> 6) & 0x3F000u) | ((w >> 4) & 0xFC0u) | ((w >> 2) & 0x3Fu);
}

// Visits every counted pixel as runs of one word: visit(word, run length).
template <class Visit>
void forRuns(const Word* pixels, std::int32_t n, const std::uint8_t* mask, Visit&& visit) {
    std::int32_t i = 0;
    while (i < n) {
        if (mask && !mask[i]) {
            ++i;
            continue;
        }
        const Word w = colorBits(pixels[i]);
        std::int32_t j = i + 1;
        while (j < n && colorBits(pixels[j]) == w && !(mask && !mask[j])) ++j;
        visit(w, static_cast<std::uint64_t>(j - i));
        i = j;
    }
}

bool exactBins(const Word* pixels, std::int32_t n, const std::uint8_t* mask, Array<Bin>& bins,
               std::int32_t& binCount) noexcept {
    Array<std::uint32_t> keys(exactSlots);  // colour + 1; 0 is an empty slot
    Array<std::uint64_t> counts(exactSlots);
    if (!keys || !counts) return false;
    std::int32_t distinct = 0;
    forRuns(pixels, n, mask, [&](Word w, std::uint64_t run) {
        std::uint32_t slot = (w * 2654435761u) >> 14;
        while (keys[slot] != 0 && keys[slot] != w + 1) slot = (slot + 1) & (exactSlots - 1);
        if (keys[slot] == 0) {
            keys[slot] = w + 1;
            ++distinct;
        }
        counts[slot] += run;
    });
    Array<std::uint32_t> found(static_cast<std::size_t>(distinct) + 1, false);
    if (!found) return false;
    std::int32_t k = 0;
    for (std::uint32_t s = 0; s < exactSlots; ++s)
        if (keys[s]) found[k++] = s;
    // Increasing colour: the order is the colours', not the hash table's.
    std::sort(found.get(), found.get() + k,
              [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    if (!bins.allocate(static_cast<std::size_t>(k) + 1, false)) return false;
    for (std::int32_t i = 0; i < k; ++i) {
        const Word w = keys[found[i]] - 1;
        bins[i] = Bin{static_cast<double>(counts[found[i]]), static_cast<double>(redOf(w)),
                      static_cast<double>(greenOf(w)), static_cast<double>(blueOf(w)), w};
    }
    binCount = k;
    return true;
}

inline int roundedMean(std::uint64_t sum, std::uint64_t count) noexcept {
    return static_cast<int>((2 * sum + count) / (2 * count));
}

}  // namespace

bool collectBins(const Word* pixels, std::int32_t pixelCount, const std::uint8_t* mask,
                 Array<Bin>& bins, std::int32_t& binCount) noexcept {
    if (mask) {
        std::int32_t i = 0;
        while (i < pixelCount && !mask[i]) ++i;
        if (i == pixelCount) mask = nullptr;  // nothing counted: all count
    }
    Array<Sums> sums(coarseBins);
    if (!sums) return false;
    forRuns(pixels, pixelCount, mask, [&](Word w, std::uint64_t run) {
        Sums& s = sums[coarseKey(w)];
        s.count += run;
        s.red += run * static_cast<std::uint64_t>(redOf(w));
        s.green += run * static_cast<std::uint64_t>(greenOf(w));
        s.blue += run * static_cast<std::uint64_t>(blueOf(w));
    });
    std::int32_t used = 0;
    for (int k = 0; k < coarseBins; ++k) used += sums[k].count != 0;
    if (used < exactBelow) {
        sums.reset();
        return exactBins(pixels, pixelCount, mask, bins, binCount);
    }
    if (!bins.allocate(static_cast<std::size_t>(used), false)) return false;
    std::int32_t b = 0;
    for (int k = 0; k < coarseBins; ++k) {
        const Sums& s = sums[k];
        if (!s.count) continue;
        const double n = static_cast<double>(s.count);
        bins[b++] = Bin{n, static_cast<double>(s.red) / n, static_cast<double>(s.green) / n,
                        static_cast<double>(s.blue) / n,
                        makeWord(roundedMean(s.red, s.count), roundedMean(s.green, s.count),
                                 roundedMean(s.blue, s.count))};
    }
    binCount = used;
    return true;
}

}  // namespace fine
}  // namespace vesk
