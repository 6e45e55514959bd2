// BMP, read and written here: the format is a header and rows, and Debian
// has no small library for it. Read: Windows and OS/2 headers, 1, 4, 8, 16,
// 24 and 32 bits, uncompressed or with bit fields, rows bottom up or top
// down. Write: 8 bits with a colour table for at most 256 colours, else 24
// bits, or 32 bits with an alpha mask (a V4 header) when the image has alpha.
#include <algorithm>
#include <cstring>

#include "image_codecs.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t le24(const std::uint8_t* p) { return p[0] | p[1] << 8 | std::uint32_t{p[2]} << 16; }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// A bit field's value scaled to 8 bits; 255 for an empty mask when asked.
struct Field {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Field(std::uint32_t m) : mask(m) {
        if (!m) return;
        while (!((m >> shift) & 1)) ++shift;
        while (bits + shift < 32 && ((m >> (shift + bits)) & 1)) ++bits;
    }
    std::uint32_t of(std::uint32_t v) const {
        if (!bits) return 0;
        // The lowest run of the mask's bits counts; a mask with gaps is
        // read as its lowest run, never beyond 8 bits.
        const std::uint32_t x = static_cast<std::uint32_t>((std::uint64_t{v} >> shift) & ((std::uint64_t{1} << bits) - 1));
        if (bits >= 8) return x >> (bits - 8);
        const std::uint32_t top = (std::uint32_t{1} << bits) - 1;
        return (x * 255 + top / 2) / top;
    }
};

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

Image decodeBmp(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels) {
    if (size < 26) throw ToolError("truncated BMP (the file ends early)");
    const std::uint32_t pixelOffset = le32(data + 10);
    const std::uint32_t headerSize = le32(data + 14);
    if (headerSize != 12 && headerSize < 40) throw ToolError("corrupt BMP (unknown header)");
    if (size < 14 + std::min<std::uint32_t>(headerSize, 124)) throw ToolError("truncated BMP (the file ends early)");
    const std::uint8_t* h = data + 14;
    std::int64_t width, height;
    std::uint32_t bits, compression = 0, colorsUsed = 0;
    if (headerSize == 12) {  // OS/2 1.x
        width = le16(h + 4);
        height = static_cast<std::int16_t>(le16(h + 6));
        bits = le16(h + 10);
    } else {
        width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        bits = le16(h + 14);
        compression = le32(h + 16);
        colorsUsed = le32(h + 32);
    }
    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (width <= 0 || height <= 0) throw ToolError("corrupt BMP (an image of no size)");
    checkImageSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), maxPixels, "BMP");
    if (compression == 1 || compression == 2)
        throw ToolError("run-length compressed BMP images are not supported");
    if (compression == 4 || compression == 5)
        throw ToolError("BMP images holding JPEG or PNG data are not supported");
    if (compression != 0 && compression != 3 && compression != 6)
        throw ToolError("corrupt BMP (unknown compression " + std::to_string(compression) + ")");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        throw ToolError("corrupt BMP (" + std::to_string(bits) + " bits per pixel)");

    // Colour masks: after a 40-byte header (bit fields), or inside a larger one.
    std::uint32_t masks[4] = {0, 0, 0, 0};
    bool alphaMask = false;
    if (compression == 3 || compression == 6) {
        if (bits != 16 && bits != 32) throw ToolError("corrupt BMP (bit fields need 16 or 32 bits)");
        const int count = compression == 6 ? 4 : 3;
        const std::size_t at = 14 + 40;  // after a 40-byte header, or at the same place inside a larger one
        if (size < at + 4 * count) throw ToolError("truncated BMP (the file ends early)");
        for (int i = 0; i < count; ++i) masks[i] = le32(data + at + 4 * i);
        if (count == 3 && headerSize >= 56) masks[3] = le32(h + 52);
        alphaMask = masks[3] != 0;
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 24 || bits == 32) {
        // Plain 32-bit rows: the fourth byte is alpha only if a V4+ header says so.
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
        if (bits == 32 && headerSize >= 56) masks[3] = le32(h + 52);
        alphaMask = masks[3] != 0;
    }
    const Field red(masks[0]), green(masks[1]), blue(masks[2]), alphaField(masks[3]);

    std::uint32_t table[256] = {};
    if (bits <= 8) {
        const std::size_t entryBytes = headerSize == 12 ? 3 : 4;
        std::size_t entries = colorsUsed ? colorsUsed : std::size_t{1} << bits;
        if (entries > (std::size_t{1} << bits)) entries = std::size_t{1} << bits;
        const std::size_t at = 14 + headerSize;
        if (at + entries * entryBytes > size) throw ToolError("truncated BMP (the file ends early)");
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = data + at + i * entryBytes;
            table[i] = std::uint32_t{e[2]} << 16 | std::uint32_t{e[1]} << 8 | e[0];
        }
    }
    const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
    if (pixelOffset > size || (size - pixelOffset) / stride < static_cast<std::size_t>(height))
        throw ToolError("truncated BMP (the file ends early)");

    Image image;
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);
    image.words.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (alphaMask) image.alpha.resize(image.words.size());
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = data + pixelOffset + stride * static_cast<std::size_t>(topDown ? y : height - 1 - y);
        const std::size_t start = static_cast<std::size_t>(y * width);
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint32_t word = 0;
            if (bits <= 8) {
                const std::size_t bit = static_cast<std::size_t>(x) * bits;
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                word = table[index];
            } else {
                const std::uint32_t v = bits == 16 ? le16(row + x * 2)
                                        : bits == 24 ? le24(row + x * 3)
                                                     : le32(row + x * 4);
                word = red.of(v) << 16 | green.of(v) << 8 | blue.of(v);
                if (alphaMask) image.alpha[start + static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(alphaField.of(v));
            }
            image.words[start + static_cast<std::size_t>(x)] = word;
        }
    }
    // Many writers leave the alpha bytes 0 on opaque images.
    if (alphaMask && std::all_of(image.alpha.begin(), image.alpha.end(), [](std::uint8_t a) { return a == 0; }))
        image.alpha.clear();
    if (!image.alpha.empty() &&
        std::all_of(image.alpha.begin(), image.alpha.end(), [](std::uint8_t a) { return a == 255; }))
        image.alpha.clear();
    return image;
}

