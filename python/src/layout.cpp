// Layout conversion, row by row. Rows whose pixels are packed (the usual
// C-ordered array) take loops the compiler can vectorise, and RGB(A) rows on
// x86 with SSSE3 a byte shuffle of four pixels at a time; any other strides
// take the general loop. All give the same words.
#include "layout.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VESK_PYTHON_SHUFFLE 1
#include <immintrin.h>
#endif

namespace vesk_python {
namespace {

// Declared ahead because writeWords calls writeRows before its definition; the unnamed namespaces
// reopened further down are the same one, so both stay local to this file.
void writeRows(const std::uint32_t* words, const ImageView& out, const ImageView* alphaFrom);
void readRows(const ImageView& image, std::uint32_t* words);

// Each argument must already be within 0 to 255, or it would spill into its neighbour. The top
// byte stays 0: (255, 128, 0) gives 0x00FF8000.
inline std::uint32_t wordOf(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (r << 16) | (g << 8) | b;
}

// Channels is also the step in bytes from pixel to pixel. With 4, the fourth byte is stepped over,
// so alpha never reaches the word.
template <int Channels>
void readPackedRow(const std::uint8_t* p, std::int64_t width, std::uint32_t* words) {
    for (std::int64_t x = 0; x < width; ++x, p += Channels) {
        // Multiplying by 0x010101 repeats the grey byte in all three colour bytes: 0x80 becomes
        // 0x808080.
        if constexpr (Channels == 1)
            words[x] = std::uint32_t{p[0]} * 0x010101u;
        else
            words[x] = wordOf(p[0], p[1], p[2]);
    }
}

template <int Channels>
void writePackedRow(const std::uint32_t* words, std::int64_t width, std::uint8_t* p,
                    const std::uint8_t* alpha) {
    for (std::int64_t x = 0; x < width; ++x, p += Channels) {
        const std::uint32_t w = words[x];
        if constexpr (Channels == 1) {
            p[0] = static_cast<std::uint8_t>(w);
        } else {
            p[0] = static_cast<std::uint8_t>(w >> 16);
            p[1] = static_cast<std::uint8_t>(w >> 8);
            p[2] = static_cast<std::uint8_t>(w);
            if constexpr (Channels == 4)
                if (alpha) p[3] = alpha[4 * x + 3];
        }
    }
}

#ifdef VESK_PYTHON_SHUFFLE
// Four pixels a step: a 16-byte load of which 12 (RGB) or 16 (RGBA) bytes are
// used, one shuffle into words, one store. Loads and stores stay inside the
// row: the loop stops while 6 pixels are left (16 bytes from pixel x of an
// RGB row reach into pixel x + 5), and returns how far it got; the caller's
// loop does the rest.
bool haveShuffle() { return __builtin_cpu_supports("ssse3"); }

template <int Channels>
__attribute__((target("ssse3"))) std::int64_t readShuffled(const std::uint8_t* p, std::int64_t width,
                                                           std::uint32_t* words) {
    const __m128i order = Channels == 3
        ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
        : _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    std::int64_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + Channels * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + x), _mm_shuffle_epi8(v, order));
    }
    return x;
}

// alpha: the row whose byte 3 of each pixel goes to out's (RGBA only; out's
// own row when its alpha stays).
template <int Channels>
__attribute__((target("ssse3"))) std::int64_t writeShuffled(const std::uint32_t* words, std::int64_t width,
                                                            std::uint8_t* p, const std::uint8_t* alpha) {
    std::int64_t x = 0;
    if constexpr (Channels == 3) {
        const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
        for (; x + 6 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 3 * x), _mm_shuffle_epi8(v, order));
        }
    } else {
        const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
        const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        for (; x + 4 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + x));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + 4 * x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * x),
                             _mm_or_si128(_mm_shuffle_epi8(v, order), _mm_and_si128(a, alphaBytes)));
        }
    }
    return x;
}
#endif

// Looks only within a row; gaps between rows or a negative rowStride do not matter, since callers
// work out each row's start themselves. An RGB view of every second column has pixelStride 6, not
// 3, and takes the general loop.
bool packedRows(const ImageView& v) {
    return v.pixelStride == v.channels && (v.channels == 1 || v.channelStride == 1);
}

