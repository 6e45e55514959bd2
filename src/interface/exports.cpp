// The exports of the five operations on caller memory and on bitmap handles,
// and their C++ form with a thread count. Each C++ form checks every
// argument, then hands known-good sizes to its stage; the C exports are the
// C++ forms on the caller's thread alone, and each handle export is its raw
// form on the bitmap's pixels.
#include "core/parallel.h"
#include "interface/frame.h"
#include "palette/palette.h"
#include "replace/replace.h"
#include "smooth/smooth.h"
#include "spots/spots.h"
#include "vesk.hpp"

using namespace vesk;

namespace vesk {

uint8_t colorReplaceFBm(VeskPixel* pixels, int32_t pixelCount, const VeskPaletteEntry* palette,
                        int32_t paletteCount, int threads) noexcept {
    // A count with nothing behind it is a failure that touches nothing; an
    // empty palette or image needs no memory and stays a success.
    if ((pixelCount > 0 && paletteCount > 0 && !pixels) || (paletteCount > 0 && !palette)) return 0;
    return replaceWithPalette(wordsOf(pixels), pixelCount, wordsOf(palette), paletteCount,
                              usableThreads(threads));
}

uint8_t palleteCreateBm(VeskPaletteEntry* palette, int32_t threshold, const VeskPixel* pixels,
                        int32_t width, int32_t height, int threads) noexcept {
    // No palette to write into: refused like a missing image, nothing read.
    std::int32_t pixelCount = 0;
    if (!palette || !pixels || !pixelCountOf(width, height, pixelCount)) return 0;
    return static_cast<std::uint8_t>(createPalette(wordsOf(palette), threshold, wordsOf(pixels),
                                                   width, height, usableThreads(threads)));
}

uint8_t reduceColorsBm(VeskPixel* pixels, int32_t width, int32_t height, const int32_t* count,
                       int threads) noexcept {
    // Without pixels nothing is read (result 1); pixels but no count is a
    // failure that touches nothing. The count is read before the size: an
    // empty image gives the count's low byte, a count below 1 has nothing
    // to replace.
    if (!pixels) return 1;
    if (!count) return 0;
    const std::int32_t m = *count;
    if (m == 0) return 0;
    if (static_cast<std::int64_t>(width) * height <= 0) return static_cast<std::uint8_t>(m);
    if (m < 0) return 1;
    std::int32_t pixelCount = 0;
    if (!pixelCountOf(width, height, pixelCount)) return 0;
    return reduceColors(wordsOf(pixels), width, height, m, usableThreads(threads));
}

uint8_t dellSmallSpotsBm(VeskPixel* pixels, int32_t width, int32_t height, int32_t spotFactor,
                         int32_t colorThreshold, int threads) noexcept {
    // A size whose pixel count overflows int32 cannot be indexed: refused
    // like a non-positive one, before anything is touched.
    std::int32_t pixelCount = 0;
    if (!pixels || !pixelCountOf(width, height, pixelCount)) return 0;
    return removeSmallSpots(wordsOf(pixels), width, height, spotFactor, colorThreshold,
                            usableThreads(threads));
}

uint8_t filterSEP2Bm(VeskPixel* pixels, int32_t width, int32_t height, int32_t /*reserved*/,
                     int32_t gradientFloor, int threads) noexcept {
    // The gradient map needs 5 pixels in either direction; the work image's
    // byte size must fit int32.
    if (!pixels || width < 5 || height < 5 ||
        static_cast<std::int64_t>(width) * height > INT32_MAX / 4)
        return 0;
    return smoothImage(wordsOf(pixels), width, height, gradientFloor, usableThreads(threads));
}

struct SmoothRows {
    SmoothBands bands;
};

SmoothRows* smoothRowsCreate(int32_t width, int32_t height, int32_t gradientFloor, int threads) noexcept {
    SmoothRows* rows = createNode<SmoothRows>();
    if (rows && !rows->bands.prepare(width, height, gradientFloor, usableThreads(threads))) {
        destroyNode(rows);
        return nullptr;
    }
    return rows;
}

void smoothRowsRelease(SmoothRows* rows) noexcept { destroyNode(rows); }

uint8_t smoothRowsAdd(SmoothRows* rows, VeskPixel* pixels, int32_t begin, int32_t end) noexcept {
    return rows && rows->bands.add(wordsOf(pixels), begin, end) ? 1 : 0;
}

uint8_t smoothRowsFinish(SmoothRows* rows, VeskPixel* pixels, int32_t width, int32_t height, int32_t reserved,
                         int32_t gradientFloor, int threads) noexcept {
    if (!rows || rows->bands.width() != width || rows->bands.height() != height || !pixels || width < 5 ||
        height < 5 || static_cast<std::int64_t>(width) * height > INT32_MAX / 4)
        return filterSEP2Bm(pixels, width, height, reserved, gradientFloor, threads);
    return rows->bands.finish(wordsOf(pixels), gradientFloor, usableThreads(threads));
}

}  // namespace vesk

