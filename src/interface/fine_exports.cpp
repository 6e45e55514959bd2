// Exports of the fine palette method and its reduction.
#include "fine/fine.h"
#include "interface/frame.h"

using namespace vesk;

extern "C" {

VESK_API int32_t VESK_CALL vesk_paletteFineBm(PaletteEntry* palette, int32_t count,
                                              const Pixel* pixels, int32_t width, int32_t height) {
    try {
        return finePalette(wordsOf(palette), count, wordsOf(pixels), width, height);
    } catch (...) {
        return 0;
    }
}

VESK_API int32_t VESK_CALL vesk_paletteFine(PaletteEntry* palette, int32_t count,
                                            VeskBitmap bitmap) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_paletteFineBm(palette, count, pixels, width, height);
}

VESK_API int32_t VESK_CALL vesk_reduceFineBm(Pixel* pixels, int32_t width, int32_t height,
                                             int32_t count) {
    try {
        return fineReduce(wordsOf(pixels), width, height, count);
    } catch (...) {
        return 0;
    }
}

VESK_API int32_t VESK_CALL vesk_reduceFine(VeskBitmap bitmap, int32_t count) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_reduceFineBm(pixels, width, height, count);
}

}  // extern "C"
