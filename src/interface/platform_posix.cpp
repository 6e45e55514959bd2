// Without GDI a bitmap is the caller's own VeskBitmapData: read, never kept.
#include "interface/platform.h"

namespace vesk {

bool queryBitmap(VeskBitmap bitmap, BitmapRecord& record) noexcept {
    if (!bitmap) return false;
    record.bits = bitmap->bits;
    record.width = bitmap->width;
    record.height = bitmap->height;
    record.bitsPerPixel = bitmap->bitsPerPixel;
    return true;
}

}  // namespace vesk
