// Exports of the edge-preserving smoothing filter (both with the window of 7),
// and their C++ form with a thread count; the exports run on their caller's
// thread alone.
#include "core/parallel.h"
#include "interface/frame.h"
#include "smooth/smooth.h"
#include "vesk.hpp"

using namespace vesk;

namespace vesk {

uint8_t filterSEP2Bm(Pixel* pixels, int32_t width, int32_t height, int32_t /*reserved*/,
                     int32_t gradientFloor, int threads) noexcept {
    if (!pixels) return 0;
    return guarded([&]() -> std::uint8_t {
        return smoothImage(wordsOf(pixels), width, height, gradientFloor, usableThreads(threads)) ? 1 : 0;
    });
}

}  // namespace vesk

extern "C" {

VESK_API uint8_t VESK_CALL vesk_filterSEP2Bm(Pixel* pixels, int32_t width, int32_t height,
                                             int32_t reserved, int32_t gradientFloor) {
    return filterSEP2Bm(pixels, width, height, reserved, gradientFloor, 1);
}

VESK_API uint8_t VESK_CALL vesk_filterSEP2(VeskBitmap bitmap, int32_t gradientFloor) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_filterSEP2Bm(pixels, width, height, 0, gradientFloor);
}

}  // extern "C"
