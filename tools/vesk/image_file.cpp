// Decoding and encoding of image files. Both codecs report errors by
// longjmp, so each decoder keeps its C++ objects in the caller's frame and
// runs the codec in a function that owns nothing; the image size is checked
// from the header before any pixel memory is taken.
#include "image_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>  // after <cstdio>: it needs FILE and size_t
#include <jerror.h>
#include <png.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "core/parallel.h"
#include "image_codecs.h"
#include "input_file.h"
#include "tool_error.h"
#include "vesk.hpp"

namespace vesk_tool {
namespace {

std::string tooLargeMessage(std::uint64_t width, std::uint64_t height, std::int64_t maxPixels) {
    return "image of " + std::to_string(width) + " x " + std::to_string(height) + " = " +
           std::to_string(width * height) + " pixels is above the limit of " +
           std::to_string(maxPixels) + " pixels (see --max-pixels)";
}

// ---------------------------------------------------------------- PNG in

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    std::jmp_buf jump;
    char message[200] = {};
    bool truncated = false;
    bool tooLarge = false;
    bool tooShort = false;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int orientation = 1;
    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

void pngFail(png_structp png, png_const_charp message) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", message);
    std::longjmp(reader->jump, 1);
}

void pngIgnoreWarning(png_structp, png_const_charp) {}

void pngReadBytes(png_structp png, png_bytep out, std::size_t count) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (reader->size - reader->position < count) {
        reader->truncated = true;
        png_error(png, "unexpected end of file");
    }
    std::memcpy(out, reader->data + reader->position, count);
    reader->position += count;
}

// Runs libpng; true on success. Owns nothing, so a longjmp out of libpng
// skips no destructor.
bool runPngDecoder(PngReader& r, Image& image, std::vector<png_bytep>& rows,
                   std::int64_t maxPixels, int threads) {
    if (setjmp(r.jump)) return false;
    png_set_read_fn(r.png, &r, pngReadBytes);
    // libpng's own cap (a million per side) would hide our clearer message.
    png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(r.png, r.info);
    int bitDepth = 0, colorType = 0;
    png_get_IHDR(r.png, r.info, &r.width, &r.height, &bitDepth, &colorType, nullptr, nullptr,
                 nullptr);
    if (static_cast<std::uint64_t>(r.width) * r.height > static_cast<std::uint64_t>(maxPixels)) {
        r.tooLarge = true;
        return false;
    }
    png_uint_32 exifSize = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(r.png, r.info, &exifSize, &exif)) r.orientation = exifOrientation(exif, exifSize);
    // Deflate packs at most 258 bytes into 2 bits, so the image data of the
    // declared size needs at least 1/1032 of its filtered rows in the file:
    // a short file is refused before any pixel memory is taken.
    const int channels = png_get_channels(r.png, r.info);
    const std::uint64_t rowBytes = (std::uint64_t{r.width} * channels * bitDepth + 7) / 8 + 1;
    if (rowBytes * r.height / 1032 > r.size - r.position) {
        r.tooShort = true;
        return false;
    }
    const bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
    const bool hasAlpha =
        (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r.png, r.info, PNG_INFO_tRNS);
    // Everything becomes 8-bit B, G, R, A in memory order, which is the
    // library's pixel layout with alpha where the mark byte goes.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    if (bitDepth == 16) png_set_scale_16(r.png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r.png);
    png_set_bgr(r.png);
    if (!hasAlpha) png_set_filler(r.png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != static_cast<std::size_t>(r.width) * 4)
        png_error(r.png, "unexpected pixel layout");

    image.width = static_cast<std::int32_t>(r.width);
    image.height = static_cast<std::int32_t>(r.height);
    const std::size_t total = static_cast<std::size_t>(r.width) * r.height;
    // Memory for the whole image at once where the data is at least a byte
    // per 64 pixels (as for banded JPEGs), else as rows arrive.
    const bool wholeAtOnce = total / 64 <= r.size;
    if (interlaced) {
        // Every pass touches every row band: the whole image at once.
        makeWords(image.words, total, threads);
        rows.resize(r.height);
        for (png_uint_32 y = 0; y < r.height; ++y)
            rows[y] = reinterpret_cast<png_bytep>(image.words.data() + std::size_t{y} * r.width);
        png_read_image(r.png, rows.data());
    } else if (wholeAtOnce) {
        makeWords(image.words, total, threads);
        for (png_uint_32 y = 0; y < r.height; ++y)
            png_read_row(r.png, reinterpret_cast<png_bytep>(image.words.data() + std::size_t{y} * r.width), nullptr);
    } else {
        for (png_uint_32 y = 0; y < r.height; ++y)
            png_read_row(r.png, reinterpret_cast<png_bytep>(appendRow(image.words, r.width, total)), nullptr);
    }
    png_read_end(r.png, nullptr);
    if (hasAlpha) image.alpha.resize(image.words.size());
    return true;
}

