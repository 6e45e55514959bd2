// EXIF orientation: the one tag (0x0112 in the first directory of the Exif
// block's TIFF structure) is all the tool needs, so it is read here rather
// than through a whole EXIF library; every offset is checked against the
// block before it is followed.
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/parallel.h"
#include "image_codecs.h"

namespace vesk_tool {

int exifOrientation(const std::uint8_t* data, std::size_t size) {
    if (!data) return 1;
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8) return 1;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) return 1;
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | std::uint32_t{u16(at + 2)} << 16 : std::uint32_t{u16(at)} << 16 | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t directory = u32(4);
    if (directory > size - 2) return 1;
    const unsigned entries = u16(directory);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t at = directory + 2 + std::size_t{i} * 12;
        if (at + 12 > size) return 1;
        if (u16(at) != 0x0112) continue;
        // SHORT, one value, held in the entry itself.
        if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
        const unsigned value = u16(at + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

void orientImage(Image& image, int orientation, int threads) {
    if (orientation <= 1 || orientation > 8) return;
    const std::size_t w = static_cast<std::size_t>(image.width);
    const std::size_t h = static_cast<std::size_t>(image.height);
    const bool swaps = orientation >= 5;  // the rotations by a quarter turn and the transpositions
    const std::size_t outW = swaps ? h : w, outH = swaps ? w : h;
    // Source of the output pixel (x, y), as the orientation's definition says
    // where the stored row 0 and column 0 are to be seen.
    auto source = [&](std::size_t x, std::size_t y) -> std::size_t {
        switch (orientation) {
            case 2: return y * w + (w - 1 - x);               // mirrored
            case 3: return (h - 1 - y) * w + (w - 1 - x);     // half turn
            case 4: return (h - 1 - y) * w + x;               // flipped
            case 5: return x * w + y;                         // transposed
            case 6: return (h - 1 - x) * w + y;               // quarter turn clockwise
            case 7: return (h - 1 - x) * w + (w - 1 - y);     // transversed
            default: return x * w + (w - 1 - y);              // 8: quarter turn anticlockwise
        }
    };
    std::vector<std::uint32_t> words;
    makeWords(words, image.words.size(), threads);
    std::vector<std::uint8_t> alpha(image.alpha.size());
    // Bands of output rows, each written by one thread; a quarter turn reads
    // columns, so rows are taken in blocks of 64 to stay within the cache.
    const std::int32_t rows = static_cast<std::int32_t>(outH);
    vesk::forBands(vesk::bandCount(vesk::usableThreads(threads), rows, 64), rows,
                   [&](std::int32_t begin, std::int32_t end, int) noexcept {
                       constexpr std::size_t block = 64;
                       for (std::size_t y0 = static_cast<std::size_t>(begin); y0 < static_cast<std::size_t>(end);
                            y0 += block)
                           for (std::size_t x0 = 0; x0 < outW; x0 += block)
                               for (std::size_t y = y0; y < std::min(y0 + block, static_cast<std::size_t>(end)); ++y)
                                   for (std::size_t x = x0; x < std::min(x0 + block, outW); ++x) {
                                       const std::size_t from = source(x, y);
                                       words[y * outW + x] = image.words[from];
                                       if (!alpha.empty()) alpha[y * outW + x] = image.alpha[from];
                                   }
                       return true;
                   });
    image.words = std::move(words);
    image.alpha = std::move(alpha);
    image.width = static_cast<std::int32_t>(outW);
    image.height = static_cast<std::int32_t>(outH);
}

}  // namespace vesk_tool
