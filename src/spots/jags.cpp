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

#include "core/crew.h"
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

constexpr std::int32_t kHalo = 3;  // rows a row's tests reach on either side

}  // namespace

namespace {

// Bands of at least seven rows, so that a band's halo rows lie in the bands
// next to it.
int jagBands(std::int32_t width, std::int32_t height, int threads) noexcept {
    int bands = bandCount(threads, height, 65536 / width + 1);
    while (bands > 1 && height / bands < 2 * kHalo + 1) --bands;
    return bands;
}

// A band's log holds a fill for every 64 of its pixels; a band that fills
// more sends the pass back to one thread.
std::size_t logRoom(std::int32_t width, std::int32_t height, int bands) noexcept {
    return (static_cast<std::size_t>(height / bands) + 1) * static_cast<std::size_t>(width) / 64 + 64;
}

}  // namespace

bool JagWork::take(std::int32_t width, std::int32_t height, int threads) noexcept {
    bands = width > 0 && height > 0 ? jagBands(width, height, threads) : 1;
    if (bands == 1) return true;
    const std::size_t w = static_cast<std::size_t>(width);
    // Per band: the three rows above it and its own first three, as before the pass.
    if (!halos.allocate(static_cast<std::size_t>(bands) * 2 * kHalo * w, false) || !row.allocate(w, false) ||
        !fills.allocate(static_cast<std::size_t>(bands) * logRoom(width, height, bands), false)) {
        bands = 1;
        return false;
    }
    return true;
}

void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height, int threads) noexcept {
    JagWork work;
    if (!work.take(width, height, threads)) work.bands = 1;
    smoothJags(pixels, width, height, work);
}

void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height, JagWork& work) noexcept {
    if (!pixels || width <= 0 || height <= 0) return;
    auto inPlace = [pixels, width](std::int32_t r) noexcept -> CallerWord* {
        return pixels + static_cast<std::size_t>(r) * width;
    };
    auto plain = [inPlace](std::int32_t k, std::uint32_t d, std::int32_t y) noexcept {
        inPlace(y)[k] = d;
        return true;
    };
    const int bands = work.bands;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t room = bands > 1 ? logRoom(width, height, bands) : 0;
    std::size_t logged[kMaxThreads] = {};
    auto logOf = [&](int band) noexcept { return work.fills.get() + static_cast<std::size_t>(band) * room; };
    if (bands > 1) {
        auto halo = [&](int band) noexcept { return work.halos.get() + static_cast<std::size_t>(band) * 2 * kHalo * w; };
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
        auto pass = [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
                const auto row = rowsOf(band, true);
                JagFill* log = logOf(band);
                std::size_t& count = logged[band];
                for (std::int32_t y = firstRow; y < endRow; ++y) {
                    CallerWord* line = inPlace(y);
                    const bool done = jagRow(row, width, height, y, [&](std::int32_t k, std::uint32_t d) noexcept {
                        if (count == room) return false;
                        log[count++] = JagFill{static_cast<std::int32_t>(y * width + k), line[k], d};
                        line[k] = d;
                        return true;
                    });
                    if (!done) return false;
                }
                return true;
            };
        bool kept = true;
        if (work.crew != nullptr) {
            bool passed[kMaxThreads];
            work.crew->run(bands, [&](int band) noexcept {
                passed[band] = pass(bandStart(height, bands, band), bandStart(height, bands, band + 1), band);
            });
            for (int b = 0; b < bands; ++b) kept = kept && passed[b];
        } else {
            kept = forBands(bands, height, pass);
        }
        if (kept) {
            std::uint32_t* first = work.row.get();  // a row as the first pass left it
            for (int b = 1; b < bands; ++b) {
                const std::int32_t firstRow = bandStart(height, bands, b);
                const std::int32_t endRow = bandStart(height, bands, b + 1);
                if (std::memcmp(halo(b), inPlace(firstRow - kHalo), kHalo * w * sizeof(CallerWord)) == 0) continue;
                const JagFill* fills = logOf(b);
                const std::size_t count = logged[b];
                const auto row = rowsOf(b, false);
                std::size_t undone = 0;  // fills of the rows undone so far, in log order
                std::int32_t undoneEnd = firstRow;
                std::size_t redoFrom = 0;  // first fill of row y
                int alike = 0;
                for (std::int32_t y = firstRow; y < endRow; ++y) {
                    // rows y to y + 3 back as they were
                    for (; undoneEnd < endRow && undoneEnd <= y + kHalo; ++undoneEnd) {
                        const std::int32_t end = (undoneEnd + 1) * width;
                        for (; undone < count && fills[undone].pixel < end; ++undone)
                            pixels[fills[undone].pixel] = fills[undone].before;
                    }
                    std::memcpy(first, inPlace(y), w * sizeof(CallerWord));
                    const std::int32_t rowEnd = (y + 1) * width;
                    for (; redoFrom < count && fills[redoFrom].pixel < rowEnd; ++redoFrom)
                        first[static_cast<std::size_t>(fills[redoFrom].pixel - y * width)] =
                            fills[redoFrom].after;
                    jagRow(row, width, height, y,
                           [&](std::int32_t k, std::uint32_t d) noexcept { return plain(k, d, y); });
                    alike = std::memcmp(first, inPlace(y), w * sizeof(CallerWord)) == 0 ? alike + 1 : 0;
                    if (alike == kHalo) {
                        // the rest of the band is its first pass again
                        for (std::size_t f = redoFrom; f < undone; ++f) pixels[fills[f].pixel] = fills[f].after;
                        break;
                    }
                }
            }
            return;
        }
        // A log ran out of room: every fill undone, and one pass instead.
        for (int b = 0; b < bands; ++b)
            for (std::size_t f = logged[b]; f-- > 0;) pixels[logOf(b)[f].pixel] = logOf(b)[f].before;
    }
    for (std::int32_t y = 0; y < height; ++y)
        jagRow(inPlace, width, height, y, [&](std::int32_t k, std::uint32_t d) noexcept { return plain(k, d, y); });
}

}  // namespace vesk
