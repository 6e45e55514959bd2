// Cluster chains and merging: block colours are chained along each block row,
// each row's clusters are merged into the row below, and the heaviest
// clusters are merged with one another while the light rest is dropped. The
// list keeps the order in which clusters were started, and the sort is a
// stable merge sort of our own, so equal weights order the same everywhere.
#include "core/parallel.h"
#include "palette/builder.h"

namespace vesk {

void PaletteBuilder::startCluster(ColorCluster* cluster, std::int32_t blockIndex) noexcept {
    cluster->color = blocks[blockIndex].color;
    cluster->weight = blocks[blockIndex].weight;
    blockStarts[blockIndex] = cluster;
}

bool PaletteBuilder::absorbBlock(ColorCluster* cluster, std::int32_t blockIndex) noexcept {
    const BlockSample& block = blocks[blockIndex];
    if (weightedColorDistance(cluster->color, block.color) > threshold) return false;
    mergeLightColor(cluster->color, cluster->weight, block.color, block.weight);
    return true;
}

bool PaletteBuilder::chainBand(ClusterList& list, std::int32_t firstRow, std::int32_t endRow) noexcept {
    for (std::int32_t r = firstRow; r < endRow; ++r) {
        const std::int32_t first = r * blocksAcross;
        ColorCluster* running = list.append();
        if (!running) return false;
        startCluster(running, first);
        for (std::int32_t b = first + 1; b < first + blocksAcross; ++b) {
            if (absorbBlock(running, b)) continue;
            running = list.append();
            if (!running) return false;
            startCluster(running, b);
        }
    }
    return true;
}

bool PaletteBuilder::chainRows(int threads) noexcept {
    // About 64 K pixels of blocks per band at least.
    const std::int32_t grain = 4096 / blocksAcross + 1;
    const int bands = bandCount(threads, blocksDown, grain);
    ClusterList lists[maxThreads];
    for (int b = 0; b < bands; ++b)
        lists[b].nodeLimit = static_cast<std::int64_t>(bandStart(blocksDown, bands, b + 1) -
                                                       bandStart(blocksDown, bands, b)) *
                             blocksAcross;
    const bool ok = forBands(bands, blocksDown, [&](std::int32_t begin, std::int32_t end, int band) noexcept {
        return chainBand(lists[band], begin, end);
    });
    // Row order, whatever order the bands finished in; on failure the chunks
    // are still the builder's to release.
    for (int b = 0; b < bands; ++b) adopt(lists[b]);
    return ok;
}

bool PaletteBuilder::mergeVertically() noexcept {
    for (std::int32_t r = 0; r + 1 < blocksDown; ++r) {
        ColorCluster* const* upperRow = blockStarts.get() + static_cast<std::size_t>(r) * blocksAcross;
        ColorCluster* const* lowerRow = upperRow + blocksAcross;
        ColorCluster* upper = upperRow[0];
        ColorCluster* lower = lowerRow[0];
        mergeInto(lower, upper);
        for (std::int32_t c = 1; c < blocksAcross; ++c) {
            if (lowerRow[c]) lower = lowerRow[c];
            if (upperRow[c]) upper = upperRow[c];
            mergeInto(lower, upper);
        }
    }
    return true;
}

bool PaletteBuilder::mergeInto(ColorCluster* keep, ColorCluster*& slot) noexcept {
    if (!keep || !slot) return false;
    ColorCluster* other = slot;
    if (weightedColorDistance(keep->color, other->color) > threshold) return false;
    mergeWeightedColor(keep->color, keep->weight, other->color, other->weight);
    unlink(other);
    slot = nullptr;
    return true;
}

bool PaletteBuilder::sortClusters(int threads) noexcept {
    std::int32_t count = 0;
    for (const ColorCluster* c = clusters; c; c = c->next) ++count;
    sorted.reset();
    sortedCount = 0;
    if (count == 0) return true;
    // One array: the sorted references, then room for the merge passes.
    if (!sorted.allocate(2 * static_cast<std::size_t>(count), false)) return false;
    ColorCluster** from = sorted.get();
    ColorCluster** to = from + count;
    std::int32_t k = 0;
    for (ColorCluster* c = clusters; c; c = c->next) from[k++] = c;
    // Bottom-up merge sort, heaviest first; on equal weights the left run
    // goes first, which keeps list order.
    auto pass = [count](ColorCluster* const* in, ColorCluster** out, std::int32_t width, std::int32_t first,
                        std::int32_t end) noexcept {
        for (std::int32_t lo = first; lo < end; lo += 2 * width) {
            const std::int32_t mid = lo + width < count ? lo + width : count;
            const std::int32_t hi = mid + width < count ? mid + width : count;
            std::int32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) out[k++] = in[i]->weight >= in[j]->weight ? in[i++] : in[j++];
            while (i < mid) out[k++] = in[i++];
            while (j < hi) out[k++] = in[j++];
        }
    };
    std::int32_t width = 1;
    // Passes whose runs stay inside aligned blocks of `block` references do
    // the same work block by block, so bands of blocks run them at once.
    const int bands = bandCount(threads, count, 1 << 15);
    if (bands > 1) {
        std::int32_t block = 1;
        while (block < count / bands) block *= 2;
        const std::int32_t blocks = (count + block - 1) / block;
        int passes = 0;
        for (std::int32_t w = 1; w < block && w < count; w *= 2) ++passes;
        forBands(bandCount(bands, blocks, 1), blocks, [&](std::int32_t firstBlock, std::int32_t endBlock, int) noexcept {
            const std::int32_t first = firstBlock * block;
            const std::int32_t end = endBlock * block < count ? endBlock * block : count;
            ColorCluster** in = from;
            ColorCluster** out = to;
            for (std::int32_t w = 1; w < block && w < count; w *= 2) {
                pass(in, out, w, first, end);
                ColorCluster** swap = in;
                in = out;
                out = swap;
            }
            return true;
        });
        for (int p = 0; p < passes; ++p) {
            ColorCluster** swap = from;
            from = to;
            to = swap;
            width *= 2;
        }
    }
    for (; width < count; width *= 2) {
        pass(from, to, width, 0, count);
        ColorCluster** swap = from;
        from = to;
        to = swap;
    }
    if (from != sorted.get())
        for (std::int32_t i = 0; i < count; ++i) sorted[i] = from[i];
    sortedCount = count;
    return true;
}

bool PaletteBuilder::mergeHeavyClusters() noexcept {
    std::int32_t top = 0;
    while (top < sortedCount && top < heavyClusterLimit && sorted[top]->weight >= minPopulation)
        ++top;
    for (std::int32_t i = 0; i < top; ++i) {
        if (!sorted[i]) continue;
        for (std::int32_t j = i + 1; j < top; ++j) {
            if (!sorted[j]) continue;
            if (weightedColorDistance(sorted[i]->color, sorted[j]->color) < threshold)
                mergeInto(sorted[i], sorted[j]);
        }
    }
    for (std::int32_t k = top; k < sortedCount; ++k) dropCluster(sorted[k]);
    return true;
}

void PaletteBuilder::dropCluster(ColorCluster*& slot) noexcept {
    if (!slot) return;
    unlink(slot);
    slot = nullptr;
}

}  // namespace vesk