Image decodePng(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels, int& orientation,
                int threads) {
    PngReader reader;
    reader.data = data;
    reader.size = size;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, pngFail, pngIgnoreWarning);
    if (!reader.png) throw std::bad_alloc();
    reader.info = png_create_info_struct(reader.png);
    if (!reader.info) throw std::bad_alloc();
    Image image;
    std::vector<png_bytep> rows;
    if (!runPngDecoder(reader, image, rows, maxPixels, threads)) {
        if (reader.tooLarge) throw ToolError(tooLargeMessage(reader.width, reader.height, maxPixels));
        if (reader.truncated) throw ToolError("truncated PNG (the file ends early)");
        if (reader.tooShort)
            throw ToolError("truncated PNG (" + std::to_string(size) + " bytes cannot hold the " +
                            std::to_string(reader.width) + " x " + std::to_string(reader.height) +
                            " image its header declares)");
        throw ToolError(std::string("corrupt PNG (") + reader.message + ")");
    }
    orientation = reader.orientation;
    // Alpha moves to its own plane; the mark byte goes to the library as 0.
    if (!image.alpha.empty())
        for (std::size_t i = 0; i < image.words.size(); ++i)
            image.alpha[i] = static_cast<std::uint8_t>(image.words[i] >> 24);
    for (auto& word : image.words) word &= 0x00FFFFFFu;
    return image;
}

// --------------------------------------------------------------- JPEG in

struct JpegReader {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;
    bool truncated = false;
    bool tooLarge = false;
    bool endReached = false;  // the data ran out (libjpeg then supplies an EOI)
    bool corrupt = false;
    int orientation = 1;
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

void jpegFail(j_common_ptr info) {
    auto* reader = reinterpret_cast<JpegReader*>(info->client_data);
    (*info->err->format_message)(info, reader->message);
    std::longjmp(reader->jump, 1);
}

// Corrupt data is only a warning to libjpeg, which would fill the rest of
// the image with grey and call it a success: here every warning about the
// data is an error. The end of the data is noted, not fatal: a file that
// lacks only its final EOI marker has every scan complete, and any scan cut
// short shows as a corrupt-data warning after it.
void jpegMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    auto* reader = reinterpret_cast<JpegReader*>(info->client_data);
    const int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF) {
        reader->endReached = true;
        return;
    }
    // Unknown metadata versions say nothing about the image data.
    if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;
    if (reader->endReached) {
        reader->truncated = true;
    } else {
        reader->corrupt = true;
        (*info->err->format_message)(info, reader->message);
    }
    std::longjmp(reader->jump, 1);
}