extern "C" {

VESK_API uint8_t VESK_CALL vesk_colorReplaceFBm(VeskPixel* pixels, int32_t pixelCount,
                                                const VeskPaletteEntry* palette,
                                                int32_t paletteCount) {
    return colorReplaceFBm(pixels, pixelCount, palette, paletteCount, 1);
}

VESK_API uint8_t VESK_CALL vesk_colorReplaceF(VeskBitmap bitmap, const VeskPaletteEntry* palette,
                                              int32_t paletteCount) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    std::int32_t pixelCount = 0;
    if (!b || !pixelCountOf(b.width, b.height, pixelCount)) return 0;
    return vesk_colorReplaceFBm(b.pixels, pixelCount, palette, paletteCount);
}

VESK_API uint8_t VESK_CALL vesk_palleteCreateBm(VeskPaletteEntry* palette, int32_t threshold,
                                                const VeskPixel* pixels, int32_t width,
                                                int32_t height) {
    return palleteCreateBm(palette, threshold, pixels, width, height, 1);
}

VESK_API uint8_t VESK_CALL vesk_palleteCreate(VeskPaletteEntry* palette, int32_t threshold,
                                              VeskBitmap bitmap) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    return b ? vesk_palleteCreateBm(palette, threshold, b.pixels, b.width, b.height) : 0;
}

VESK_API uint8_t VESK_CALL vesk_reduceColorsBm(VeskPixel* pixels, int32_t width, int32_t height,
                                               const int32_t* count) {
    return reduceColorsBm(pixels, width, height, count, 1);
}

VESK_API uint8_t VESK_CALL vesk_reduceColors(VeskBitmap bitmap, const int32_t* count) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    return b ? vesk_reduceColorsBm(b.pixels, b.width, b.height, count) : 0;
}

VESK_API uint8_t VESK_CALL vesk_dellSmallSpotsBm(VeskPixel* pixels, int32_t width, int32_t height,
                                                 int32_t spotFactor, int32_t colorThreshold) {
    return dellSmallSpotsBm(pixels, width, height, spotFactor, colorThreshold, 1);
}

VESK_API uint8_t VESK_CALL vesk_dellSmallSpots(VeskBitmap bitmap, int32_t spotFactor,
                                               int32_t colorThreshold) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    return b ? vesk_dellSmallSpotsBm(b.pixels, b.width, b.height, spotFactor, colorThreshold) : 0;
}

VESK_API uint8_t VESK_CALL vesk_filterSEP2Bm(VeskPixel* pixels, int32_t width, int32_t height,
                                             int32_t reserved, int32_t gradientFloor) {
    return filterSEP2Bm(pixels, width, height, reserved, gradientFloor, 1);
}

VESK_API uint8_t VESK_CALL vesk_filterSEP2(VeskBitmap bitmap, int32_t gradientFloor) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    return b ? vesk_filterSEP2Bm(b.pixels, b.width, b.height, 0, gradientFloor) : 0;
}

}  // extern "C"
