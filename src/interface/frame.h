// What every export frame shares: bitmap access for the handle variants and
// the caller's memory as words. The frames check every argument before a
// stage runs; the stages take sizes and pointers that are known good.
// Nothing here can throw, and every stage is noexcept, so no exception can
// reach the C interface.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/memory.h"
#include "vesk.h"

namespace vesk {

// The pixels of a bitmap handle. Empty (pixels null) for a handle that is no
// bitmap, has no pixel memory, a non-positive width or height, or a depth
// other than 32 bits (its memory would be shorter than the frame).
struct BitmapPixels {
    VeskPixel* pixels = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    explicit operator bool() const noexcept { return pixels != nullptr; }
};

// The one platform call on any operation's path, in the platform file CMake
// builds: GDI's GetObjectA on Windows (platform_win32.cpp), the caller's
// VeskBitmapData elsewhere (platform_posix.cpp).
BitmapPixels getBitmapPixels(VeskBitmap bitmap) noexcept;

// What a bitmap's four fields give the handle exports.
inline BitmapPixels usablePixels(void* bits, std::int32_t width, std::int32_t height,
                                 std::int32_t bitsPerPixel) noexcept {
    if (!bits || width <= 0 || height <= 0 || bitsPerPixel != 32) return {};
    return {static_cast<VeskPixel*>(bits), width, height};
}

// The caller's memory as 0xMMRRGGBB words, at whatever byte address the
// caller put it: the library reads and writes it only through CallerWord.
inline CallerWord* wordsOf(VeskPixel* pixels) noexcept { return reinterpret_cast<CallerWord*>(pixels); }
inline const CallerWord* wordsOf(const VeskPixel* pixels) noexcept {
    return reinterpret_cast<const CallerWord*>(pixels);
}
inline CallerWord* wordsOf(VeskPaletteEntry* palette) noexcept {
    return reinterpret_cast<CallerWord*>(palette);
}
inline const CallerWord* wordsOf(const VeskPaletteEntry* palette) noexcept {
    return reinterpret_cast<const CallerWord*>(palette);
}

}  // namespace vesk