// A progressive file cut between two scans ends without corrupt data: it is
// complete only when every coefficient of every component got its last bit.
bool allScansComplete(const jpeg_decompress_struct& info) {
    if (!info.progressive_mode || !info.coef_bits) return true;
    for (int c = 0; c < info.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (info.coef_bits[c][k] != 0) return false;
    return true;
}

// Decoded words as the library wants them: colours with a mark byte of 0;
// CMYK (C, M, Y, K bytes from the decoder) turned into colours.
void finishJpegWords(const jpeg_decompress_struct& info, bool cmyk, std::uint32_t* words, std::size_t count) {
    if (!cmyk) {
        for (std::size_t i = 0; i < count; ++i) words[i] &= 0x00FFFFFFu;
        return;
    }
    // Adobe's files store the inks inverted (255 is no ink), as nearly all
    // CMYK JPEGs do; others store them plain.
    const bool inverted = info.saw_Adobe_marker;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t ink[4];
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t v = (words[i] >> (8 * k)) & 0xFF;
            ink[k] = inverted ? v : 255 - v;
        }
        auto channel = [&](std::uint32_t c) { return (c * ink[3] + 127) / 255; };
        words[i] = channel(ink[0]) << 16 | channel(ink[1]) << 8 | channel(ink[2]);
    }
}

// Sets up a decoder on the data and reads the header; the output is the
// library's layout (or CMYK, see finishJpegWords). Returns whether the file
// is CMYK. Errors longjmp to the caller's setjmp.
bool startJpegHeader(JpegReader& r, const std::uint8_t* data, std::size_t size) {
    r.info.err = jpeg_std_error(&r.errors);
    r.errors.error_exit = jpegFail;
    r.errors.emit_message = jpegMessage;
    r.info.client_data = &r;
    jpeg_create_decompress(&r.info);
    r.created = true;
    jpeg_mem_src(&r.info, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&r.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&r.info, TRUE);
    // Grey and colour JPEGs come out in the library's pixel layout; CMYK
    // (and YCCK) ones as C, M, Y, K bytes, turned into colours after.
    const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
    r.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
    return cmyk;
}

bool runJpegDecoder(JpegReader& r, Image& image, const std::uint8_t* data, std::size_t size,
                    std::int64_t maxPixels) {
    if (setjmp(r.jump)) return false;
    const bool cmyk = startJpegHeader(r, data, size);
    for (jpeg_saved_marker_ptr m = r.info.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            r.orientation = exifOrientation(m->data, m->data_length);
            break;
        }
    if (static_cast<std::uint64_t>(r.info.image_width) * r.info.image_height >
        static_cast<std::uint64_t>(maxPixels)) {
        r.tooLarge = true;
        return false;
    }
    jpeg_start_decompress(&r.info);
    if (r.info.output_components != 4) ERREXIT(&r.info, JERR_CONVERSION_NOTIMPL);
    const JDIMENSION width = r.info.output_width;
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(r.info.output_height);
    const std::size_t total = static_cast<std::size_t>(width) * r.info.output_height;
    while (r.info.output_scanline < r.info.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(appendRow(image.words, width, total));
        if (jpeg_read_scanlines(&r.info, &row, 1) != 1) ERREXIT(&r.info, JERR_INPUT_EMPTY);
    }
    if (r.endReached && !allScansComplete(r.info)) {
        r.truncated = true;
        return false;
    }
    jpeg_finish_decompress(&r.info);
    finishJpegWords(r.info, cmyk, image.words.data(), image.words.size());
    return true;
}

// ------------------------------------------------- JPEG in bands of rows

// Writes the first word of every page that starts in words [from, to) of
// the room at base.
void takePages(std::uint32_t* base, std::size_t from, std::size_t to) {
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base + from);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(base + to);
    for (std::uintptr_t at = (start + page - 1) / page * page; at < end; at += page)
        *reinterpret_cast<std::uint32_t*>(at) = 0;
}


// A single-scan Huffman-coded JPEG is decoded on several threads, each by a
// decoder of its own that skips to its band (entropy decoding only, about
// half the cost of decoding) and decodes the band's rows into place, while
// the first thread makes the image's memory (about 0.4 of a decode, its
// pages taken on every thread; both figures as measured on the 16 MP mosaic
// with every band running). Each decoder reads the same data in the same order as one decoder
// would, so the rows are those of one; any warning or error in any band
// sends the file to the one-thread decoder, which reports it as usual.

