// Box blur of the filter: the copy's channels go into three byte planes, each
// plane is averaged along rows and then along columns in place (each stage
// truncates), and the planes are stored back with the border replicated.
// Byte planes keep the blur at three bytes per pixel besides the copy. The
// filter's window of 7 is summed directly, which vectorises; other windows
// keep a running sum.
#include <cstring>

#include "smooth/stages.h"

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

// The column pass over the whole plane. For the window of 7, row by row: row
// i becomes the mean of rows i to i + 6, which are not yet overwritten when
// row i is written, so whole rows are summed at once.
void averageColumns(std::uint8_t* plane, std::int32_t width, std::int32_t height,
                    std::int32_t L) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    if (L != 7) {
        for (std::size_t x = 0; x < w; ++x)
            runningMeans(plane + x, static_cast<std::ptrdiff_t>(width), height, L);
        return;
    }
    const std::int32_t windows = height - L + 1;
    std::uint8_t chunk[kChunk];
    for (std::int32_t i = 0; i < windows; ++i) {
        std::uint8_t* row = plane + static_cast<std::size_t>(i) * w;
        for (std::int32_t j0 = 0; j0 < width; j0 += kChunk) {
            const std::int32_t n = width - j0 < kChunk ? width - j0 : kChunk;
            const std::uint8_t* in = row + j0;
            for (std::int32_t j = 0; j < n; ++j) {
                const unsigned s = in[j] + in[j + w] + in[j + 2 * w] + in[j + 3 * w] +
                                   in[j + 4 * w] + in[j + 5 * w] + in[j + 6 * w];
                chunk[j] = static_cast<std::uint8_t>(s / 7u);
            }
            std::memcpy(row + j0, chunk, static_cast<std::size_t>(n));
        }
    }
    const std::uint8_t* last = plane + static_cast<std::size_t>(windows - 1) * w;
    for (std::int32_t i = windows; i < height; ++i)
        std::memcpy(plane + static_cast<std::size_t>(i) * w, last, w);
}

// The working object of one blur: the three channel planes of the image.
class PlaneBlur {
public:
    PlaneBlur(Word* image, std::int32_t width, std::int32_t height) noexcept
        : pixelCount_(width * height), image_(image), width_(width), height_(height) {
        const std::size_t n = static_cast<std::size_t>(pixelCount_);
        if (!redPlane_.allocate(n, false) || !greenPlane_.allocate(n, false) ||
            !bluePlane_.allocate(n, false))
            return;
        std::uint8_t* r = redPlane_.get();
        std::uint8_t* g = greenPlane_.get();
        std::uint8_t* b = bluePlane_.get();
        for (std::size_t i = 0; i < n; ++i) {
            const Word w = image_[i];
            r[i] = static_cast<std::uint8_t>(w >> 16);
            g[i] = static_cast<std::uint8_t>(w >> 8);
            b[i] = static_cast<std::uint8_t>(w);
        }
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
        if (width_ >= length)
            for (std::int32_t y = 0; y < height_; ++y)
                averageRow(plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_),
                           width_, length);
        if (height_ >= length) averageColumns(plane, width_, height_, length);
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
        for (std::int32_t y = k; y <= height_ - k - 1; ++y) {
            const std::size_t from = static_cast<std::size_t>(y - k) * w;
            Word* row = &at(0, y);
            for (std::int32_t x = k; x <= width_ - k - 1; ++x) {
                const std::size_t i = from + static_cast<std::size_t>(x - k);
                row[x] = (row[x] & 0xFF000000u) | static_cast<Word>(r[i]) << 16 |
                         static_cast<Word>(g[i]) << 8 | b[i];
            }
        }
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
    std::int32_t pixelCount_;
    std::int32_t window_ = 0;
    Word* image_;
    bool ready_ = false;
    std::int32_t width_;
    std::int32_t height_;
};

}  // namespace

bool boxBlur(Word* image, std::int32_t width, std::int32_t height, std::int32_t window) noexcept {
    PlaneBlur planes(image, width, height);
    return planes.blur(window);
}

}  // namespace vesk
