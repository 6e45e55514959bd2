// Similarity test and erosion: a pixel close to its blurred colour keeps that
// colour (Smooth), any other its own colour (Detail), written over the blur
// copy, which nothing needs afterwards; then the Smooth set is worn away
// around Detail pixels. The erosion visits the interior column by column, and
// a pixel turned before its own visit spreads nothing, so the result depends
// on that order and is not a plain dilation.
#include <atomic>
#include <cstring>

#include "core/parallel.h"
#include "smooth/stages.h"

namespace vesk {

void buildSmoothMask(const CallerWord* source, std::int32_t width, std::int32_t height, Word* blurred,
                     std::int32_t threshold) noexcept {
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) blurred[i] = similarityMark(source[i], blurred[i], threshold);
}

namespace {

constexpr std::int32_t kAhead = 16;  // rows

inline void prefetch(const Word* from, std::int32_t count) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    for (std::int32_t i = 0; i < count; i += 16) __builtin_prefetch(from + i);
    __builtin_prefetch(from + count - 1);
#else
    (void)from;
    (void)count;
#endif
}

}  // namespace

namespace {

// The erosion on several threads. A visit spreads exactly when its pixel is
// Detail and none of the visits before it among its neighbours, (x - 1, y - 1
// .. y + 1) and (x, y - 1), spread; the pixels that spread are found first
// and marked Spreads, then every Smooth pixel next to one becomes Detail.
//
// Finding them goes through the strips of columns of the one-thread sweep,
// in the same wavefront order within each strip; the strips are dealt out to
// the threads in turn, and strip j runs behind strip j - 1 far enough that
// every neighbour its first column reads has been decided: at step t it
// needs step t + 2 * kSweepStrip - 1 of strip j - 1 done. Each strip writes only
// its own columns, and each visit sees what it sees on one thread.
constexpr int Spreads = 3;
constexpr std::int32_t kSweepStrip = 16;

// Per thread, how far it is: strip * stride + steps done of that strip.
struct Progress {
    std::atomic<std::int64_t> done{0};
    char padding[64 - sizeof(std::atomic<std::int64_t>)];
};

inline bool spreads(const Word* p) noexcept { return smoothMarkOf(*p) == Spreads; }

// False, nothing done, when the threads cannot all be had.
bool findSpreading(Word* work, std::int32_t width, std::int32_t height, int threads) noexcept {
    const std::ptrdiff_t w = width;
    const std::int32_t lastRow = height - 2;
    const std::int32_t strips = (width - 2 + kSweepStrip - 1) / kSweepStrip;
    const std::int64_t stride = static_cast<std::int64_t>(lastRow) + 2 * kSweepStrip + 1;  // > any step count
    Progress progress[maxThreads];
    return forBandsTogether(threads, threads, [&](std::int32_t, std::int32_t, int thread) noexcept {
        for (std::int32_t j = thread; j < strips; j += threads) {
            const std::int32_t x0 = 1 + j * kSweepStrip;
            const std::int32_t columns = width - 1 - x0 < kSweepStrip ? width - 1 - x0 : kSweepStrip;
            const std::int32_t lastStep = lastRow + 2 * (columns - 1);
            // Strip j - 1 is full (kSweepStrip columns) and has lastRow + 2 kSweepStrip - 2 steps.
            const std::int32_t previousLast = lastRow + 2 * (kSweepStrip - 1);
            Progress& previousStrip = progress[(thread + threads - 1) % threads];
            std::int64_t seen = 0;
            Progress& mine = progress[thread];
            for (std::int32_t t = 1; t <= lastStep; ++t) {
                if (j > 0 && t <= lastRow) {
                    const std::int32_t needStep = t + 2 * kSweepStrip - 1 < previousLast ? t + 2 * kSweepStrip - 1 : previousLast;
                    const std::int64_t need = static_cast<std::int64_t>(j - 1) * stride + needStep;
                    while (seen < need) {
                        seen = previousStrip.done.load(std::memory_order_acquire);
                        if (seen < need) yieldWhileWaiting();
                    }
                }
                if (t + kAhead <= lastRow) prefetch(work + (t + kAhead) * w + x0, columns);
                const std::int32_t below = t - lastRow;
                for (std::int32_t k = below > 0 ? (below + 1) / 2 : 0; k < columns; ++k) {
                    const std::int32_t y = t - 2 * k;
                    if (y < 1) break;
                    Word* p = work + y * w + x0 + k;
                    const Word v = *p;
                    if (smoothMarkOf(v) != Detail) continue;
                    const bool before = spreads(p - w) || spreads(p - w - 1) || spreads(p - 1) || spreads(p + w - 1);
                    if (!before) *p = v | static_cast<Word>(Spreads) << 24;
                }
                if ((t & 7) == 0 || t == lastStep)
                    mine.done.store(static_cast<std::int64_t>(j) * stride + t, std::memory_order_release);
            }
            // Finished: past every step a later strip can ask of this one.
            mine.done.store(static_cast<std::int64_t>(j) * stride + stride - 1, std::memory_order_release);
        }
    });
}

// Rows first to end - 1: Smooth pixels next to a Spreads pixel, and the
// Spreads pixels themselves, end Detail. above and below are copies of rows
// first - 1 and end (null outside the image). Smooth pixels are first made
// Pending, which leaves every Spreads mark for the rows after to see.
void wearRows(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
              const Word* below) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = first; y < end; ++y) {
        Word* row = work + static_cast<std::size_t>(y) * w;
        const Word* up = y > first ? row - w : above;
        const Word* down = y + 1 < end ? row + w : below;
        auto column = [&](std::int32_t x) noexcept {
            return static_cast<int>(spreads(row + x)) | (up ? static_cast<int>(spreads(up + x)) : 0) |
                   (down ? static_cast<int>(spreads(down + x)) : 0);
        };
        int left = 0;
        int middle = column(0);
        for (std::int32_t x = 0; x < width; ++x) {
            const int right = x + 1 < width ? column(x + 1) : 0;
            const Word v = row[x];
            const bool wear = smoothMarkOf(v) == Smooth && (left | middle | right) != 0;
            row[x] = wear ? colorBits(v) | static_cast<Word>(Pending) << 24 : v;
            left = middle;
            middle = right;
        }
    }
    for (std::size_t i = static_cast<std::size_t>(first) * w; i < static_cast<std::size_t>(end) * w; ++i) {
        const Word v = work[i];
        const int mark = smoothMarkOf(v);
        work[i] = mark == Spreads || mark == Pending ? colorBits(v) : v;
    }
}

