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

// What the first bytes of a file say: its format and, where its header
// gives them within those bytes, its width and height. needed > 0 asks for
// that many bytes to tell the size (a JPEG's frame header may come after
// large metadata); width 0 means the size is not known from the header.
// A PNG or JPEG always states its size up front: for those, width 0 with
// nothing more needed means the header is broken (sizeStated).
struct ImageHeader {
    const char* format = nullptr;  // "PNG", "JPEG", ...; null: no known format
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::size_t needed = 0;
    bool sizeStated = false;
};
ImageHeader probeImageHeader(const std::uint8_t* data, std::size_t size);

// The most bytes a file of the header's kind and size can sensibly hold:
// twice stored 16-bit RGBA samples of its pixels (of maxPixels when the
// header does not say), plus room for metadata. Reading stops there.
std::uint64_t fileSizeCap(const ImageHeader& header, std::int64_t maxPixels);

// Room for one more row of width words at the end of words, which grow as
// rows arrive (by doubling, up to total words), so that a file declaring a
// large image over little data never costs the memory it declares; returns
// the row's first word.
std::uint32_t* appendRow(std::vector<std::uint32_t>& words, std::size_t width, std::size_t total);

// Asks the system for large pages for a large block about to be filled
// (Linux; elsewhere nothing): far fewer faults to take it, far less work to
// give it back, and fewer misses in the address translation while it is
// worked on.
void adviseLargePages(const void* data, std::size_t bytes);

// A complete raw deflate stream of n bytes (as a compressor made it) made,
// in place, into one that another can follow (the PNG writer's pieces): its
// final block's mark cleared and an empty stored block appended on a byte
// boundary, as a sync flush leaves it; stream needs room for 5 more bytes.
// Found without writing the data: the blocks before the last are walked
// through code by code, the last one's end is mostly told from its codes
// alone. Returns the new size, or 0 when that cannot be told (the caller
// then decodes the stream to find out).
std::size_t joinableStream(std::uint8_t* stream, std::size_t n);

// words.resize(count) for an empty vector on up to `threads` threads: the
// room's pages are first taken on every thread (a write to the first word of
// each, before the words exist as elements), so that the resize only zeroes
// them in place; taking 64 MB of pages one fault at a time on one thread
// costs more than a JPEG's decoding.
void makeWords(std::vector<std::uint32_t>& words, std::size_t count, int threads);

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

// Turns the image as the orientation says, so that row 0 is the top as seen,
// on up to `threads` threads.
void orientImage(Image& image, int orientation, int threads = 1);

}  // namespace vesk_tool
