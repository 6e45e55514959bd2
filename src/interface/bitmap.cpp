// Turns a bitmap handle into pixel memory and a size.
#include "interface/frame.h"
#include "interface/platform.h"

namespace vesk {

bool getBitmapPixels(Pixel*& pixels, std::int32_t& width, std::int32_t& height,
                     VeskBitmap bitmap) noexcept {
    BitmapRecord record;
    if (!queryBitmap(bitmap, record)) record = BitmapRecord{};
    pixels = static_cast<Pixel*>(record.bits);
    width = record.width;
    height = record.height;
    return pixels != nullptr && width > 0 && height > 0 && record.bitsPerPixel == 32;
}

}  // namespace vesk
