/*
 * Decodes PNG and JPEG photos into words of 0x00RRGGBB and derives resampled, noise and mosaic
 * images from them. Scaled photos start from a decoded original, noise borrows its dimensions from
 * a scaled photo, and the mosaic joins the large photos. Results are kept in function-local
 * statics, and the references handed out stay valid because a std::map does not move its elements
 * on insertion and nothing is erased. The maps are filled without a lock, so calls must not
 * overlap between threads. A photo that cannot be opened or decoded ends the process with status
 * 1.
 */
#include "photos.h"

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace bench {
namespace {

Photo load(const std::string& name) {
    const std::string path = std::string(VESK_PHOTO_DIR) + "/" + name;
    // The simplified libpng interface requires a zeroed structure with only the version set before
    // reading begins.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), image.message);
        std::exit(1);
    }
    image.format = PNG_FORMAT_BGRA;  // byte order of the library's pixels
    Photo p;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.words.resize(static_cast<std::size_t>(p.width) * p.height);
    // A row stride of 0 means tightly packed rows, which matches the width times height words
    // reserved above. No background colour is needed because the chosen format keeps the alpha
    // channel.
    if (!png_image_finish_read(&image, nullptr, p.words.data(), 0, nullptr)) {
        std::fprintf(stderr, "cannot decode %s: %s\n", path.c_str(), image.message);
        std::exit(1);
    }
    // Clears the alpha byte, so an opaque 0xFF123456 becomes 0x00123456 and equal colours compare
    // equal as whole words.
    for (auto& w : p.words) w &= 0x00FFFFFFu;
    return p;
}

// libjpeg requires that its error_exit handler never return to the library, hence the exit after
// the message is printed.
[[noreturn]] void jpegFailed(j_common_ptr info) {
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    std::fprintf(stderr, "cannot decode a large photo: %s\n", message);
    std::exit(1);
}

Photo loadJpeg(const std::string& name) {
    const std::string path = std::string(VESK_PHOTO_DIR) + "/large/" + name;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    // Must follow jpeg_std_error, which fills in every handler and would overwrite this one. It
    // also precedes jpeg_create_decompress, which can already report errors.
    errors.error_exit = jpegFailed;
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Reading the header sets a default output format and starting the decompression fixes it, so
    // the choice has to be made between those two calls.
    info.out_color_space = JCS_EXT_BGRX;  // the byte order of the library's pixels
    jpeg_start_decompress(&info);
    Photo p;
    p.width = static_cast<int>(info.output_width);
    p.height = static_cast<int>(info.output_height);
    p.words.resize(static_cast<std::size_t>(p.width) * p.height);
    // jpeg_read_scanlines advances output_scanline, which therefore both ends the loop and selects
    // the destination row.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(p.words.data() +
                                                  static_cast<std::size_t>(info.output_scanline) * p.width);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    for (auto& w : p.words) w &= 0x00FFFFFFu;
    return p;
}

// Resamples bilinearly. The area grows by the square of the side factor, hence the root: 600 x 400
// is 0.24 megapixels, so a target of 0.96 gives factor 2 and 1200 x 800.
Photo scaled(const Photo& src, double megapixels) {
    const double factor = std::sqrt(megapixels * 1e6 / (src.width * static_cast<double>(src.height)));
    Photo out;
    out.width = static_cast<int>(std::lround(src.width * factor));
    out.height = static_cast<int>(std::lround(src.height * factor));
    out.words.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
        // Aligns pixel centres rather than corners. Going from 2 rows to 4, row 0 maps to -0.25
        // and is clamped to source row 0, row 1 maps to 0.25, and row 3 maps to 1.25, where y1
        // stays at the last row.
        const double sy = (y + 0.5) * src.height / out.height - 0.5;
        const int y0 = sy < 0 ? 0 : static_cast<int>(sy);
        const int y1 = y0 + 1 < src.height ? y0 + 1 : y0;
        const double fy = sy < 0 ? 0 : sy - y0;
        for (int x = 0; x < out.width; ++x) {
            const double sx = (x + 0.5) * src.width / out.width - 0.5;
            const int x0 = sx < 0 ? 0 : static_cast<int>(sx);
            const int x1 = x0 + 1 < src.width ? x0 + 1 : x0;
            const double fx = sx < 0 ? 0 : sx - x0;
            std::uint32_t w = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                auto c = [&](int xx, int yy) {
                    return static_cast<double>((src.words[static_cast<std::size_t>(yy) * src.width + xx] >> shift) & 0xFF);
                };
                const double v = (c(x0, y0) * (1 - fx) + c(x1, y0) * fx) * (1 - fy) +
                                 (c(x0, y1) * (1 - fx) + c(x1, y1) * fx) * fy;
                // The weights sum to 1, so the rounded value stays within 0 to 255 and cannot
                // spill into the neighbouring channel.
                w |= static_cast<std::uint32_t>(std::lround(v)) << shift;
            }
            out.words[static_cast<std::size_t>(y) * out.width + x] = w;
        }
    }
    return out;
}

}  // namespace

