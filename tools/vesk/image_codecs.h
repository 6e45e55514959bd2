// The codecs behind image_file.h, one file each, and what they share. Every
// decoder checks the image size from its header before taking pixel memory
// and throws ToolError with a one-line reason (the caller adds the file
// name); every encoder takes an image as image_file.h holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace vesk_tool {

// Throws the "above the limit" error when width x height exceeds maxPixels
// (or either is 0, which no format allows).
void checkImageSize(std::uint64_t width, std::uint64_t height, std::int64_t maxPixels,
                    const char* format);

// Moves byte 3 of every word (alpha as the codecs deliver it) into the alpha
// plane, or drops it when every pixel is opaque, and clears it in the words.
void splitAlpha(Image& image, bool hasAlpha);

Image decodeWebp(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels);
// orientation: the TIFF orientation tag (1 to 8), which is not applied.
Image decodeTiff(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels, int& orientation);
Image decodeGif(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels);
Image decodeBmp(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels);

std::vector<std::uint8_t> encodeWebp(const Image& image);
std::vector<std::uint8_t> encodeTiff(const Image& image);
std::vector<std::uint8_t> encodeBmp(const Image& image);

// The orientation (1 to 8) in an Exif block (a TIFF structure, optionally
// after "Exif\0\0"); 1 when it has none or cannot be read.
int exifOrientation(const std::uint8_t* data, std::size_t size);

// Turns the image as the orientation says, so that row 0 is the top as seen.
void orientImage(Image& image, int orientation);

}  // namespace vesk_tool
