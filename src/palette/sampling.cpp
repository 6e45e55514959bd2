// Block sampling: every 4 x 4 block becomes one colour, the mean of the
// largest of four groups that two levels of a sequential two-means split
// make of its pixels, so a block keeps its dominant colour rather than a blend
// of everything in it. Nothing is allocated per block; the running means use
// a table of their exact rounded steps instead of divisions.
#include <cstdlib>

#include "palette/builder.h"

namespace vesk {
namespace {

// How far a running mean of weight c (1 to 15) moves when one pixel that lies
// d away (-255 to 255) joins it: roundedDivide(mean * c + pixel, c + 1) - mean
// = floor((2d + c) / (2 (c + 1))). Constant data, built by the compiler.
struct MeanSteps {
    std::int8_t step[blockPixels - 1][511];
};

constexpr int floorDivide(int n, int d) {
    const int q = n / d;
    return q * d > n ? q - 1 : q;
}

constexpr MeanSteps makeMeanSteps() {
    MeanSteps t{};
    for (int c = 1; c < blockPixels; ++c)
        for (int d = -255; d <= 255; ++d)
            t.step[c - 1][d + 255] = static_cast<std::int8_t>(floorDivide(2 * d + c, 2 * (c + 1)));
    return t;
}

constexpr MeanSteps meanSteps = makeMeanSteps();

// A seed of the split: a running mean colour and the pixels it stands for.
struct Seed {
    int red, green, blue, count;

    Seed(Word w, int n) noexcept : red(redOf(w)), green(greenOf(w)), blue(blueOf(w)), count(n) {}

    int distance(Word p) const noexcept {
        return 3 * std::abs(redOf(p) - red) + 4 * std::abs(greenOf(p) - green) +
               2 * std::abs(blueOf(p) - blue);
    }
    // mergeWeightedColor(seed, count, p, 1)
    void add(Word p) noexcept {
        const std::int8_t* row = meanSteps.step[count - 1] + 255;
        red += row[redOf(p) - red];
        green += row[greenOf(p) - green];
        blue += row[blueOf(p) - blue];
        ++count;
    }
};

}  // namespace

bool twoMeansSplit(const Word* source, int n, Word* groupA, int& countA, Word* groupB,
                   int& countB) noexcept {
    if (n < 1) return false;
    // The leading run compares whole words, mark byte included.
    int i = 1;
    while (i < n && source[i] == source[0]) ++i;
    if (i == n) {
        for (int k = 0; k < n; ++k) groupA[k] = source[k];
        countA = n;
        countB = 0;
        return true;
    }
    Seed a(source[0], i);
    Seed b(source[i], 1);
    for (int k = i + 1; k < n; ++k) {
        const Word p = source[k];
        if (a.distance(p) < b.distance(p))
            a.add(p);
        else
            b.add(p);
    }
    int na = 0;
    int nb = 0;
    for (int k = 0; k < n; ++k) {
        const Word p = source[k];
        if (a.distance(p) < b.distance(p))
            groupA[na++] = p;
        else
            groupB[nb++] = p;
    }
    countA = na;
    countB = nb;
    return true;
}

Word averageColor(const Word* pixels, int n) noexcept {
    int red = 0;
    int green = 0;
    int blue = 0;
    for (int k = 0; k < n; ++k) {
        red += redOf(pixels[k]);
        green += greenOf(pixels[k]);
        blue += blueOf(pixels[k]);
    }
    return makeWord(roundedDivide(red, n), roundedDivide(green, n), roundedDivide(blue, n));
}

bool PaletteBuilder::sampleBlocks() noexcept {
    for (std::int32_t r = 0; r < blocksDown; ++r)
        for (std::int32_t c = 0; c < blocksAcross; ++c) {
            gatherBlock(blockSide * c, blockSide * r);
            reduceBlock(r * blocksAcross + c);
        }
    return true;
}

void PaletteBuilder::gatherBlock(std::int32_t x, std::int32_t y) noexcept {
    const std::int32_t xEnd = x + blockSide < width ? x + blockSide : width;
    const std::int32_t yEnd = y + blockSide < height ? y + blockSide : height;
    int n = 0;
    for (std::int32_t column = x; column < xEnd; ++column)
        for (std::int32_t row = y; row < yEnd; ++row)
            scratch[n++] = pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                  static_cast<std::size_t>(column)];
    scratchCount = n;
}

void PaletteBuilder::reduceBlock(std::int32_t blockIndex) noexcept {
    Word a[blockPixels], b[blockPixels];
    Word quarters[4][blockPixels];
    int countA = 0, countB = 0;
    int counts[4] = {0, 0, 0, 0};
    twoMeansSplit(scratch, scratchCount, a, countA, b, countB);
    twoMeansSplit(a, countA, quarters[0], counts[0], quarters[1], counts[1]);
    twoMeansSplit(b, countB, quarters[2], counts[2], quarters[3], counts[3]);
    int largest = 0;
    for (int q = 1; q < 4; ++q)
        if (counts[q] > counts[largest]) largest = q;
    blocks[blockIndex].color = averageColor(quarters[largest], counts[largest]);
    blocks[blockIndex].weight = scratchCount;
}

}  // namespace vesk
