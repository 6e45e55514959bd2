// TIFF through libtiff, read from and written to memory. libtiff's RGBA
// interface reads every kind it knows (bilevel, grey, palette, RGB, CMYK,
// YCbCr; 1 to 16 bits; strips or tiles); the orientation tag is handed to
// the caller, which turns the image as for EXIF.
// Messages go to a handler of this open file only (libtiff's default ones
// are process-wide and print), and no single allocation of libtiff may
// exceed what the pixel limit allows.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "image_codecs.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

struct MemoryFile {
    const std::uint8_t* data = nullptr;  // reading
    std::vector<std::uint8_t>* out = nullptr;  // writing
    std::size_t size = 0;
    std::size_t position = 0;
    std::string message;  // the first error libtiff reported
};

int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* file = static_cast<MemoryFile*>(user);
    if (file->message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        file->message = text;
        (void)module;
    }
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t count) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (count < 0) return -1;
    const std::size_t available = f->position < f->size ? f->size - f->position : 0;
    const std::size_t n = std::min(available, static_cast<std::size_t>(count));
    const std::uint8_t* source = f->out ? f->out->data() : f->data;
    if (n) std::memcpy(buffer, source + f->position, n);
    f->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t count) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (!f->out || count < 0) return -1;
    const std::size_t n = static_cast<std::size_t>(count);
    try {
        if (f->out->size() < f->position + n) f->out->resize(f->position + n);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(f->out->data() + f->position, buffer, n);
    f->position += n;
    f->size = f->out->size();
    return count;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(handle);
    std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->position : f->size;
    const std::uint64_t target = base + offset;
    // A reader may not seek past the end; a writer extends the file later.
    if (!f->out && target > f->size) return static_cast<toff_t>(-1);
    f->position = static_cast<std::size_t>(target);
    return target;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

struct Options {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    ~Options() { TIFFOpenOptionsFree(options); }
};

struct Handle {
    TIFF* tiff = nullptr;
    ~Handle() {
        if (tiff) TIFFClose(tiff);
    }
};

TIFF* openMemory(MemoryFile& file, const char* mode, std::int64_t maxPixels) {
    Options options;
    if (!options.options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.options, onError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.options, onWarning, &file);
    // No buffer of libtiff needs more than the image's RGBA raster.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.options,
                                        static_cast<tmsize_t>(std::max<std::int64_t>(maxPixels, 1 << 16) * 8));
    return TIFFClientOpenExt("tiff", mode, &file, readProc, writeProc, seekProc, closeProc, sizeProc,
                             mapProc, unmapProc, options.options);
}

std::string reason(const MemoryFile& file, const char* fallback) {
    return std::string("corrupt TIFF (") + (file.message.empty() ? fallback : file.message) + ")";
}

}  // namespace

