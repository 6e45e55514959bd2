// vesk's C++ interface: the five raw-buffer operations of vesk.h with a
// thread count, the smoothing filter begun while the image arrives, and the
// fine method's palette (also from counts made while the image arrives) and
// mapping. Results, pixels and palettes
// are those of the C exports bit for bit, at every thread count; the C
// exports are these calls on one thread. The Linux shared library exports them beside the C interface; the
// Windows DLL keeps to the C interface.
//
// threads: the number of threads a call may use, the caller's own included;
// 0 means one per hardware thread, below 0 means 1, at most 64 are used.
// Threads are started by the call and joined before it returns; a thread
// that cannot be started leaves its share to the caller's thread, so the
// result never depends on it.
#ifndef VESK_HPP
#define VESK_HPP

#include "vesk.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define VESK_CXX_API __attribute__((visibility("default")))
#else
#define VESK_CXX_API
#endif

namespace vesk {

VESK_CXX_API uint8_t colorReplaceFBm(VeskPixel* pixels, int32_t pixelCount,
                                     const VeskPaletteEntry* palette, int32_t paletteCount,
                                     int threads) noexcept;

VESK_CXX_API uint8_t palleteCreateBm(VeskPaletteEntry* palette, int32_t threshold,
                                     const VeskPixel* pixels, int32_t width, int32_t height,
                                     int threads) noexcept;

VESK_CXX_API uint8_t reduceColorsBm(VeskPixel* pixels, int32_t width, int32_t height,
                                    const int32_t* count, int threads) noexcept;

VESK_CXX_API uint8_t dellSmallSpotsBm(VeskPixel* pixels, int32_t width, int32_t height,
                                      int32_t spotFactor, int32_t colorThreshold,
                                      int threads) noexcept;

// vesk_paletteFineBm's palette, chosen on up to `threads` threads: the same
// entries, and the same result, at every thread count.
VESK_CXX_API int32_t paletteFineBm(VeskPaletteEntry* palette, int32_t count, const VeskPixel* pixels,
                                   int32_t width, int32_t height, int threads) noexcept;

// The colour counts paletteFineBm starts from, made while an image arrives:
// a caller that gets the rows in bands (a decoder on several threads) counts
// each band when it is done, from any thread, several at once, and
// paletteFineCountedBm then spares that pass over the image. Create for the
// image's size (null for a size of no image or exhausted memory), add every
// row once, in any order, then choose the palette once and release.
struct FineCounts;
VESK_CXX_API FineCounts* fineCountsCreate(int32_t width, int32_t height) noexcept;
VESK_CXX_API void fineCountsRelease(FineCounts* counts) noexcept;
// Counts rows [begin, end) of the image whose row 0 is at pixels (4-byte
// aligned), width pixels a row. 1 when counted; 0 for a null pointer, rows
// outside the image, unaligned pixels or exhausted memory, after which the
// counts are not used (the palette is then counted from its pixels).
VESK_CXX_API uint8_t fineCountsAddRows(FineCounts* counts, const VeskPixel* pixels, int32_t begin,
                                       int32_t end) noexcept;
// paletteFineBm(palette, count, pixels, width, height, threads) bit for bit,
// its colour counts taken from counts (which may be null) when they hold
// every row of an image of this size.
VESK_CXX_API int32_t paletteFineCountedBm(VeskPaletteEntry* palette, int32_t count, FineCounts* counts,
                                          const VeskPixel* pixels, int32_t width, int32_t height,
                                          int threads) noexcept;

// The fine method's mapping (what vesk_reduceFineBm applies to its palette):
// every pixel onto the entry nearest to its colour by squared Euclidean
// distance, the lowest index of equally near entries, the entry's whole word
// (mark byte = role); then pixels of a VESK_ROLE_TO_BACKGROUND entry's colour
// take the colour of the one VESK_ROLE_BACKGROUND entry. 1 on success (also
// for no pixels), 0 for a null pointer, a palette of 0 or more than 256
// entries, or exhausted memory (pixels then unchanged).
VESK_CXX_API uint8_t mapFineBm(VeskPixel* pixels, int32_t pixelCount,
                               const VeskPaletteEntry* palette, int32_t paletteCount,
                               int threads) noexcept;

VESK_CXX_API uint8_t filterSEP2Bm(VeskPixel* pixels, int32_t width, int32_t height,
                                  int32_t reserved, int32_t gradientFloor, int threads) noexcept;

// The smoothing filter begun while an image arrives: a caller that gets the
// rows in bands (a decoder on several threads) adds each band when it is
// done, from any thread, several at once, in any order, and the adding
// thread smooths what the rows there so far allow; smoothRowsFinish does the
// rest. Create for the image's size, the gradient floor and the most threads
// that add or finish at once (null for a size of no image or exhausted
// memory: all the memory of the work is taken here), add every row once
// it holds its final colour, then finish once and release.
struct SmoothRows;
VESK_CXX_API SmoothRows* smoothRowsCreate(int32_t width, int32_t height, int32_t gradientFloor,
                                          int threads) noexcept;
VESK_CXX_API void smoothRowsRelease(SmoothRows* rows) noexcept;
// Notes rows [begin, end) of the image whose row 0 is at pixels (the same
// pixels at every call, left in place until finish: rows are smoothed in
// place from now on). 1 when noted; 0 for a null pointer, rows outside the
// image or other pixels than before.
VESK_CXX_API uint8_t smoothRowsAdd(SmoothRows* rows, VeskPixel* pixels, int32_t begin, int32_t end) noexcept;
// filterSEP2Bm(pixels, width, height, reserved, gradientFloor, threads) of
// the pixels as they were added, bit for bit, with what the adds did. With
// rows null, or another size, floor or pixels than the adds', it is
// filterSEP2Bm on the pixels as they are (the adds' own pixels may then be
// smoothed in part). 0 only where filterSEP2Bm gives 0.
VESK_CXX_API uint8_t smoothRowsFinish(SmoothRows* rows, VeskPixel* pixels, int32_t width, int32_t height,
                                      int32_t reserved, int32_t gradientFloor, int threads) noexcept;

}  // namespace vesk

#endif
