// Block sampling in vector lanes: a run of full blocks side by side, one
// block per 16-bit lane (eight with SSE2, sixteen with AVX2), with the
// arithmetic of the single-block path, so every block gets the same bits.
//
// The running means of one block form a chain of dependent steps, and the
// time goes into that chain. So what does not depend on the means is worked
// out before it (which pixels seed A and B and which join later, per lane),
// and in each step both seeds' moves are formed while the distances are
// compared; the comparison then only picks one.
//
// With 16 lanes, 256-bit operations work within each 128-bit half, and so
// do the packs that turn words into 16-bit lanes, so the lanes hold the
// blocks in the order 0-3, 8-11, 4-7, 12-15; every step keeps that order and
// the final widening undoes it.
//
// Included by sampling.cpp for the baseline and, between VESK_AVX2_BEGIN and
// VESK_AVX2_END, by sampling_avx2.cpp (see core/lanes.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lane_kernels.h"
#include "core/lanes.h"
#include "palette/builder.h"

namespace vesk {
namespace {

// The move of a running mean of weight c (1 to 15) towards a pixel d away:
// floor((2d + c) / (2 (c + 1))). The lanes form it as (x / 2) * r / 65536 - 256
// with x = 2d + c + 512 (c + 1), positive and at most 8717, and
// r = ceil(65536 / (c + 1)); exact since (x / 2) * 15 < 65536.
constexpr int kStepBias = 256;

constexpr int floorQuotient(int n, int d) {
    const int q = n / d;
    return q * d > n ? q - 1 : q;
}

constexpr int stepReciprocal(int c) { return 65535 / (c + 1) + 1; }

constexpr bool reciprocalStepsAreExact() {
    for (int c = 1; c < kBlockPixels; ++c)
        for (int d = -255; d <= 255; ++d) {
            const int half = (2 * d + c + 2 * kStepBias * (c + 1)) / 2;
            if (((half * stepReciprocal(c)) >> 16) - kStepBias != floorQuotient(2 * d + c, 2 * (c + 1)))
                return false;
        }
    return true;
}
static_assert(reciprocalStepsAreExact(), "the lanes move their means as the single-block path does");

// stepReciprocal(c) by count, split into its low and high bytes for a byte
// shuffle; twice, for both 128-bit halves. Count 0 (no seed) is never used,
// and its 0 is what the zero high byte of a count lane picks.
struct ReciprocalBytes {
    std::uint8_t low[32];
    std::uint8_t high[32];
};

constexpr ReciprocalBytes makeReciprocalBytes() {
    ReciprocalBytes t{};
    for (int i = 0; i < 32; ++i) {
        const int c = i % 16;
        const int r = c == 0 ? 0 : stepReciprocal(c);
        t.low[i] = static_cast<std::uint8_t>(r & 0xFF);
        t.high[i] = static_cast<std::uint8_t>(r >> 8);
    }
    return t;
}

constexpr ReciprocalBytes kReciprocalBytes = makeReciprocalBytes();

template <class V>
using Lane = typename V::I;

// stepReciprocal(count) per lane; lanes of count 0 get a value nobody uses.
template <class V>
inline Lane<V> reciprocals(Lane<V> count) noexcept {
    if constexpr (V::kByteShuffle) {
        const Lane<V> low = V::shuffleBytes(V::load(kReciprocalBytes.low), count);
        const Lane<V> high = V::shuffleBytes(V::load(kReciprocalBytes.high), count);
        return V::bitOr(low, V::template shiftLeft16<8>(high));
    } else {
        // floor(65535 / (c + 1)) + 1: the float quotient is correctly rounded
        // and at least 1/16 from the next integer unless it is one, so
        // truncating it is exact.
        const Lane<V> zero = V::zero();
        const Lane<V> divisor = V::add16(count, V::set16(1));
        const typename V::F dividend = V::setFloat(65535.0f);
        const Lane<V> bias = V::set32(32767);  // the result less 32768, to fit a signed pack
        const Lane<V> low =
            V::sub32(V::truncate(V::divide(dividend, V::toFloat(V::low16(divisor, zero)))), bias);
        const Lane<V> high =
            V::sub32(V::truncate(V::divide(dividend, V::toFloat(V::high16(divisor, zero)))), bias);
        return V::add16(V::pack32(low, high), V::set16(-32768));
    }
}

// (513 c + 512) / 2: half of 2 kStepBias (c + 1) + c, the part of x / 2 that
// does not depend on the pixel.
template <class V>
inline Lane<V> halfBase(Lane<V> count) noexcept {
    return V::template shiftRight16<1>(V::add16(V::mulLow16(count, V::set16(2 * kStepBias + 1)),
                                                V::set16(2 * kStepBias)));
}

// The pixels of the blocks by gathering position: channels per lane, and the
// whole words of the low and high half of the blocks for the leading runs.
template <class V>
struct LanePixels {
    Lane<V> red[kBlockPixels], green[kBlockPixels], blue[kBlockPixels];
    Lane<V> wordLow[kBlockPixels], wordHigh[kBlockPixels];
};

// One two-means split of the member pixels of every lane: the seeds, and per
// position the lanes whose pixel joins a seed there (those past seed B).
template <class V>
struct LaneSplit {
    Lane<V> joins[kBlockPixels];
    Lane<V> aRed, aGreen, aBlue, aCount;
    Lane<V> bRed, bGreen, bBlue, bCount;
    Lane<V> divided;  // lanes that have a seed B
};

template <class V>
inline Lane<V> equalWords(const LanePixels<V>& p, int k, Lane<V> low, Lane<V> high) noexcept {
    return V::pack32(V::equal32(p.wordLow[k], low), V::equal32(p.wordHigh[k], high));
}

// The seeds as the leading run leaves them: seed A the first member with the
// members equal to it as whole words up to the first that differs, seed B
// that one. Nothing here depends on a mean.
template <class V>
void seedSplit(const LanePixels<V>& p, const Lane<V>* members, LaneSplit<V>& s) noexcept {
    const Lane<V> zero = V::zero();
    s.aRed = s.aGreen = s.aBlue = s.aCount = zero;
    s.bRed = s.bGreen = s.bBlue = s.bCount = zero;
    s.divided = zero;
    Lane<V> started = zero, inRun = zero, firstLow = zero, firstHigh = zero;
    for (int k = 0; k < kBlockPixels; ++k) {
        const Lane<V> m = members[k];
        const Lane<V> first = V::andNot(started, m);
        started = V::bitOr(started, m);
        const Lane<V> equal = equalWords(p, k, firstLow, firstHigh);
        s.joins[k] = V::bitAnd(m, s.divided);
        const Lane<V> inRunMember = V::bitAnd(m, inRun);
        const Lane<V> runs = V::bitAnd(inRunMember, equal);
        const Lane<V> second = V::andNot(equal, inRunMember);
        s.aCount = V::sub16(s.aCount, V::bitOr(first, runs));
        s.aRed = V::select(first, p.red[k], s.aRed);
        s.aGreen = V::select(first, p.green[k], s.aGreen);
        s.aBlue = V::select(first, p.blue[k], s.aBlue);
        firstLow = V::select(V::low16(first, first), p.wordLow[k], firstLow);
        firstHigh = V::select(V::high16(first, first), p.wordHigh[k], firstHigh);
        s.bRed = V::select(second, p.red[k], s.bRed);
        s.bGreen = V::select(second, p.green[k], s.bGreen);
        s.bBlue = V::select(second, p.blue[k], s.bBlue);
        s.bCount = V::sub16(s.bCount, second);
        inRun = V::bitOr(V::andNot(second, inRun), first);
        s.divided = V::bitOr(s.divided, second);
    }
}

// seedSplit over all pixels of every block, where the first member is
// position 0 in every lane.
template <class V>
void seedWholeBlocks(const LanePixels<V>& p, LaneSplit<V>& s) noexcept {
    const Lane<V> zero = V::zero();
    s.aRed = p.red[0], s.aGreen = p.green[0], s.aBlue = p.blue[0], s.aCount = V::set16(1);
    s.bRed = s.bGreen = s.bBlue = s.bCount = zero;
    s.divided = zero;
    s.joins[0] = zero;
    Lane<V> inRun = V::ones();
    for (int k = 1; k < kBlockPixels; ++k) {
        const Lane<V> equal = equalWords(p, k, p.wordLow[0], p.wordHigh[0]);
        s.joins[k] = s.divided;
        const Lane<V> second = V::andNot(equal, inRun);
        inRun = V::bitAnd(inRun, equal);
        s.aCount = V::sub16(s.aCount, inRun);
        s.bRed = V::select(second, p.red[k], s.bRed);
        s.bGreen = V::select(second, p.green[k], s.bGreen);
        s.bBlue = V::select(second, p.blue[k], s.bBlue);
        s.bCount = V::sub16(s.bCount, second);
        s.divided = V::bitOr(s.divided, second);
    }
}

// The first pass: every pixel past seed B joins the nearer seed (B on ties),
// in position order, with the move of that seed's count. The splits given
// together are independent; stepping them side by side keeps their chains of
// dependent steps overlapped.
template <class V, int N>
void runSplits(const LanePixels<V>* const (&pixels)[N], LaneSplit<V>* const (&splits)[N]) noexcept {
    const Lane<V> bias = V::set16(kStepBias);
    Lane<V> aRed[N], aGreen[N], aBlue[N], aCount[N], bRed[N], bGreen[N], bBlue[N], bCount[N];
    for (int n = 0; n < N; ++n) {
        const LaneSplit<V>& s = *splits[n];
        aRed[n] = s.aRed, aGreen[n] = s.aGreen, aBlue[n] = s.aBlue, aCount[n] = s.aCount;
        bRed[n] = s.bRed, bGreen[n] = s.bGreen, bBlue[n] = s.bBlue, bCount[n] = s.bCount;
    }
    for (int k = 0; k < kBlockPixels; ++k) {
        for (int n = 0; n < N; ++n) {
            const Lane<V> joins = splits[n]->joins[k];
            const Lane<V> r = pixels[n]->red[k], g = pixels[n]->green[k], b = pixels[n]->blue[k];
            const Lane<V> aR = V::sub16(r, aRed[n]), aG = V::sub16(g, aGreen[n]), aB = V::sub16(b, aBlue[n]);
            const Lane<V> bR = V::sub16(r, bRed[n]), bG = V::sub16(g, bGreen[n]), bB = V::sub16(b, bBlue[n]);
            // Each seed's move is made ready from its count before the
            // comparison, which then only picks one: the chain from one pixel
            // to the next runs through the distances and a multiply alone.
            const Lane<V> aHalf = halfBase<V>(aCount[n]), bHalf = halfBase<V>(bCount[n]);
            const Lane<V> aReciprocal = reciprocals<V>(aCount[n]), bReciprocal = reciprocals<V>(bCount[n]);
            const Lane<V> nearerA = V::greater16(weightedDistance<V>(bR, bG, bB), weightedDistance<V>(aR, aG, aB));
            const Lane<V> toA = V::bitAnd(joins, nearerA);
            const Lane<V> toB = V::andNot(nearerA, joins);
            const Lane<V> reciprocal = V::select(nearerA, aReciprocal, bReciprocal);
            auto move = [&](Lane<V> fromA, Lane<V> fromB) noexcept {
                const Lane<V> x = V::select(nearerA, V::add16(fromA, aHalf), V::add16(fromB, bHalf));
                return V::sub16(V::mulHighUnsigned16(x, reciprocal), bias);
            };
            const Lane<V> stepR = move(aR, bR), stepG = move(aG, bG), stepB = move(aB, bB);
            aRed[n] = V::add16(aRed[n], V::bitAnd(toA, stepR));
            aGreen[n] = V::add16(aGreen[n], V::bitAnd(toA, stepG));
            aBlue[n] = V::add16(aBlue[n], V::bitAnd(toA, stepB));
            bRed[n] = V::add16(bRed[n], V::bitAnd(toB, stepR));
            bGreen[n] = V::add16(bGreen[n], V::bitAnd(toB, stepG));
            bBlue[n] = V::add16(bBlue[n], V::bitAnd(toB, stepB));
            aCount[n] = V::sub16(aCount[n], toA);
            bCount[n] = V::sub16(bCount[n], toB);
        }
    }
    for (int n = 0; n < N; ++n) {
        LaneSplit<V>& s = *splits[n];
        s.aRed = aRed[n], s.aGreen = aGreen[n], s.aBlue = aBlue[n];
        s.bRed = bRed[n], s.bGreen = bGreen[n], s.bBlue = bBlue[n];
    }
}

// The second pass: per position, the lanes whose pixel is strictly nearer
// seed A; every lane without a seed B keeps all its pixels in group A.
template <class V>
void nearerToA(const LanePixels<V>& p, const LaneSplit<V>& s, Lane<V>* nearer) noexcept {
    const Lane<V> undivided = V::bitXor(s.divided, V::ones());
    for (int k = 0; k < kBlockPixels; ++k) {
        const Lane<V> dA = weightedDistance<V>(V::sub16(p.red[k], s.aRed), V::sub16(p.green[k], s.aGreen),
                                       V::sub16(p.blue[k], s.aBlue));
        const Lane<V> dB = weightedDistance<V>(V::sub16(p.red[k], s.bRed), V::sub16(p.green[k], s.bGreen),
                                       V::sub16(p.blue[k], s.bBlue));
        nearer[k] = V::bitOr(V::greater16(dB, dA), undivided);
    }
}

// floor(x / d) for 0 <= x <= 8175 and 2 <= d <= 32 per lane: the float
// quotient is correctly rounded and further than its error from the next
// integer unless it is one, so truncating it is exact.
template <class V>
inline Lane<V> divideLanes(Lane<V> x, typename V::F dLow, typename V::F dHigh) noexcept {
    const Lane<V> zero = V::zero();
    const Lane<V> low = V::truncate(V::divide(V::toFloat(V::low16(x, zero)), dLow));
    const Lane<V> high = V::truncate(V::divide(V::toFloat(V::high16(x, zero)), dHigh));
    return V::pack32(low, high);
}

// One row of four pixels of each block whose rows start at at (and, with 16
// lanes, at + 16 for the upper half).
template <class V>
inline Lane<V> loadBlockRows(const CallerWord* at) noexcept {
    if constexpr (V::kLanes16 == 8)
        return V::load(at);
    else
        return V::load(at, at + 16);
}

// The pixels of the V::kLanes16 full blocks whose first pixel is origin.
template <class V>
void loadPixels(const CallerWord* origin, std::size_t stride, LanePixels<V>& p) noexcept {
    constexpr int kLanes = V::kLanes16;
    const Lane<V> byte = V::set32(0xFF);
    // Per row, each group of four blocks is transposed so that a vector holds
    // one position of every block; with 16 lanes two groups share a vector,
    // one in each half.
    constexpr int kGroupWords = kLanes / 2 * kBlockSide;  // words of the low blocks' row
    for (int row = 0; row < kBlockSide; ++row) {
        const CallerWord* line = origin + static_cast<std::size_t>(row) * stride;
        for (int half = 0; half < 2; ++half) {
            const CallerWord* at = line + half * kGroupWords;
            const Lane<V> v0 = loadBlockRows<V>(at), v1 = loadBlockRows<V>(at + 4);
            const Lane<V> v2 = loadBlockRows<V>(at + 8), v3 = loadBlockRows<V>(at + 12);
            const Lane<V> t0 = V::low32(v0, v1), t1 = V::low32(v2, v3);
            const Lane<V> t2 = V::high32(v0, v1), t3 = V::high32(v2, v3);
            Lane<V>* words = half ? p.wordHigh : p.wordLow;
            // position = column * 4 + row
            words[0 * kBlockSide + row] = V::low64(t0, t1);
            words[1 * kBlockSide + row] = V::high64(t0, t1);
            words[2 * kBlockSide + row] = V::low64(t2, t3);
            words[3 * kBlockSide + row] = V::high64(t2, t3);
        }
    }
    for (int k = 0; k < kBlockPixels; ++k) {
        const Lane<V> low = p.wordLow[k], high = p.wordHigh[k];
        p.red[k] = V::pack32(V::bitAnd(V::template shiftRight32<16>(low), byte),
                             V::bitAnd(V::template shiftRight32<16>(high), byte));
        p.green[k] = V::pack32(V::bitAnd(V::template shiftRight32<8>(low), byte),
                               V::bitAnd(V::template shiftRight32<8>(high), byte));
        p.blue[k] = V::pack32(V::bitAnd(low, byte), V::bitAnd(high, byte));
    }
}

// The splits of one run of blocks: the first over every pixel, then one of
// each of its groups.
template <class V>
struct LaneBlocks {
    LanePixels<V> pixels;
    LaneSplit<V> first, ofA, ofB;
    Lane<V> inA[kBlockPixels], inB[kBlockPixels];
    Lane<V> nearerAA[kBlockPixels], nearerBA[kBlockPixels];
};

template <class V>
void chooseColors(const LaneBlocks<V>& blocks, BlockSample* out) noexcept;

// Samples kRuns x V::kLanes16 full blocks whose first pixel is origin, the
// runs' splits stepped side by side.
template <class V, int kRuns>
void sampleLanes(const CallerWord* origin, std::size_t stride, BlockSample* out) noexcept {
    constexpr int kLanes = V::kLanes16;
    LaneBlocks<V> run[kRuns];
    const LanePixels<V>* pixels[kRuns];
    LaneSplit<V>* firsts[kRuns];
    for (int i = 0; i < kRuns; ++i) {
        loadPixels<V>(origin + static_cast<std::size_t>(i) * kLanes * kBlockSide, stride, run[i].pixels);
        seedWholeBlocks<V>(run[i].pixels, run[i].first);
        pixels[i] = &run[i].pixels;
        firsts[i] = &run[i].first;
    }
    runSplits<V, kRuns>(pixels, firsts);
    const LanePixels<V>* pixelsTwice[2 * kRuns];
    LaneSplit<V>* groups[2 * kRuns];
    for (int i = 0; i < kRuns; ++i) {
        LaneBlocks<V>& b = run[i];
        nearerToA<V>(b.pixels, b.first, b.inA);
        for (int k = 0; k < kBlockPixels; ++k) b.inB[k] = V::bitXor(b.inA[k], V::ones());
        seedSplit<V>(b.pixels, b.inA, b.ofA);
        seedSplit<V>(b.pixels, b.inB, b.ofB);
        pixelsTwice[2 * i] = pixelsTwice[2 * i + 1] = &b.pixels;
        groups[2 * i] = &b.ofA;
        groups[2 * i + 1] = &b.ofB;
    }
    runSplits<V, 2 * kRuns>(pixelsTwice, groups);
    for (int i = 0; i < kRuns; ++i) {
        LaneBlocks<V>& b = run[i];
        nearerToA<V>(b.pixels, b.ofA, b.nearerAA);
        nearerToA<V>(b.pixels, b.ofB, b.nearerBA);
        chooseColors<V>(b, out + i * kLanes);
    }
}

// Each block's color: the mean of the largest of its quarter groups.
template <class V>
void chooseColors(const LaneBlocks<V>& blocks, BlockSample* out) noexcept {
    constexpr int kLanes = V::kLanes16;
    const LanePixels<V>& p = blocks.pixels;
    const Lane<V>* inA = blocks.inA;
    const Lane<V>* inB = blocks.inB;
    const Lane<V>* nearerAA = blocks.nearerAA;
    const Lane<V>* nearerBA = blocks.nearerBA;
    // The quarter groups AA, AB, BA, BB, their sizes, and the largest (the
    // earliest of equal sizes).
    Lane<V> quarter[4][kBlockPixels];
    Lane<V> size[4] = {V::zero(), V::zero(), V::zero(), V::zero()};
    for (int k = 0; k < kBlockPixels; ++k) {
        quarter[0][k] = V::bitAnd(inA[k], nearerAA[k]);
        quarter[1][k] = V::andNot(nearerAA[k], inA[k]);
        quarter[2][k] = V::bitAnd(inB[k], nearerBA[k]);
        quarter[3][k] = V::andNot(nearerBA[k], inB[k]);
        for (int q = 0; q < 4; ++q) size[q] = V::sub16(size[q], quarter[q][k]);
    }
    Lane<V> chosen[4] = {V::ones(), V::zero(), V::zero(), V::zero()};
    Lane<V> largest = size[0];
    for (int q = 1; q < 4; ++q) {
        const Lane<V> larger = V::greater16(size[q], largest);
        for (int e = 0; e < q; ++e) chosen[e] = V::andNot(larger, chosen[e]);
        chosen[q] = larger;
        largest = V::max16(largest, size[q]);
    }
    Lane<V> red = V::zero(), green = V::zero(), blue = V::zero();
    for (int k = 0; k < kBlockPixels; ++k) {
        Lane<V> in = V::zero();
        for (int q = 0; q < 4; ++q) in = V::bitOr(in, V::bitAnd(chosen[q], quarter[q][k]));
        red = V::add16(red, V::bitAnd(in, p.red[k]));
        green = V::add16(green, V::bitAnd(in, p.green[k]));
        blue = V::add16(blue, V::bitAnd(in, p.blue[k]));
    }
    // roundedDivide(sum, n) = floor((2 sum + n - 1) / (2 n))
    const Lane<V> zero = V::zero();
    const Lane<V> twice = V::add16(largest, largest);
    const typename V::F dLow = V::toFloat(V::low16(twice, zero));
    const typename V::F dHigh = V::toFloat(V::high16(twice, zero));
    const Lane<V> round = V::sub16(largest, V::set16(1));
    red = divideLanes<V>(V::add16(V::add16(red, red), round), dLow, dHigh);
    green = divideLanes<V>(V::add16(V::add16(green, green), round), dLow, dHigh);
    blue = divideLanes<V>(V::add16(V::add16(blue, blue), round), dLow, dHigh);
    const Lane<V> greenBlue = V::bitOr(V::template shiftLeft16<8>(green), blue);  // 0xGGBB per lane
    // The lanes' 16-bit halves widen in order: blocks 0 to kLanes / 2 - 1 first.
    Word colors[kLanes];
    V::store(colors, V::bitOr(V::low16(greenBlue, zero), V::template shiftLeft32<16>(V::low16(red, zero))));
    V::store(colors + kLanes / 2,
             V::bitOr(V::high16(greenBlue, zero), V::template shiftLeft32<16>(V::high16(red, zero))));
    for (int j = 0; j < kLanes; ++j) out[j] = BlockSample{colors[j], kBlockPixels};
}

}  // namespace
}  // namespace vesk
