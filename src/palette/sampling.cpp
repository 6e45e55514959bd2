// Block sampling: every 4 x 4 block becomes one colour, the mean of the
// largest of four groups that two levels of a sequential two-means split make
// of its pixels, so a block keeps its dominant colour rather than a blend.
// Groups are bit masks of pixel positions and the running means step through
// a table of their exact rounded moves, so nothing is allocated or divided per
// block. Runs of full blocks go through vector lanes side by side
// (sampling_lanes.h: eight blocks a vector with SSE2, sixteen with AVX2
// where the processor has it), bit for bit as each block alone would.
#include <cstring>

#include "core/parallel.h"
#include "core/simd.h"
#include "palette/builder.h"
#include "palette/sampling_lanes.h"

namespace vesk {
namespace {

// How far a running mean of weight c (1 to 15) moves when one pixel that lies
// d away (-255 to 255) joins it: roundedDivide(mean * c + pixel, c + 1) - mean
// = floor((2d + c) / (2 (c + 1))). Constant data, built by the compiler; whole
// ints load faster here than bytes would.
struct MeanSteps {
    std::int32_t step[kBlockPixels - 1][511];
};

constexpr int floorDivide(int n, int d) {
    const int q = n / d;
    return q * d > n ? q - 1 : q;
}

constexpr MeanSteps makeMeanSteps() {
    MeanSteps t{};
    for (int c = 1; c < kBlockPixels; ++c)
        for (int d = -255; d <= 255; ++d)
            t.step[c - 1][d + 255] = static_cast<std::int32_t>(floorDivide(2 * d + c, 2 * (c + 1)));
    return t;
}

constexpr MeanSteps kMeanSteps = makeMeanSteps();

// The mean to the nearest level, exact halves down (roundedDivide(sum, n)),
// for a sum of n bytes, n 1 to 16, as
// floor((2 sum + n - 1) / (2 n)) by a multiplication; exact for every such
// sum, which the compiler checks below.
constexpr std::int32_t meanHalvesDownReciprocal(int n) { return (1 << 18) / (2 * n) + 1; }

constexpr int meanHalvesDown(int sum, int n) {
    return static_cast<int>((static_cast<std::int32_t>(2 * sum + n - 1) * meanHalvesDownReciprocal(n)) >> 18);
}

constexpr bool meansAreExact() {
    for (int n = 1; n <= kBlockPixels; ++n)
        for (int sum = 0; sum <= 255 * n; ++sum) {
            const int q = sum / n;  // roundedDivide(sum, n), spelled out for the compiler
            if (meanHalvesDown(sum, n) != (2 * (sum - q * n) > n ? q + 1 : q)) return false;
        }
    return true;
}
static_assert(meansAreExact(), "the reciprocal mean equals roundedDivide");

inline int absolute(int v) noexcept { return v < 0 ? -v : v; }

// A seed of the split: a running mean colour and the pixels it stands for.
struct Seed {
    int red, green, blue, count;