// 1 done, 0 out of memory, -1 not every thread could be started (nothing
// changed).
int erodeInBands(Word* work, std::int32_t width, std::int32_t height, int threads) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    // Bands of at least 8 rows keep the wavefront's waits rare.
    const int bands = bandCount(threads, height, 65536 / width + 8);
    Array<Word> edges(static_cast<std::size_t>(bands) * 2 * w, false);
    if (!edges) return 0;
    const std::int32_t strips = (width - 2 + kSweepStrip - 1) / kSweepStrip;
    if (!findSpreading(work, width, height, bands < strips ? bands : strips)) return -1;
    for (int b = 0; b < bands; ++b) {
        const std::int32_t first = bandStart(height, bands, b);
        const std::int32_t end = bandStart(height, bands, b + 1);
        if (first > 0)
            std::memcpy(edges.get() + 2 * static_cast<std::size_t>(b) * w,
                        work + static_cast<std::size_t>(first - 1) * w, w * sizeof(Word));
        if (end < height)
            std::memcpy(edges.get() + (2 * static_cast<std::size_t>(b) + 1) * w,
                        work + static_cast<std::size_t>(end) * w, w * sizeof(Word));
    }
    forBands(bands, height, [&](std::int32_t first, std::int32_t end, int b) noexcept {
        wearRows(work, width, first, end, first > 0 ? edges.get() + 2 * static_cast<std::size_t>(b) * w : nullptr,
                 end < height ? edges.get() + (2 * static_cast<std::size_t>(b) + 1) * w : nullptr);
        return true;
    });
    return 1;
}

}  // namespace

bool erodeSmoothMask(Word* work, std::int32_t width, std::int32_t height, int threads) noexcept {
    if (width >= 3 && height >= 3 && bandCount(threads, height, 65536 / width + 8) > 1) {
        const int done = erodeInBands(work, width, height, threads);
        if (done >= 0) return done == 1;
    }
    // Column by column, strictly, would walk the image against its memory
    // order. A visit only has to follow the visits of (x - 1, y - 1 .. y + 1)
    // and (x, y - 1) and precede the others of its neighbourhood, so strips of
    // columns are swept as a wavefront: at step t, column x0 + k is at row
    // t - 2k. That is the same order where it matters, and stays in cache.
    constexpr std::int32_t kStrip = 16;
    const std::ptrdiff_t w = width;
    const std::int32_t lastRow = height - 2;
    for (std::int32_t x0 = 1; x0 <= width - 2; x0 += kStrip) {
        const std::int32_t columns = width - 1 - x0 < kStrip ? width - 1 - x0 : kStrip;
        const std::int32_t lastStep = lastRow + 2 * (columns - 1);
        for (std::int32_t t = 1; t <= lastStep; ++t) {
            // The diagonal walk defeats the hardware prefetcher; fetch the
            // strip's stretch of the row that column x0 reaches a few steps on.
            if (t + kAhead <= lastRow) prefetch(work + (t + kAhead) * w + x0, columns);
            const std::int32_t below = t - lastRow;  // columns still below the last row
            for (std::int32_t k = below > 0 ? (below + 1) / 2 : 0; k < columns; ++k) {
                const std::int32_t y = t - 2 * k;
                if (y < 1) break;
                Word* p = work + y * w + x0 + k;
                if (smoothMarkOf(*p) != Detail) continue;
                for (std::ptrdiff_t d :
                     {-w - 1, -w, -w + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1}, w - 1, w, w + 1})
                    p[d] = colorBits(p[d]) | static_cast<Word>(Pending) << 24;
            }
        }
    }
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) {
        const Word p = work[i];
        work[i] = smoothMarkOf(p) == Pending ? colorBits(p) : p;
    }
    return true;
}

}  // namespace vesk
