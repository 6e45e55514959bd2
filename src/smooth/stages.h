// The stages of the smoothing filter, shared by the driver and the tests.
// Images are pixel words 0xMMRRGGBB, row after row; the work image keeps a
// SmoothMark in its mark byte.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/color.h"
#include "core/memory.h"

namespace vesk {

enum SmoothMark : std::uint8_t { Detail = 0, Smooth = 1, Pending = 2 };

inline int smoothMarkOf(Word w) noexcept { return static_cast<int>(w >> 24); }

// The filter's blur window, 7 x 7; region growing uses the same window.
constexpr std::int32_t kBlurWindow = 7;

// Blurs image in place with a window x window box (an even window grows by
// one): each row mean is truncated before the column mean, and pixels within
// window / 2 of an edge copy the nearest blurred pixel. Width and height
// must exceed window / 2. False, image unchanged, when the colour planes
// cannot be had. Runs in row bands on up to `threads` threads.
bool boxBlur(Word* image, std::int32_t width, std::int32_t height, std::int32_t window,
             int threads = 1) noexcept;

// The work image word of a source pixel s whose blurred colour is b: b
// marked Smooth when the channel differences sum below threshold, else s
// marked Detail.
inline Word similarityMark(Word s, Word b, std::int32_t threshold) noexcept {
    const int dg = greenOf(s) - greenOf(b);
    const int dr = redOf(s) - redOf(b);
    const int db = blueOf(s) - blueOf(b);
    const int sum = (dg < 0 ? -dg : dg) + (dr < 0 ? -dr : dr) + (db < 0 ? -db : db);
    return sum < threshold ? colorBits(b) | static_cast<Word>(Smooth) << 24 : colorBits(s);
}

// The blur of the filter's window of 7 and the similarity test in one pass,
// for images of at least 7 x 7: work (width x height words) gets what
// boxBlur on a copy of source followed by buildSmoothMask gives. Runs in row
// bands on up to `threads` threads; false, work unwritten, when the rows of
// means cannot be had.
bool blurAndMask(const CallerWord* source, Word* work, std::int32_t width, std::int32_t height,
                 std::int32_t threshold, int threads = 1) noexcept;

// Turns the blur copy into the work image, pixel by pixel: the blurred colour
// marked Smooth where the channel differences between source and blurred sum
// below threshold, else the source colour marked Detail.
void buildSmoothMask(const CallerWord* source, std::int32_t width, std::int32_t height, Word* blurred,
                     std::int32_t threshold) noexcept;

// Turns the neighbours of Detail pixels Detail, visiting the interior column
// by column; a pixel that was turned before its own visit spreads nothing.
// On several threads the same marks come from bands of rows; false, marks
// unchanged, when the copies of the rows between bands cannot be had (never
// on one thread).
bool erodeSmoothMask(Word* work, std::int32_t width, std::int32_t height, int threads = 1) noexcept;

// A gradient map value: at most 10908, so 16 bits hold it and a window row
// of map values is one SSE2 load.
using Gradient = std::int16_t;
constexpr std::int32_t kMostGradient = 10908;

// One Gradient per pixel: 0 for Smooth pixels, else the color gradient
// magnitude of the work image under two 5 x 5 operators, 0 to kMostGradient.
// Empty for images narrower or lower than 5, or when memory runs out.
Array<Gradient> computeGradientMap(const Word* work, std::int32_t width, std::int32_t height,
                                   int threads = 1) noexcept;

// Marks Smooth every non-Smooth pixel that forms a 2 x 2 square with three
// neighbours each closer than 10 to it, in row bands on up to `threads`
// threads. False, marks unchanged, when the copies of the rows between bands
// cannot be had (never on one thread).
bool joinFlatSquares(Word* work, std::int32_t width, std::int32_t height, int threads = 1) noexcept;

// Rewrites every non-Smooth work pixel as the truncated mean of the caller's
// colors over the 4-connected region of pixels around it in its 7 x 7
// window whose map values (at most kMostGradient) are at most its threshold,
// with mark byte 0; in row bands on up to `threads` threads.
void rebuildDetail(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                   const Gradient* map, std::int32_t gradientFloor, int threads = 1) noexcept;

// The same for the rows first to end - 1 alone.
void rebuildDetailRows(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                       const Gradient* map, std::int32_t gradientFloor, std::int32_t first,
                       std::int32_t end) noexcept;

}  // namespace vesk
