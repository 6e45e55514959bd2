// Box blur of the filter. The filter itself takes the streamed pass of
// blur_kernel.h, which blurs and compares in one go (blurAndMask). The plane
// form serves images below the window and any window: the copy's channels go
// into three byte planes, each plane is averaged along rows and then along
// columns in place (each stage truncates), and the planes are stored back
// with the border replicated. The window of 7 is summed directly, which
// vectorises; other windows keep a running sum.
#include <cstring>

#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/blur_kernel.h"
#include "smooth/stages.h"
#include "smooth/wide.h"

namespace vesk {
namespace {

// Outputs computed per chunk before they overwrite their row: a chunk reads
// only samples at or after its own start, so writing it back afterwards keeps
// the pass in place.
constexpr std::int32_t kChunk = 512;

// The running sum along count samples at stride, in place: sample i becomes
// the mean of the L samples from i on, taken before they were overwritten;
// the last L - 1 samples repeat the last mean. The form for windows other
// than 7.
void runningMeans(std::uint8_t* line, std::ptrdiff_t stride, std::int32_t count,
                  std::int32_t L) noexcept {
    auto at = [&](std::int32_t i) -> std::uint8_t& { return line[i * stride]; };
    std::uint64_t sum = 0;
    for (std::int32_t i = 0; i < L; ++i) sum += at(i);
    for (std::int32_t i = L; i < count; ++i) {
        const std::uint8_t old = at(i - L);
        at(i - L) = static_cast<std::uint8_t>(sum / static_cast<std::uint64_t>(L));
        sum = sum + at(i) - old;
    }
    for (std::int32_t i = count - L; i < count; ++i)
        at(i) = static_cast<std::uint8_t>(sum / static_cast<std::uint64_t>(L));
}

// The row pass: row[j] becomes the mean of the L samples from j on, for
// j <= width - L; the last L - 1 entries repeat the last mean.
void averageRow(std::uint8_t* row, std::int32_t width, std::int32_t L) noexcept {
    if (L != 7) {
        runningMeans(row, 1, width, L);
        return;
    }
    const std::int32_t windows = width - L + 1;
    std::uint8_t chunk[kChunk];
    for (std::int32_t j0 = 0; j0 < windows; j0 += kChunk) {
        const std::int32_t n = windows - j0 < kChunk ? windows - j0 : kChunk;
        const std::uint8_t* in = row + j0;
        for (std::int32_t j = 0; j < n; ++j) {
            const unsigned s =
                in[j] + in[j + 1] + in[j + 2] + in[j + 3] + in[j + 4] + in[j + 5] + in[j + 6];
            chunk[j] = static_cast<std::uint8_t>(s / 7u);
        }
        std::memcpy(row + j0, chunk, static_cast<std::size_t>(n));
    }
    std::memset(row + windows, row[windows - 1], static_cast<std::size_t>(L - 1));
}

// The column pass of the window of 7 over the rows [first, end) of the
// windows, row by row: row i becomes the mean of rows i to i + 6, which are
// not yet overwritten when row i is written, so whole rows are summed at
// once. Rows from end on are read from below (their six rows as they were
// before any band wrote them) when it is given, so bands of rows can run at
// the same time.
void averageColumnsOf7(std::uint8_t* plane, std::int32_t width, std::int32_t first,
                       std::int32_t end, const std::uint8_t* below) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    std::uint8_t chunk[kChunk];
    for (std::int32_t i = first; i < end; ++i) {
        std::uint8_t* row = plane + static_cast<std::size_t>(i) * w;
        const std::uint8_t* in[7];
        for (std::int32_t k = 0; k < 7; ++k)
            in[k] = below && i + k >= end ? below + static_cast<std::size_t>(i + k - end) * w
                                          : row + static_cast<std::size_t>(k) * w;
        for (std::int32_t j0 = 0; j0 < width; j0 += kChunk) {
            const std::int32_t n = width - j0 < kChunk ? width - j0 : kChunk;
            for (std::int32_t j = j0; j < j0 + n; ++j) {
                const unsigned s = in[0][j] + in[1][j] + in[2][j] + in[3][j] + in[4][j] + in[5][j] + in[6][j];
                chunk[j - j0] = static_cast<std::uint8_t>(s / 7u);
            }
            std::memcpy(row + j0, chunk, static_cast<std::size_t>(n));
        }
    }
}

// The column pass over the whole plane, rows past the last window repeating
// it. The window of 7 runs in bands of rows on up to `threads` threads; below
// holds room for six rows per band (except the last).
void averageColumns(std::uint8_t* plane, std::int32_t width, std::int32_t height,
                    std::int32_t L, int bands, std::uint8_t* below) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    if (L != 7) {
        for (std::size_t x = 0; x < w; ++x)
            runningMeans(plane + x, static_cast<std::ptrdiff_t>(width), height, L);
        return;
    }
    const std::int32_t windows = height - L + 1;
    // The six rows after each band's end, before anything is written.
    for (int b = 0; b + 1 < bands; ++b) {
        const std::int32_t end = bandStart(windows, bands, b + 1);
        std::memcpy(below + static_cast<std::size_t>(b) * 6 * w, plane + static_cast<std::size_t>(end) * w, 6 * w);
    }
    forBands(bands, windows, [&](std::int32_t first, std::int32_t end, int band) noexcept {
        averageColumnsOf7(plane, width, first, end,
                          band + 1 < bands ? below + static_cast<std::size_t>(band) * 6 * w : nullptr);
        return true;
    });
    const std::uint8_t* last = plane + static_cast<std::size_t>(windows - 1) * w;
    for (std::int32_t i = windows; i < height; ++i)
        std::memcpy(plane + static_cast<std::size_t>(i) * w, last, w);
}

