// Replacement two pixels at a time with AVX2, each 128-bit half searching one
// pixel's cell with the kernel of nearest_lanes.h; replace.cpp calls it where
// the processor has AVX2. A pixel's entry depends on its word alone, so
// mapping the pixels of a pair side by side gives what mapping them one after
// the other gives; a pair that repeats the word before it is copied, as a run
// is.
#include "core/lanes.h"
#include "replace/lattice.h"
#include "replace/replace.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN
#include "replace/nearest_lanes.h"

namespace vesk {
namespace {

// The entries of the words w0 and w1.
inline void nearestPair(const CandidateTable& table, Word w0, Word w1, Word& entry0, Word& entry1) noexcept {
    const int cell0 = cellOf(w0), cell1 = cellOf(w1);
    const CellChannels& c0 = table.channels()[cell0];
    const CellChannels& c1 = table.channels()[cell1];
    using V = Avx2Lanes;
    const unsigned mask = nearestMask<V>(V::load(c0.red, c1.red), V::load(c0.green, c1.green),
                                         V::load(c0.blue, c1.blue), V::set16(redOf(w0), redOf(w1)),
                                         V::set16(greenOf(w0), greenOf(w1)), V::set16(blueOf(w0), blueOf(w1)));
    entry0 = table.lanes()[cell0 * kMaxCandidates + (lowestBit(mask & 0xFFFFu) >> 1)];
    entry1 = table.lanes()[cell1 * kMaxCandidates + (lowestBit(mask >> 16) >> 1)];
}

}  // namespace

void mapStretchAvx2(CallerWord* pixels, std::int32_t count, const CandidateTable& table) noexcept {
    Word previous = pixels[0];
    Word written = 0, unused = 0;
    nearestPair(table, previous, previous, written, unused);
    pixels[0] = written;
    std::int32_t i = 1;
    for (; i + 1 < count; i += 2) {
        const Word w0 = pixels[i], w1 = pixels[i + 1];
        if (w0 == previous && w1 == previous) {
            pixels[i] = pixels[i + 1] = written;
            continue;
        }
        // w0 takes the entry of its own search even when it repeats the word
        // before it: the entry of a word is the same wherever it stands.
        Word entry0 = 0;
        nearestPair(table, w0, w1, entry0, written);
        pixels[i] = entry0;
        pixels[i + 1] = written;
        previous = w1;
    }
    if (i < count) {
        if (pixels[i] != previous) nearestPair(table, pixels[i], pixels[i], written, unused);
        pixels[i] = written;
    }
}

}  // namespace vesk
VESK_AVX2_END
#endif
