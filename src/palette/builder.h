// The working object of one palette-generation call and the pieces its stage
// files share. The builder owns the block tables, the cluster list (whose
// nodes come from a per-call pool) and the sorted array; its destructor
// gives all of it back, however the call ends.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/memory.h"
#include "vesk.h"

namespace vesk {

constexpr int blockSide = 4;
constexpr int blockPixels = blockSide * blockSide;
constexpr int heavyClusterLimit = 256;   // clusters that may reach the palette
constexpr int paletteCapacity = 256;     // room in a generated palette
constexpr int maxPaletteEntries = 255;   // what the one-byte count can report
constexpr int backgroundCandidates = 5;  // heaviest clusters the border votes on
constexpr Word backgroundRole = static_cast<Word>(Background) << 24;  // in byte 3

// One 4 x 4 block reduced to a colour (bytes 0 to 2; byte 3 is 0) and the
// number of image pixels in the block.
struct BlockSample {
    Word color;
    std::int32_t weight;
};

// A running weighted mean colour in the doubly linked cluster list.
struct ColorCluster {
    Word color;
    std::int32_t weight;
    ColorCluster* previous;
    ColorCluster* next;
};

// trunc(0.7 * T) in double precision: the limit for chaining blocks.
inline std::int32_t chainThreshold(std::int32_t threshold) noexcept {
    return static_cast<std::int32_t>(0.7 * static_cast<double>(threshold));
}

// trunc(pixelCount * 0.000225): the least weight a palette colour stands for.
inline std::int32_t minimumPopulation(std::int32_t pixelCount) noexcept {
    return static_cast<std::int32_t>(static_cast<double>(pixelCount) * 0.000225);
}

// mergeWeightedColor(colour, weight, other, otherWeight) for a light other
// (otherWeight 1 to 16), as its exact shortcut: the rounded mean moves by
// floor((2 * otherWeight * (other - colour) + total - 1) / (2 * total)) per
// channel, which is 0 once the total exceeds 8160.
inline void mergeLightColor(Word& colour, std::int32_t& weight, Word other,
                            std::int32_t otherWeight) noexcept {
    const std::int32_t total = weight + otherWeight;
    weight = total;
    if (total > 2 * blockPixels * 255) return;
    auto step = [&](int mine, int theirs) {
        const int numerator = 2 * otherWeight * (theirs - mine) + total - 1;
        const int denominator = 2 * total;
        // floor division of a possibly negative numerator
        const int q = numerator / denominator;
        return mine + (q * denominator > numerator ? q - 1 : q);
    };
    colour = makeWord(step(redOf(colour), redOf(other)), step(greenOf(colour), greenOf(other)),
                      step(blueOf(colour), blueOf(other)), markOf(colour));
}

// The pixels of one block, unpacked once: whole words (for the leading-run
// test) and the three channels, in gathering order; lanes past the block's
// pixel count are 0.
struct BlockPixels {
    Word word[blockPixels];
    std::int16_t red[blockPixels];
    std::int16_t green[blockPixels];
    std::int16_t blue[blockPixels];
};

// Splits the block pixels whose positions are set in members (in position
// order) by a sequential two-means pass and one reassignment pass into the
// groups groupA and groupB, again position masks. False, and nothing
// written, when members is empty.
bool twoMeansSplit(const BlockPixels& block, std::uint32_t members, std::uint32_t& groupA,
                   std::uint32_t& groupB) noexcept;

// Per-channel rounded mean of the (at least one) member pixels; byte 3 is 0.
Word averageColor(const BlockPixels& block, std::uint32_t members) noexcept;

// Reorders the first count palette entries (and their weights) so that
// entries close to another one move to the back; entry 0 stays first.
void orderPalette(CallerWord* colours, std::int32_t* weights, int count) noexcept;

// One step of orderPalette over entries 0 to k; returns k - 1.
int moveMostRedundant(CallerWord* colours, std::int32_t* weights, int k) noexcept;

class PaletteBuilder {
public:
    // Set-up on a width x height image (both positive, product within int32).
    // Never fails: a missing table shows as ready == false.
    PaletteBuilder(const CallerWord* pixels, std::int32_t width, std::int32_t height) noexcept;
    ~PaletteBuilder();  // release
    PaletteBuilder(const PaletteBuilder&) = delete;
    PaletteBuilder& operator=(const PaletteBuilder&) = delete;

