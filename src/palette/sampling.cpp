// Block sampling: every 4 x 4 block becomes one colour, the mean of the
// largest of four groups that two levels of a sequential two-means split make
// of its pixels, so a block keeps its dominant colour rather than a blend.
// Groups are bit masks of pixel positions and the running means step through
// a table of their exact rounded moves, so nothing is allocated or divided per
// block; runs of eight full blocks go through SSE2 lanes side by side, bit for
// bit as each block alone would.
#include <cstring>

#include "palette/builder.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VESK_BATCH_SAMPLING 1
#include <emmintrin.h>
#endif

namespace vesk {
namespace {

// How far a running mean of weight c (1 to 15) moves when one pixel that lies
// d away (-255 to 255) joins it: roundedDivide(mean * c + pixel, c + 1) - mean
// = floor((2d + c) / (2 (c + 1))). Constant data, built by the compiler; whole
// ints load faster here than bytes would.
struct MeanSteps {
    std::int32_t step[blockPixels - 1][511];
};

constexpr int floorDivide(int n, int d) {
    const int q = n / d;
    return q * d > n ? q - 1 : q;
}

constexpr MeanSteps makeMeanSteps() {
    MeanSteps t{};
    for (int c = 1; c < blockPixels; ++c)
        for (int d = -255; d <= 255; ++d)
            t.step[c - 1][d + 255] = static_cast<std::int32_t>(floorDivide(2 * d + c, 2 * (c + 1)));
    return t;
}

constexpr MeanSteps meanSteps = makeMeanSteps();

// roundedDivide(sum, n) for a sum of n bytes, n 1 to 16, as
// floor((2 sum + n - 1) / (2 n)) by a multiplication; exact for every such
// sum, which the compiler checks below.
constexpr std::int32_t meanReciprocal(int n) { return (1 << 18) / (2 * n) + 1; }

constexpr int meanOf(int sum, int n) {
    return static_cast<int>((static_cast<std::int32_t>(2 * sum + n - 1) * meanReciprocal(n)) >> 18);
}

constexpr bool meansAreExact() {
    for (int n = 1; n <= blockPixels; ++n)
        for (int sum = 0; sum <= 255 * n; ++sum) {
            const int q = sum / n;  // roundedDivide(sum, n), spelled out for the compiler
            if (meanOf(sum, n) != (2 * (sum - q * n) > n ? q + 1 : q)) return false;
        }
    return true;
}
static_assert(meansAreExact(), "the reciprocal mean equals roundedDivide");

inline int absolute(int v) noexcept { return v < 0 ? -v : v; }

inline int lowestBit(std::uint32_t mask) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(mask);
#else
    int k = 0;
    while (!(mask & 1u)) mask >>= 1, ++k;
    return k;
#endif
}

// Set bits of a 16-bit mask, without a loop whose length the data decides.
inline int bitCount(std::uint32_t mask) noexcept {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return static_cast<int>((mask + (mask >> 8)) & 0x1Fu);
}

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
    constexpr std::uint64_t gather = 0x0102040810204080ull;
    return static_cast<std::uint32_t>((low * gather) >> 56) |
           static_cast<std::uint32_t>((high * gather) >> 56) << 8;
}

// The positions whose whole word is w.
inline std::uint32_t equalWords(const BlockPixels& block, Word w) noexcept {
    std::uint8_t equal[blockPixels];
    for (int k = 0; k < blockPixels; ++k) equal[k] = block.word[k] == w ? 1 : 0;
    return maskOf(equal);
}