namespace {

// The image's colours in order of first appearance and each pixel's index;
// false when there are more than 256.
bool indexColors(const Image& image, std::vector<std::uint32_t>& colors, std::vector<std::uint8_t>& indices) {
    constexpr std::size_t slots = 1024;
    std::vector<std::uint32_t> keys(slots);
    std::vector<std::int16_t> slotIndex(slots, -1);
    indices.resize(image.words.size());
    std::uint32_t lastKey = 0;
    int last = -1;
    for (std::size_t i = 0; i < image.words.size(); ++i) {
        const std::uint32_t key = image.words[i];
        if (last < 0 || key != lastKey) {
            std::size_t slot = (key * 2654435761u) >> 22;
            while (slotIndex[slot] >= 0 && keys[slot] != key) slot = (slot + 1) & (slots - 1);
            if (slotIndex[slot] < 0) {
                if (colors.size() == 256) return false;
                keys[slot] = key;
                slotIndex[slot] = static_cast<std::int16_t>(colors.size());
                colors.push_back(key);
            }
            last = slotIndex[slot];
            lastKey = key;
        }
        indices[i] = static_cast<std::uint8_t>(last);
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> encodeBmp(const Image& image) {
    const bool alpha = !image.alpha.empty();
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    // A flat image of few colours takes a byte a pixel (an 8-bit colour
    // table, which every reader knows) instead of three.
    std::vector<std::uint32_t> colors;
    std::vector<std::uint8_t> indices;
    const bool indexed = !alpha && indexColors(image, colors, indices);
    if (!indexed) colors.clear();
    const std::size_t bytesPerPixel = indexed ? 1 : alpha ? 4 : 3;
    const std::size_t stride = (width * bytesPerPixel + 3) & ~std::size_t{3};
    const std::uint32_t headerSize = alpha ? 108 : 40;
    const std::uint32_t tableBytes = indexed ? static_cast<std::uint32_t>(colors.size() * 4) : 0;
    const std::uint64_t total = 14 + headerSize + tableBytes + std::uint64_t{stride} * height;
    if (total > 0xFFFFFFFFu) throw ToolError("image too large for BMP (over 4 GB)");
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    out.push_back('B');
    out.push_back('M');
    put32(out, static_cast<std::uint32_t>(total));
    put32(out, 0);
    put32(out, 14 + headerSize + tableBytes);
    put32(out, headerSize);
    put32(out, static_cast<std::uint32_t>(width));
    put32(out, static_cast<std::uint32_t>(height));  // bottom up, as every reader expects
    put16(out, 1);
    put16(out, indexed ? 8 : alpha ? 32 : 24);
    put32(out, alpha ? 3 : 0);
    put32(out, static_cast<std::uint32_t>(stride * height));
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, indexed ? static_cast<std::uint32_t>(colors.size()) : 0);
    put32(out, 0);
    if (alpha) {
        put32(out, 0x00FF0000);
        put32(out, 0x0000FF00);
        put32(out, 0x000000FF);
        put32(out, 0xFF000000);
        put32(out, 0x73524742);  // 'sRGB'
        for (int i = 0; i < 12; ++i) put32(out, 0);  // endpoints and gamma, unused for sRGB
    }
    for (const std::uint32_t c : colors) put32(out, c & 0x00FFFFFFu);  // blue, green, red, 0
    std::vector<std::uint8_t> row(stride, 0);
    for (std::size_t r = 0; r < height; ++r) {
        const std::size_t start = (height - 1 - r) * width;
        std::uint8_t* o = row.data();
        for (std::size_t x = 0; x < width; ++x) {
            if (indexed) {
                *o++ = indices[start + x];
                continue;
            }
            const std::uint32_t w = image.words[start + x];
            *o++ = static_cast<std::uint8_t>(w);
            *o++ = static_cast<std::uint8_t>(w >> 8);
            *o++ = static_cast<std::uint8_t>(w >> 16);
            if (alpha) *o++ = image.alpha[start + x];
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace vesk_tool