// Band starts, in rows on multiples of unit, so that every band would end at
// about the same time in the costs above; at most `bands` bands.
std::vector<JDIMENSION> jpegBandStarts(JDIMENSION height, JDIMENSION unit, int bands) {
    constexpr double skipCost = 0.5, allocationCost = 0.4;
    // The rows (as a share of the image) that bands finishing by time t cover.
    auto covered = [&](double t) {
        double end = std::max(0.0, t - allocationCost);
        for (int b = 1; b < bands && end < 1; ++b) end += std::max(0.0, t - std::max(skipCost * end, allocationCost));
        return end;
    };
    double low = allocationCost, high = allocationCost + 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        (covered(mid) >= 1 ? high : low) = mid;
    }
    std::vector<JDIMENSION> starts{0};
    double end = high - allocationCost;
    for (int b = 1; b < bands && end < 1; ++b) {
        const JDIMENSION row = static_cast<JDIMENSION>(end * height / unit + 0.5) * unit;
        if (row > starts.back() && row < height) starts.push_back(row);
        end += std::max(0.0, high - std::max(skipCost * end, allocationCost));
    }
    return starts;
}

// One band's decoder; false on any warning or error. Owns nothing, so a
// longjmp out of libjpeg skips no destructor.
bool runJpegBand(JpegReader& r, const std::uint8_t* data, std::size_t size, Image& image, JDIMENSION begin,
                 JDIMENSION end, const std::atomic<int>& memory) {
    if (setjmp(r.jump)) return false;
    const bool cmyk = startJpegHeader(r, data, size);
    jpeg_start_decompress(&r.info);
    const JDIMENSION width = static_cast<JDIMENSION>(image.width);
    if (r.info.output_components != 4 || r.info.output_width != width ||
        r.info.output_height != static_cast<JDIMENSION>(image.height))
        return false;
    if (begin > 0 && jpeg_skip_scanlines(&r.info, begin) != begin) return false;
    int state;
    while ((state = memory.load(std::memory_order_acquire)) == 0) vesk::yieldWhileWaiting();
    if (state < 0) return false;
    std::uint32_t* first = image.words.data() + std::size_t{begin} * width;
    while (r.info.output_scanline < end) {
        JSAMPROW rows[16];
        const JDIMENSION n = std::min<JDIMENSION>(end - r.info.output_scanline, std::min(r.info.rec_outbuf_height, 16));
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = reinterpret_cast<JSAMPROW>(image.words.data() + std::size_t{r.info.output_scanline + i} * width);
        if (jpeg_read_scanlines(&r.info, rows, n) == 0) return false;
    }
    // The last band reads on to the end, where one decoder would look for
    // trailing faults.
    if (end == r.info.output_height) jpeg_finish_decompress(&r.info);
    finishJpegWords(r.info, cmyk, first, std::size_t{end - begin} * width);
    return true;
}