// The positions (of all 16 lanes) whose pixel is strictly nearer seed a than
// seed b. Plain loops over fixed lanes, so the compiler can vectorise them.
std::uint32_t nearerToFirst(const BlockPixels& block, const Seed& a, const Seed& b) noexcept {
    std::uint8_t nearer[blockPixels];
    for (int k = 0; k < blockPixels; ++k) {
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
    const std::int32_t* stepsA = meanSteps.step[a.count - 1] + 255;
    const std::int32_t* stepsB = meanSteps.step[0] + 255;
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
    for (int k = 0; k < blockPixels; ++k) {
        const int in = -static_cast<int>((members >> k) & 1u);
        red += block.red[k] & in;
        green += block.green[k] & in;
        blue += block.blue[k] & in;
    }
    const int n = bitCount(members);
    return makeWord(meanOf(red, n), meanOf(green, n), meanOf(blue, n));
}

#if VESK_BATCH_SAMPLING
namespace {

// Eight full blocks side by side, one per 16-bit lane: the running means of
// one block form a chain of dependent steps, and eight chains at once keep
// the processor busy. The arithmetic is that of the single-block path, so the
// results are the same bit for bit.
namespace batch {

constexpr int lanes = 8;

// The move of a running mean as the lanes form it: with x = 2d + c + 512 (c + 1)
// (positive, at most 8717), floor(x / 2) times ceil(65536 / (c + 1)) over
// 65536 is floor(x / (2 (c + 1))) exactly, since floor(x / 2) * 15 < 65536;
// less 256 it is the table's move.
constexpr bool reciprocalStepsAreExact() {
    for (int c = 1; c < blockPixels; ++c) {
        const int reciprocal = 65535 / (c + 1) + 1;
        for (int d = -255; d <= 255; ++d) {
            const int half = (2 * d + c + 512 * (c + 1)) / 2;
            if (((half * reciprocal) >> 16) - 256 != floorDivide(2 * d + c, 2 * (c + 1))) return false;
        }
    }
    return true;
}
static_assert(reciprocalStepsAreExact(), "the lanes move their means as the table does");

inline __m128i ones() noexcept { return _mm_set1_epi16(-1); }

inline __m128i select(__m128i mask, __m128i a, __m128i b) noexcept {  // mask ? a : b
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// 3|dr| + 4|dg| + 2|db| of signed channel differences
inline __m128i weighted(__m128i dr, __m128i dg, __m128i db) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i r = _mm_max_epi16(dr, _mm_sub_epi16(zero, dr));
    const __m128i g = _mm_max_epi16(dg, _mm_sub_epi16(zero, dg));
    const __m128i b = _mm_max_epi16(db, _mm_sub_epi16(zero, db));
    return _mm_add_epi16(_mm_add_epi16(r, _mm_slli_epi16(r, 1)),
                         _mm_add_epi16(_mm_slli_epi16(g, 2), _mm_slli_epi16(b, 1)));
}

// The pixels of the eight blocks by gathering position: channels per lane,
// and the whole words of blocks 0 to 3 and 4 to 7 for the leading runs.
struct Pixels {
    __m128i red[blockPixels], green[blockPixels], blue[blockPixels];
    __m128i wordLow[blockPixels], wordHigh[blockPixels];
};

struct Split {
    __m128i aRed, aGreen, aBlue, aCount;
    __m128i bRed, bGreen, bBlue, bCount;
    __m128i divided;  // lanes that have a seed B
};

// ceil(65536 / (c + 1)) = floor(65535 / (c + 1)) + 1 per lane, as 16-bit
// unsigned values. The float quotient is correctly rounded and at least 1/16
// from the next integer unless it is one, so truncating it is exact. (A
// count of 0, in lanes whose step is thrown away, gives a wrong value.)
inline __m128i reciprocals(__m128i count) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i divisor = _mm_add_epi16(count, _mm_set1_epi16(1));
    const __m128 dividend = _mm_set1_ps(65535.0f);
    const __m128i bias = _mm_set1_epi32(32767);  // the result less 32768, to fit a signed pack
    const __m128i low = _mm_sub_epi32(
        _mm_cvttps_epi32(_mm_div_ps(dividend, _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero)))), bias);
    const __m128i high = _mm_sub_epi32(
        _mm_cvttps_epi32(_mm_div_ps(dividend, _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero)))), bias);
    return _mm_add_epi16(_mm_packs_epi32(low, high), _mm_set1_epi16(-32768));
}

