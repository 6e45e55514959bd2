// Exports of small-spot removal, and their C++ form with a thread count; the
// exports run on their caller's thread alone.
#include "core/parallel.h"
#include "interface/frame.h"
#include "spots/spots.h"
#include "vesk.hpp"

using namespace vesk;

namespace vesk {

uint8_t dellSmallSpotsBm(Pixel* pixels, int32_t width, int32_t height, int32_t spotFactor,
                         int32_t colorThreshold, int threads) noexcept {
    return guarded([&]() -> std::uint8_t {
        // A size whose pixel count overflows int32 cannot be indexed: refused
        // like a non-positive one, before anything is touched.
        int32_t count = 0;
        if (!pixels || !pixelCountOf(width, height, count)) return 0;
        return removeSmallSpots(wordsOf(pixels), width, height, spotFactor, colorThreshold,
                                usableThreads(threads))
                   ? 1
                   : 0;
    });
}

}  // namespace vesk

extern "C" {

VESK_API uint8_t VESK_CALL vesk_dellSmallSpotsBm(Pixel* pixels, int32_t width, int32_t height,
                                                 int32_t spotFactor, int32_t colorThreshold) {
    return dellSmallSpotsBm(pixels, width, height, spotFactor, colorThreshold, 1);
}

VESK_API uint8_t VESK_CALL vesk_dellSmallSpots(VeskBitmap bitmap, int32_t spotFactor,
                                               int32_t colorThreshold) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_dellSmallSpotsBm(pixels, width, height, spotFactor, colorThreshold);
}

}  // extern "C"
