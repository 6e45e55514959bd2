// The fine method's mapping: every pixel onto its Euclidean-nearest entry
// through per-cell candidate lists, a run of equal words looked up once, then
// the folding of ToBackground colours as in the replacement.
#include <algorithm>

#include "core/parallel.h"
#include "fine/fine.h"
#include "fine/nearest.h"
#include "fine/stages.h"
#include "replace/replace.h"

namespace vesk {
namespace fine {
namespace {

// Squared distance from v to the nearest and the farthest level of [low, high].
inline int nearSide(int v, int low, int high) noexcept {
    // Zero when v lies inside the range. For [32, 63], v = 20 gives 12 * 12 = 144 and v = 40 gives
    // 0.
    const int d = v < low ? low - v : v > high ? v - high : 0;
    return d * d;
}
inline int farSide(int v, int low, int high) noexcept {
    // The farthest level is one of the two ends, so the larger distance decides: v = 40 in [32,
    // 63] is 8 from the low end and 23 from the high one, giving 529.
    const int a = v < low ? low - v : v - low, b = v > high ? v - high : high - v;
    const int d = a > b ? a : b;
    return d * d;
}

}  // namespace

// Cuts the colour cube into cells and lists for each the entries that can be nearest to some
// colour in it. The smallest far distance bounds how far any colour of the cell is from its
// nearest entry, so an entry whose near distance exceeds it loses everywhere in the cell. After a
// false return the tables may be half made and must not be used.
bool EntryMapper::build(const Word* entries, std::int32_t count, int cellBits) noexcept {
    if (count < 1 || count > kFineMaxEntries || cellBits < 1 || cellBits > 7) return false;
    bits_ = cellBits;
    channelBits_ = 8 - cellBits;
    const int side = 1 << channelBits_;  // cubes along a channel
    const int cubes = side * side * side;
    int unique[kFineMaxEntries];
    int uniqueCount = 0;
    for (int i = 0; i < count; ++i) {
        bool repeated = false;
        for (int k = 0; k < uniqueCount && !repeated; ++k)
            repeated = colorBits(entries[unique[k]]) == colorBits(entries[i]);
        // Only the first of equal colours is kept, so a repeated colour maps to its lowest index,
        // and unique stays in increasing order.
        if (!repeated) unique[uniqueCount++] = i;
    }
    int channel[3][kFineMaxEntries];
    for (int k = 0; k < uniqueCount; ++k) {
        const Word e = entries[unique[k]];
        channel[0][k] = redOf(e), channel[1][k] = greenOf(e), channel[2][k] = blueOf(e);
    }
    // Per channel and cell level, each entry's near and far squared distance,
    // so that a cell's bounds are three sums.
    const std::size_t room = kFineMaxEntries;
    const std::size_t sideCount = static_cast<std::size_t>(side);
    Array<int> sides(2 * 3 * sideCount * room, false);
    if (!sides || !start_.allocate(static_cast<std::size_t>(cubes) + 1, false) ||
        !only_.allocate(static_cast<std::size_t>(cubes), false))
        return false;
    auto nearOf = [&](int c, int level) { return sides.get() + (static_cast<std::size_t>(c) * sideCount + static_cast<std::size_t>(level)) * room; };
    auto farOf = [&](int c, int level) { return sides.get() + (static_cast<std::size_t>(3 + c) * sideCount + static_cast<std::size_t>(level)) * room; };
    for (int c = 0; c < 3; ++c)
        for (int level = 0; level < side; ++level) {
            // With cellBits 3, level 5 covers channel values 40 to 47.
            const int low = level << cellBits, high = low + (1 << cellBits) - 1;
            for (int k = 0; k < uniqueCount; ++k) {
                nearOf(c, level)[k] = nearSide(channel[c][k], low, high);
                farOf(c, level)[k] = farSide(channel[c][k], low, high);
            }
        }
    // A first guess of at most eight candidates a cell; the list grows below when cells need more.
    std::size_t capacity = static_cast<std::size_t>(cubes) * static_cast<std::size_t>(uniqueCount < 8 ? uniqueCount : 8);
    if (!candidates_.allocate(capacity, false)) return false;
    std::size_t used = 0;
    std::int32_t keys[kFineMaxEntries];
    for (int cell = 0; cell < cubes; ++cell) {
        // Red is in the high bits: with 5 channel bits, cell 1091 = 1 * 1024 + 2 * 32 + 3 is red
        // 1, green 2, blue 3.
        const int r = cell >> (2 * channelBits_), g = (cell >> channelBits_) & (side - 1), b = cell & (side - 1);
        const int *farR = farOf(0, r), *farG = farOf(1, g), *farB = farOf(2, b);
        const int *nearR = nearOf(0, r), *nearG = nearOf(1, g), *nearB = nearOf(2, b);
        // Above any real sum, which is at most 3 * 255 * 255 = 195075.
        int bound = 1 << 30;
        for (int k = 0; k < uniqueCount; ++k) {
            const int far = farR[k] + farG[k] + farB[k];
            if (far < bound) bound = far;
        }
        int n = 0;
        for (int k = 0; k < uniqueCount; ++k) {
            const int near = nearR[k] + nearG[k] + nearB[k];
            // near < 2^18, k < 2^8: the key orders by distance, then index.
            if (near <= bound) keys[n++] = near << 8 | k;
        }
        std::sort(keys, keys + n);
        if (used + static_cast<std::size_t>(n) > capacity) {
            const std::size_t wanted = std::max(capacity * 2, used + static_cast<std::size_t>(n));
            Array<Candidate> grown(wanted, false);
            if (!grown) return false;
            std::copy_n(candidates_.get(), used, grown.get());
            candidates_ = std::move(grown);
            capacity = wanted;
        }
        start_.get()[cell] = static_cast<std::int32_t>(used);
        // The key's low byte is a position in unique, not a palette index, hence the second
        // lookup. A lone candidate answers for the whole cell.
        only_.get()[cell] = n == 1 ? static_cast<std::uint16_t>(unique[keys[0] & 0xFF]) : kSeveral;
        for (int j = 0; j < n; ++j) {
            const int k = keys[j] & 0xFF;
            Candidate& c = candidates_.get()[used++];
            c.bound = keys[j] >> 8;
            c.red = static_cast<std::int16_t>(channel[0][k]);
            c.green = static_cast<std::int16_t>(channel[1][k]);
            c.blue = static_cast<std::int16_t>(channel[2][k]);
            c.index = static_cast<std::uint16_t>(unique[k]);
        }
    }
    // One start past the last cell, so that every cell's list ends where the next one starts.
    start_.get()[cubes] = static_cast<std::int32_t>(used);
    return true;
}

}  // namespace fine

namespace {

// Bands shorter than this are not worth a thread.
constexpr std::int32_t kMappingGrain = 1 << 16;

}  // namespace

// Maps in place; each false return comes before any pixel is written.
bool fineMap(std::uint32_t* pixels, std::int32_t pixelCount, const std::uint32_t* palette, std::int32_t count,
             int threads) noexcept {
    if (!pixels || !palette || count < 1 || count > kFineMaxEntries || pixelCount < 0) return false;
    BackgroundFold fold;
    fold.prepare(palette, count);  // a palette that cannot fold maps only
    const int bands = bandCount(usableThreads(threads), pixelCount, kMappingGrain);
#ifdef VESK_SSE2
    if (count <= fine::kTriedEntries) {
        // The palette serves as both entries and values, so a lookup yields the palette word
        // itself rather than an index.
        const fine::TriedEntries tried(palette, count, palette);
        forBands(bands, pixelCount, [&](std::int32_t begin, std::int32_t end, int) noexcept {
            std::int32_t i = begin;
#ifdef VESK_AVX2
            // Each loop goes on where the wider one stopped: a band of 15 pixels takes 8 here, 4
            // in the next loop and 3 singly.
            if (hasAvx2()) i = fine::mapTriedAvx2(pixels, begin, end, palette, count, palette);
#endif
            for (; i + 4 <= end; i += 4) {
                __m128i* at = reinterpret_cast<__m128i*>(pixels + i);
                _mm_storeu_si128(at, tried(_mm_loadu_si128(at)));
            }
            for (; i < end; ++i) pixels[i] = tried.one(pixels[i]);
            fold.apply(pixels, begin, end);
            return true;
        });
        return true;
    }
#endif
    fine::EntryMapper mapper;
    // Cells of 8 levels a channel: 32 * 32 * 32 = 32768 of them.
    if (!mapper.build(palette, count, 3)) return false;
    forBands(bands, pixelCount, [&](std::int32_t begin, std::int32_t end, int) noexcept {
        // An empty band has no first pixel to read below.
        if (begin >= end) return true;
        Word previous = pixels[begin];
        Word written = palette[mapper(previous)];
        for (std::int32_t i = begin; i < end; ++i) {
            const Word w = pixels[i];
            // previous holds the source word, not the written one, because the pixels are
            // overwritten as the loop goes.
            if (w != previous) previous = w, written = palette[mapper(w)];
            pixels[i] = written;
        }
        fold.apply(pixels, begin, end);
        return true;
    });
    return true;
}

}  // namespace vesk