// One pixel joins the nearer seed (B on ties) in the active lanes, with the
// move floor((2d + c) / (2 (c + 1))) of the single-block table: biased by
// 256 to be positive, halved, and divided by c + 1 by an exact multiply.
inline void mergeStep(Split& s, __m128i active, __m128i r, __m128i g, __m128i b) noexcept {
    const __m128i aR = _mm_sub_epi16(r, s.aRed), aG = _mm_sub_epi16(g, s.aGreen),
                  aB = _mm_sub_epi16(b, s.aBlue);
    const __m128i bR = _mm_sub_epi16(r, s.bRed), bG = _mm_sub_epi16(g, s.bGreen),
                  bB = _mm_sub_epi16(b, s.bBlue);
    const __m128i nearerA = _mm_cmpgt_epi16(weighted(bR, bG, bB), weighted(aR, aG, aB));
    const __m128i toA = _mm_and_si128(active, nearerA);
    const __m128i toB = _mm_andnot_si128(nearerA, active);
    const __m128i count = select(nearerA, s.aCount, s.bCount);
    const __m128i reciprocal = reciprocals(count);
    const __m128i base = _mm_add_epi16(_mm_mullo_epi16(count, _mm_set1_epi16(513)), _mm_set1_epi16(512));
    const __m128i bias = _mm_set1_epi16(256);
    auto step = [&](__m128i d) {
        const __m128i half = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(d, d), base), 1);
        return _mm_sub_epi16(_mm_mulhi_epu16(half, reciprocal), bias);
    };
    const __m128i stepR = step(select(nearerA, aR, bR));
    const __m128i stepG = step(select(nearerA, aG, bG));
    const __m128i stepB = step(select(nearerA, aB, bB));
    s.aRed = _mm_add_epi16(s.aRed, _mm_and_si128(toA, stepR));
    s.aGreen = _mm_add_epi16(s.aGreen, _mm_and_si128(toA, stepG));
    s.aBlue = _mm_add_epi16(s.aBlue, _mm_and_si128(toA, stepB));
    s.bRed = _mm_add_epi16(s.bRed, _mm_and_si128(toB, stepR));
    s.bGreen = _mm_add_epi16(s.bGreen, _mm_and_si128(toB, stepG));
    s.bBlue = _mm_add_epi16(s.bBlue, _mm_and_si128(toB, stepB));
    s.aCount = _mm_sub_epi16(s.aCount, toA);
    s.bCount = _mm_sub_epi16(s.bCount, toB);
}

inline __m128i equalWords(const Pixels& p, int k, __m128i low, __m128i high) noexcept {
    return _mm_packs_epi32(_mm_cmpeq_epi32(p.wordLow[k], low), _mm_cmpeq_epi32(p.wordHigh[k], high));
}

// The first pass over all 16 pixels of every block.
Split seedsOfBlocks(const Pixels& p) noexcept {
    const __m128i zero = _mm_setzero_si128();
    Split s{p.red[0], p.green[0], p.blue[0], _mm_set1_epi16(1), zero, zero, zero, zero, zero};
    __m128i inRun = ones();
    for (int k = 1; k < blockPixels; ++k) {
        const __m128i equal = equalWords(p, k, p.wordLow[0], p.wordHigh[0]);
        mergeStep(s, s.divided, p.red[k], p.green[k], p.blue[k]);
        const __m128i second = _mm_andnot_si128(equal, inRun);
        inRun = _mm_and_si128(inRun, equal);
        s.aCount = _mm_sub_epi16(s.aCount, inRun);
        s.bRed = select(second, p.red[k], s.bRed);
        s.bGreen = select(second, p.green[k], s.bGreen);
        s.bBlue = select(second, p.blue[k], s.bBlue);
        s.bCount = _mm_sub_epi16(s.bCount, second);
        s.divided = _mm_or_si128(s.divided, second);
    }
    return s;
}

