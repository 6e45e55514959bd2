// The stages of the smoothing filter, shared by the driver and the tests.
// Images are pixel words 0xMMRRGGBB, row after row; the work image keeps a
// SmoothMark in its mark byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/color.h"
#include "core/memory.h"
#include "core/parallel.h"

namespace vesk {

// Joined: a Detail pixel that the neighbour join keeps; the map still takes
// it for Detail, and region growing makes it Smooth.
enum SmoothMark : std::uint8_t { Detail = 0, Smooth = 1, Joined = 2 };

inline int smoothMarkOf(Word w) noexcept { return static_cast<int>(w >> 24); }

// Runs work(first, end, thread) over [0, count) in pieces of `piece` items
// on up to `threads` threads (thread below the count used), each thread
// taking the next piece when it is done with one, so that a band of busy rows
// does not keep the others waiting. For work whose result cannot depend on
// which thread does which piece.
template <class Work>
void forPieces(int threads, std::int32_t count, std::int32_t piece, Work&& work) noexcept {
    const std::int32_t pieces = (count + piece - 1) / piece;
    std::atomic<std::int32_t> next{0};
    forBands(threads < pieces ? threads : pieces, pieces, [&](std::int32_t, std::int32_t, int thread) noexcept {
        for (std::int32_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
             p = next.fetch_add(1, std::memory_order_relaxed))
            work(p * piece, count - p * piece < piece ? count : (p + 1) * piece, thread);
        return true;
    });
}

// The filter's blur window, 7 x 7; region growing uses the same window.
constexpr std::int32_t kBlurWindow = 7;

// Blurs image in place with a window x window box (an even window grows by
// one): each row mean is truncated before the column mean, and pixels within
// window / 2 of an edge copy the nearest blurred pixel. Width and height
// must exceed window / 2. False, image unchanged, when the color planes
// cannot be had. Runs in row bands on up to `threads` threads.
bool boxBlur(Word* image, std::int32_t width, std::int32_t height, std::int32_t window,
             int threads = 1) noexcept;

// The work image word of a source pixel s whose blurred color is b: b
// marked Smooth when the channel differences sum below threshold, else s
// marked Detail.
inline Word similarityMark(Word s, Word b, std::int32_t threshold) noexcept {
    const int dg = greenOf(s) - greenOf(b);
    const int dr = redOf(s) - redOf(b);
    const int db = blueOf(s) - blueOf(b);
    const int sum = (dg < 0 ? -dg : dg) + (dr < 0 ? -dr : dr) + (db < 0 ? -db : db);
    return sum < threshold ? colorBits(b) | static_cast<Word>(Smooth) << 24 : colorBits(s);
}

// The Detail marks as bits for the erosion: bit i of word k * width + x is
// pixel (x, 64 k + i); detailBitWords words in all.
using DetailBits = std::uint64_t;
constexpr std::int32_t kBitRows = 64;
inline std::size_t detailBitWords(std::int32_t width, std::int32_t height) noexcept {
    return static_cast<std::size_t>((height + kBitRows - 1) / kBitRows) * static_cast<std::size_t>(width);
}

// The blur of the filter's window of 7 and the similarity test in one pass,
// for images of at least 7 x 7: work (width x height words), when given,
// gets what boxBlur on a copy of source followed by buildSmoothMask gives,
// and detail, when given, its Detail bits. Runs in row bands on up to
// `threads` threads; false, work unwritten, when the rows of means cannot be
// had.
bool blurAndMask(const CallerWord* source, Word* work, std::int32_t width, std::int32_t height,
                 std::int32_t threshold, int threads = 1, DetailBits* detail = nullptr) noexcept;

// The same pass for the work rows first to end - 1 alone, into out (row
// first at out, the next ones outStride words on each; 0 reuses one row),
// with their Detail bits when detail is given (first a multiple of
// kBitRows). ring has room for kBlurWindow rows; made carries its rows of
// means over to the call for the rows that follow (start it at -1).
void blurRows(const CallerWord* source, Word* out, std::ptrdiff_t outStride, std::int32_t width,
              std::int32_t height, std::int32_t threshold, Word* ring, std::int32_t first, std::int32_t end,
              DetailBits* detail, std::int32_t& made) noexcept;

// Turns the blur copy into the work image, pixel by pixel: the blurred color
// marked Smooth where the channel differences between source and blurred sum
// below threshold, else the source color marked Detail.
void buildSmoothMask(const CallerWord* source, std::int32_t width, std::int32_t height, Word* blurred,
                     std::int32_t threshold) noexcept;

// Turns the neighbours of Detail pixels Detail, visiting the interior column
// by column; a pixel that was turned before its own visit spreads nothing.
// The marks are read and worn away in bands of rows on up to `threads`
// threads; false, marks unchanged, when the bits of the marks cannot be had.
bool erodeSmoothMask(Word* work, std::int32_t width, std::int32_t height, int threads = 1) noexcept;

// The same from the Detail bits of work (detailBitWords words, used up), for
// images of at least 3 x 3; cannot fail.
void erodeWithDetailBits(Word* work, std::int32_t width, std::int32_t height, DetailBits* detail,
                         int threads = 1) noexcept;

// The erosion as bits alone, for images of at least 3 x 3: from the Detail
// bits in detail (used up), turned (as many words) gets the bits of the
// pixels that the erosion makes Detail; erodeRow then applies them to a row
// of marks, so the work image need not exist as a whole.
void erosionBits(DetailBits* detail, DetailBits* turned, std::int32_t width, std::int32_t height,
                 int threads = 1) noexcept;
void erodeRow(Word* row, const DetailBits* turned, std::int32_t width, std::int32_t y) noexcept;

// The erosion's sweep (the pixels that spread, before erodeRow's turned
// bits are made from them) over word rows [from, prefix) of the Detail bits
// when the rows below the prefix are not known yet: spreading gets the
// pixels that spread where open has no bit, open the pixels that the rows
// below may still decide; word rows before `from` must be decided already.
// Returns the first word row with an open bit (prefix when none). With
// every word row given, nothing is open and spreading is the sweep's.
std::int32_t sweepDecided(const DetailBits* detail, DetailBits* spreading, DetailBits* open, std::int32_t width,
                          std::int32_t height, std::int32_t from, std::int32_t prefix) noexcept;

// A gradient map value: at most 10908, so 16 bits hold it and a window row
// of map values is one SSE2 load.
using Gradient = std::int16_t;
constexpr std::int32_t kMostGradient = 10908;

// One Gradient per pixel: 0 for Smooth pixels, else (Detail or Joined) the
// color gradient magnitude of the work image under two 5 x 5 operators, 0 to
// kMostGradient. Empty for images narrower or lower than 5, or when memory
// runs out. The filter itself maps rows as region growing needs them
// (rebuildDetailMapped); this whole map serves the tests.
Array<Gradient> computeGradientMap(const Word* work, std::int32_t width, std::int32_t height,
                                   int threads = 1) noexcept;

// One map row of an image at least 5 wide: rows holds the work rows y - 2 to
// y + 2, the image's first or last row standing in for rows beyond it.
void gradientRow(const Word* const rows[5], std::int32_t width, Gradient* out) noexcept;

// Marks Joined every Detail pixel that forms a 2 x 2 square with three
// neighbours each closer than 10 to it, in row bands on up to `threads`
// threads. False, marks unchanged, when the copies of the rows between bands
// cannot be had (never on one thread).
bool joinFlatSquares(Word* work, std::int32_t width, std::int32_t height, int threads = 1) noexcept;

// The join of count rows from rows on; above and below are the rows just
// outside them (null outside the image), whose colors and marks are read.
void joinRowsOf(Word* rows, std::int32_t width, std::int32_t count, const Word* above, const Word* below) noexcept;

// Rewrites every Detail work pixel as the truncated mean of the caller's
// colors over the 4-connected region of pixels around it in its 7 x 7
// window whose map values (at most kMostGradient) are at most its threshold,
// with mark byte 0, and marks every Joined pixel Smooth; in row bands on up to
// `threads` threads.
void rebuildDetail(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                   const Gradient* map, std::int32_t gradientFloor, int threads = 1) noexcept;

// The same for the rows first to end - 1 alone, the first at firstRow and
// the others after it; firstMapRow is the map row of `first`, and the map
// rows within 3 of these rows that lie in the image follow and precede it,
// width values a row.
void rebuildDetailRows(Word* firstRow, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                       const Gradient* firstMapRow, std::int32_t gradientFloor, std::int32_t first,
                       std::int32_t end) noexcept;

// The map and region growing together, in pieces of rows: each piece maps
// its rows and the three on either side just before it rebuilds them, so no
// whole map is made; gives what computeGradientMap followed by rebuildDetail
// gives. When out is given (it may be the caller's pixels themselves), the
// finished work image is also copied there, each row once no piece reads its
// pixels any more. Runs on up to `threads` threads; false, work and out
// unchanged, when the piece buffers cannot be had.
bool rebuildDetailMapped(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                         std::int32_t gradientFloor, int threads = 1, CallerWord* out = nullptr) noexcept;

// The filter after the erosion, for images of at least 7 x 7, without a
// whole work image: pieces of rows (on up to `threads` threads) make their
// work rows again from the caller's pixels and the erosion's turned bits,
// join, map and rebuild them, and write them over the caller's pixels as
// soon as no other row reads those. False, pixels unchanged, when the
// buffers cannot be had.
bool smoothStreamed(CallerWord* pixels, std::int32_t width, std::int32_t height, const DetailBits* turned,
                    std::int32_t gradientFloor, int threads = 1) noexcept;

}  // namespace vesk
