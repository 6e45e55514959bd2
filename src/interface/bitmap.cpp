// Turns a bitmap handle into pixel memory and a size.
#include "interface/frame.h"
#include "interface/platform.h"

namespace vesk {

BitmapPixels getBitmapPixels(VeskBitmap bitmap) noexcept {
    BitmapRecord record;
    if (!queryBitmap(bitmap, record) || !record.bits || record.width <= 0 || record.height <= 0 ||
        record.bitsPerPixel != 32)
        return {};
    return {static_cast<VeskPixel*>(record.bits), record.width, record.height};
}

}  // namespace vesk
