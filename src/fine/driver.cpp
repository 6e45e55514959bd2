// The fine method's driver: bins, split, refinement, order; and the
// reduction, which maps by the method's own nearest-entry mapping.
#include "fine/fine.h"

#include "fine/crew.h"
#include "fine/stages.h"
#include "core/memory.h"
#include "core/parallel.h"

namespace vesk {

namespace {

int choosePalette(std::uint32_t* palette, std::int32_t count, const std::uint32_t* pixels, std::int32_t width,
                  std::int32_t height, const FineOptions& options, fine::RowCounts* counts) noexcept {
    std::int32_t pixelCount = 0;
    if (!palette || !pixels || count < 1 || count > kFineMaxEntries ||
        !pixelCountOf(width, height, pixelCount))
        return 0;
    const int threads = usableThreads(options.threads);
    Array<fine::Bin> bins;
    std::int32_t binCount = 0;
    // Counts made ahead hold the bins of an image without a mask; when they
    // cannot give them, the pixels do.
    if (!(counts && !options.mask && counts->bins(bins, binCount, threads)) &&
        !fine::collectBins(pixels, width, height, options.mask, bins, binCount, threads))
        return 0;
    // Split and refinement share one crew: their passes over the bins are
    // many and short.
    Word entries[kFineMaxEntries];
    int n = 0;
    bool spreadTail = false;
    const bool chosen = fine::withCrew(bandCount(threads, binCount, fine::kCrewGrain), [&](fine::Crew* crew) {
        n = fine::splitBoxes(bins.get(), binCount, count, entries, crew);
        if (n < 1) return false;
        // An image of at most count colours keeps them all, exactly as they are.
        return binCount <= n || fine::refineEntries(bins.get(), binCount, entries, n, spreadTail, crew);
    });
    if (!chosen) return 0;
    const std::uint8_t* mask = options.mask;
    if (mask) {
        std::int32_t i = 0;
        while (i < pixelCount && !mask[i]) ++i;
        if (i == pixelCount) mask = nullptr;  // as for the bins: all count
    }
    if (spreadTail && !fine::polishTail(bins.get(), binCount, pixels, width, height,
                                        fine::rowStepOf(width, height), mask, entries, n))
        return 0;
    if (!fine::orderEntries(bins.get(), binCount, pixels, width, height, options.mask, entries, n))
        return 0;
    if (!fine::reachEveryEntry(pixels, width, height, fine::rowStepOf(width, height), mask, entries, n))
        return 0;
    for (int i = 0; i < n; ++i) palette[i] = entries[i];
    return n;
}

}  // namespace

int finePalette(std::uint32_t* palette, std::int32_t count, const std::uint32_t* pixels,
                std::int32_t width, std::int32_t height, const FineOptions& options) noexcept {
    return choosePalette(palette, count, pixels, width, height, options, nullptr);
}

int finePaletteCounted(std::uint32_t* palette, std::int32_t count, fine::RowCounts& counts,
                       const std::uint32_t* pixels, std::int32_t width, std::int32_t height,
                       const FineOptions& options) noexcept {
    return choosePalette(palette, count, pixels, width, height, options, &counts);
}

int fineReduce(std::uint32_t* pixels, std::int32_t width, std::int32_t height, std::int32_t count,
               const FineOptions& options) noexcept {
    std::uint32_t palette[kFineMaxEntries];
    const int n = finePalette(palette, count, pixels, width, height, options);
    if (n < 1) return 0;
    const std::int32_t pixelCount = width * height;
    if (!fineMap(pixels, pixelCount, palette, n, options.threads)) return 0;
    // Colours delivered: the entries some pixel now holds.
    bool seen[kFineMaxEntries] = {};
    int delivered = 0;
    Word previous = ~0u;
    for (std::int32_t i = 0; i < pixelCount; ++i) {
        const Word w = colorBits(pixels[i]);
        if (w == previous) continue;
        previous = w;
        for (int e = 0; e < n; ++e)
            if (colorBits(palette[e]) == w) {
                if (!seen[e]) seen[e] = true, ++delivered;
                break;
            }
        if (delivered == n) break;
    }
    return delivered;
}

}  // namespace vesk