// The first pass over the pixels that members marks, per lane.
Split seedsOfMembers(const Pixels& p, const __m128i* members) noexcept {
    const __m128i zero = _mm_setzero_si128();
    Split s{zero, zero, zero, zero, zero, zero, zero, zero, zero};
    __m128i started = zero, inRun = zero, firstLow = zero, firstHigh = zero;
    for (int k = 0; k < blockPixels; ++k) {
        const __m128i m = members[k];
        const __m128i first = _mm_andnot_si128(started, m);
        started = _mm_or_si128(started, m);
        const __m128i equal = equalWords(p, k, firstLow, firstHigh);
        mergeStep(s, _mm_and_si128(m, s.divided), p.red[k], p.green[k], p.blue[k]);
        const __m128i inRunMember = _mm_and_si128(m, inRun);
        const __m128i runs = _mm_and_si128(inRunMember, equal);
        const __m128i second = _mm_andnot_si128(equal, inRunMember);
        s.aCount = _mm_sub_epi16(s.aCount, _mm_or_si128(first, runs));
        s.aRed = select(first, p.red[k], s.aRed);
        s.aGreen = select(first, p.green[k], s.aGreen);
        s.aBlue = select(first, p.blue[k], s.aBlue);
        firstLow = select(_mm_unpacklo_epi16(first, first), p.wordLow[k], firstLow);
        firstHigh = select(_mm_unpackhi_epi16(first, first), p.wordHigh[k], firstHigh);
        s.bRed = select(second, p.red[k], s.bRed);
        s.bGreen = select(second, p.green[k], s.bGreen);
        s.bBlue = select(second, p.blue[k], s.bBlue);
        s.bCount = _mm_sub_epi16(s.bCount, second);
        inRun = _mm_or_si128(_mm_andnot_si128(second, inRun), first);
        s.divided = _mm_or_si128(s.divided, second);
    }
    return s;
}

// The second pass: per position, the lanes whose pixel is strictly nearer
// seed A; every lane without a seed B keeps all its pixels in group A.
void nearerToA(const Pixels& p, const Split& s, __m128i* nearer) noexcept {
    const __m128i undivided = _mm_xor_si128(s.divided, ones());
    for (int k = 0; k < blockPixels; ++k) {
        const __m128i dA = weighted(_mm_sub_epi16(p.red[k], s.aRed), _mm_sub_epi16(p.green[k], s.aGreen),
                                    _mm_sub_epi16(p.blue[k], s.aBlue));
        const __m128i dB = weighted(_mm_sub_epi16(p.red[k], s.bRed), _mm_sub_epi16(p.green[k], s.bGreen),
                                    _mm_sub_epi16(p.blue[k], s.bBlue));
        nearer[k] = _mm_or_si128(_mm_cmpgt_epi16(dB, dA), undivided);
    }
}

// floor(x / d) for 0 <= x <= 8175 and 2 <= d <= 32 per lane: the float
// quotient is correctly rounded and further than its error from the next
// integer unless it is one, so truncating it is exact.
inline __m128i divide(__m128i x, __m128 dLow, __m128 dHigh) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(x, zero)), dLow));
    const __m128i high = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(x, zero)), dHigh));
    return _mm_packs_epi32(low, high);
}

