// The command-line tool's file decoding on fuzzed bytes: PNG and JPEG images
// and palette files. Decoding either fails with the tool's error or gives a
// consistent image (positive sizes, one word per pixel, mark bytes 0, alpha
// empty or one byte per pixel) that comes back unchanged through the tool's
// PNG encoder; a parsed palette is printed in every format and each parses
// back to the same entries.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "image_file.h"
#include "palette_file.h"
#include "tool_error.h"

namespace {

// Small enough that no input makes the decoder take much memory.
constexpr std::int64_t maxPixels = 1 << 20;

bool samePalette(const std::vector<PaletteEntry>& a, const std::vector<PaletteEntry>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(PaletteEntry)) == 0);
}

void decodeImage(const std::uint8_t* data, std::size_t size) {
    vesk_tool::Image image;
    try {
        image = vesk_tool::decodeImage(data, size, maxPixels);
    } catch (const vesk_tool::ToolError& e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0);
        return;
    }
    FUZZ_CHECK(image.width > 0 && image.height > 0);
    FUZZ_CHECK(static_cast<std::int64_t>(image.width) * image.height <= maxPixels);
    FUZZ_CHECK(image.words.size() == static_cast<std::size_t>(image.width) * image.height);
    FUZZ_CHECK(image.alpha.empty() || image.alpha.size() == image.words.size());
    for (const std::uint32_t w : image.words) FUZZ_CHECK(w >> 24 == 0);

    const std::vector<std::uint8_t> png = vesk_tool::encodePng(image);
    const vesk_tool::Image again = vesk_tool::decodeImage(png.data(), png.size(), maxPixels);
    FUZZ_CHECK(again.width == image.width && again.height == image.height);
    FUZZ_CHECK(again.words == image.words);
    // An alpha plane of all 255 may come back as none.
    if (again.alpha.empty())
        for (const std::uint8_t a : image.alpha) FUZZ_CHECK(a == 255);
    else
        FUZZ_CHECK(again.alpha == image.alpha || image.alpha.empty());
}

void parsePalette(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<PaletteEntry> entries;
    try {
        entries = vesk_tool::parsePalette(text, "input");
    } catch (const vesk_tool::ToolError& e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0);
        return;
    }
    for (const vesk_tool::PaletteFormat format :
         {vesk_tool::PaletteFormat::Gpl, vesk_tool::PaletteFormat::Json, vesk_tool::PaletteFormat::Hex}) {
        const std::string printed = vesk_tool::formatPalette(entries, format, "fuzz");
        FUZZ_CHECK(samePalette(vesk_tool::parsePalette(printed, "printed"), entries));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the decoder, the rest is the file.
    if (data[0] & 1)
        parsePalette(data + 1, size - 1);
    else
        decodeImage(data + 1, size - 1);
    return 0;
}