// The banded decoding of a file that suits it, on up to `threads` threads;
// false (image empty) when the file does not suit it or any band fails.
bool decodeJpegInBands(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels, int threads,
                       Image& image, int& orientation, bool countFine, int smoothFloor) {
    JDIMENSION width = 0, height = 0, unit = 0;
    {
        JpegReader r;
        if (setjmp(r.jump)) return false;
        startJpegHeader(r, data, size);
        // Entropy decoding is cheap to skip only in a single Huffman scan.
        if (r.info.progressive_mode || r.info.arith_code || r.info.image_width == 0 || r.info.image_height == 0)
            return false;
        width = r.info.image_width;
        height = r.info.image_height;
        unit = static_cast<JDIMENSION>(r.info.max_v_samp_factor) * DCTSIZE;
        for (jpeg_saved_marker_ptr m = r.info.marker_list; m; m = m->next)
            if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
                orientation = exifOrientation(m->data, m->data_length);
                break;
            }
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // Memory is taken before any data is decoded, so only for data of at
    // least a byte per 64 pixels (a photo has 10 to 30): a file that claims
    // a large image over less goes to the one decoder, which takes memory
    // only as rows arrive.
    if (pixels > static_cast<std::uint64_t>(maxPixels) || pixels < (std::uint64_t{1} << 20) || pixels / 64 > size)
        return false;
    const std::vector<JDIMENSION> starts =
        jpegBandStarts(height, unit, std::min(vesk::usableThreads(threads), static_cast<int>(height / unit)));
    const int bands = static_cast<int>(starts.size());
    if (bands < 2) return false;
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);
    if (countFine)  // without them (no memory) the palette counts on its own
        image.fineCounts.reset(vesk::fineCountsCreate(image.width, image.height), vesk::fineCountsRelease);
    if (smoothFloor >= 0)  // without it (no memory) the step smooths on its own
        image.smoothing.reset(vesk::smoothRowsCreate(image.width, image.height, smoothFloor, bands),
                              vesk::smoothRowsRelease);
    // The words are made by the first band. Zeroing them page by page on
    // one thread would cost most of a decode, so every band first takes an
    // equal share of the pages (writing the first word of each, before the
    // words exist as elements; resize then zeroes pages in place).
    std::atomic<int> reserved{0};  // 1 when the room is taken, -1 when it cannot be
    std::atomic<int> touched{0};   // bands whose pages are taken
    std::atomic<int> memory{0};    // 1 when the words are made, -1 when they cannot be
    std::atomic<bool> failed{false};
    auto waitFor = [](const std::atomic<int>& flag) {
        int state;
        while ((state = flag.load(std::memory_order_acquire)) == 0) vesk::yieldWhileWaiting();
        return state;
    };
    const bool ran = vesk::forBandsTogether(bands, bands, [&](std::int32_t band, std::int32_t, int) noexcept {
        const JDIMENSION begin = starts[static_cast<std::size_t>(band)];
        const JDIMENSION end = band + 1 < bands ? starts[static_cast<std::size_t>(band) + 1] : height;
        if (band == 0) {
            try {
                image.words.reserve(static_cast<std::size_t>(pixels));
                adviseLargePages(image.words.data(), image.words.capacity() * sizeof(std::uint32_t));
                reserved.store(1, std::memory_order_release);
            } catch (...) {
                reserved.store(-1, std::memory_order_release);
                memory.store(-1, std::memory_order_release);
                failed = true;
                return;
            }
        }
        if (waitFor(reserved) > 0) {  // an equal share of the pages, whatever the band's rows
            const std::size_t words = static_cast<std::size_t>(pixels);
            takePages(image.words.data(), words / bands * band, band + 1 < bands ? words / bands * (band + 1) : words);
            touched.fetch_add(1, std::memory_order_release);
        }
        if (band == 0) {
            while (touched.load(std::memory_order_acquire) < bands) vesk::yieldWhileWaiting();
            image.words.resize(static_cast<std::size_t>(pixels));  // within the room: cannot throw
            memory.store(1, std::memory_order_release);
        }
        JpegReader r;
        if (!runJpegBand(r, data, size, image, begin, end, memory)) {
            failed = true;
            return;
        }
        auto* pixels = reinterpret_cast<VeskPixel*>(image.words.data());
        if (image.fineCounts)
            vesk::fineCountsAddRows(image.fineCounts.get(), pixels, static_cast<std::int32_t>(begin),
                                    static_cast<std::int32_t>(end));
        if (image.smoothing)
            vesk::smoothRowsAdd(image.smoothing.get(), pixels, static_cast<std::int32_t>(begin),
                                static_cast<std::int32_t>(end));
    });
    if (!ran || failed) {
        image = Image();
        return false;
    }
    return true;
}