    // The driver: writes the palette and returns its count, or 0 without
    // writing anything when memory runs out. Sampling and chaining run on up
    // to `threads` threads (a usableThreads count).
    int buildPalette(CallerWord* palette, std::int32_t threshold, bool reorder, int threads = 1) noexcept;

    // Block sampling. Every block row depends on its pixels alone, so bands
    // of block rows may be sampled on different threads.
    bool sampleBlocks(int threads = 1) noexcept;
    void sampleBlockRows(std::int32_t firstRow, std::int32_t endRow) noexcept;
    void gatherBlock(std::int32_t x, std::int32_t y) noexcept;
    void reduceBlock(std::int32_t blockIndex) noexcept;
    // The pixels of the block at (x, y) in gathering order, unused lanes 0;
    // returns their count.
    int gatherBlockInto(Word* out, std::int32_t x, std::int32_t y) const noexcept;
    void reduceGathered(const Word* gathered, int count, BlockSample& sample) const noexcept;

    // Clusters. Each block row is chained alone; bands of rows are chained
    // on different threads into lists of their own, joined in row order.
    void startCluster(ColorCluster* cluster, std::int32_t blockIndex) noexcept;
    bool absorbBlock(ColorCluster* cluster, std::int32_t blockIndex) noexcept;
    bool chainRows(int threads = 1) noexcept;
    bool mergeVertically() noexcept;
    bool mergeInto(ColorCluster* keep, ColorCluster*& slot) noexcept;
    // The first passes of the sort, those within aligned blocks, may run in
    // bands of blocks on up to `threads` threads: the same arrays result.
    bool sortClusters(int threads = 1) noexcept;
    bool mergeHeavyClusters() noexcept;
    void dropCluster(ColorCluster*& slot) noexcept;

    // Emission.
    int chooseBackground() const noexcept;
    int emitPalette(CallerWord* palette, std::int32_t* weights) const noexcept;

    std::int32_t pixelCount = 0;
    Array<BlockSample> blocks;
    Array<ColorCluster*> blockStarts;
    Array<ColorCluster*> sorted;  // sortedCount references, then merge room
    std::int32_t sortedCount = 0;
    std::int32_t blocksAcross = 0;
    std::int32_t blocksDown = 0;
    std::int32_t minPopulation = 0;
    const CallerWord* pixels = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool ready = false;
    Word scratch[blockPixels] = {};
    int scratchCount = 0;
    std::int32_t threshold = 0;
    ColorCluster* clusters = nullptr;

private:
    // Nodes are cut from chunks obtained as a list grows; a removed node is
    // simply forgotten until release returns the chunks.
    struct Chunk {
        Chunk* next;
        std::int32_t capacity;
        std::int32_t used;
        // ColorCluster nodes follow the header
    };
    // A cluster list with the chunks of its nodes, for at most nodeLimit nodes.
    struct ClusterList {
        ColorCluster* head = nullptr;
        ColorCluster* tail = nullptr;
        Chunk* chunks = nullptr;
        std::int64_t nodesObtained = 0;
        std::int64_t nodeLimit = 0;
        // A node for a new cluster appended at the tail; null when memory
        // runs out.
        ColorCluster* append() noexcept;
    };
    bool chainBand(ClusterList& list, std::int32_t firstRow, std::int32_t endRow) noexcept;
    // Moves the chunks of list into the builder's and appends its clusters.
    void adopt(ClusterList& list) noexcept;
    void unlink(ColorCluster* cluster) noexcept;

    Chunk* chunks_ = nullptr;
    ColorCluster* tail_ = nullptr;
};

}  // namespace vesk