// Samples the eight full blocks whose first pixel is origin.
void sampleBatch(const Word* origin, std::size_t stride, BlockSample* out) noexcept {
    Pixels p;
    const __m128i byte = _mm_set1_epi32(0xFF);
    for (int row = 0; row < blockSide; ++row) {
        const Word* line = origin + static_cast<std::size_t>(row) * stride;
        for (int half = 0; half < 2; ++half) {
            const Word* at = line + half * 16;
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
            const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12));
            const __m128i t0 = _mm_unpacklo_epi32(v0, v1), t1 = _mm_unpacklo_epi32(v2, v3);
            const __m128i t2 = _mm_unpackhi_epi32(v0, v1), t3 = _mm_unpackhi_epi32(v2, v3);
            __m128i* words = half ? p.wordHigh : p.wordLow;
            // position = column * 4 + row, each vector one column of the four blocks
            words[0 * blockSide + row] = _mm_unpacklo_epi64(t0, t1);
            words[1 * blockSide + row] = _mm_unpackhi_epi64(t0, t1);
            words[2 * blockSide + row] = _mm_unpacklo_epi64(t2, t3);
            words[3 * blockSide + row] = _mm_unpackhi_epi64(t2, t3);
        }
    }
    for (int k = 0; k < blockPixels; ++k) {
        const __m128i low = p.wordLow[k], high = p.wordHigh[k];
        p.red[k] = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(low, 16), byte),
                                   _mm_and_si128(_mm_srli_epi32(high, 16), byte));
        p.green[k] = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(low, 8), byte),
                                     _mm_and_si128(_mm_srli_epi32(high, 8), byte));
        p.blue[k] = _mm_packs_epi32(_mm_and_si128(low, byte), _mm_and_si128(high, byte));
    }

    __m128i inA[blockPixels], inB[blockPixels];
    nearerToA(p, seedsOfBlocks(p), inA);
    for (int k = 0; k < blockPixels; ++k) inB[k] = _mm_xor_si128(inA[k], ones());
    __m128i nearerAA[blockPixels], nearerBA[blockPixels];
    nearerToA(p, seedsOfMembers(p, inA), nearerAA);
    nearerToA(p, seedsOfMembers(p, inB), nearerBA);

    // The quarter groups AA, AB, BA, BB, their sizes, and the largest (the
    // earliest of equal sizes).
    __m128i quarter[4][blockPixels];
    __m128i size[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int k = 0; k < blockPixels; ++k) {
        quarter[0][k] = _mm_and_si128(inA[k], nearerAA[k]);
        quarter[1][k] = _mm_andnot_si128(nearerAA[k], inA[k]);
        quarter[2][k] = _mm_and_si128(inB[k], nearerBA[k]);
        quarter[3][k] = _mm_andnot_si128(nearerBA[k], inB[k]);
        for (int q = 0; q < 4; ++q) size[q] = _mm_sub_epi16(size[q], quarter[q][k]);
    }
    __m128i chosen[4] = {ones(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    __m128i largest = size[0];
    for (int q = 1; q < 4; ++q) {
        const __m128i larger = _mm_cmpgt_epi16(size[q], largest);
        for (int e = 0; e < q; ++e) chosen[e] = _mm_andnot_si128(larger, chosen[e]);
        chosen[q] = larger;
        largest = _mm_max_epi16(largest, size[q]);
    }
    __m128i red = _mm_setzero_si128(), green = _mm_setzero_si128(), blue = _mm_setzero_si128();
    for (int k = 0; k < blockPixels; ++k) {
        __m128i in = _mm_setzero_si128();
        for (int q = 0; q < 4; ++q) in = _mm_or_si128(in, _mm_and_si128(chosen[q], quarter[q][k]));
        red = _mm_add_epi16(red, _mm_and_si128(in, p.red[k]));
        green = _mm_add_epi16(green, _mm_and_si128(in, p.green[k]));
        blue = _mm_add_epi16(blue, _mm_and_si128(in, p.blue[k]));
    }
    // roundedDivide(sum, n) = floor((2 sum + n - 1) / (2 n))
    const __m128i zero = _mm_setzero_si128();
    const __m128i twice = _mm_add_epi16(largest, largest);
    const __m128 dLow = _mm_cvtepi32_ps(_mm_unpacklo_epi16(twice, zero));
    const __m128 dHigh = _mm_cvtepi32_ps(_mm_unpackhi_epi16(twice, zero));
    const __m128i round = _mm_sub_epi16(largest, _mm_set1_epi16(1));
    red = divide(_mm_add_epi16(_mm_add_epi16(red, red), round), dLow, dHigh);
    green = divide(_mm_add_epi16(_mm_add_epi16(green, green), round), dLow, dHigh);
    blue = divide(_mm_add_epi16(_mm_add_epi16(blue, blue), round), dLow, dHigh);
    const __m128i rg = _mm_or_si128(_mm_slli_epi16(green, 8), blue);  // 0xGGBB per lane
    alignas(16) Word colours[lanes];
    _mm_store_si128(reinterpret_cast<__m128i*>(colours), _mm_or_si128(_mm_unpacklo_epi16(rg, zero),
                                                                       _mm_slli_epi32(_mm_unpacklo_epi16(red, zero), 16)));
    _mm_store_si128(reinterpret_cast<__m128i*>(colours + 4),
                    _mm_or_si128(_mm_unpackhi_epi16(rg, zero), _mm_slli_epi32(_mm_unpackhi_epi16(red, zero), 16)));
    for (int j = 0; j < lanes; ++j) out[j] = BlockSample{colours[j], blockPixels};
}

}  // namespace batch
}  // namespace
#endif

