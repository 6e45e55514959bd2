// Colour bins: a 6-bit-a-channel histogram with exact sums, or, when the
// image has few bins, its exact colours from a hash table.
#include <algorithm>
#include <cstring>

#include "core/parallel.h"
#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

constexpr int kCoarseBinCount = 1 << 18;
// Below this many 6-bit bins the exact colours (at most 64 a bin) are taken.
constexpr std::int32_t kExactBelow = 2048;
constexpr std::uint32_t kExactSlots = 1u << 18;  // twice the most exact colours

// Sums of one 6-bit bin; 32 bits suffice while at most 2^24 pixels count
// (255 * 2^24 < 2^32), which keeps the table at 4 MB.
template <class T>
struct Sums {
    T count, red, green, blue;
};

// Large images: every rowStep-th row counts, so that at most about 2^22
// pixels do (a 4 MP photo counts whole).
// Photos hold their colours over many rows; a fixed stride keeps the result
// a function of the image alone.
constexpr std::int64_t kSampledPixels = std::int64_t(1) << 22;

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
    Array<std::uint32_t> keys(kExactSlots);  // colour + 1; 0 is an empty slot
    Array<std::uint64_t> counts(kExactSlots);
    if (!keys || !counts) return false;
    std::int32_t distinct = 0;
    forRuns(pixels, n, mask, [&](Word w, std::uint64_t run) {
        if (distinct >= static_cast<std::int32_t>(kExactSlots / 2)) return;  // sampled too thinly: see below
        std::uint32_t slot = (w * 2654435761u) >> 14;
        while (keys[slot] != 0 && keys[slot] != w + 1) slot = (slot + 1) & (kExactSlots - 1);
        if (keys[slot] == 0) {
            keys[slot] = w + 1;
            ++distinct;
        }
        counts[slot] += run;
    });
    if (distinct >= static_cast<std::int32_t>(kExactSlots / 2)) {
        binCount = -1;  // more colours than the sample showed: the caller counts every row
        return true;
    }
    Array<std::uint32_t> found(static_cast<std::size_t>(distinct) + 1, false);
    if (!found) return false;
    std::int32_t k = 0;
    for (std::uint32_t s = 0; s < kExactSlots; ++s)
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

template <class T>
inline int roundedMean(T sum, T count) noexcept {
    // 2 * sum + count < 2^33 for 32-bit sums: computed in 64 bits.
    const std::uint64_t s = sum, n = count;
    return static_cast<int>((2 * s + n) / (2 * n));
}

}  // namespace