    int distance(int r, int g, int b) const noexcept {
        return 3 * absolute(r - red) + 4 * absolute(g - green) + 2 * absolute(b - blue);
    }
};

// Bytes of 0 or 1 into the bits of a 16-bit mask: the multiplication moves
// byte i's bit to bit 56 + i without carries (words are little-endian, as
// everywhere here).
inline std::uint32_t maskOf(const std::uint8_t* flags) noexcept {
    std::uint64_t low, high;
    std::memcpy(&low, flags, 8);
    std::memcpy(&high, flags + 8, 8);
    constexpr std::uint64_t kGather = 0x0102040810204080ull;
    return static_cast<std::uint32_t>((low * kGather) >> 56) |
           static_cast<std::uint32_t>((high * kGather) >> 56) << 8;
}

// The positions whose whole word is w.
inline std::uint32_t equalWords(const BlockPixels& block, Word w) noexcept {
    std::uint8_t equal[kBlockPixels];
    for (int k = 0; k < kBlockPixels; ++k) equal[k] = block.word[k] == w ? 1 : 0;
    return maskOf(equal);
}

// The positions (of all 16 lanes) whose pixel is strictly nearer seed a than
// seed b. Plain loops over fixed lanes, so the compiler can vectorise them.
std::uint32_t nearerToFirst(const BlockPixels& block, const Seed& a, const Seed& b) noexcept {
    std::uint8_t nearer[kBlockPixels];
    for (int k = 0; k < kBlockPixels; ++k) {
        const int r = block.red[k], g = block.green[k], bl = block.blue[k];
        nearer[k] = a.distance(r, g, bl) < b.distance(r, g, bl) ? 1 : 0;
    }
    return maskOf(nearer);
}

}  // namespace

bool twoMeansSplit(const BlockPixels& block, std::uint32_t members, std::uint32_t& groupA,
                   std::uint32_t& groupB) noexcept {
    if (!members) return false;
    // The leading run compares whole words, mark byte included: it is every
    // member before the first one whose word differs from the first member's.
    const int first = lowestBit(members);
    const std::uint32_t differ = members & ~equalWords(block, block.word[first]);
    if (!differ) {
        groupA = members;
        groupB = 0;
        return true;
    }
    const int second = lowestBit(differ);
    const int run = bitCount(members & ((1u << second) - 1));
    std::uint32_t rest = members & ~((2u << second) - 1);
    Seed a{block.red[first], block.green[first], block.blue[first], run};
    Seed b{block.red[second], block.green[second], block.blue[second], 1};
    // mergeWeightedColor(seed, count, pixel, 1) into the nearer seed, B on
    // ties. Both moves are formed and a mask keeps one: photos make the
    // choice too irregular for a branch.
    const std::int32_t* stepsA = kMeanSteps.step[a.count - 1] + 255;
    const std::int32_t* stepsB = kMeanSteps.step[0] + 255;
    for (; rest; rest &= rest - 1) {
        const int k = lowestBit(rest);
        const int r = block.red[k], g = block.green[k], bl = block.blue[k];
        const int toA = -static_cast<int>(a.distance(r, g, bl) < b.distance(r, g, bl));
        const int toB = ~toA;
        a.red += stepsA[r - a.red] & toA;
        a.green += stepsA[g - a.green] & toA;
        a.blue += stepsA[bl - a.blue] & toA;
        b.red += stepsB[r - b.red] & toB;
        b.green += stepsB[g - b.green] & toB;
        b.blue += stepsB[bl - b.blue] & toB;
        stepsA += 511 & toA;
        stepsB += 511 & toB;
    }
    const std::uint32_t nearer = nearerToFirst(block, a, b);
    groupA = members & nearer;
    groupB = members & ~nearer;
    return true;
}

Word averageColor(const BlockPixels& block, std::uint32_t members) noexcept {
    int red = 0;
    int green = 0;
    int blue = 0;
    for (int k = 0; k < kBlockPixels; ++k) {
        const int in = -static_cast<int>((members >> k) & 1u);
        red += block.red[k] & in;
        green += block.green[k] & in;
        blue += block.blue[k] & in;
    }
    const int n = bitCount(members);
    return makeWord(meanHalvesDown(red, n), meanHalvesDown(green, n), meanHalvesDown(blue, n));
}

void PaletteBuilder::sampleBlocks(int threads) noexcept {
    const std::int32_t grain = kBandBlocks / blocksAcross_ + 1;
    const int bands = bandCount(threads, blocksDown_, grain);
    forBands(bands, blocksDown_, [&](std::int32_t begin, std::int32_t end, int) noexcept {
        sampleBlockRows(begin, end);
        return true;
    });
}

void PaletteBuilder::sampleBlockRows(std::int32_t firstRow, std::int32_t endRow) noexcept {
#ifdef VESK_AVX2
    const bool wide = hasAvx2();
#endif
    Word gathered[kBlockPixels];
    for (std::int32_t r = firstRow; r < endRow; ++r) {
        std::int32_t c = 0;
#ifdef VESK_SSE2
        // Runs of sixteen or eight full blocks go together; the rest one by one.
        if (kBlockSide * (r + 1) <= height_) {
            const std::size_t stride = static_cast<std::size_t>(width_);
            auto at = [&](std::int32_t column) {
                return pixels_ + static_cast<std::size_t>(kBlockSide * r) * stride +
                       static_cast<std::size_t>(kBlockSide * column);
            };
            BlockSample* row = blocks_.get() + static_cast<std::size_t>(r) * blocksAcross_;
#ifdef VESK_AVX2
            if (wide) {
                const std::int32_t runs = (width_ / kBlockSide) / kAvx2Blocks;
                sampleBlockRunAvx2(at(0), stride, row, runs);
                c = runs * kAvx2Blocks;
            }
#endif
            constexpr int kLanes = Sse2Lanes::kLanes16;
            for (; kBlockSide * (c + 2 * kLanes) <= width_; c += 2 * kLanes)
                sampleLanes<Sse2Lanes, 2>(at(c), stride, row + c);
            for (; kBlockSide * (c + kLanes) <= width_; c += kLanes) sampleLanes<Sse2Lanes, 1>(at(c), stride, row + c);
        }
#endif
        for (; c < blocksAcross_; ++c) {
            const int n = gatherBlockInto(gathered, kBlockSide * c, kBlockSide * r);
            reduceGathered(gathered, n, blocks_[r * blocksAcross_ + c]);
        }
    }
}

void PaletteBuilder::gatherBlock(std::int32_t x, std::int32_t y) noexcept {
    scratchCount_ = gatherBlockInto(scratch_, x, y);
}

void PaletteBuilder::reduceBlock(std::int32_t blockIndex) noexcept {
    reduceGathered(scratch_, scratchCount_, blocks_[blockIndex]);
}

int PaletteBuilder::gatherBlockInto(Word* out, std::int32_t x, std::int32_t y) const noexcept {
    const std::size_t stride = static_cast<std::size_t>(width_);
    const CallerWord* origin = pixels_ + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
    if (x + kBlockSide <= width_ && y + kBlockSide <= height_) {
        for (int column = 0; column < kBlockSide; ++column)
            for (int row = 0; row < kBlockSide; ++row)
                out[column * kBlockSide + row] = origin[static_cast<std::size_t>(row) * stride + column];
        return kBlockPixels;
    }
    const int columns = width_ - x < kBlockSide ? width_ - x : kBlockSide;
    const int rows = height_ - y < kBlockSide ? height_ - y : kBlockSide;
    int n = 0;
    for (int column = 0; column < columns; ++column)
        for (int row = 0; row < rows; ++row)
            out[n++] = origin[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column)];
    // Unused lanes are zero, so that whole-block loops stay fixed in length.
    for (int k = n; k < kBlockPixels; ++k) out[k] = 0;
    return n;
}