// Runs rows(first, last) over bands of rows on up to threads threads. When
// a thread cannot be started, this one does the bands left.
template <typename Rows>
void inBands(std::int64_t height, int threads, const Rows& rows) {
    // Never more bands than rows, and at least one, even for a thread count of 0 or below.
    const std::int64_t bands = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, height));
    // Rounded up so that the bands cover every row. 10 rows on 4 threads give size 3 and bands of
    // 3, 3, 3 and 1. 5 rows on 4 threads give size 2, and the fourth band would start at row 6,
    // which is why the loops below also test b * size < height.
    const std::int64_t size = (height + bands - 1) / bands;
    auto band = [&](std::int64_t b) { rows(b * size, std::min(height, b * size + size)); };
    std::vector<std::thread> pool;
    try {
        // Reserved before any thread starts, so emplace_back never has to move running threads to
        // a larger block. If even this fails, nothing has started yet and the whole range is done
        // here.
        pool.reserve(static_cast<std::size_t>(bands - 1));
    } catch (const std::bad_alloc&) {
        rows(0, height);
        return;
    }
    // Band 0 is kept for the calling thread, so the pool starts at band 1.
    std::int64_t b = 1;
    for (; b < bands && b * size < height; ++b) {
        try {
            pool.emplace_back(band, b);
        } catch (const std::system_error&) {
            // b stays at the first band without a thread, and the loop after band(0) carries on
            // from there.
            break;
        }
    }
    band(0);
    for (; b < bands && b * size < height; ++b) band(b);
    // The threads use rows, size and height by reference from this frame, so they must end before
    // it does; destroying an unjoined std::thread would also end the program.
    for (std::thread& t : pool) t.join();
}

}  // namespace

namespace {
void readRows(const ImageView& image, std::uint32_t* words) {
    const bool packed = packedRows(image);
#ifdef VESK_PYTHON_SHUFFLE
    const bool shuffle = packed && image.channels != 1 && haveShuffle();
#endif
    for (std::int64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.data + y * image.rowStride;
        std::uint32_t* out = words + y * image.width;
#ifdef VESK_PYTHON_SHUFFLE
        if (shuffle) {
            const std::int64_t done = image.channels == 3 ? readShuffled<3>(row, image.width, out)
                                                          : readShuffled<4>(row, image.width, out);
            if (image.channels == 3)
                readPackedRow<3>(row + 3 * done, image.width - done, out + done);
            else
                readPackedRow<4>(row + 4 * done, image.width - done, out + done);
            continue;
        }
#endif
        if (packed) {
            switch (image.channels) {
                case 1: readPackedRow<1>(row, image.width, out); break;
                case 3: readPackedRow<3>(row, image.width, out); break;
                default: readPackedRow<4>(row, image.width, out); break;
            }
            continue;
        }
        const std::ptrdiff_t c = image.channelStride;
        for (std::int64_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = row + x * image.pixelStride;
            out[x] = image.channels == 1 ? std::uint32_t{p[0]} * 0x010101u
                                         : wordOf(p[0], p[c], p[2 * c]);
        }
    }
}

}  // namespace

// For RGBA views only: it reads three channel steps past each pixel's start, whatever channels
// says.
void readAlpha(const ImageView& image, std::uint8_t* alpha) {
    const std::ptrdiff_t a = 3 * image.channelStride;
    for (std::int64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.data + y * image.rowStride + a;
        std::uint8_t* out = alpha + y * image.width;
        for (std::int64_t x = 0; x < image.width; ++x) out[x] = p[x * image.pixelStride];
    }
}

bool adviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (bytes < 4 * huge) return false;  // small blocks come from memory in use already
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    // Advice only: when the kernel declines, pages are small and as correct.
    if (last <= first || madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) != 0)
        return false;
    // The advice is taken unless the system turned huge pages off.
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(setting, line) && line.find("[never]") == std::string::npos;
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

void releaseTail(void* data, std::size_t used, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    const std::uintptr_t page = 4096;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + used + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + bytes) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)data;
    (void)used;
    (void)bytes;
#endif
}

void sizeWords(std::vector<std::uint32_t>& words, std::int64_t width, std::int64_t height,
               int threads) {
    const std::size_t count = static_cast<std::size_t>(width * height);
    const bool fresh = words.capacity() < count;  // a reused vector's memory is in already
    words.reserve(count);
    const bool huge = fresh && adviseHugePages(words.data(), count * sizeof(std::uint32_t));
    // The first write to fresh memory faults its pages in one by one, which
    // costs more than the conversion itself; faulted in bands on every
    // thread, the vector's own filling below then runs at memory speed.
    // The storage is allocated and the values are plain integers, so
    // writing it before the elements are made is harmless. Huge pages are
    // faulted in faster by one thread than by several at once, which wait
    // for each other in the kernel.
    if (fresh && !huge && threads > 1) {
        std::uint32_t* storage = words.data();
        inBands(height, threads, [&](std::int64_t first, std::int64_t last) {
            std::memset(storage + first * width, 0,
                        static_cast<std::size_t>((last - first) * width) * sizeof(std::uint32_t));
        });
    }
    words.resize(count);
}

