// The working object of one palette-generation call and the pieces its stage
// files share. The builder owns the block tables, the cluster list (whose
// nodes come from a per-call pool) and the sorted array; its destructor
// gives all of it back, however the call ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/color.h"
#include "core/memory.h"
#include "vesk.h"

namespace vesk {

constexpr int kBlockSide = 4;
constexpr int kBlockPixels = kBlockSide * kBlockSide;
constexpr int kHeavyClusterLimit = 256;   // clusters that may reach the palette
constexpr int kPaletteCapacity = 256;     // room in a generated palette
constexpr int kMaxPaletteEntries = 255;   // what the one-byte count can report
constexpr int kBackgroundCandidates = 5;  // heaviest clusters the border votes on
constexpr Word kBackgroundRole = static_cast<Word>(VESK_ROLE_BACKGROUND) << 24;  // in byte 3
// Bands of block rows hold at least this many blocks (64 K pixels): a
// shorter band is not worth starting a thread for.
constexpr std::int32_t kBandBlocks = 4096;

// One 4 x 4 block reduced to a color (bytes 0 to 2; byte 3 is 0) and the
// number of image pixels in the block.
struct BlockSample {
    Word color;
    std::int32_t weight;
};

// A running weighted mean color in the doubly linked cluster list.
struct ColorCluster {
    Word color;
    std::int32_t weight;
    ColorCluster* previous;
    ColorCluster* next;
};

// Links node after tail, as the list's first when it is empty.
inline void linkAtTail(ColorCluster*& head, ColorCluster*& tail, ColorCluster* node) noexcept {
    node->previous = tail;
    node->next = nullptr;
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
}

// Neighbouring blocks chain at 0.7 of the caller's threshold and clusters
// merge at all of it: a chain moves its running mean block by block and
// would drift far at the full distance.
constexpr double kChainShare = 0.7;
// A palette color stands for at least this share of the pixels (225 per
// million): lighter clusters are stray dots, not colors of the image.
constexpr double kPopulationShare = 0.000225;

// trunc(kChainShare * T) in double precision: the limit for chaining blocks.
inline std::int32_t chainThreshold(std::int32_t threshold) noexcept {
    return static_cast<std::int32_t>(kChainShare * static_cast<double>(threshold));
}

// trunc(pixelCount * kPopulationShare): the least weight a palette color
// stands for.
inline std::int32_t minimumPopulation(std::int32_t pixelCount) noexcept {
    return static_cast<std::int32_t>(static_cast<double>(pixelCount) * kPopulationShare);
}

// Past this total weight a block of at most 16 pixels moves a mean by less
// than half a level: 2 * 16 * 255.
constexpr std::int32_t kLightMergeLimit = 2 * kBlockPixels * 255;

// mergeWeightedColor(color, weight, other, otherWeight) for a light other
// (otherWeight 1 to 16), as its exact shortcut: the rounded mean moves by
// floor((2 * otherWeight * (other - color) + total - 1) / (2 * total)) per
// channel, which is 0 once the total exceeds 8160.
inline void mergeLightColor(Word& color, std::int32_t& weight, Word other,
                            std::int32_t otherWeight) noexcept {
    const std::int32_t total = weight + otherWeight;
    weight = total;
    if (total > kLightMergeLimit) return;
    // floor(n / d), d = 2 * total, by one division for the three channels:
    // n + kShift * d is positive (n >= -8160 and d >= 4), and with
    // m = 2^40 / d + 1 its quotient is ((n + kShift * d) * m) >> 40 exactly,
    // since (n + kShift * d) * d < 2^40 for every d up to 16320. The
    // division depends on the weights alone, so it runs ahead of the colors'
    // chain from block to block.
    constexpr std::int64_t kShift = 2040;
    const std::int64_t d = 2 * static_cast<std::int64_t>(total);
    const std::uint64_t m = (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(d) + 1;
    const std::int64_t base = total - 1 + kShift * d;
    auto step = [&](int mine, int theirs) {
        const std::int64_t n = 2 * otherWeight * (theirs - mine) + base;
        return mine + static_cast<int>((static_cast<std::uint64_t>(n) * m) >> 40) - static_cast<int>(kShift);
    };
    color = makeWord(step(redOf(color), redOf(other)), step(greenOf(color), greenOf(other)),
                      step(blueOf(color), blueOf(other)), markOf(color));
}

// The pixels of one block, unpacked once: whole words (for the leading-run
// test) and the three channels, in gathering order; lanes past the block's
// pixel count are 0.
struct BlockPixels {
    Word word[kBlockPixels];
    std::int16_t red[kBlockPixels];
    std::int16_t green[kBlockPixels];
    std::int16_t blue[kBlockPixels];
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
void orderPalette(CallerWord* colors, std::int32_t* weights, int count) noexcept;

// One step of orderPalette over entries 0 to k; returns k - 1.
int moveMostRedundant(CallerWord* colors, std::int32_t* weights, int k) noexcept;

// Samples runs x 16 full blocks side by side from origin on, with AVX2
// (sampling_avx2.cpp); only called where the processor has it.
constexpr int kAvx2Blocks = 16;
void sampleBlockRunAvx2(const CallerWord* origin, std::size_t stride, BlockSample* out,
                        std::int32_t runs) noexcept;

class PaletteBuilder {
public:
    // Set-up on a width x height image (both positive, product within int32).
    // Never fails: a missing table shows as ready() == false.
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
    void sampleBlocks(int threads = 1) noexcept;
    void gatherBlock(std::int32_t x, std::int32_t y) noexcept;
    void reduceBlock(std::int32_t blockIndex) noexcept;

    // Clusters, each stage with the merge limit it works to. Each block row
    // is chained alone; bands of rows are chained on different threads into
    // lists of their own, joined in row order. False where memory ran out.
    bool chainRows(std::int32_t threshold, int threads = 1) noexcept;
    // sampleBlocks and chainRows in one pass over the block rows.
    bool sampleAndChainRows(std::int32_t threshold, int threads = 1) noexcept;
    void mergeVertically(std::int32_t threshold) noexcept;
    // Merges among the (at most 256) heaviest clusters that reach
    // minPopulation, forgets all others and sorts the survivors.
    bool mergeHeavyClusters(std::int32_t threshold) noexcept;
    // sorted() := the list's clusters, heaviest first, list order on ties.
    bool sortClusters() noexcept;

    // Emission.
    int chooseBackground() const noexcept;
    int emitPalette(CallerWord* palette, std::int32_t* weights) const noexcept;

    // What the stages leave, for a look from outside.
    bool ready() const noexcept { return ready_; }
    std::int32_t blocksAcross() const noexcept { return blocksAcross_; }
    std::int32_t blocksDown() const noexcept { return blocksDown_; }
    std::int32_t minPopulation() const noexcept { return minPopulation_; }
    const Word* scratch() const noexcept { return scratch_; }
    int scratchCount() const noexcept { return scratchCount_; }
    // Writable, so that the cluster stages can be run on chosen samples.
    BlockSample& block(std::int32_t index) noexcept { return blocks_[index]; }
    const ColorCluster* clusters() const noexcept { return clusters_; }
    // The cluster started at a block, or null where the block joined the
    // running cluster; for rows not yet merged into the row below.
    const ColorCluster* blockStart(std::int32_t index) const noexcept;
    std::int32_t sortedCount() const noexcept { return sortedCount_; }
    const ColorCluster* sorted(std::int32_t index) const noexcept { return sorted_[index]; }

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
        ColorCluster* append() noexcept {
            if ((!chunks || chunks->used == chunks->capacity) && !grow()) return nullptr;
            ColorCluster* node = reinterpret_cast<ColorCluster*>(reinterpret_cast<unsigned char*>(chunks) +
                                                                 kNodeOffset) +
                                 chunks->used;
            ++chunks->used;
            node->color = 0;
            node->weight = 0;
            linkAtTail(head, tail, node);
            return node;
        }
        // A new chunk in front of chunks; false when memory runs out.
        bool grow() noexcept;
    };
    // The nodes follow the chunk header, aligned for ColorCluster.
    static constexpr std::size_t kNodeOffset =
        (sizeof(Chunk) + alignof(ColorCluster) - 1) / alignof(ColorCluster) * alignof(ColorCluster);

    void sampleBlockRows(std::int32_t firstRow, std::int32_t endRow) noexcept;
    // The pixels of the block at (x, y) in gathering order, unused lanes 0;
    // returns their count.
    int gatherBlockInto(Word* out, std::int32_t x, std::int32_t y) const noexcept;
    void reduceGathered(const Word* gathered, int count, BlockSample& sample) const noexcept;

    bool chainRowsOf(std::int32_t threshold, int threads, bool sample) noexcept;
    bool chainBand(ClusterList& list, std::int32_t firstRow, std::int32_t endRow, std::int32_t threshold,
                   bool sample) noexcept;
    bool mergeInto(ColorCluster* keep, ColorCluster*& slot, std::int32_t threshold) noexcept;
    // Moves the chunks of list into the builder's and appends its clusters.
    void adopt(ClusterList& list) noexcept;
    void unlink(ColorCluster* cluster) noexcept;

    std::int32_t pixelCount_ = 0;
    Array<BlockSample> blocks_;
    // Where chaining started a cluster (1 a block), and each row's first
    // cluster: a row's clusters follow one another in the list, so these
    // find the cluster of every start, in a sixteenth of the memory that a
    // reference per block would take.
    Array<std::uint8_t> starts_;
    Array<ColorCluster*> rowHeads_;
    Array<ColorCluster*> sorted_;  // sortedCount_ references, then merge room
    std::int32_t sortedCount_ = 0;
    std::int32_t blocksAcross_ = 0;
    std::int32_t blocksDown_ = 0;
    std::int32_t minPopulation_ = 0;
    const CallerWord* pixels_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool ready_ = false;
    Word scratch_[kBlockPixels] = {};
    int scratchCount_ = 0;
    ColorCluster* clusters_ = nullptr;
    Chunk* chunks_ = nullptr;
    ColorCluster* tail_ = nullptr;
};

}  // namespace vesk
