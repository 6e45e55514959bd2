// The only platform call on any operation's path: what a bitmap handle holds.
// On Windows GDI's GetObjectA answers (platform_win32.cpp); elsewhere the
// handle is the caller's VeskBitmapData (platform_posix.cpp). CMake builds
// the one file of the platform.
#pragma once

#include <cstdint>

#include "vesk.h"

namespace vesk {

// The fields of GDI's BITMAP record that the library reads.
struct BitmapRecord {
    void* bits = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bitsPerPixel = 0;
};

// Fills record; false for a handle that is no bitmap.
bool queryBitmap(VeskBitmap bitmap, BitmapRecord& record) noexcept;

}  // namespace vesk
