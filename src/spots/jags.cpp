// Jag clean-up: one pass in reading order that fills a one-pixel notch at the
// end of a horizontal stretch, where the pixel is the one exception in a 4 x 3
// block of the stretch's colour. It works on the pixels alone and in place, so
// every test sees the fills already made before it.
//
// On several threads each band of rows runs the pass at once, taking the
// three rows above and below it as they were before the pass (a band below
// reads rows above that the band above may still fill). Each band logs its
// fills. Then, band after band: where the rows above a band ended as they
// were, the band's pass was the true one; elsewhere its rows are undone and
// done again from its first row, until three rows in turn come out as the
// first time, after which nothing can differ.
#include <cstddef>
#include <cstring>

#include "core/memory.h"
#include "core/parallel.h"
#include "spots/runs.h"
#include "spots/spots.h"

namespace vesk {

namespace {

// True when columns k - 3 to k of rows y + 1 * side and y + 2 * side are all d,
// row y - side does not continue the stretch over columns k - 3 to k - 1
// (unless it lies outside the image), and column k + 1 shows no d in the
// three rows next to row y on the block's side (unless k is the last column).
// row(r) gives row r's pixels.
template <class Row>
bool blockHolds(const Row& row, std::int32_t width, std::int32_t height, std::int32_t k, std::int32_t y, int side,
                std::uint32_t d) {
    // Column k first: where a border runs on straight, the row next to the
    // pixel already differs there, and most tests end at once.
    const CallerWord* near = row(y + side);
    const CallerWord* far = row(y + 2 * side);
    for (std::int32_t x = k; x >= k - 3; --x)
        if (near[x] != d || far[x] != d) return false;
    const std::int32_t other = y - side;
    if (other >= 0 && other < height) {
        const CallerWord* line = row(other);
        for (std::int32_t x = k - 3; x <= k - 1; ++x)
            if (line[x] == d) return false;
    }
    if (k < width - 1)
        for (int step = 1; step <= 3; ++step)
            if (row(y + step * side)[k + 1] == d) return false;
    return true;
}

// The pass over row y; fill(k, d) makes each fill and says whether it could.
template <class Row, class Fill>
bool jagRow(const Row& row, std::int32_t width, std::int32_t height, std::int32_t y, Fill&& fill) {
    const CallerWord* line = row(y);
    std::int32_t stretch = 1;  // equal pixels ending at column k - 1, from column 2 on
    for (std::int32_t k = 3; k < width; ++k) {
        // most pixels continue a stretch: pass them by in blocks
        const std::int32_t same = equalRun(line, k, width);
        stretch += same;
        k += same;
        if (k >= width) break;
        const std::uint32_t d = line[k - 1];
        const std::int32_t previous = stretch;
        stretch = 1;
        if (previous < 3) continue;
        if ((y >= 3 && blockHolds(row, width, height, k, y, -1, d)) ||
            (y <= height - 4 && blockHolds(row, width, height, k, y, +1, d)))
            if (!fill(k, d)) return false;
    }
    return true;
}

// One fill as a band logged it.
struct Fill {
    std::int32_t pixel;
    std::uint32_t before;
    std::uint32_t after;
};

// A band's log of fills, growing by half.
struct FillLog {
    Array<Fill> fills;
    std::size_t count = 0;
    bool add(const Fill& f) noexcept {
        if (count == fills.size()) {
            Array<Fill> larger;
            if (!larger.allocate(count + count / 2 + 256, false)) return false;
            if (count > 0) std::memcpy(larger.get(), fills.get(), count * sizeof(Fill));
            fills = std::move(larger);
        }
        fills[count++] = f;
        return true;
    }
};

constexpr std::int32_t kHalo = 3;  // rows a row's tests reach on either side

}  // namespace

void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height, int threads) noexcept {
    if (!pixels || width <= 0 || height <= 0) return;
    auto inPlace = [&](std::int32_t r) noexcept { return pixels + static_cast<std::size_t>(r) * width; };
    auto plain = [&](std::int32_t k, std::uint32_t d, std::int32_t y) noexcept {
        inPlace(y)[k] = d;
        return true;
    };
    // Bands of at least seven rows, so that a band's halo rows lie in the
    // bands next to it.
    int bands = bandCount(threads, height, 65536 / width + 1);
    while (bands > 1 && height / bands < 2 * kHalo + 1) --bands;
    const std::size_t w = static_cast<std::size_t>(width);
    // Per band: the rows above it and its own first rows, as before the pass.
    Array<std::uint32_t> halos;
    Array<std::uint32_t> first;  // a row as the first pass left it
    FillLog logs[kMaxThreads];
    if (bands > 1 && halos.allocate(static_cast<std::size_t>(bands) * 2 * kHalo * w, false) &&
        first.allocate(w, false)) {
        auto halo = [&](int band) noexcept { return halos.get() + static_cast<std::size_t>(band) * 2 * kHalo * w; };
        for (int b = 1; b < bands; ++b)
            std::memcpy(halo(b), inPlace(bandStart(height, bands, b) - kHalo), 2 * kHalo * w * sizeof(CallerWord));
        // The rows of band b as its first pass sees them.
        auto rowsOf = [&](int b, bool aboveAsBefore) noexcept {
            const std::int32_t first = bandStart(height, bands, b);
            const std::int32_t end = bandStart(height, bands, b + 1);
            return [=, &halo](std::int32_t r) noexcept -> CallerWord* {
                if (r < first && aboveAsBefore) return halo(b) + static_cast<std::size_t>(r - first + kHalo) * w;
                if (r >= end && b + 1 < bands) return halo(b + 1) + static_cast<std::size_t>(r - end + kHalo) * w;
                return inPlace(r);
            };
        };
        const bool logged =
            forBands(bands, height, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
                const auto row = rowsOf(band, true);
                FillLog& log = logs[band];
                for (std::int32_t y = firstRow; y < endRow; ++y) {
                    CallerWord* line = inPlace(y);
                    const bool done = jagRow(row, width, height, y, [&](std::int32_t k, std::uint32_t d) noexcept {
                        if (!log.add(Fill{static_cast<std::int32_t>(y * w + k), line[k], d})) return false;
                        line[k] = d;
                        return true;
                    });
                    if (!done) return false;
                }
                return true;
            });
        if (logged) {
            for (int b = 1; b < bands; ++b) {
                const std::int32_t firstRow = bandStart(height, bands, b);
                const std::int32_t endRow = bandStart(height, bands, b + 1);
                if (std::memcmp(halo(b), inPlace(firstRow - kHalo), kHalo * w * sizeof(CallerWord)) == 0) continue;
                const FillLog& log = logs[b];
                const auto row = rowsOf(b, false);
                std::size_t undone = 0;  // fills of the rows undone so far, in log order
                std::int32_t undoneEnd = firstRow;
                std::size_t redoFrom = 0;  // first fill of row y
                int alike = 0;
                for (std::int32_t y = firstRow; y < endRow; ++y) {
                    // rows y to y + 3 back as they were
                    for (; undoneEnd < endRow && undoneEnd <= y + kHalo; ++undoneEnd) {
                        const std::int32_t end = (undoneEnd + 1) * width;
                        for (; undone < log.count && log.fills[undone].pixel < end; ++undone)
                            pixels[log.fills[undone].pixel] = log.fills[undone].before;
                    }
                    std::memcpy(first.get(), inPlace(y), w * sizeof(CallerWord));
                    const std::int32_t rowEnd = (y + 1) * width;
                    for (; redoFrom < log.count && log.fills[redoFrom].pixel < rowEnd; ++redoFrom)
                        first[static_cast<std::size_t>(log.fills[redoFrom].pixel - y * width)] =
                            log.fills[redoFrom].after;
                    jagRow(row, width, height, y,
                           [&](std::int32_t k, std::uint32_t d) noexcept { return plain(k, d, y); });
                    alike = std::memcmp(first.get(), inPlace(y), w * sizeof(CallerWord)) == 0 ? alike + 1 : 0;
                    if (alike == kHalo) {
                        // the rest of the band is its first pass again
                        for (std::size_t f = redoFrom; f < undone; ++f) pixels[log.fills[f].pixel] = log.fills[f].after;
                        break;
                    }
                }
            }
            return;
        }
        // A log ran out of memory: every fill undone, and one pass instead.
        for (int b = 0; b < bands; ++b)
            for (std::size_t f = logs[b].count; f-- > 0;) pixels[logs[b].fills[f].pixel] = logs[b].fills[f].before;
    }
    for (std::int32_t y = 0; y < height; ++y)
        jagRow(inPlace, width, height, y, [&](std::int32_t k, std::uint32_t d) noexcept { return plain(k, d, y); });
}

}  // namespace vesk
