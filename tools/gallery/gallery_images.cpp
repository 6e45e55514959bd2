// Small helper for the README gallery, not installed: shrinks a photo by an
// integer factor (box average) and draws a palette file as a strip of
// swatches, both through the tool's own image and palette code.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "image_file.h"
#include "palette_file.h"
#include "tool_error.h"

using namespace vesk_tool;

namespace {

// Averages each factor x factor block into one pixel. The integer division drops what is left over
// at the right and bottom edges: a width of 1001 at factor 4 gives 250, and the last column is not
// read.
Image shrink(const Image& in, int factor) {
    Image out;
    out.width = in.width / factor;
    out.height = in.height / factor;
    const int n = factor * factor;
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sum[3] = {0, 0, 0};
            for (int dy = 0; dy < factor; ++dy)
                for (int dx = 0; dx < factor; ++dx) {
                    const std::uint32_t w =
                        in.words[static_cast<std::size_t>(y * factor + dy) * in.width + x * factor + dx];
                    // Byte c of the word is blue, green, red for c = 0, 1, 2; the top byte is left
                    // out of the average.
                    for (int c = 0; c < 3; ++c) sum[c] += (w >> (8 * c)) & 0xFF;
                }
            std::uint32_t w = 0;
            // Adding n / 2 rounds to the nearest value: at factor 2 a sum of 11 becomes (11 + 2) /
            // 4 = 3, where plain division gives 2.
            for (int c = 0; c < 3; ++c) w |= static_cast<std::uint32_t>((sum[c] + n / 2) / n) << (8 * c);
            out.words.push_back(w);
        }
    return out;
}

// One square per entry, left to right in palette order.
Image swatches(const std::vector<VeskPaletteEntry>& palette, int size) {
    Image out;
    out.width = size * static_cast<int>(palette.size());
    out.height = size;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < out.width; ++x) {
            // With size 32, x = 70 falls into square 2. x stays below size times the entry count,
            // so the index is in range.
            const VeskPaletteEntry& e = palette[static_cast<std::size_t>(x / size)];
            out.words.push_back((std::uint32_t{e.red} << 16) | (std::uint32_t{e.green} << 8) | e.blue);
        }
    return out;
}

void save(const Image& image, const std::string& path) {
    // Encoding comes before the file is opened, so an image that cannot be encoded leaves an
    // existing file as it was.
    const std::vector<std::uint8_t> png = encodePng(image);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // A failed open also ends here, because writing to a stream that is not open leaves it in a
    // failed state.
    if (!out) throw ToolError(path + ": cannot write");
}

}  // namespace

// Exit code 2 means wrong usage, 1 a ToolError from reading, encoding or writing.
int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "shrink" && argc == 5) {
            save(shrink(readImage(argv[2], defaultMaxPixels), std::atoi(argv[4])), argv[3]);
        } else if (mode == "swatches" && argc == 5) {
            save(swatches(readPaletteFile(argv[2]), std::atoi(argv[4])), argv[3]);
        } else {
            std::fputs("usage: gallery_images shrink IN OUT FACTOR | swatches PALETTE OUT SIZE\n", stderr);
            return 2;
        }
    } catch (const ToolError& e) {
        std::fprintf(stderr, "gallery_images: %s\n", e.what());
        return 1;
    }
    return 0;
}