namespace {

// The 6-bit histogram of every rowStep-th row as bins; used is the number of
// bins that count pixels. Several threads count bands of the sampled rows
// into tables of their own, added up key range by key range: whole numbers,
// so the sums are the same however the rows were cut.
constexpr std::int32_t kHistogramGrain = 64;  // sampled rows a band at least

// Adds the sampled rows [first, end) (in sampled-row numbers) into sums.
template <class T>
void countRows(Sums<T>* sums, const Word* pixels, std::int32_t width, std::int32_t rowStep,
               const std::uint8_t* mask, std::int32_t first, std::int32_t end) noexcept {
    for (std::int32_t k = first; k < end; ++k) {
        const std::size_t row = static_cast<std::size_t>(k) * static_cast<std::size_t>(rowStep) *
                                static_cast<std::size_t>(width);
        forRuns(pixels + row, width, mask ? mask + row : nullptr, [&](Word w, std::uint64_t run) {
            Sums<T>& s = sums[coarseKey(w)];
            const T n = static_cast<T>(run);
            s.count += n;
            s.red += n * static_cast<T>(redOf(w));
            s.green += n * static_cast<T>(greenOf(w));
            s.blue += n * static_cast<T>(blueOf(w));
        });
    }
}

// The bins of tables[0..count) added up, key range by key range on up to
// `threads` threads (into the first table); used as for coarseBins.
template <class T>
bool binsOfTables(Sums<T>* const* tables, int count, Array<Bin>& bins, std::int32_t& used, int threads) noexcept {
    // Key ranges: the other tables added into the first and the bins used
    // counted, then each range's bins written from its own first place.
    Sums<T>* const sums = tables[0];
    const int ranges = bandCount(threads, kCoarseBinCount, 4096);
    std::int32_t usedIn[kMaxThreads] = {};
    forBands(ranges, kCoarseBinCount, [&](std::int32_t begin, std::int32_t end, int range) noexcept {
        for (int t = 1; t < count; ++t) {
            const Sums<T>* other = tables[t];
            for (std::int32_t k = begin; k < end; ++k) {
                sums[k].count += other[k].count;
                sums[k].red += other[k].red;
                sums[k].green += other[k].green;
                sums[k].blue += other[k].blue;
            }
        }
        std::int32_t n = 0;
        for (std::int32_t k = begin; k < end; ++k) n += sums[k].count != 0;
        usedIn[range] = n;
        return true;
    });
    std::int32_t firstOf[kMaxThreads];
    used = 0;
    for (int r = 0; r < ranges; ++r) firstOf[r] = used, used += usedIn[r];
    if (used < kExactBelow) return true;
    if (!bins.allocate(static_cast<std::size_t>(used), false)) return false;
    forBands(ranges, kCoarseBinCount, [&](std::int32_t begin, std::int32_t end, int range) noexcept {
        std::int32_t b = firstOf[range];
        for (std::int32_t k = begin; k < end; ++k) {
            const Sums<T>& s = sums[k];
            if (!s.count) continue;
            const double n = static_cast<double>(s.count);
            bins[b++] = Bin{n, static_cast<double>(s.red) / n, static_cast<double>(s.green) / n,
                            static_cast<double>(s.blue) / n,
                            makeWord(roundedMean(s.red, s.count), roundedMean(s.green, s.count),
                                     roundedMean(s.blue, s.count))};
        }
        return true;
    });
    return true;
}

template <class T>
bool coarseBins(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t rowStep,
                const std::uint8_t* mask, Array<Bin>& bins, std::int32_t& used, int threads) noexcept {
    const std::int32_t sampledRows = (height + rowStep - 1) / rowStep;
    const int bands = bandCount(threads < kCountTables ? threads : kCountTables, sampledRows, kHistogramGrain);
    Array<Sums<T>> tables[kCountTables];
    Sums<T>* table[kCountTables];
    for (int t = 0; t < bands; ++t) {
        if (!tables[t].allocate(kCoarseBinCount, false)) return false;
        table[t] = tables[t].get();
    }
    const bool counted = forBands(bands, sampledRows, [&](std::int32_t begin, std::int32_t end, int band) noexcept {
        // Cleared by the thread that fills it: written first, its pages are
        // not the shared zero page that a first read maps, whose replacement
        // on the first write would stop every thread of the process.
        std::memset(static_cast<void*>(table[band]), 0, sizeof(Sums<T>) * kCoarseBinCount);
        countRows(table[band], pixels, width, rowStep, mask, begin, end);
        return true;
    });
    if (!counted) return false;
    return binsOfTables(table, bands, bins, used, threads);
}

// Whether an image's counted pixels need 64-bit sums (see Sums).
bool wideSums(std::int32_t width, std::int32_t height, std::int32_t rowStep) noexcept {
    return static_cast<std::int64_t>((height + rowStep - 1) / rowStep) * width > (std::int64_t(1) << 24);
}

}  // namespace

bool RowCounts::prepare(std::int32_t width, std::int32_t height) noexcept {
    std::int32_t n = 0;
    if (!pixelCountOf(width, height, n)) return false;
    width_ = width;
    height_ = height;
    rowStep_ = rowStepOf(width, height);
    wide_ = wideSums(width, height, rowStep_);
    for (std::atomic<int>& s : state_) s.store(0, std::memory_order_relaxed);
    rows_.store(0, std::memory_order_relaxed);
    spoiled_.store(false, std::memory_order_relaxed);
    return true;
}

