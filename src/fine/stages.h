// The stages of the fine method, in the order the driver runs them: colour
// bins from the pixels, boxes split down to the count, refinement under the
// mapping itself, then the order of the entries.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/color.h"
#include "core/memory.h"

namespace vesk {
class Crew;  // core/crew.h
namespace fine {

// A group of pixels of nearly one colour: their count and mean colour.
struct Bin {
    double weight;
    double red, green, blue;  // the mean
    Word color;               // the mean rounded, as a pixel word
};

// The image's colours as bins in increasing colour order: 6 bits a channel
// (of every row, or of every k-th row of a large image), or exact colours of
// every pixel when the image has few (so that every distinct colour can be
// told apart). Pixels whose mask byte is 0 are left out unless all are.
// Up to `threads` threads (a usableThreads count), the same bins on any.
// False when memory runs out.
bool collectBins(const Word* pixels, std::int32_t width, std::int32_t height, const std::uint8_t* mask,
                 Array<Bin>& bins, std::int32_t& binCount, int threads = 1) noexcept;

// The sums collectBins counts for an image without a mask (its sampled
// rows), counted band by band as a caller gets the rows, from several
// threads at once: each band goes into a table no other band is using at
// the time, made by the first band that needs it. Whole numbers again, so
// the bins are the same however the rows came.
constexpr int kCountTables = 8;  // 4 or 8 MB each: the most bands at once
class RowCounts {
public:
    RowCounts() noexcept = default;
    RowCounts(const RowCounts&) = delete;
    RowCounts& operator=(const RowCounts&) = delete;
    // False for a size that no image has.
    bool prepare(std::int32_t width, std::int32_t height) noexcept;
    // Counts rows [begin, end) of the image whose row 0 is at pixels. False
    // for a range outside the image or exhausted memory, which spoils the
    // counts (bins then gives none).
    bool add(const Word* pixels, std::int32_t begin, std::int32_t end) noexcept;
    // Once, after every add has returned: collectBins's bins of the image
    // when every row was added once and the image has too many bins for
    // exact colours (which only the pixels give); else false and nothing.
    bool bins(Array<Bin>& bins, std::int32_t& binCount, int threads) noexcept;

private:
    template <class T>
    bool countInto(const Word* pixels, std::int32_t begin, std::int32_t end) noexcept;
    template <class T>
    bool binsOf(Array<Bin>& bins, std::int32_t& binCount, int threads) noexcept;
    std::int32_t width_ = 0, height_ = 0, rowStep_ = 1;
    bool wide_ = false;  // 64-bit sums
    // Per table: 0 not made, 1 in use, 2 made and free.
    std::atomic<int> state_[kCountTables] = {};
    Array<std::uint8_t> tables_[kCountTables];
    std::atomic<std::int64_t> rows_{0};
    std::atomic<bool> spoiled_{false};
};

// The fine method's own mapping: a colour goes to its nearest entry by
// squared Euclidean distance in whole numbers, the lowest index of equally
// near entries. Each 16-level colour cell lists its candidates: the entries
// no farther from the cell's nearest corner than the smallest farthest-corner
// distance of any entry, so the nearest entry of every colour of the cell is
// among them (and all entries tied with it). They are sorted by that nearest-
// corner distance, which ends the search early. An entry that repeats an
// earlier entry's colour never wins and is left out.
class EntryMapper {
public:
    // False when memory runs out. Entries are read during build only.
    // cellBits 4: cubes of 16 levels (4096 of them, quick to build, for the
    // many mappings of the refinement); 3: of 8 levels (32768, fewer
    // candidates each, for mapping every pixel of an image).
    bool build(const Word* entries, std::int32_t count, int cellBits = 4) noexcept;
    int operator()(Word w) const noexcept {
        const int r = redOf(w), g = greenOf(w), b = blueOf(w);
        const int cell = ((r >> bits_) << channelBits_ | (g >> bits_)) << channelBits_ | (b >> bits_);
        const int only = only_.get()[cell];
        if (only != kSeveral) return only;
        const std::int32_t* start = start_.get();
        const Candidate* c = candidates_.get() + start[cell];
        const Candidate* const end = candidates_.get() + start[cell + 1];
        int best = distance(*c, r, g, b);
        int bestIndex = c->index;
        for (++c; c != end && c->bound <= best; ++c) {
            const int d = distance(*c, r, g, b);
            if (d < best || (d == best && c->index < bestIndex)) best = d, bestIndex = c->index;
        }
        return bestIndex;
    }

private:
    struct Candidate {
        std::int32_t bound;  // squared distance to the cell's nearest corner
        std::int16_t red, green, blue;
        std::uint16_t index;
    };
    static int distance(const Candidate& c, int r, int g, int b) noexcept {
        const int dr = r - c.red, dg = g - c.green, db = b - c.blue;
        return dr * dr + dg * dg + db * db;
    }
    int bits_ = 4;         // a cube's side is 1 << bits_ levels
    int channelBits_ = 4;  // 8 - bits_
    // A cube's one candidate, or kSeveral: most cubes have a single one,
    // known from this small table without the lists.
    static constexpr std::uint16_t kSeveral = 0xFFFF;
    Array<std::uint16_t> only_;
    Array<std::int32_t> start_;  // per cube, where its candidates begin, and the end
    Array<Candidate> candidates_;
};

// Up to count entries from splitting the bins, the box of largest squared
// error first, at the cut that lowers it most. Returns the number made; 0
// when memory runs out. A crew's members share the channels' cuts.
int splitBoxes(const Bin* bins, std::int32_t binCount, int count, Word* entries, Crew* crew = nullptr) noexcept;

// Lloyd passes with the assignment of the mapping itself, entries that no
// bin reaches moved to the worst-served bins, and small distinct accents
// given an entry. spreadTail tells whether the palette has few entries and
// its worst-served pixels are the far end of a wide spread (see
// polishTail). With a crew its members share the passes over the bins, the
// same entries as without. False when memory runs out.
bool refineEntries(const Bin* bins, std::int32_t binCount, Word* entries, int count, bool& spreadTail,
                   Crew* crew = nullptr) noexcept;

// Moves of single entries by a few levels towards their worst-served pixels,
// judged on the counted pixels themselves: their 99.9th percentile of
// distance (the bins' means sit inside their four levels a channel, short
// of the pure white of a highlight) and the squared error of the bins. Kept
// while they lower squared error x tail^2 at no more than kPolishPrice of the
// squared error. False when memory runs out.
constexpr double kPolishPrice = 0.005;
bool polishTail(const Bin* bins, std::int32_t binCount, const Word* pixels, std::int32_t width,
                std::int32_t height, std::int32_t rowStep, const std::uint8_t* mask, Word* entries,
                int count) noexcept;

// Entry 0 the background by the vote of the border pixels, then the others
// in the order that lowers the error of each prefix most. False when memory
// runs out.
bool orderEntries(const Bin* bins, std::int32_t binCount, const Word* pixels, std::int32_t width,
                  std::int32_t height, const std::uint8_t* mask, Word* entries, int count) noexcept;

// Every entry reached by at least one counted pixel through the mapping,
// where the image allows: an unreached entry moves to the worst-served
// pixel colour, up to kVerifyRounds times. False when memory runs out.
constexpr int kVerifyRounds = 4;
bool reachEveryEntry(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t rowStep,
                     const std::uint8_t* mask, Word* entries, int count) noexcept;

// The rows a large image counts in its bins: every rowStepOf-th.
std::int32_t rowStepOf(std::int32_t width, std::int32_t height) noexcept;

inline double squaredDistance(const Bin& b, Word e) noexcept {
    const double dr = b.red - redOf(e), dg = b.green - greenOf(e), db = b.blue - blueOf(e);
    return dr * dr + dg * dg + db * db;
}

// x to the nearest integer in 0 to 255, halves up.
inline int channelOf(double x) noexcept {
    const double r = std::floor(x + 0.5);
    return r < 0 ? 0 : r > 255 ? 255 : static_cast<int>(r);
}

}  // namespace fine
}  // namespace vesk