// Rows of a band below which no thread is worth starting.
std::int32_t blurGrain(std::int32_t width) noexcept { return 65536 / width + 1; }

// The working object of one blur: the three channel planes of the image.
// Every pass but the border copy runs in bands of rows on up to `threads`
// threads.
class PlaneBlur {
public:
    PlaneBlur(Word* image, std::int32_t width, std::int32_t height, int threads) noexcept
        : pixelCount_(width * height), image_(image), width_(width), height_(height),
          bands_(bandCount(threads, height, blurGrain(width))) {
        const std::size_t n = static_cast<std::size_t>(pixelCount_);
        if (!redPlane_.allocate(n, false) || !greenPlane_.allocate(n, false) ||
            !bluePlane_.allocate(n, false))
            return;
        if (bands_ > 1 && !below_.allocate(static_cast<std::size_t>(bands_ - 1) * 6 * static_cast<std::size_t>(width), false))
            return;
        std::uint8_t* r = redPlane_.get();
        std::uint8_t* g = greenPlane_.get();
        std::uint8_t* b = bluePlane_.get();
        const std::size_t w = static_cast<std::size_t>(width_);
        forBands(bands_, height_, [&](std::int32_t first, std::int32_t end, int) noexcept {
            for (std::size_t i = static_cast<std::size_t>(first) * w; i < static_cast<std::size_t>(end) * w; ++i) {
                const Word word = image_[i];
                r[i] = static_cast<std::uint8_t>(word >> 16);
                g[i] = static_cast<std::uint8_t>(word >> 8);
                b[i] = static_cast<std::uint8_t>(word);
            }
            return true;
        });
        ready_ = true;
    }

    bool blur(std::int32_t window) noexcept {
        if (!ready_) return false;
        if (window % 2 == 0) ++window;
        movingAverage(redPlane_.get(), window);
        movingAverage(greenPlane_.get(), window);
        movingAverage(bluePlane_.get(), window);
        window_ = window;
        storeBlurred();
        return true;
    }

private:
    // Both passes; a pass without a complete window is skipped, since
    // storeBlurred then reads no averaged sample.
    void movingAverage(std::uint8_t* plane, std::int32_t length) noexcept {
        const std::size_t w = static_cast<std::size_t>(width_);
        if (width_ >= length)
            forBands(bands_, height_, [&](std::int32_t first, std::int32_t end, int) noexcept {
                for (std::int32_t y = first; y < end; ++y)
                    averageRow(plane + static_cast<std::size_t>(y) * w, width_, length);
                return true;
            });
        if (height_ >= length) {
            // Bands of windows: fewer when the windows are few.
            const int bands = length == 7 ? bandCount(bands_, height_ - length + 1, 1) : 1;
            averageColumns(plane, width_, height_, length, bands, below_.get());
        }
    }

