// Image files of the command-line tool: PNG and JPEG in, PNG out. Pixels are
// held as the library wants them (0xMMRRGGBB words, mark byte 0) and alpha
// lives in a plane of its own, so the colour work never sees it and it is
// written back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk_tool {

// The largest image accepted unless the caller says otherwise: 1 GiB of
// 32-bit pixels.
constexpr std::int64_t defaultMaxPixels = 268435456;

struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> words;  // 0x00RRGGBB, rows top to bottom
    std::vector<std::uint8_t> alpha;   // one byte per pixel, empty when opaque
    std::size_t pixelCount() const { return words.size(); }
};

// Decodes a PNG (8- or 16-bit, grey, grey+alpha, RGB, RGBA, palette) or a
// JPEG held in memory. Images above maxPixels are refused from their header,
// before anything is decoded. Throws ToolError with a one-line reason (the
// caller adds the file name).
Image decodeImage(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels);

// Reads and decodes a file; errors name the file.
Image readImage(const std::string& path, std::int64_t maxPixels);

// Encodes an image as PNG: a palette PNG when it has at most 256 distinct
// colours (alpha included), RGB or RGBA otherwise.
std::vector<std::uint8_t> encodePng(const Image& image);

// Number of distinct colours (alpha not counted).
std::size_t countColors(const Image& image);

}  // namespace vesk_tool