template <class T>
bool RowCounts::countInto(const Word* pixels, std::int32_t begin, std::int32_t end) noexcept {
    // The sampled rows of the band, in sampled-row numbers.
    const std::int32_t first = (begin + rowStep_ - 1) / rowStep_, last = (end + rowStep_ - 1) / rowStep_;
    if (first >= last) return true;
    // A free table, made ones first; made by this thread when none is free
    // (cleared here, for the reason coarseBins gives); else the wait for one.
    int t = -1;
    while (t < 0) {
        for (int i = 0; i < kCountTables && t < 0; ++i) {
            int freeMade = 2;
            if (state_[i].compare_exchange_strong(freeMade, 1, std::memory_order_acquire)) t = i;
        }
        for (int i = 0; i < kCountTables && t < 0; ++i) {
            int unmade = 0;
            if (state_[i].compare_exchange_strong(unmade, 1, std::memory_order_acquire)) {
                if (!tables_[i].allocate(sizeof(Sums<T>) * kCoarseBinCount, false)) {
                    state_[i].store(0, std::memory_order_release);
                    return false;
                }
                std::memset(tables_[i].get(), 0, sizeof(Sums<T>) * kCoarseBinCount);
                t = i;
            }
        }
        if (t < 0) yieldWhileWaiting();
    }
    countRows(reinterpret_cast<Sums<T>*>(tables_[t].get()), pixels, width_, rowStep_, nullptr, first, last);
    state_[t].store(2, std::memory_order_release);
    return true;
}

bool RowCounts::add(const Word* pixels, std::int32_t begin, std::int32_t end) noexcept {
    const bool counted = pixels && width_ > 0 && begin >= 0 && begin <= end && end <= height_ &&
                         (wide_ ? countInto<std::uint64_t>(pixels, begin, end)
                                : countInto<std::uint32_t>(pixels, begin, end));
    if (!counted) {
        spoiled_.store(true, std::memory_order_relaxed);
        return false;
    }
    rows_.fetch_add(end - begin, std::memory_order_relaxed);
    return true;
}

template <class T>
bool RowCounts::binsOf(Array<Bin>& bins, std::int32_t& binCount, int threads) noexcept {
    Sums<T>* table[kCountTables];
    int made = 0;
    for (int i = 0; i < kCountTables; ++i)
        if (state_[i].load(std::memory_order_acquire) == 2) table[made++] = reinterpret_cast<Sums<T>*>(tables_[i].get());
    if (made == 0) return false;
    std::int32_t used = 0;
    if (!binsOfTables(table, made, bins, used, threads) || used < kExactBelow) {
        bins = Array<Bin>();
        return false;
    }
    binCount = used;
    return true;
}

bool RowCounts::bins(Array<Bin>& bins, std::int32_t& binCount, int threads) noexcept {
    if (width_ <= 0 || spoiled_.load(std::memory_order_acquire) || rows_.load(std::memory_order_acquire) != height_)
        return false;
    return wide_ ? binsOf<std::uint64_t>(bins, binCount, threads) : binsOf<std::uint32_t>(bins, binCount, threads);
}

std::int32_t rowStepOf(std::int32_t width, std::int32_t height) noexcept {
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    return static_cast<std::int32_t>(1 + (n - 1) / kSampledPixels);
}

bool collectBins(const Word* pixels, std::int32_t width, std::int32_t height, const std::uint8_t* mask,
                 Array<Bin>& bins, std::int32_t& binCount, int threads) noexcept {
    const std::int32_t pixelCount = width * height;
    if (mask) {
        std::int32_t i = 0;
        while (i < pixelCount && !mask[i]) ++i;
        if (i == pixelCount) mask = nullptr;  // nothing counted: all count
    }
    std::int32_t rowStep = rowStepOf(width, height);
    for (;;) {
        std::int32_t used = 0;
        const bool ok = !wideSums(width, height, rowStep)
                            ? coarseBins<std::uint32_t>(pixels, width, height, rowStep, mask, bins, used, threads)
                            : coarseBins<std::uint64_t>(pixels, width, height, rowStep, mask, bins, used, threads);
        if (!ok) return false;
        if (used >= kExactBelow) {
            binCount = used;
            return true;
        }
        // Few colours: every pixel counts, each colour exactly.
        if (!exactBins(pixels, pixelCount, mask, bins, binCount)) return false;
        if (binCount >= 0) return true;
        rowStep = 1;  // the sample hid colours; count every row
    }
}

}  // namespace fine
}  // namespace vesk