    // The blurred block that starts at (x - k, y - k) is the one centred on
    // (x, y); pixels within k of an edge copy a whole pixel inwards, top and
    // bottom first, then left and right over every row.
    void storeBlurred() noexcept {
        const std::int32_t k = window_ / 2;
        const std::size_t w = static_cast<std::size_t>(width_);
        auto at = [&](std::int32_t x, std::int32_t y) -> Word& {
            return image_[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
        };
        const std::uint8_t* r = redPlane_.get();
        const std::uint8_t* g = greenPlane_.get();
        const std::uint8_t* b = bluePlane_.get();
        const std::int32_t inner = height_ - 2 * k;
        if (inner > 0)
            forBands(bandCount(bands_, inner, 1), inner, [&](std::int32_t first, std::int32_t end, int) noexcept {
                for (std::int32_t y = k + first; y < k + end; ++y) {
                    const std::size_t from = static_cast<std::size_t>(y - k) * w;
                    Word* row = &at(0, y);
                    for (std::int32_t x = k; x <= width_ - k - 1; ++x) {
                        const std::size_t i = from + static_cast<std::size_t>(x - k);
                        row[x] = (row[x] & 0xFF000000u) | static_cast<Word>(r[i]) << 16 |
                                 static_cast<Word>(g[i]) << 8 | b[i];
                    }
                }
                return true;
            });
        for (std::int32_t y = 0; y <= k - 1 && y < height_; ++y)
            for (std::int32_t x = k; x <= width_ - k - 1; ++x) at(x, y) = at(x, k);
        for (std::int32_t y = height_ - k < 0 ? 0 : height_ - k; y <= height_ - 1; ++y)
            for (std::int32_t x = k; x <= width_ - k - 1; ++x) at(x, y) = at(x, height_ - k - 1);
        for (std::int32_t y = 0; y < height_; ++y) {
            Word* row = &at(0, y);
            for (std::int32_t x = 0; x <= k - 1 && x < width_; ++x) row[x] = row[k];
            for (std::int32_t x = width_ - k < 0 ? 0 : width_ - k; x <= width_ - 1; ++x)
                row[x] = row[width_ - k - 1];
        }
    }

    Array<std::uint8_t> redPlane_;
    Array<std::uint8_t> greenPlane_;
    Array<std::uint8_t> bluePlane_;
    Array<std::uint8_t> below_;  // six rows per band boundary of the column pass
    std::int32_t pixelCount_;
    std::int32_t window_ = 0;
    Word* image_;
    bool ready_ = false;
    std::int32_t width_;
    std::int32_t height_;
    int bands_;
};

}  // namespace

void blurRows(const CallerWord* source, Word* out, std::ptrdiff_t outStride, std::int32_t width,
              std::int32_t height, std::int32_t threshold, Word* ring, std::int32_t first, std::int32_t end,
              DetailBits* detail, std::int32_t& made) noexcept {
#ifdef VESK_AVX2
    if (hasAvx2()) {
        blurRowsWide(source, out, outStride, width, height, threshold, ring, first, end, detail, made);
        return;
    }
#endif
#if defined(VESK_SSE2)
    blurRowsWith<BaselineWords>(source, out, outStride, width, height, threshold, ring, first, end, detail, made);
#else
    struct NoWords {};
    blurRowsWith<NoWords>(source, out, outStride, width, height, threshold, ring, first, end, detail, made);
#endif
}

bool blurAndMask(const CallerWord* source, Word* work, std::int32_t width, std::int32_t height,
                 std::int32_t threshold, int threads, DetailBits* detail) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    // Bands of whole words of rows, so that each word of detail has one writer.
    const std::int32_t words = (height + kBitRows - 1) / kBitRows;
    const int bands = bandCount(threads, words, (blurGrain(width) + kBitRows - 1) / kBitRows);
    // Without a work image each band makes its rows in one row of its own.
    const std::size_t perBand = (kBlurWindow + (work ? 0 : 1)) * w;
    Array<Word> rings(static_cast<std::size_t>(bands) * perBand, false);
    if (!rings) return false;
    forBands(bands, words, [&](std::int32_t firstWord, std::int32_t endWord, int band) noexcept {
        const std::int32_t first = firstWord * kBitRows;
        const std::int32_t end = endWord * kBitRows < height ? endWord * kBitRows : height;
        Word* ring = rings.get() + static_cast<std::size_t>(band) * perBand;
        std::int32_t made = -1;
        if (work)
            blurRows(source, work + static_cast<std::size_t>(first) * w, width, width, height, threshold, ring,
                     first, end, detail, made);
        else
            blurRows(source, ring + kBlurWindow * w, 0, width, height, threshold, ring, first, end, detail, made);
        return true;
    });
    return true;
}

bool boxBlur(Word* image, std::int32_t width, std::int32_t height, std::int32_t window,
             int threads) noexcept {
    PlaneBlur planes(image, width, height, threads);
    return planes.blur(window);
}

}  // namespace vesk