Image decodeTiff(const std::uint8_t* data, std::size_t size, std::int64_t maxPixels, int& orientation) {
    MemoryFile file;
    file.data = data;
    file.size = size;
    Handle h;
    h.tiff = openMemory(file, "rm", maxPixels);
    if (!h.tiff) throw ToolError(reason(file, "unreadable header"));
    std::uint32_t width = 0, height = 0;
    TIFFGetField(h.tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(h.tiff, TIFFTAG_IMAGELENGTH, &height);
    checkImageSize(width, height, maxPixels, "TIFF");
    char why[1024] = {};
    if (!TIFFRGBAImageOK(h.tiff, why)) throw ToolError(std::string("unsupported TIFF (") + why + ")");
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(h.tiff, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    std::uint16_t photometric = 0;
    TIFFGetFieldDefaulted(h.tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    Image image;
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);
    image.words.resize(static_cast<std::size_t>(width) * height);
    std::uint16_t stored = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(h.tiff, TIFFTAG_ORIENTATION, &stored);
    if (stored < 1 || stored > 8) stored = ORIENTATION_TOPLEFT;
    std::uint16_t bits = 0, samples = 0, planar = 0;
    TIFFGetFieldDefaulted(h.tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(h.tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(h.tiff, TIFFTAG_PLANARCONFIG, &planar);
    const bool rgb = photometric == PHOTOMETRIC_RGB && samples >= 4;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples >= 2;
    // The RGBA interface multiplies colours by an unassociated alpha, which
    // loses them where alpha is low; the usual layouts of such files are
    // read row by row here instead, as stored.
    if (extra > 0 && kinds && kinds[0] == EXTRASAMPLE_UNASSALPHA && (rgb || grey) &&
        planar == PLANARCONFIG_CONTIG && (bits == 8 || bits == 16) && !TIFFIsTiled(h.tiff)) {
        const tmsize_t rowBytes = TIFFScanlineSize(h.tiff);
        const std::size_t step = static_cast<std::size_t>(samples) * (bits / 8);
        if (rowBytes < 0 || static_cast<std::size_t>(rowBytes) < step * width)
            throw ToolError(reason(file, "rows shorter than their pixels"));
        std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
        image.alpha.resize(image.words.size());
        const int colors = rgb ? 3 : 1;
        for (std::uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(h.tiff, row.data(), y, 0) < 0)
                throw ToolError(reason(file, "the image data cannot be decoded"));
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* p = row.data() + x * step;
                std::uint32_t v[4];
                for (int c = 0; c <= colors; ++c) {
                    if (bits == 8) {
                        v[c] = p[c];
                    } else {
                        std::uint16_t sample;
                        std::memcpy(&sample, p + 2 * c, 2);  // libtiff gives native order
                        v[c] = (sample * 255u + 32767u) / 65535u;
                    }
                }
                const std::size_t i = std::size_t{y} * width + x;
                image.words[i] = rgb ? v[0] << 16 | v[1] << 8 | v[2] : v[0] * 0x010101u;
                image.alpha[i] = static_cast<std::uint8_t>(v[colors]);
            }
        }
        if (!file.message.empty()) throw ToolError(reason(file, ""));
        orientation = stored;
        if (std::all_of(image.alpha.begin(), image.alpha.end(), [](std::uint8_t a) { return a == 255; }))
            image.alpha.clear();
        return image;
    }
    // The raster holds R in the low byte and A in the top byte, rows as
    // stored: libtiff would flip for the orientation tag but not turn by a
    // quarter, so the tag is cleared here and the caller turns the image
    // for all eight values, as for EXIF.
    TIFFSetField(h.tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    orientation = stored;
    if (!TIFFReadRGBAImageOriented(h.tiff, width, height, image.words.data(), ORIENTATION_TOPLEFT, 1))
        throw ToolError(file.message.find("end of") != std::string::npos ||
                                file.message.find("Read error") != std::string::npos
                            ? "truncated TIFF (the file ends early)"
                            : reason(file, "the image data cannot be decoded"));
    // libtiff reports a damaged strip and still returns success when asked
    // to go on; a damaged file is an error here, as for the other formats.
    if (!file.message.empty()) throw ToolError(reason(file, ""));
    for (auto& w : image.words)
        w = (w & 0xFF00FF00u) | ((w & 0xFFu) << 16) | ((w >> 16) & 0xFFu);
    splitAlpha(image, extra > 0);
    return image;
}

std::vector<std::uint8_t> encodeTiff(const Image& image) {
    std::vector<std::uint8_t> out;
    MemoryFile file;
    file.out = &out;
    Handle h;
    h.tiff = openMemory(file, "w", std::int64_t{image.width} * image.height);
    if (!h.tiff) throw ToolError("cannot encode TIFF (" + file.message + ")");
    const bool alpha = !image.alpha.empty();
    const std::uint16_t channels = alpha ? 4 : 3;
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    TIFFSetField(h.tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(h.tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
    TIFFSetField(h.tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(h.tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(h.tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(h.tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(h.tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(h.tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(h.tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(h.tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(h.tiff, 0));
    if (alpha) {
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(h.tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels);
    for (std::int32_t y = 0; y < image.height; ++y) {
        const std::size_t start = static_cast<std::size_t>(y) * width;
        std::uint8_t* o = row.data();
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t w = image.words[start + x];
            *o++ = static_cast<std::uint8_t>(w >> 16);
            *o++ = static_cast<std::uint8_t>(w >> 8);
            *o++ = static_cast<std::uint8_t>(w);
            if (alpha) *o++ = image.alpha[start + x];
        }
        if (TIFFWriteScanline(h.tiff, row.data(), static_cast<std::uint32_t>(y), 0) < 0)
            throw ToolError("cannot encode TIFF (" + file.message + ")");
    }
    TIFF* tiff = h.tiff;
    h.tiff = nullptr;
    TIFFClose(tiff);  // writes the directory
    if (!file.message.empty()) throw ToolError("cannot encode TIFF (" + file.message + ")");
    return out;
}

}  // namespace vesk_tool
