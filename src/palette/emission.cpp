// Palette emission: the driver runs the stages with their thresholds, the
// border blocks vote for the background among the five heaviest clusters,
// and the palette is written background first and then reordered so that
// colours lying close to another entry go to the back. Callers that take only
// the first few entries thus get the most distinct colours.
#include "palette/builder.h"

namespace vesk {

int PaletteBuilder::buildPalette(CallerWord* palette, std::int32_t t, bool reorder, int threads) noexcept {
    threshold = t;
    if (!ready) return 0;
    sampleBlocks(threads);
    threshold = chainThreshold(t);
    if (!chainRows(threads)) return 0;
    mergeVertically();
    // The block-to-cluster table has served; freeing it before the sort's
    // references keeps the peak of textured photos, with many clusters, low.
    blockStarts.reset();
    threshold = t;
    if (!sortClusters(threads)) return 0;
    mergeHeavyClusters();
    if (!sortClusters()) return 0;
    std::int32_t weights[paletteCapacity];
    const int count = emitPalette(palette, weights);
    if (reorder) orderPalette(palette, weights, count);
    palette[0] = colorBits(palette[0]) | backgroundRole;
    for (int i = 1; i < count; ++i) palette[i] = colorBits(palette[i]);  // Normal
    return count;
}

int PaletteBuilder::chooseBackground() const noexcept {
    if (sortedCount < 1) return -1;
    const int k = sortedCount < backgroundCandidates ? sortedCount : backgroundCandidates;
    Word candidates[backgroundCandidates];
    for (int c = 0; c < k; ++c) candidates[c] = sorted[c]->color;
    int votes[backgroundCandidates] = {0, 0, 0, 0, 0};
    auto vote = [&](std::int32_t b) {
        const Word colour = blocks[b].color;
        int best = 0;
        int bestDistance = 10000;
        for (int c = 0; c < k; ++c) {
            const int d = weightedColorDistance(colour, candidates[c]);
            if (d < bestDistance) {
                bestDistance = d;
                best = c;
            }
        }
        ++votes[best];
    };
    // Only the counts matter, so the border is walked row by row and the
    // side columns of the inner rows on their own.
    const std::int32_t lastRow = blocksDown - 1;
    const std::int32_t lastColumn = blocksAcross - 1;
    for (std::int32_t c = 0; c <= lastColumn; ++c) vote(c);
    if (lastRow > 0)
        for (std::int32_t c = 0; c <= lastColumn; ++c) vote(lastRow * blocksAcross + c);
    for (std::int32_t r = 1; r < lastRow; ++r) {
        vote(r * blocksAcross);
        if (lastColumn > 0) vote(r * blocksAcross + lastColumn);
    }
    int winner = 0;
    for (int c = 1; c < k; ++c)
        if (votes[c] > votes[winner]) winner = c;
    return winner;
}

int PaletteBuilder::emitPalette(CallerWord* palette, std::int32_t* weights) const noexcept {
    const int background = chooseBackground();
    int count = 0;
    if (background != -1) {
        palette[0] = colorBits(sorted[background]->color) | backgroundRole;
        weights[0] = sorted[background]->weight;
        count = 1;
    }
    // The count is one byte: of 256 survivors the last in emission order is
    // left out.
    for (std::int32_t i = 0; i < sortedCount && count < maxPaletteEntries; ++i) {
        if (i == background) continue;
        palette[count] = colorBits(sorted[i]->color);
        weights[count] = sorted[i]->weight;
        ++count;
    }
    return count;
}

void orderPalette(CallerWord* colours, std::int32_t* weights, int count) noexcept {
    if (count <= 2) return;
    int k = count - 1;
    while (k > 1) k = moveMostRedundant(colours, weights, k);
}

int moveMostRedundant(CallerWord* colours, std::int32_t* weights, int k) noexcept {
    int first = 0;
    int second = 1;
    int bestDistance = 10000000;
    for (int i = 0; i <= k; ++i)
        for (int j = i + 1; j <= k; ++j) {
            const int d = weightedColorDistance(colours[i], colours[j]);
            if (d < bestDistance) {
                bestDistance = d;
                first = i;
                second = j;
            }
        }
    // The lighter of the pair moves (the later one on equal weights); the
    // background never does.
    int moved;
    if (weights[first] < weights[second] && first != 0) {
        moved = first;
        weights[second] += weights[first];
    } else {
        moved = second;
        weights[first] += weights[second];
    }
    const Word colour = colours[moved];
    const std::int32_t weight = weights[moved];
    for (int i = moved; i < k; ++i) {
        colours[i] = colours[i + 1];
        weights[i] = weights[i + 1];
    }
    colours[k] = colour;
    weights[k] = weight;
    return k - 1;
}

}  // namespace vesk
