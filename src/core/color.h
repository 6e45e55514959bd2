// Colour arithmetic shared by every operation. Colours are pixel words
// 0xMMRRGGBB; only the colour bytes 0 to 2 are ever looked at, so two words
// that differ in their mark byte are the same colour here.
#pragma once

#include <cmath>
#include <cstdint>

namespace vesk {

using Word = std::uint32_t;

// A pixel word or palette entry in the caller's memory. VeskPixel and
// VeskPaletteEntry are byte structs, so a host may pass them at any byte address:
// loads and stores through this type assume no alignment (on x86 still one
// plain move) and may alias the caller's structs. The library's own arrays
// convert to it implicitly.
#if defined(__GNUC__) || defined(__clang__)
typedef std::uint32_t CallerWord __attribute__((aligned(1), may_alias));
#else
using CallerWord = std::uint32_t;  // x86 compilers without the attribute load unaligned words
#endif

inline int blueOf(Word w) noexcept { return static_cast<int>(w & 0xFFu); }
inline int greenOf(Word w) noexcept { return static_cast<int>((w >> 8) & 0xFFu); }
inline int redOf(Word w) noexcept { return static_cast<int>((w >> 16) & 0xFFu); }
inline int markOf(Word w) noexcept { return static_cast<int>(w >> 24); }

inline Word makeWord(int red, int green, int blue, int mark = 0) noexcept {
    return static_cast<Word>(blue) | (static_cast<Word>(green) << 8) |
           (static_cast<Word>(red) << 16) | (static_cast<Word>(mark) << 24);
}

inline Word colorBits(Word w) noexcept { return w & 0x00FFFFFFu; }

// 3|dR| + 4|dG| + 2|dB|: green weighs most, blue least. 0 to 2295.
inline int weightedColorDistance(Word a, Word b) noexcept {
    const int dr = redOf(a) - redOf(b);
    const int dg = greenOf(a) - greenOf(b);
    const int db = blueOf(a) - blueOf(b);
    return 3 * (dr < 0 ? -dr : dr) + 4 * (dg < 0 ? -dg : dg) + 2 * (db < 0 ? -db : db);
}

// Integer square root of the summed squared channel differences. 0 to 441.
inline int euclideanColorDistance(Word a, Word b) noexcept {
    const int db = blueOf(a) - blueOf(b);
    const int dg = greenOf(a) - greenOf(b);
    const int dr = redOf(a) - redOf(b);
    const int s = db * db + dg * dg + dr * dr;
    // sqrt of an exact integer below 2^18 is correctly rounded, so truncation
    // gives the largest k with k * k <= s on every platform.
    return static_cast<int>(std::sqrt(static_cast<double>(s)));
}

inline bool sameColor(Word a, Word b) noexcept { return colorBits(a) == colorBits(b); }

// n / d to the nearest integer, exact halves down (5 / 2 = 2, 7 / 2 = 3).
template <class Int>
inline Int roundedDivide(Int n, Int d) noexcept {
    const Int q = n / d;
    const Int r = n - q * d;
    return 2 * r > d ? q + 1 : q;
}

// colour (with weight) absorbs other (with otherWeight): the per-channel
// weighted mean, rounded by roundedDivide; the weights add and the mark byte
// of colour is kept. Sums are 64-bit so means stay exact at any image size.
inline void mergeWeightedColor(Word& color, std::int32_t& weight, Word other,
                               std::int32_t otherWeight) noexcept {
    const std::int64_t w = weight;
    const std::int64_t ow = otherWeight;
    const std::int64_t redSum = redOf(color) * w + redOf(other) * ow;
    const std::int64_t greenSum = greenOf(color) * w + greenOf(other) * ow;
    const std::int64_t blueSum = blueOf(color) * w + blueOf(other) * ow;
    weight += otherWeight;
    const std::int64_t total = weight;
    color = makeWord(static_cast<int>(roundedDivide(redSum, total)),
                      static_cast<int>(roundedDivide(greenSum, total)),
                      static_cast<int>(roundedDivide(blueSum, total)), markOf(color));
}

}  // namespace vesk