bool PaletteBuilder::sampleBlocks() noexcept {
    for (std::int32_t r = 0; r < blocksDown; ++r) {
        std::int32_t c = 0;
#if VESK_BATCH_SAMPLING
        // Runs of eight full blocks go together; the rest one by one.
        if (blockSide * (r + 1) <= height) {
            const std::size_t stride = static_cast<std::size_t>(width);
            for (; blockSide * (c + batch::lanes) <= width; c += batch::lanes)
                batch::sampleBatch(pixels + static_cast<std::size_t>(blockSide * r) * stride +
                                       static_cast<std::size_t>(blockSide * c),
                                   stride, blocks.get() + static_cast<std::size_t>(r) * blocksAcross + c);
        }
#endif
        for (; c < blocksAcross; ++c) {
            gatherBlock(blockSide * c, blockSide * r);
            reduceBlock(r * blocksAcross + c);
        }
    }
    return true;
}

void PaletteBuilder::gatherBlock(std::int32_t x, std::int32_t y) noexcept {
    const std::size_t stride = static_cast<std::size_t>(width);
    const Word* origin = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
    if (x + blockSide <= width && y + blockSide <= height) {
        for (int column = 0; column < blockSide; ++column)
            for (int row = 0; row < blockSide; ++row)
                scratch[column * blockSide + row] = origin[static_cast<std::size_t>(row) * stride + column];
        scratchCount = blockPixels;
        return;
    }
    const int columns = width - x < blockSide ? width - x : blockSide;
    const int rows = height - y < blockSide ? height - y : blockSide;
    int n = 0;
    for (int column = 0; column < columns; ++column)
        for (int row = 0; row < rows; ++row)
            scratch[n++] = origin[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column)];
    scratchCount = n;
    // Unused lanes are zero, so that whole-block loops stay fixed in length.
    for (int k = n; k < blockPixels; ++k) scratch[k] = 0;
}

void PaletteBuilder::reduceBlock(std::int32_t blockIndex) noexcept {
    const int n = scratchCount;
    BlockSample& sample = blocks[blockIndex];
    sample.weight = n;
    BlockPixels block;
    for (int k = 0; k < blockPixels; ++k) {
        const Word w = scratch[k];
        block.word[k] = w;
        block.red[k] = static_cast<std::int16_t>(redOf(w));
        block.green[k] = static_cast<std::int16_t>(greenOf(w));
        block.blue[k] = static_cast<std::int16_t>(blueOf(w));
    }
    const std::uint32_t all = (1u << n) - 1;
    // A block of one word is its own colour (the usual case in flat areas).
    if (!(all & ~equalWords(block, scratch[0]))) {
        sample.color = colorBits(scratch[0]);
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
