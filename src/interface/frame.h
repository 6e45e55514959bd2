// The calling frame shared by every export: bitmap access for the handle
// variants, the size rules, and the guard that keeps exceptions inside.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "vesk.h"

namespace vesk {

// Pixel memory, width and height of a 32-bit DIB section. False for a handle
// that is no bitmap, has no pixel memory, a non-positive width or height, or
// a depth other than 32 bits (its memory would be shorter than the frame).
bool getBitmapPixels(Pixel*& pixels, std::int32_t& width, std::int32_t& height,
                     VeskBitmap bitmap) noexcept;

// width * height when both are positive and the product fits in int32.
inline bool pixelCountOf(std::int32_t width, std::int32_t height, std::int32_t& count) noexcept {
    if (width <= 0 || height <= 0) return false;
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    if (n > INT32_MAX) return false;
    count = static_cast<std::int32_t>(n);
    return true;
}

// The caller's memory as 0xMMRRGGBB words, at whatever byte address the
// caller put it: the library reads and writes it only through CallerWord.
inline CallerWord* wordsOf(Pixel* pixels) noexcept { return reinterpret_cast<CallerWord*>(pixels); }
inline const CallerWord* wordsOf(const Pixel* pixels) noexcept {
    return reinterpret_cast<const CallerWord*>(pixels);
}
inline const CallerWord* wordsOf(const PaletteEntry* palette) noexcept {
    return reinterpret_cast<const CallerWord*>(palette);
}
inline CallerWord* wordsOf(PaletteEntry* palette) noexcept {
    return reinterpret_cast<CallerWord*>(palette);
}

// Runs work, turning any exception into the failure result 0.
template <class Work>
std::uint8_t guarded(Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        return 0;
    }
}

}  // namespace vesk
