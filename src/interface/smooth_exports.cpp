// Exports of the edge-preserving smoothing filter; both pass the radius 3.
#include "interface/frame.h"
#include "smooth/smooth.h"

using namespace vesk;

extern "C" {

VESK_API uint8_t VESK_CALL vesk_filterSEP2Bm(Pixel* pixels, int32_t width, int32_t height,
                                             int32_t /*reserved*/, int32_t gradientFloor) {
    if (!pixels) return 0;
    return guarded([&]() -> std::uint8_t {
        return smoothImage(wordsOf(pixels), width, height, 3, gradientFloor) ? 1 : 0;
    });
}

VESK_API uint8_t VESK_CALL vesk_filterSEP2(VeskBitmap bitmap, int32_t gradientFloor) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_filterSEP2Bm(pixels, width, height, 0, gradientFloor);
}

}  // extern "C"
