// Gradient map of the work image: two 5 x 5 difference operators per channel
// give a per-channel magnitude, truncated to an integer before the three are
// combined; Smooth pixels get 0. Outside the image the nearest edge pixel
// repeats; clamped rows and a padded scratch for the spans at the left and
// right edges give that without an image-sized padded copy. The operators are
// split into column sums and a short row sum, which gives the same integers.
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "smooth/stages.h"

namespace vesk {
namespace {

// Output pixels computed together along a row; the scratch stays on the stack.
constexpr std::int32_t kSpan = 32;

// out[i] := the largest k with k * k <= in[i], for 0 <= in[i] < 2^28.
// With SSE2 a single-precision root comes within one of k and integer
// squares settle it; otherwise the double root of such an integer is
// correctly rounded, so truncating it is exact. Both give the same k.
void integerRoots(const std::int32_t* in, std::int32_t* out, std::int32_t n) noexcept {
    std::int32_t i = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi32(1);
    for (; i + 4 <= n; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i k = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(s)));
        // k <= 2^14 fills only the low half of its lane: madd squares it exactly
        k = _mm_add_epi32(k, _mm_cmpgt_epi32(_mm_madd_epi16(k, k), s));
        const __m128i next = _mm_add_epi32(k, one);
        k = _mm_add_epi32(next, _mm_cmpgt_epi32(_mm_madd_epi16(next, next), s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), k);
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<std::int32_t>(std::sqrt(static_cast<double>(in[i])));
}

// The working object of one map: the work image it reads and its size.
class GradientMap {
public:
    GradientMap(const Word* source, std::int32_t width, std::int32_t height) noexcept
        : width_(width), height_(height), pixelCount_(width * height), source_(source) {}
    virtual ~GradientMap() { source_ = nullptr; }
    GradientMap(const GradientMap&) = delete;
    GradientMap& operator=(const GradientMap&) = delete;

    Array<std::int32_t> build() noexcept {
        Array<std::int32_t> none;
        if (!source_) return none;
        Array<std::int32_t> map(static_cast<std::size_t>(pixelCount_), false);
        if (!map) return none;
        if (applyOperator(map.get()) != 0) return none;
        return map;
    }

private:
    // 0 done, 1 image narrower or lower than 5, 2 no source. The image reads
    // as if surrounded by a border of pixels repeating the nearest edge
    // pixel: rows are clamped here, columns in padReplicated.
    std::int32_t applyOperator(std::int32_t* map) const noexcept {
        if (width_ < 5 || height_ < 5) return 1;
        if (!source_) return 2;
        const std::size_t w = static_cast<std::size_t>(width_);
        for (std::int32_t y = 0; y < height_; ++y) {
            const Word* rows[5];  // rows y - 2 .. y + 2
            for (std::int32_t k = 0; k < 5; ++k) {
                std::int32_t row = y - 2 + k;
                row = row < 0 ? 0 : row >= height_ ? height_ - 1 : row;
                rows[k] = source_ + static_cast<std::size_t>(row) * w;
            }
            std::int32_t* out = map + static_cast<std::size_t>(y) * w;
            for (std::int32_t x0 = 0; x0 < width_; x0 += kSpan) {
                const std::int32_t n = width_ - x0 < kSpan ? width_ - x0 : kSpan;
                spanOfRow(rows, x0, n, out + x0);
            }
        }
        return 0;
    }

    // Columns first .. first + count - 1 of the five rows, into padded (kSpan
    // + 4 per row); columns outside the image repeat the edge pixel.
    void padReplicated(const Word* const rows[5], std::int32_t first, std::int32_t count,
                       Word (*padded)[kSpan + 4]) const noexcept {
        const std::int32_t from = first < 0 ? 0 : first;
        const std::int32_t to = first + count > width_ ? width_ : first + count;
        for (std::int32_t k = 0; k < 5; ++k) {
            Word* out = padded[k];
            std::int32_t t = 0;
            for (; t < from - first; ++t) out[t] = rows[k][0];
            std::memcpy(out + t, rows[k] + from,
                        static_cast<std::size_t>(to - from) * sizeof(Word));
            for (t += to - from; t < count; ++t) out[t] = rows[k][width_ - 1];
        }
    }

