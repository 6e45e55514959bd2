// Exports of palette colour replacement, and their C++ form with a thread
// count; the exports run on their caller's thread alone.
#include "core/parallel.h"
#include "interface/frame.h"
#include "replace/replace.h"
#include "vesk.hpp"

using namespace vesk;

namespace vesk {

uint8_t colorReplaceFBm(Pixel* pixels, int32_t pixelCount, const PaletteEntry* palette,
                        int32_t paletteCount, int threads) noexcept {
    // A count with nothing behind it is a failure that touches nothing; an
    // empty palette or image needs no memory and stays a success.
    if ((pixelCount > 0 && paletteCount > 0 && !pixels) || (paletteCount > 0 && !palette)) return 0;
    return guarded([&]() -> std::uint8_t {
        return replaceWithPalette(wordsOf(pixels), pixelCount, wordsOf(palette), paletteCount,
                                  usableThreads(threads))
                   ? 1
                   : 0;
    });
}

}  // namespace vesk

extern "C" {

VESK_API uint8_t VESK_CALL vesk_colorReplaceFBm(Pixel* pixels, int32_t pixelCount,
                                                const PaletteEntry* palette,
                                                int32_t paletteCount) {
    return colorReplaceFBm(pixels, pixelCount, palette, paletteCount, 1);
}

VESK_API uint8_t VESK_CALL vesk_colorReplaceF(VeskBitmap bitmap, const PaletteEntry* palette,
                                              int32_t paletteCount) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    int32_t count = 0;
    if (!pixelCountOf(width, height, count)) return 0;
    return vesk_colorReplaceFBm(pixels, count, palette, paletteCount);
}

}  // extern "C"
