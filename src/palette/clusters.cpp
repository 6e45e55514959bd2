// Cluster chains and merging: block colours are chained along each block row,
// each row's clusters are merged into the row below, and the heaviest
// clusters are merged with one another while the light rest is dropped. The
// list keeps the order in which clusters were started, and the sorts are
// stable merge sorts of our own, so equal weights order the same everywhere.
#include "core/parallel.h"
#include "palette/builder.h"

namespace vesk {
namespace {

// Sorts count references heaviest first, equal weights in their given order,
// bottom-up through the room that follows them; returns where they ended
// (items or items + count).
ColorCluster** sortByWeight(ColorCluster** items, std::int32_t count) noexcept {
    ColorCluster** from = items;
    ColorCluster** to = items + count;
    for (std::int32_t width = 1; width < count; width *= 2) {
        for (std::int32_t lo = 0; lo < count; lo += 2 * width) {
            const std::int32_t mid = lo + width < count ? lo + width : count;
            const std::int32_t hi = mid + width < count ? mid + width : count;
            std::int32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) to[k++] = from[i]->weight >= from[j]->weight ? from[i++] : from[j++];
            while (i < mid) to[k++] = from[i++];
            while (j < hi) to[k++] = from[j++];
        }
        ColorCluster** swap = from;
        from = to;
        to = swap;
    }
    return from;
}

}  // namespace

bool PaletteBuilder::chainBand(ClusterList& list, std::int32_t firstRow, std::int32_t endRow,
                               std::int32_t threshold, bool sample) noexcept {
    for (std::int32_t r = firstRow; r < endRow; ++r) {
        // A row is chained right after it is sampled, while its samples are
        // still in the cache.
        if (sample) sampleBlockRows(r, r + 1);
        const std::int32_t first = r * blocksAcross_;
        const std::int32_t end = first + blocksAcross_;
        // The running cluster's mean and weight stay in registers until the
        // cluster ends: each block waits only for the block before it.
        ColorCluster* running = list.append();
        if (!running) return false;
        rowHeads_[r] = running;
        starts_[first] = 1;
        Word color = blocks_[first].color;
        std::int32_t weight = blocks_[first].weight;
        for (std::int32_t b = first + 1; b < end; ++b) {
            const BlockSample block = blocks_[b];
            if (weightedColorDistance(color, block.color) <= threshold) {
                mergeLightColor(color, weight, block.color, block.weight);
                continue;
            }
            running->color = color;
            running->weight = weight;
            running = list.append();
            if (!running) return false;
            starts_[b] = 1;
            color = block.color;
            weight = block.weight;
        }
        running->color = color;
        running->weight = weight;
    }
    return true;
}

bool PaletteBuilder::chainRows(std::int32_t threshold, int threads) noexcept {
    return chainRowsOf(threshold, threads, false);
}

bool PaletteBuilder::sampleAndChainRows(std::int32_t threshold, int threads) noexcept {
    return chainRowsOf(threshold, threads, true);
}

bool PaletteBuilder::chainRowsOf(std::int32_t threshold, int threads, bool sample) noexcept {
    const std::int32_t grain = kBandBlocks / blocksAcross_ + 1;
    const int bands = bandCount(threads, blocksDown_, grain);
    ClusterList lists[kMaxThreads];
    for (int b = 0; b < bands; ++b)
        lists[b].nodeLimit = static_cast<std::int64_t>(bandStart(blocksDown_, bands, b + 1) -
                                                       bandStart(blocksDown_, bands, b)) *
                             blocksAcross_;
    const bool ok = forBands(bands, blocksDown_, [&](std::int32_t begin, std::int32_t end, int band) noexcept {
        return chainBand(lists[band], begin, end, threshold, sample);
    });
    // Row order, whatever order the bands finished in; on failure the chunks
    // are still the builder's to release.
    for (int b = 0; b < bands; ++b) adopt(lists[b]);
    return ok;
}