Image decodeJpeg(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels, int& orientation,
                 int threads, bool countFine, int smoothFloor) {
    Image image;
    if (vesk::usableThreads(threads) > 1 &&
        decodeJpegInBands(data, size, maxPixels, threads, image, orientation, countFine, smoothFloor))
        return image;
    JpegReader reader;
    if (!runJpegDecoder(reader, image, data, size, maxPixels)) {
        if (reader.tooLarge)
            throw ToolError(
                tooLargeMessage(reader.info.image_width, reader.info.image_height, maxPixels));
        if (reader.truncated) throw ToolError("truncated JPEG (the file ends early)");
        throw ToolError(std::string("corrupt JPEG (") + reader.message + ")");
    }
    orientation = reader.orientation;
    return image;
}

}  // namespace

void checkImageSize(std::uint64_t width, std::uint64_t height, std::int64_t maxPixels,
                    const char* format) {
    if (width == 0 || height == 0)
        throw ToolError(std::string("corrupt ") + format + " (an image of no size)");
    if (width > static_cast<std::uint64_t>(maxPixels) || width * height > static_cast<std::uint64_t>(maxPixels))
        throw ToolError(tooLargeMessage(width, height, maxPixels));
}

namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t littleEndian16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }

// The frame header of a JPEG: the markers are walked by their lengths.
void probeJpeg(const std::uint8_t* data, std::size_t size, ImageHeader& header) {
    std::size_t at = 2;
    for (;;) {
        while (at < size && data[at] == 0xFF && at + 1 < size && data[at + 1] == 0xFF) ++at;  // fill bytes
        if (at + 4 > size) {
            header.needed = at + 4;
            return;
        }
        if (data[at] != 0xFF) return;  // not a marker: the decoder will say so
        const std::uint8_t marker = data[at + 1];
        const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > size) {
                header.needed = at + 9;
                return;
            }
            header.height = std::uint64_t{data[at + 5]} << 8 | data[at + 6];
            header.width = std::uint64_t{data[at + 7]} << 8 | data[at + 8];
            // A height of 0 is given later (DNL); the decoder judges it.
            if (header.height == 0) header.width = 0;
            return;
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2) return;  // scan before any frame
        at += 2 + length;
    }
}

}  // namespace

ImageHeader probeImageHeader(const std::uint8_t* data, std::size_t size) {
    ImageHeader h;
    auto starts = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
    if (starts("\x89PNG\r\n\x1A\n", 8)) {
        h.format = "PNG";
        h.sizeStated = true;
        if (size < 24) {
            h.needed = 24;
        } else if (std::memcmp(data + 12, "IHDR", 4) == 0) {
            h.width = bigEndian32(data + 16);
            h.height = bigEndian32(data + 20);
        }
    } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        h.format = "JPEG";
        h.sizeStated = true;
        probeJpeg(data, size, h);
    } else if (starts("RIFF", 4) && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        h.format = "WebP";
    } else if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
        h.format = "TIFF";
    } else if (starts("GIF87a", 6) || starts("GIF89a", 6)) {
        h.format = "GIF";
        if (size >= 10) {
            h.width = littleEndian16(data + 6);
            h.height = littleEndian16(data + 8);
        }
    } else if (starts("BM", 2)) {
        h.format = "BMP";
    }
    if (h.width == 0 || h.height == 0) h.width = h.height = 0;
    return h;
}

std::uint64_t fileSizeCap(const ImageHeader& header, std::int64_t maxPixels) {
    const std::uint64_t pixels =
        header.width ? header.width * header.height : static_cast<std::uint64_t>(maxPixels);
    return 2 * 8 * pixels + (std::uint64_t{16} << 20);
}

void adviseLargePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t large = std::uintptr_t{1} << 21;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (at + large - 1) & ~(large - 1), end = (at + bytes) & ~(large - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::uint32_t* appendRow(std::vector<std::uint32_t>& words, std::size_t width, std::size_t total) {
    const std::size_t used = words.size();
    if (used + width > words.capacity()) {
        std::size_t room = std::max<std::size_t>({words.capacity() * 2, used + width, std::size_t{1} << 16});
        words.reserve(std::min(room, std::max(total, used + width)));
    }
    words.resize(used + width);
    return words.data() + used;
}

void makeWords(std::vector<std::uint32_t>& words, std::size_t count, int threads) {
    words.reserve(count);
    adviseLargePages(words.data(), words.capacity() * sizeof(std::uint32_t));
    std::uint32_t* base = words.data();
    const std::int32_t pages = static_cast<std::int32_t>(std::min<std::size_t>(count / 1024 + 1, INT32_MAX));
    vesk::forBands(vesk::bandCount(vesk::usableThreads(threads), pages, 256), pages,
                   [&](std::int32_t begin, std::int32_t end, int) noexcept {
                       takePages(base, std::min(count, std::size_t(begin) * 1024), std::min(count, std::size_t(end) * 1024));
                       return true;
                   });
    words.resize(count);
}

void splitAlpha(Image& image, bool hasAlpha) {
    bool translucent = false;
    if (hasAlpha)
        for (const std::uint32_t w : image.words)
            if (w < 0xFF000000u) {
                translucent = true;
                break;
            }
    if (translucent) {
        image.alpha.resize(image.words.size());
        for (std::size_t i = 0; i < image.words.size(); ++i)
            image.alpha[i] = static_cast<std::uint8_t>(image.words[i] >> 24);
    } else {
        image.alpha.clear();
    }
    for (auto& word : image.words) word &= 0x00FFFFFFu;
}

Image decodeImage(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels, bool orient,
                  int threads, bool countFine, int smoothFloor) {
    static const std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size == 0) throw ToolError("empty file, not an image");
    auto starts = [&](const char* magic, std::size_t n) {
        return size >= n && std::memcmp(data, magic, n) == 0;
    };
    int orientation = 1;
    Image image;
    if (std::memcmp(data, pngSignature, size < 8 ? size : 8) == 0) {
        if (size < 8) throw ToolError("truncated PNG (the file ends early)");
        image = decodePng(data, size, maxPixels, orientation, threads);
    } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        image = decodeJpeg(data, size, maxPixels, orientation, threads, countFine, smoothFloor);
    } else if (starts("RIFF", 4) && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        image = decodeWebp(data, size, maxPixels);
    } else if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
        image = decodeTiff(data, size, maxPixels, orientation);
    } else if (starts("GIF87a", 6) || starts("GIF89a", 6)) {
        image = decodeGif(data, size, maxPixels);
    } else if (starts("BM", 2)) {
        image = decodeBmp(data, size, maxPixels);
    } else {
        throw ToolError("not an image of a known format (PNG, JPEG, WebP, TIFF, BMP or GIF)");
    }
    if (orient && orientation != 1) {
        image.fineCounts.reset();  // counted (and smoothing begun) as stored, not as seen
        image.smoothing.reset();
        orientImage(image, orientation, threads);
    }
    return image;
}