    // Map values of the n pixels from column x0 of one row. Per column the
    // operators need four weighted sums down the five rows; the row sums
    // across five columns follow.
    void spanOfRow(const Word* const rows[5], std::int32_t x0, std::int32_t n,
                   std::int32_t* out) const noexcept {
        const Word* centre = rows[2] + x0;
        bool anyDetail = false;
        for (std::int32_t t = 0; t < n; ++t) anyDetail |= smoothMarkOf(centre[t]) != Smooth;
        if (!anyDetail) {
            std::memset(out, 0, static_cast<std::size_t>(n) * sizeof(std::int32_t));
            return;
        }
        const std::int32_t columns = n + 4;  // x0 - 2 .. x0 + n + 1
        const Word* window[5];
        Word padded[5][kSpan + 4];
        if (x0 < 2 || x0 + n + 1 >= width_) {
            padReplicated(rows, x0 - 2, columns, padded);
            for (int k = 0; k < 5; ++k) window[k] = padded[k];
        } else {
            for (int k = 0; k < 5; ++k) window[k] = rows[k] + x0 - 2;
        }
        // |gx| and |gy| stay below 23 * 255, so the sums fit 16 bits
        std::int16_t a4[kSpan + 4], a3[kSpan + 4], d4[kSpan + 4], d3[kSpan + 4];
        std::int32_t squares[3][kSpan];
        for (int ch = 0; ch < 3; ++ch) {
            const int shift = 16 - 8 * ch;  // red, green, blue
            for (std::int32_t t = 0; t < columns; ++t) {
                const std::int16_t m2 = static_cast<std::int16_t>((window[0][t] >> shift) & 0xFFu);
                const std::int16_t m1 = static_cast<std::int16_t>((window[1][t] >> shift) & 0xFFu);
                const std::int16_t v0 = static_cast<std::int16_t>((window[2][t] >> shift) & 0xFFu);
                const std::int16_t p1 = static_cast<std::int16_t>((window[3][t] >> shift) & 0xFFu);
                const std::int16_t p2 = static_cast<std::int16_t>((window[4][t] >> shift) & 0xFFu);
                a4[t] = static_cast<std::int16_t>(2 * (m2 + p2) + 3 * (m1 + p1) + 4 * v0);
                a3[t] = static_cast<std::int16_t>((m2 + p2) + 2 * (m1 + p1) + 3 * v0);
                d4[t] = static_cast<std::int16_t>(p2 - m2);
                d3[t] = static_cast<std::int16_t>(p1 - m1);
            }
            std::int32_t* sq = squares[ch];
            for (std::int32_t t = 0; t < n; ++t) {
                const std::int16_t gx =
                    static_cast<std::int16_t>(a4[t] - a4[t + 4] + a3[t + 1] - a3[t + 3]);
                const std::int16_t gy = static_cast<std::int16_t>(
                    2 * (d4[t] + d4[t + 4]) + (d3[t] + d3[t + 4]) + 3 * (d4[t + 1] + d4[t + 3]) +
                    2 * (d3[t + 1] + d3[t + 3]) + 4 * d4[t + 2] + 3 * d3[t + 2]);
                sq[t] = gx * gx + gy * gy;
            }
            integerRoots(sq, sq, n);
        }
        for (std::int32_t t = 0; t < n; ++t)
            out[t] = squares[0][t] * squares[0][t] + squares[1][t] * squares[1][t] +
                     squares[2][t] * squares[2][t];
        integerRoots(out, out, n);
        for (std::int32_t t = 0; t < n; ++t)
            out[t] = smoothMarkOf(centre[t]) == Smooth ? 0 : out[t];
    }

    std::int32_t width_;
    std::int32_t height_;
    std::int32_t pixelCount_;
    const Word* source_;
};

}  // namespace

Array<std::int32_t> computeGradientMap(const Word* work, std::int32_t width,
                                       std::int32_t height) noexcept {
    if (width < 5 || height < 5) return Array<std::int32_t>();
    GradientMap gradients(work, width, height);
    return gradients.build();
}

}  // namespace vesk
