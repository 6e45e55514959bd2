// Palette emission: the border blocks vote for the background among the five
// heaviest clusters, and the palette is written background first and then
// reordered so that colors lying close to another entry go to the back.
// Callers that take only the first few entries thus get the most distinct
// colors.
#include "palette/builder.h"

namespace vesk {
namespace {

// Farther than any two colors lie (2295 at most): the first candidate
// compared is always nearer.
constexpr int kBeyondAnyDistance = 10000;

}  // namespace

int PaletteBuilder::chooseBackground() const noexcept {
    if (sortedCount_ < 1) return -1;
    const int k = sortedCount_ < kBackgroundCandidates ? sortedCount_ : kBackgroundCandidates;
    Word candidates[kBackgroundCandidates];
    for (int c = 0; c < k; ++c) candidates[c] = sorted_[c]->color;
    int votes[kBackgroundCandidates] = {0, 0, 0, 0, 0};
    auto vote = [&](std::int32_t b) {
        const Word color = blocks_[b].color;
        int best = 0;
        int bestDistance = kBeyondAnyDistance;
        for (int c = 0; c < k; ++c) {
            const int d = weightedColorDistance(color, candidates[c]);
            if (d < bestDistance) {
                bestDistance = d;
                best = c;
            }
        }
        ++votes[best];
    };
    // Only the counts matter, so the border is walked row by row and the
    // side columns of the inner rows on their own.
    const std::int32_t lastRow = blocksDown_ - 1;
    const std::int32_t lastColumn = blocksAcross_ - 1;
    for (std::int32_t c = 0; c <= lastColumn; ++c) vote(c);
    if (lastRow > 0)
        for (std::int32_t c = 0; c <= lastColumn; ++c) vote(lastRow * blocksAcross_ + c);
    for (std::int32_t r = 1; r < lastRow; ++r) {
        vote(r * blocksAcross_);
        if (lastColumn > 0) vote(r * blocksAcross_ + lastColumn);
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
        palette[0] = colorBits(sorted_[background]->color) | kBackgroundRole;
        weights[0] = sorted_[background]->weight;
        count = 1;
    }
    // The count is one byte: of 256 survivors the last in emission order is
    // left out.
    for (std::int32_t i = 0; i < sortedCount_ && count < kMaxPaletteEntries; ++i) {
        if (i == background) continue;
        palette[count] = colorBits(sorted_[i]->color);
        weights[count] = sorted_[i]->weight;
        ++count;
    }
    return count;
}

void orderPalette(CallerWord* colors, std::int32_t* weights, int count) noexcept {
    if (count <= 2) return;
    int k = count - 1;
    while (k > 1) k = moveMostRedundant(colors, weights, k);
}

int moveMostRedundant(CallerWord* colors, std::int32_t* weights, int k) noexcept {
    int first = 0;
    int second = 1;
    int bestDistance = kBeyondAnyDistance;
    for (int i = 0; i <= k; ++i)
        for (int j = i + 1; j <= k; ++j) {
            const int d = weightedColorDistance(colors[i], colors[j]);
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
    const Word color = colors[moved];
    const std::int32_t weight = weights[moved];
    for (int i = moved; i < k; ++i) {
        colors[i] = colors[i + 1];
        weights[i] = weights[i + 1];
    }
    colors[k] = color;
    weights[k] = weight;
    return k - 1;
}

}  // namespace vesk