void fillWords(std::vector<std::uint32_t>& words, const ImageView& image, int threads) {
    const std::size_t count = static_cast<std::size_t>(image.width * image.height);
    if (threads > 1 || words.capacity() >= count) {
        sizeWords(words, image.width, image.height, threads);
        readWords(image, words.data(), threads);
        return;
    }
    // Fresh memory on one thread: the vector grows by bands of rows that
    // are converted while its zeros are still in the cache, one trip through
    // memory instead of two.
    words.clear();
    words.reserve(count);
    adviseHugePages(words.data(), count * sizeof(std::uint32_t));
    const std::int64_t rows = std::max<std::int64_t>(1, (std::int64_t{1} << 17) / image.width);
    for (std::int64_t first = 0; first < image.height; first += rows) {
        const std::int64_t last = std::min(image.height, first + rows);
        words.resize(static_cast<std::size_t>(last * image.width));
        ImageView band = image;
        band.data += first * image.rowStride;
        band.height = last - first;
        readRows(band, words.data() + first * image.width);
    }
}

void readWords(const ImageView& image, std::uint32_t* words, int threads) {
    inBands(image.height, threads, [&](std::int64_t first, std::int64_t last) {
        ImageView band = image;
        // readRows counts rows from 0, so the band gets a view that starts at its first row, and
        // words move on by the same number of rows. The bands write separate ranges of words.
        band.data += first * image.rowStride;
        band.height = last - first;
        readRows(band, words + first * image.width);
    });
}

void writeWords(const std::uint32_t* words, const ImageView& out, const ImageView* alphaFrom,
                int threads) {
    inBands(out.height, threads, [&](std::int64_t first, std::int64_t last) {
        ImageView band = out;
        band.data += first * out.rowStride;
        band.height = last - first;
        ImageView alphaBand;
        if (alphaFrom) {
            alphaBand = *alphaFrom;
            // Only the start moves; the height can stay whole because writeRows takes its row
            // count from out.
            alphaBand.data += first * alphaFrom->rowStride;
        }
        writeRows(words + first * out.width, band, alphaFrom ? &alphaBand : nullptr);
    });
}

void writeWordsInPlace(std::uint32_t* words, const ImageView& out, const ImageView* alphaFrom,
                       int threads) {
    if (out.channels == 4)
        writeWords(words, out, alphaFrom, threads);
    else
        writeRows(words, out, alphaFrom);
}

namespace {
void writeRows(const std::uint32_t* words, const ImageView& out, const ImageView* alphaFrom) {
    const bool packed =
        packedRows(out) && (!alphaFrom || out.channels != 4 || packedRows(*alphaFrom));
#ifdef VESK_PYTHON_SHUFFLE
    const bool shuffle = packed && out.channels != 1 && haveShuffle();
#endif
    for (std::int64_t y = 0; y < out.height; ++y) {
        std::uint8_t* row = out.data + y * out.rowStride;
        const std::uint32_t* in = words + y * out.width;
        const std::uint8_t* alphaRow = alphaFrom ? alphaFrom->data + y * alphaFrom->rowStride : nullptr;
#ifdef VESK_PYTHON_SHUFFLE
        if (shuffle) {
            const std::int64_t done = out.channels == 3
                ? writeShuffled<3>(in, out.width, row, nullptr)
                : writeShuffled<4>(in, out.width, row, alphaRow ? alphaRow : row);
            if (out.channels == 3)
                writePackedRow<3>(in + done, out.width - done, row + 3 * done, nullptr);
            else
                writePackedRow<4>(in + done, out.width - done, row + 4 * done,
                                  alphaRow ? alphaRow + 4 * done : nullptr);
            continue;
        }
#endif
        if (packed) {
            switch (out.channels) {
                case 1: writePackedRow<1>(in, out.width, row, nullptr); break;
                case 3: writePackedRow<3>(in, out.width, row, nullptr); break;
                default: writePackedRow<4>(in, out.width, row, alphaRow); break;
            }
            continue;
        }
        const std::ptrdiff_t c = out.channelStride;
        for (std::int64_t x = 0; x < out.width; ++x) {
            std::uint8_t* p = row + x * out.pixelStride;
            const std::uint32_t w = in[x];
            if (out.channels == 1) {
                p[0] = static_cast<std::uint8_t>(w);
                continue;
            }
            p[0] = static_cast<std::uint8_t>(w >> 16);
            p[c] = static_cast<std::uint8_t>(w >> 8);
            p[2 * c] = static_cast<std::uint8_t>(w);
            if (out.channels == 4 && alphaRow)
                p[3 * c] = alphaRow[x * alphaFrom->pixelStride + 3 * alphaFrom->channelStride];
        }
    }
}

}  // namespace

}  // namespace vesk_python