void PaletteBuilder::mergeVertically(std::int32_t threshold) noexcept {
    for (std::int32_t r = 0; r + 1 < blocksDown_; ++r) {
        const std::uint8_t* upperStarts = starts_.get() + static_cast<std::size_t>(r) * blocksAcross_;
        const std::uint8_t* lowerStarts = upperStarts + blocksAcross_;
        // The rows' clusters in order, from each row's first: a lower cluster
        // only keeps, and an upper one that merges leaves the list with its
        // next reference as it was, so both walks stay on their rows.
        ColorCluster* lower = rowHeads_[r + 1];
        ColorCluster* upperWalk = rowHeads_[r];
        ColorCluster* upper = upperWalk;
        mergeInto(lower, upper, threshold);
        for (std::int32_t c = 1; c < blocksAcross_; ++c) {
            // Where neither row starts a cluster, the pair is the one just
            // tried, and nothing changed it since: the try would end alike.
            if (!(lowerStarts[c] | upperStarts[c])) continue;
            if (lowerStarts[c]) lower = lower->next;
            if (upperStarts[c]) upper = upperWalk = upperWalk->next;
            mergeInto(lower, upper, threshold);
        }
    }
}

bool PaletteBuilder::mergeInto(ColorCluster* keep, ColorCluster*& slot, std::int32_t threshold) noexcept {
    if (!keep || !slot) return false;
    ColorCluster* other = slot;
    if (weightedColorDistance(keep->color, other->color) > threshold) return false;
    mergeWeightedColor(keep->color, keep->weight, other->color, other->weight);
    unlink(other);
    slot = nullptr;
    return true;
}

bool PaletteBuilder::sortClusters() noexcept {
    std::int32_t count = 0;
    for (const ColorCluster* c = clusters_; c; c = c->next) ++count;
    sorted_.reset();
    sortedCount_ = 0;
    if (count == 0) return true;
    // One array: the sorted references, then room for the merge passes.
    if (!sorted_.allocate(2 * static_cast<std::size_t>(count), false)) return false;
    std::int32_t k = 0;
    for (ColorCluster* c = clusters_; c; c = c->next) sorted_[k++] = c;
    ColorCluster** order = sortByWeight(sorted_.get(), count);
    if (order != sorted_.get())
        for (std::int32_t i = 0; i < count; ++i) sorted_[i] = order[i];
    sortedCount_ = count;
    return true;
}

bool PaletteBuilder::mergeHeavyClusters(std::int32_t threshold) noexcept {
    // Only clusters of minPopulation and more can reach the palette, and of
    // those the kHeavyClusterLimit heaviest; a textured photo leaves hundreds
    // of thousands of clusters, nearly all of them light. So the heavy ones
    // are picked out in list order and only they are sorted, which gives
    // them the order a stable sort of all clusters gives them.
    std::int32_t heavy = 0;
    for (const ColorCluster* c = clusters_; c; c = c->next)
        if (c->weight >= minPopulation_) ++heavy;
    Array<ColorCluster*> room;  // the heavy ones in list order, then the sort's two halves
    const std::size_t n = static_cast<std::size_t>(heavy);
    if (heavy > 0 && !room.allocate(3 * n, false)) return false;
    ColorCluster** listed = room.get();
    std::int32_t k = 0;
    for (ColorCluster* c = clusters_; c; c = c->next)
        if (c->weight >= minPopulation_) listed[k++] = c;
    for (std::int32_t i = 0; i < heavy; ++i) listed[n + i] = listed[i];
    ColorCluster** top = heavy > 0 ? sortByWeight(listed + n, heavy) : nullptr;
    const std::int32_t kept = heavy < kHeavyClusterLimit ? heavy : kHeavyClusterLimit;
    for (std::int32_t i = 0; i < kept; ++i) {
        if (!top[i]) continue;
        for (std::int32_t j = i + 1; j < kept; ++j) {
            if (!top[j]) continue;
            if (weightedColorDistance(top[i]->color, top[j]->color) < threshold)
                mergeInto(top[i], top[j], threshold);
        }
    }
    // The list becomes the survivors alone, in their list order: each is
    // marked by a negative weight (every weight is at least 1) and picked
    // out of the listed copy. The dropped nodes stay in their chunks.
    for (std::int32_t i = 0; i < kept; ++i)
        if (top[i]) top[i]->weight = -top[i]->weight;
    clusters_ = tail_ = nullptr;
    for (std::int32_t i = 0; i < heavy; ++i) {
        ColorCluster* c = listed[i];
        if (c->weight >= 0) continue;
        c->weight = -c->weight;
        linkAtTail(clusters_, tail_, c);
    }
    room.reset();
    return sortClusters();
}

}  // namespace vesk
