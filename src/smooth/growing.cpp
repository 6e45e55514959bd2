// Region growing, the filter's last stage: every Detail pixel becomes the
// mean of the caller's colors over the 4-connected region that grows from it
// through the low-gradient pixels of its 7 x 7 window (grow_kernel.h), with
// the gradient map made piece by piece just ahead of it. Rows are
// independent; where the processor has AVX2 the kernel built for it in
// growing_avx2.cpp takes them.
#include <cstring>

#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/grow_kernel.h"
#include "smooth/wide.h"
#include "smooth/stages.h"

namespace vesk {

void rebuildDetailRows(Word* firstRow, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                       const Gradient* firstMapRow, std::int32_t gradientFloor, std::int32_t first,
                       std::int32_t end) noexcept {
#ifdef VESK_AVX2
    if (hasAvx2()) {
        rebuildRowsWide(firstRow, pixels, width, height, firstMapRow, gradientFloor, first, end);
        return;
    }
#endif
#if defined(VESK_SSE2)
    rebuildRowsWith<BaselineWindows>(firstRow, pixels, width, height, firstMapRow, gradientFloor, first, end);
#else
    struct NoLanes {};
    rebuildRowsWith<NoLanes>(firstRow, pixels, width, height, firstMapRow, gradientFloor, first, end);
#endif
}

void rebuildDetail(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                   const Gradient* map, std::int32_t gradientFloor, int threads) noexcept {
    // A rebuilt pixel reads the caller's pixels, the map and its own mark:
    // rows are independent. How many pixels a row rebuilds varies over a
    // photo, so the rows go out in small pieces.
    const std::int32_t piece = 16384 / width + 1;
    forPieces(bandCount(threads, height, piece), height, piece, [&](std::int32_t first, std::int32_t end, int) noexcept {
        const std::size_t at = static_cast<std::size_t>(first) * static_cast<std::size_t>(width);
        rebuildDetailRows(work + at, pixels, width, height, map + at,
                          gradientFloor, first, end);
    });
}

namespace {

void copyRows(CallerWord* out, const Word* work, std::size_t w, std::int32_t from, std::int32_t to) noexcept {
    std::memcpy(out + static_cast<std::size_t>(from) * w, work + static_cast<std::size_t>(from) * w,
                static_cast<std::size_t>(to - from) * w * sizeof(Word));
}

}  // namespace

bool rebuildDetailMapped(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                         std::int32_t gradientFloor, int threads, CallerWord* out) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    // A piece maps kReach rows beyond its own on either side; pieces of at
    // least 2 kReach + 2 rows keep those apart from the next boundary's.
    const std::int32_t least = 2 * kReach + 2;
    const std::int32_t wanted = 327680 / width;
    const std::int32_t piece = wanted < least ? least : wanted;
    const std::int32_t pieces = (height + piece - 1) / piece;
    const int workers = bandCount(threads, pieces, 1);
    const std::size_t bufferRows = static_cast<std::size_t>(piece) + 2 * kReach;
    const std::size_t edgeRows = 2 * kReach;  // the map rows around one boundary
    Array<Gradient> buffers(static_cast<std::size_t>(workers) * bufferRows * w, false);
    if (!buffers) return false;
    Array<Gradient> edges;
    if (pieces > 1 && !edges.allocate(static_cast<std::size_t>(pieces - 1) * edgeRows * w, false)) return false;

    // Map rows [from, to) into out, from the work image as it is.
    auto mapRows = [&](std::int32_t from, std::int32_t to, Gradient* out) noexcept {
        for (std::int32_t m = from; m < to; ++m) {
            const Word* rows[5];
            for (std::int32_t k = 0; k < 5; ++k) {
                const std::int32_t r = m - 2 + k;
                rows[k] = work + static_cast<std::size_t>(r < 0 ? 0 : r >= height ? height - 1 : r) * w;
            }
            gradientRow(rows, width, out + static_cast<std::size_t>(m - from) * w);
        }
    };
    auto edgeOf = [&](std::int32_t boundary) noexcept {  // boundary = piece index, 1 .. pieces - 1
        return edges.get() + static_cast<std::size_t>(boundary - 1) * edgeRows * w;
    };
    auto edgeEnd = [&](std::int32_t b) noexcept { return b + kReach < height ? b + kReach : height; };
    // The map rows within kReach of each boundary read rows of both pieces:
    // they are made first, before any piece rebuilds a row.
    if (pieces > 1)
        forPieces(workers, pieces - 1, 1, [&](std::int32_t first, std::int32_t, int) noexcept {
            const std::int32_t b = (first + 1) * piece;
            mapRows(b - kReach, edgeEnd(b), edgeOf(first + 1));
        });
    // Then each piece maps the rows only its own rows reach, takes the
    // boundaries' rows and rebuilds.
    forPieces(workers, height, piece, [&](std::int32_t first, std::int32_t end, int thread) noexcept {
        Gradient* buffer = buffers.get() + static_cast<std::size_t>(thread) * bufferRows * w;
        const std::int32_t mapFirst = first > kReach ? first - kReach : 0;
        auto at = [&](std::int32_t row) noexcept { return buffer + static_cast<std::size_t>(row - mapFirst) * w; };
        std::int32_t ownFirst = 0;
        if (first > 0) {
            ownFirst = edgeEnd(first);
            std::memcpy(at(first - kReach), edgeOf(first / piece),
                        static_cast<std::size_t>(ownFirst - (first - kReach)) * w * sizeof(Gradient));
        }
        const std::int32_t ownEnd = end < height ? end - kReach : height;
        if (end < height)
            std::memcpy(at(end - kReach), edgeOf(end / piece),
                        static_cast<std::size_t>(edgeEnd(end) - (end - kReach)) * w * sizeof(Gradient));
        // Row by row: the map rows just ahead of the rebuild, which they
        // read before it changes them; the rows that no other piece reads go
        // out as soon as this piece is done with them, while in cache.
        const std::int32_t from = first > 0 ? first + kReach : 0;
        const std::int32_t to = end < height ? end - kReach : height;
        std::int32_t mapped = ownFirst;
        std::int32_t copied = from;
        for (std::int32_t y = first; y < end; ++y) {
            const std::int32_t need = y + kReach + 1 < ownEnd ? y + kReach + 1 : ownEnd;
            if (mapped < need) {
                mapRows(mapped, need, at(mapped));
                mapped = need;
            }
            rebuildDetailRows(work + static_cast<std::size_t>(y) * w, pixels, width, height, at(y), gradientFloor, y,
                              y + 1);
            const std::int32_t done = y - kReach + 1 < to ? y - kReach + 1 : to;  // rows no longer read here
            if (out && copied < done) {
                copyRows(out, work, w, copied, done);
                copied = done;
            }
        }
        if (out && copied < to) copyRows(out, work, w, copied, to);
    });
    // The rows around the boundaries, once every piece is done.
    if (out && pieces > 1)
        forPieces(workers, pieces - 1, 1, [&](std::int32_t first, std::int32_t, int) noexcept {
            const std::int32_t b = (first + 1) * piece;
            copyRows(out, work, w, b - kReach, edgeEnd(b));
        });
    return true;
}

}  // namespace vesk
