// Checks shared by the fuzz targets of the command-line tool's files: a
// decoded image is consistent and comes back unchanged through every
// encoder of the tool; a parsed palette prints in every format and each
// parses back to the same entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "image_file.h"
#include "palette_file.h"
#include "tool_error.h"

namespace fz {

// Small enough that no input makes a decoder take much memory; the
// targets of one decoder take a quarter megapixel at most, so that each
// input, sent through every encoder, stays quick.
constexpr std::int64_t maxPixels = 1 << 20;
constexpr std::int64_t decoderMaxPixels = 1 << 18;

// Runs a decoder; false when it refused the input with the tool's error.
template <class Decode>
bool decodes(Decode decode, vesk_tool::Image& image) {
    try {
        image = decode();
    } catch (const vesk_tool::ToolError& e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0);
        return false;
    }
    return true;
}

// Colours must agree wherever something can be seen; alpha everywhere (a
// plane of all 255 may come back as none).
inline bool sameVisible(const vesk_tool::Image& a, const vesk_tool::Image& b) {
    if (a.width != b.width || a.height != b.height || a.words.size() != b.words.size()) return false;
    for (std::size_t i = 0; i < a.words.size(); ++i) {
        const std::uint8_t alphaA = a.alpha.empty() ? 255 : a.alpha[i];
        const std::uint8_t alphaB = b.alpha.empty() ? 255 : b.alpha[i];
        if (alphaA != alphaB) return false;
        if (alphaA != 0 && a.words[i] != b.words[i]) return false;
    }
    return true;
}

inline void checkImage(const vesk_tool::Image& image) {
    FUZZ_CHECK(image.width > 0 && image.height > 0);
    FUZZ_CHECK(static_cast<std::int64_t>(image.width) * image.height <= maxPixels);
    FUZZ_CHECK(image.words.size() == static_cast<std::size_t>(image.width) * image.height);
    FUZZ_CHECK(image.alpha.empty() || image.alpha.size() == image.words.size());
    for (const std::uint32_t w : image.words) FUZZ_CHECK(w >> 24 == 0);
    for (const vesk_tool::ImageFormat format :
         {vesk_tool::ImageFormat::Png, vesk_tool::ImageFormat::WebP, vesk_tool::ImageFormat::Tiff,
          vesk_tool::ImageFormat::Bmp}) {
        // WebP holds at most 16383 pixels a side; the encoder says so. Large
        // images go through PNG only, which keeps the fuzzer fast.
        if (format == vesk_tool::ImageFormat::WebP && (image.width > 16383 || image.height > 16383)) continue;
        if (format != vesk_tool::ImageFormat::Png && image.words.size() > (1u << 16)) continue;
        // A BMP whose alpha bytes are all 0 is read as opaque, which is what
        // the many writers that leave them 0 mean: an image with nothing
        // visible cannot come back from BMP.
        if (format == vesk_tool::ImageFormat::Bmp && !image.alpha.empty() &&
            std::all_of(image.alpha.begin(), image.alpha.end(), [](std::uint8_t a) { return a == 0; }))
            continue;
        const std::vector<std::uint8_t> bytes = vesk_tool::encodeImage(image, format);
        const vesk_tool::Image again = vesk_tool::decodeImage(bytes.data(), bytes.size(), maxPixels);
        FUZZ_CHECK(sameVisible(again, image));
    }
}

inline bool samePalette(const std::vector<VeskPaletteEntry>& a, const std::vector<VeskPaletteEntry>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(VeskPaletteEntry)) == 0);
}

inline void checkPalette(const std::vector<VeskPaletteEntry>& entries) {
    using vesk_tool::PaletteFormat;
    for (const PaletteFormat format : {PaletteFormat::Gpl, PaletteFormat::Json, PaletteFormat::Hex,
                                       PaletteFormat::Ase, PaletteFormat::Aco}) {
        if (format == PaletteFormat::Aco && entries.size() > 0xFFFF) continue;  // its count is 16 bits
        const std::string printed = vesk_tool::formatPalette(entries, format, "fuzz");
        FUZZ_CHECK(samePalette(vesk_tool::parsePalette(printed, "printed"), entries));
    }
}

}  // namespace fz
