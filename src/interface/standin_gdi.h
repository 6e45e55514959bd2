// Without GDI, bitmap handles come from this table. It behaves like the parts
// of GDI the library relies on: a handle is looked up, never dereferenced, an
// unknown handle (null included) is no bitmap, a device-dependent bitmap has
// no pixel memory, and width, height and depth are reported as stored.
#pragma once

#ifndef _WIN32
#include <cstdint>

#include "interface/platform.h"

namespace vesk {
namespace standin {

// A DIB-section-like bitmap over the caller's memory (not copied, not owned).
VeskBitmap createDibSection(void* bits, std::int32_t width, std::int32_t height,
                            std::int32_t bitsPerPixel = 32) noexcept;
// A device-dependent bitmap: a size, but no pixel memory to hand out.
VeskBitmap createDeviceBitmap(std::int32_t width, std::int32_t height) noexcept;
// Forgets the handle; false when it was not known.
bool deleteBitmap(VeskBitmap bitmap) noexcept;

}  // namespace standin
}  // namespace vesk
#endif
