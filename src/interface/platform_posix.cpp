// Without GDI a bitmap is the caller's own VeskBitmapData: read, never kept.
#include "interface/frame.h"

namespace vesk {

BitmapPixels getBitmapPixels(VeskBitmap bitmap) noexcept {
    if (!bitmap) return {};
    return usablePixels(bitmap->bits, bitmap->width, bitmap->height, bitmap->bitsPerPixel);
}

}  // namespace vesk
