// Between numpy's pixel layout and the library's: uint8 arrays of (h, w),
// (h, w, 3) or (h, w, 4) in RGB(A) order with any strides on one side,
// rows of 0x00RRGGBB words without gaps on the other. Alpha never enters the
// words; it is copied from the input to the output unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk_python {

// A uint8 array as numpy describes it. Strides are in bytes and may be
// negative or zero (broadcast views).
struct ImageView {
    std::uint8_t* data = nullptr;
    std::int64_t height = 0;
    std::int64_t width = 0;
    int channels = 0;  // 1 (grey), 3 (RGB) or 4 (RGBA)
    std::ptrdiff_t rowStride = 0;
    std::ptrdiff_t pixelStride = 0;
    std::ptrdiff_t channelStride = 0;

    bool sameLayout(const ImageView& other) const {
        return data == other.data && rowStride == other.rowStride &&
               pixelStride == other.pixelStride && channelStride == other.channelStride;
    }
};

// Asks the kernel to back the fresh memory [data, data + bytes) with huge
// pages where it can (Linux; elsewhere, and for small blocks, nothing):
// faulting 48 MB in 4 KiB pages costs about as much as a colour reduction's
// mapping, in 2 MiB pages a tenth of that, and unmapping it likewise.
// Call it before the memory is first written. True when huge pages are to
// be expected.
bool adviseHugePages(void* data, std::size_t bytes);

// Gives the memory from data + used to data + bytes back to the system
// (whole pages only; Linux): the tail of a working copy whose front now
// holds a result. The range reads as zeros afterwards.
void releaseTail(void* data, std::size_t used, std::size_t bytes);

// Gives words width * height elements, faulting fresh memory in on up to
// threads threads; a vector reused from an earlier call keeps its memory.
// The values are to be overwritten. Throws bad_alloc.
void sizeWords(std::vector<std::uint32_t>& words, std::int64_t width, std::int64_t height,
               int threads);

// Fills words (height * width of them) from the image; grey g becomes g, g, g.
// Bands of rows go to up to threads threads (1: this one only).
void readWords(const ImageView& image, std::uint32_t* words, int threads);

// sizeWords, then readWords: words made width * height elements and filled
// from the image. Throws bad_alloc.
void fillWords(std::vector<std::uint32_t>& words, const ImageView& image, int threads);

// Fills alpha (height * width bytes) from channel 3 of an RGBA image.
void readAlpha(const ImageView& image, std::uint8_t* alpha);

// Writes the words' colours into out, which has the shape of the image they
// came from; grey takes the blue byte (the three are equal for a grey
// input). With alphaFrom, out's alpha is copied from there; without, out's
// alpha is left as it is (out is the input itself). Bands of rows go to up
// to threads threads (1: this one only); the bytes are the same.
void writeWords(const std::uint32_t* words, const ImageView& out, const ImageView* alphaFrom,
                int threads);

// As writeWords, into the words' own memory: out.data is the words' first
// byte and out packed (C order). Pixel i goes to bytes channels * i on from
// bytes 4 * i on, never ahead of words still to be read when the rows are
// written front to back; so RGB and grey rows are written on this thread
// alone, RGBA ones (each pixel in its own 4 bytes) in bands on up to threads.
void writeWordsInPlace(std::uint32_t* words, const ImageView& out, const ImageView* alphaFrom,
                       int threads);

}  // namespace vesk_python
