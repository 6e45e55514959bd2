// The only platform call on any operation's path: the GetObjectA query of a
// bitmap handle. On Windows it is GDI itself; elsewhere a stand-in with a
// handle table of its own (standin_gdi.h).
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

// Fills record; false (record left empty) for a handle that is no bitmap.
bool queryBitmap(VeskBitmap bitmap, BitmapRecord& record) noexcept;

}  // namespace vesk