Image readImage(const std::string& path, std::int64_t maxPixels, bool orient,
                const std::function<void(std::uint64_t, std::uint64_t)>& admit, int threads, bool countFine,
                int smoothFloor) {
    InputFile file(path);
    const std::string& name = file.path();
    // The header first: a file of no known format, or one that declares too
    // large an image, is refused from its first bytes, whatever its length.
    constexpr std::size_t headerBytes = std::size_t{1} << 16;
    constexpr std::size_t maxHeaderBytes = std::size_t{16} << 20;  // metadata before a JPEG frame
    file.fill(headerBytes);
    ImageHeader header = probeImageHeader(file.bytes().data(), file.bytes().size());
    while (header.needed > file.bytes().size() && header.needed <= maxHeaderBytes && !file.ended()) {
        file.fill(header.needed);
        header = probeImageHeader(file.bytes().data(), file.bytes().size());
    }
    if (header.width) {
        try {
            checkImageSize(header.width, header.height, maxPixels, header.format);
        } catch (const ToolError& e) {
            throw ToolError(name + ": " + e.what());
        }
        if (admit) admit(header.width, header.height);
    }
    // A PNG or JPEG states its size before its data: when that header does
    // not parse, the file is corrupt, and only what is held goes to the
    // decoder (which names the fault) instead of reading on to the cap of
    // an image of unknown size. A JPEG frame header that is still beyond
    // the metadata allowance is refused on a stream, whose length nothing
    // bounds; a regular file's size does.
    const bool headerFailed = header.sizeStated && !header.width;
    if (headerFailed && header.needed > file.bytes().size() && !file.ended() && !file.reportedSize())
        throw ToolError(name + ": no " + header.format + " image header in the first " +
                        std::to_string(maxHeaderBytes >> 20) + " MiB");
    if (header.format && !(headerFailed && header.needed <= file.bytes().size())) {
        const std::uint64_t cap = fileSizeCap(header, maxPixels);
        file.readAll(cap > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(cap),
                     std::string(header.format) + " file");
    }
    const FileBytes& bytes = file.bytes();
    Image image;
    try {
        image = decodeImage(bytes.data(), bytes.size(), maxPixels, orient, threads, countFine, smoothFloor);
    } catch (const std::bad_alloc&) {
        throw ToolError(name + ": out of memory while decoding");
    } catch (const ToolError& e) {
        // Only the start of a corrupt file was read: its end is not the
        // file's end.
        if (headerFailed && !file.ended() && std::strncmp(e.what(), "truncated", 9) == 0)
            throw ToolError(name + ": corrupt " + header.format + " (its header does not parse)");
        throw ToolError(name + ": " + e.what());
    }
    if (!header.width && admit) admit(static_cast<std::uint64_t>(image.width), static_cast<std::uint64_t>(image.height));
    return image;
}

std::uint64_t largestSide(ImageFormat format) {
    switch (format) {
        case ImageFormat::WebP: return 16383;
        case ImageFormat::Tiff: return 0xFFFFFFFFu;
        case ImageFormat::Png:
        case ImageFormat::Bmp: break;
    }
    return 0x7FFFFFFFu;
}

namespace {

struct FormatName {
    const char* name;
    ImageFormat format;
};
const FormatName formatNames[] = {
    {"png", ImageFormat::Png},   {"webp", ImageFormat::WebP}, {"tiff", ImageFormat::Tiff},
    {"tif", ImageFormat::Tiff},  {"bmp", ImageFormat::Bmp},
};

std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

}  // namespace

bool imageFormatFromName(const std::string& name, ImageFormat& format) {
    const std::string n = lowerCase(name);
    for (const FormatName& f : formatNames)
        if (n == f.name) {
            format = f.format;
            return true;
        }
    return false;
}

std::string imageExtensionOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return "";
    return lowerCase(path.substr(dot + 1));
}

const char* imageExtension(ImageFormat format) {
    switch (format) {
        case ImageFormat::WebP: return ".webp";
        case ImageFormat::Tiff: return ".tif";
        case ImageFormat::Bmp: return ".bmp";
        default: return ".png";
    }
}

const char* knownImageFormats() { return "png, webp, tif (tiff) or bmp"; }

std::vector<std::uint8_t> encodeImage(const Image& image, ImageFormat format) {
    switch (format) {
        case ImageFormat::WebP: return encodeWebp(image);
        case ImageFormat::Tiff: return encodeTiff(image);
        case ImageFormat::Bmp: return encodeBmp(image);
        default: return encodePng(image);
    }
}

void encodeImageTo(const Image& image, ImageFormat format, const ByteSink& sink, int threads) {
    if (format == ImageFormat::Png) return encodePngTo(image, sink, threads);
    const std::vector<std::uint8_t> bytes = encodeImage(image, format);
    sink(bytes.data(), bytes.size());
}

}  // namespace vesk_tool
