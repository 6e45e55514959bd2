// Neighbour join and region growing, the last stages of the filter. A Detail
// pixel in a flat 2 x 2 square turns Smooth; every other Detail pixel becomes
// the mean of the caller's colours over the 4-connected region that grows
// from it through the low-gradient pixels of its window. The window is at
// most 7 x 7, so it is held as a bit mask with rows 8 bits apart: the empty
// eighth column stops the fill at the sides, and the region's sums do not
// depend on the order in which the fill reaches its pixels.
#include "smooth/stages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk {
namespace {

using Bits = std::uint64_t;

inline int lowestBit(Bits b) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(b);
#else
    int i = 0;
    while (!(b & 1u)) b >>= 1, ++i;
    return i;
#endif
}

inline int bitCount(Bits b) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_popcountll(b);
#else
    int n = 0;
    for (; b; b &= b - 1) ++n;
    return n;
#endif
}

constexpr int kRow = 8;  // bits per window row in the mask

// The working object of region growing, reset for every pixel it rebuilds.
class GrowWindow {
public:
    // The window of (x, y): every pixel inside the image whose map value is at
    // most the pixel's threshold is admitted, and the centre always counts.
    void setUp(const Word* pixels, const std::int32_t* map, std::int32_t width,
               std::int32_t height, std::int32_t x, std::int32_t y, std::int32_t radius,
               std::int32_t gradientFloor) noexcept {
        r_ = radius > 3 ? 3 : radius;
        pixels_ = pixels;
        map_ = map;
        width_ = width;
        height_ = height;
        x_ = x;
        y_ = y;
        const std::int32_t threshold = growThreshold(x, y, gradientFloor);
        Bits admitted = 0;
        for (std::int32_t j = 0; j <= 2 * r_; ++j) {
            const std::int32_t row = y + j - r_;
            if (row < 0 || row >= height) continue;
            const std::int32_t* m = map + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
            for (std::int32_t i = 0; i <= 2 * r_; ++i) {
                const std::int32_t column = x + i - r_;
                if (column >= 0 && column < width && m[column] <= threshold)
                    admitted |= Bits{1} << (kRow * j + i);
            }
        }
        centre_ = Bits{1} << (kRow * r_ + r_);
        admitted_ = admitted | centre_;
    }

    // The least map value of the pixel and its four direct neighbours inside
    // the image, raised to gradientFloor.
    std::int32_t growThreshold(std::int32_t x, std::int32_t y,
                               std::int32_t gradientFloor) const noexcept {
        const std::size_t w = static_cast<std::size_t>(width_);
        const std::int32_t* at = map_ + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        const std::int32_t c = *at;
        std::int32_t m = c;
        if (x > 0 && at[-1] < m) m = at[-1];
        if (x < width_ - 1 && at[1] < m) m = at[1];
        if (y > 0 && *(at - w) < m) m = *(at - w);
        if (y < height_ - 1 && at[w] < m) m = at[w];
        return m > gradientFloor ? m : gradientFloor;
    }

    // The truncated mean of the region's colours, mark byte 0.
    Word grow() const noexcept {
        Bits region = centre_;
        for (;;) {
            const Bits next = (region | region << 1 | region >> 1 | region << kRow |
                               region >> kRow) & admitted_;
            if (next == region) break;
            region = next;
        }
        std::uint32_t redBlue = 0;  // two 16-bit sums: at most 49 * 255 each
        std::uint32_t green = 0;
        const std::ptrdiff_t w = width_;
        const std::ptrdiff_t top = y_ - r_;
        const std::ptrdiff_t leftmost = x_ - r_;
        const int summed = bitCount(region);
        for (Bits left = region; left; left &= left - 1) {
            const int bit = lowestBit(left);
            const Word p = pixels_[(top + bit / kRow) * w + leftmost + bit % kRow];
            redBlue += p & 0x00FF00FFu;
            green += (p >> 8) & 0xFFu;
        }
        const std::uint32_t n = static_cast<std::uint32_t>(summed);
        return makeWord(static_cast<int>((redBlue >> 16) / n), static_cast<int>(green / n),
                        static_cast<int>((redBlue & 0xFFFFu) / n), Detail);
    }

    void clear() noexcept {
        pixels_ = nullptr;
        map_ = nullptr;
    }

private:
    const Word* pixels_ = nullptr;
    const std::int32_t* map_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::int32_t r_ = 0;
    Bits admitted_ = 0;  // bit 8 * j + i: pixel (x + i - r, y + j - r) may join
    Bits centre_ = 0;
};

// Marks (x, y) Smooth when one of the 2 x 2 squares that hold it lies inside
// the image with its three other pixels closer than 10 to it.
void inFlatSquare(Word& pixel, const Word* work, std::int32_t x, std::int32_t y,
                  std::int32_t width, std::int32_t height) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const Word* at = work + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
    const Word p = *at;
    auto close = [p](Word q) { return euclideanColorDistance(p, q) < 10; };
    const bool up = y > 0;
    const bool down = y < height - 1;
    bool flat = false;
    if (x > 0 && close(at[-1]))
        flat = (up && close(*(at - w - 1)) && close(*(at - w))) ||
               (down && close(at[w - 1]) && close(at[w]));
    if (!flat && x < width - 1 && close(at[1]))
        flat = (up && close(*(at - w + 1)) && close(*(at - w))) ||
               (down && close(at[w + 1]) && close(at[w]));
    if (flat) pixel = colorBits(pixel) | static_cast<Word>(Smooth) << 24;
}

}  // namespace

void joinFlatSquares(Word* work, std::int32_t width, std::int32_t height) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x) {
            Word& p = work[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
            if (smoothMarkOf(p) != Smooth) inFlatSquare(p, work, x, y, width, height);
        }
}

void rebuildDetail(Word* work, const Word* pixels, std::int32_t width, std::int32_t height,
                   const std::int32_t* map, std::int32_t radius,
                   std::int32_t gradientFloor) noexcept {
    GrowWindow window;
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x) {
            Word& p = work[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
            if (smoothMarkOf(p) == Smooth) continue;
            window.setUp(pixels, map, width, height, x, y, radius, gradientFloor);
            p = window.grow();
            window.clear();
        }
}

}  // namespace vesk