void PaletteBuilder::reduceGathered(const Word* gathered, int n, BlockSample& sample) const noexcept {
    sample.weight = n;
    BlockPixels block;
    for (int k = 0; k < kBlockPixels; ++k) {
        const Word w = gathered[k];
        block.word[k] = w;
        block.red[k] = static_cast<std::int16_t>(redOf(w));
        block.green[k] = static_cast<std::int16_t>(greenOf(w));
        block.blue[k] = static_cast<std::int16_t>(blueOf(w));
    }
    const std::uint32_t all = (1u << n) - 1;
    // A block of one word is its own colour (the usual case in flat areas).
    if (!(all & ~equalWords(block, gathered[0]))) {
        sample.color = colorBits(gathered[0]);
        return;
    }
    std::uint32_t a = 0, b = 0;
    std::uint32_t quarters[4] = {0, 0, 0, 0};
    twoMeansSplit(block, all, a, b);
    twoMeansSplit(block, a, quarters[0], quarters[1]);
    twoMeansSplit(block, b, quarters[2], quarters[3]);
    int largest = 0;
    int largestCount = bitCount(quarters[0]);
    for (int q = 1; q < 4; ++q) {
        const int count = bitCount(quarters[q]);
        if (count > largestCount) {
            largest = q;
            largestCount = count;
        }
    }
    sample.color = averageColor(block, quarters[largest]);
}

}  // namespace vesk
