// Image files of the command-line tool: PNG, JPEG, WebP, TIFF, BMP and GIF
// in (recognised by content), PNG, lossless WebP, TIFF and BMP out. Pixels are
// held as the library wants them (0xMMRRGGBB words, mark byte 0) and alpha
// lives in a plane of its own, so the colour work never sees it and it is
// written back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
struct FineCounts;
struct SmoothRows;
}

namespace vesk_tool {

// The largest image accepted unless the caller says otherwise: 1 GiB of
// 32-bit pixels.
constexpr std::int64_t defaultMaxPixels = 268435456;

struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> words;  // 0x00RRGGBB, rows top to bottom
    std::vector<std::uint8_t> alpha;   // one byte per pixel, empty when opaque
    // The fine palette's colour counts of these words, made as the rows were
    // decoded (see decodeImage); null when not made. The first step takes
    // them, whatever it does.
    std::shared_ptr<vesk::FineCounts> fineCounts;
    // The smoothing filter begun on these words as the rows were decoded
    // (see decodeImage); null when not begun. Taken by the first step too.
    std::shared_ptr<vesk::SmoothRows> smoothing;
    std::size_t pixelCount() const { return words.size(); }
};

// Decodes an image held in memory: PNG (8- or 16-bit, grey, grey+alpha, RGB,
// RGBA, palette), JPEG (grey, colour, CMYK), WebP, TIFF, BMP or GIF (its
// first image). Images above maxPixels are refused from their header, before
// anything is decoded. The EXIF orientation of a JPEG or PNG (and a TIFF's
// orientation tag) is applied
// unless orient is false. A large single-scan JPEG is decoded in row bands
// on up to `threads` threads (a vesk thread count: 0 is every core), with the
// same pixels and the same errors at every count; with countFine, each band
// also counts its rows for the fine palette (Image::fineCounts) on its own
// thread once decoded, while later bands still decode; with a smoothFloor of
// 0 or more, it begins the smoothing filter with that gradient floor on them
// the same way (Image::smoothing).
// Throws ToolError with a one-line reason (the caller adds the file name).
Image decodeImage(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels,
                  bool orient = true, int threads = 1, bool countFine = false, int smoothFloor = -1);

// Reads and decodes a file, or standard input for "-"; errors name the file.
// The file is read under a cap that its header's size (or maxPixels) sets.
// admit, when given, is called with the pixel count before the pixels are
// decoded (after decoding for formats whose header was not probed); it may
// wait, or throw to refuse the image.
Image readImage(const std::string& path, std::int64_t maxPixels, bool orient = true,
                const std::function<void(std::uint64_t width, std::uint64_t height)>& admit = {},
                int threads = 1, bool countFine = false, int smoothFloor = -1);

enum class ImageFormat { Png, WebP, Tiff, Bmp };

// "png", "webp", "tif", "tiff", "bmp" in any case; false for anything else.
bool imageFormatFromName(const std::string& name, ImageFormat& format);
// The extension of a path's last component, lower case, without the dot;
// empty when it has none.
std::string imageExtensionOf(const std::string& path);
const char* imageExtension(ImageFormat format);  // ".png", ...
const char* knownImageFormats();                 // for messages
// The widest or tallest image the format can be written with.
std::uint64_t largestSide(ImageFormat format);

// Encodes an image as PNG: a palette PNG when its colour and alpha pairs
// fit 256 entries (fully transparent pixels count as one), RGB or RGBA
// otherwise.
std::vector<std::uint8_t> encodePng(const Image& image);

// Receives a file's bytes in order.
using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// The same bytes into sink, the image data in pieces as they are made (on
// several threads, one call at a time), so that writing overlaps the work.
// An exception from sink ends the encoding with it. threads: as for the
// library (0 is every core); the bytes do not depend on it.
void encodePngTo(const Image& image, const ByteSink& sink, int threads = 0);

// Encodes in the given format (WebP lossless).
std::vector<std::uint8_t> encodeImage(const Image& image, ImageFormat format);
// The same bytes into sink (a PNG as encodePngTo hands them over).
void encodeImageTo(const Image& image, ImageFormat format, const ByteSink& sink, int threads = 0);

// Number of distinct colours (alpha not counted), on up to `threads`
// threads (a vesk thread count: 0 is every core); once more than limit are
// seen it stops and returns limit + 1.
std::size_t countColors(const Image& image, std::size_t limit = SIZE_MAX, int threads = 1);

}  // namespace vesk_tool