const Photo& photo(const std::string& name, double megapixels) {
    static std::map<std::pair<std::string, double>, Photo> cache;
    auto key = std::make_pair(name, megapixels);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    // Originals are kept apart from the scaled results, so asking for a second size of the same
    // file does not decode it again.
    static std::map<std::string, Photo> originals;
    if (!originals.count(name)) originals[name] = load(name);
    return cache[key] = scaled(originals[name], megapixels);
}

const Photo& noisePhoto(double megapixels, std::uint32_t seed) {
    static std::map<std::pair<double, std::uint32_t>, Photo> cache;
    const auto key = std::make_pair(megapixels, seed);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const Photo& shape = photo(benchPhotoName(), megapixels);
    Photo p;
    p.width = shape.width;
    p.height = shape.height;
    p.words.resize(shape.words.size());
    // The generator keeps 32 bits of state while only the low 24 are stored. Seed 1 gives
    // 0x00042021 as its first word. Seed 0 would stay 0 and yield a black image, so use a nonzero
    // seed.
    std::uint32_t state = seed;
    for (auto& w : p.words) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        w = state & 0xFFFFFFu;
    }
    return cache[key] = std::move(p);
}

// The index is not checked and must lie in 0 to kLargePhotos - 1. The order of the names also
// decides each photo's place in the mosaic.
const char* largePhotoName(int index) {
    static const char* const names[kLargePhotos] = {"EveningGlow", "OneStandsOut", "FallenLeaf", "Path"};
    return names[index];
}

const Photo& largePhoto(int index) {
    static std::map<int, Photo> cache;
    auto found = cache.find(index);
    if (found != cache.end()) return found->second;
    return cache[index] = loadJpeg(std::string(largePhotoName(index)) + ".jpg");
}

const Photo& mosaicPhoto() {
    static const Photo mosaic = [] {
        const Photo& first = largePhoto(0);
        Photo m;
        m.width = 2 * first.width;
        m.height = 2 * first.height;
        m.words.resize(static_cast<std::size_t>(m.width) * m.height);
        for (int i = 0; i < kLargePhotos; ++i) {
            const Photo& q = largePhoto(i);
            // The offsets below assume tiles of one size; a larger tile would be copied past its
            // quarter.
            if (q.width != first.width || q.height != first.height) {
                std::fprintf(stderr, "the large photos differ in size\n");
                std::exit(1);
            }
            // Column from the remainder, row from the quotient: tile 2 lands at left 0 and one
            // photo height down.
            const int left = (i % 2) * q.width;
            const int top = (i / 2) * q.height;
            for (int y = 0; y < q.height; ++y)
                std::memcpy(m.words.data() + static_cast<std::size_t>(top + y) * m.width + left,
                            q.words.data() + static_cast<std::size_t>(y) * q.width,
                            static_cast<std::size_t>(q.width) * 4);
        }
        return m;
    }();
    return mosaic;
}

std::string benchPhotoName() {
    const char* name = std::getenv("VESK_BENCH_PHOTO");
    // A variable that is set but empty counts as unset.
    return name && *name ? name : "coffee.png";
}

std::vector<std::uint8_t> rgbaOf(const Photo& p) {
    std::vector<std::uint8_t> out(p.words.size() * 4);
    for (std::size_t i = 0; i < p.words.size(); ++i) {
        const std::uint32_t w = p.words[i];
        out[4 * i + 0] = static_cast<std::uint8_t>(w >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(w);
        out[4 * i + 3] = 255;
    }
    return out;
}

}  // namespace bench
