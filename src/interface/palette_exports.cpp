// Exports of palette generation and colour reduction, and their C++ form with
// a thread count; the exports run on their caller's thread alone.
#include "core/parallel.h"
#include "interface/frame.h"
#include "palette/palette.h"
#include "vesk.hpp"

using namespace vesk;

namespace vesk {

uint8_t palleteCreateBm(PaletteEntry* palette, int32_t threshold, const Pixel* pixels,
                        int32_t width, int32_t height, int threads) noexcept {
    // No palette to write into: refused like a missing image, nothing read.
    if (!palette) return 0;
    return guarded([&]() -> std::uint8_t {
        return static_cast<std::uint8_t>(createPalette(wordsOf(palette), threshold, wordsOf(pixels),
                                                       width, height, usableThreads(threads)));
    });
}

uint8_t reduceColorsBm(Pixel* pixels, int32_t width, int32_t height, const int32_t* count,
                       int threads) noexcept {
    // Without pixels nothing is read (result 1); pixels but no count is a
    // failure that touches nothing.
    if (pixels && !count) return 0;
    return guarded([&]() -> std::uint8_t {
        return reduceColors(wordsOf(pixels), width, height, count, usableThreads(threads));
    });
}

}  // namespace vesk

extern "C" {

VESK_API uint8_t VESK_CALL vesk_palleteCreateBm(PaletteEntry* palette, int32_t threshold,
                                                const Pixel* pixels, int32_t width,
                                                int32_t height) {
    return palleteCreateBm(palette, threshold, pixels, width, height, 1);
}

VESK_API uint8_t VESK_CALL vesk_palleteCreate(PaletteEntry* palette, int32_t threshold,
                                              VeskBitmap bitmap) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_palleteCreateBm(palette, threshold, pixels, width, height);
}

VESK_API uint8_t VESK_CALL vesk_reduceColorsBm(Pixel* pixels, int32_t width, int32_t height,
                                               const int32_t* count) {
    return reduceColorsBm(pixels, width, height, count, 1);
}

VESK_API uint8_t VESK_CALL vesk_reduceColors(VeskBitmap bitmap, const int32_t* count) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_reduceColorsBm(pixels, width, height, count);
}

}  // extern "C"
