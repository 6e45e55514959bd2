// Gradient map of the work image: two 5 x 5 difference operators per channel
// give a per-channel magnitude, truncated to an integer before the three are
// combined; Smooth pixels get 0. The work image is read through a copy padded
// by replication, so no window needs a bounds test. The operators are split
// into column sums and a short row sum, which gives the same integers.
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "smooth/stages.h"

namespace vesk {
namespace {

constexpr std::int32_t kPad = 5;
// Output pixels computed together along a row; the scratch stays on the stack.
constexpr std::int32_t kSpan = 256;

// out[i] := the largest k with k * k <= in[i], for 0 <= in[i] < 2^31. The
// double square root of such an integer is correctly rounded, so truncating
// it is exact, with or without SSE2.
void integerRoots(const std::int32_t* in, std::int32_t* out, std::int32_t n) noexcept {
    std::int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128d lo = _mm_sqrt_pd(_mm_cvtepi32_pd(v));
        const __m128d hi = _mm_sqrt_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)));
        const __m128i r = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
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
        Array<Word> padded = padReplicated(kPad);
        if (!padded) return none;
        Array<std::int32_t> map(static_cast<std::size_t>(pixelCount_), false);
        if (!map) return none;
        const std::int32_t status = applyOperator(map.get(), padded.get(), width_ + 2 * kPad);
        padded.reset();
        if (status != 0) return none;
        return map;
    }

private:
    // The work image inside a border of pad pixels that repeat the nearest
    // edge pixel, corners included.
    Array<Word> padReplicated(std::int32_t pad) const noexcept {
        Array<Word> padded;
        if (!source_ || pad <= 0) return padded;
        const std::size_t pw = static_cast<std::size_t>(width_) + 2 * static_cast<std::size_t>(pad);
        const std::size_t ph = static_cast<std::size_t>(height_) + 2 * static_cast<std::size_t>(pad);
        if (!padded.allocate(pw * ph, false)) return padded;
        const std::size_t w = static_cast<std::size_t>(width_);
        const std::size_t p = static_cast<std::size_t>(pad);
        for (std::size_t y = 0; y < static_cast<std::size_t>(height_); ++y) {
            Word* row = padded.get() + (y + p) * pw;
            std::memcpy(row + p, source_ + y * w, w * sizeof(Word));
            for (std::size_t x = 0; x < p; ++x) {
                row[x] = row[p];
                row[p + w + x] = row[p + w - 1];
            }
        }
        const Word* first = padded.get() + p * pw;
        const Word* last = padded.get() + (static_cast<std::size_t>(height_) + p - 1) * pw;
        for (std::size_t y = 0; y < p; ++y) {
            std::memcpy(padded.get() + y * pw, first, pw * sizeof(Word));
            std::memcpy(padded.get() + (static_cast<std::size_t>(height_) + p + y) * pw, last,
                        pw * sizeof(Word));
        }
        return padded;
    }

    // 0 done, 1 image narrower or lower than 5, 2 no source, 3 no padded copy.
    std::int32_t applyOperator(std::int32_t* map, const Word* padded,
                               std::int32_t paddedWidth) const noexcept {
        if (width_ < 5 || height_ < 5) return 1;
        if (!source_) return 2;
        if (!padded) return 3;
        const std::size_t pw = static_cast<std::size_t>(paddedWidth);
        for (std::int32_t y = 0; y < height_; ++y) {
            // rows y + dy for dy = -2 .. 2, at padded column 0
            const Word* rows[5];
            for (int k = 0; k < 5; ++k)
                rows[k] = padded + static_cast<std::size_t>(y + kPad - 2 + k) * pw;
            std::int32_t* out = map + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
            for (std::int32_t x0 = 0; x0 < width_; x0 += kSpan) {
                const std::int32_t n = width_ - x0 < kSpan ? width_ - x0 : kSpan;
                spanOfRow(rows, x0, n, out + x0);
            }
        }
        return 0;
    }

    // Map values of the n pixels from column x0 of one row. Per padded column
    // the operators need four weighted column sums; the row sums follow.
    static void spanOfRow(const Word* const rows[5], std::int32_t x0, std::int32_t n,
                          std::int32_t* out) noexcept {
        const Word* centre = rows[2] + x0 + kPad;
        bool anyDetail = false;
        for (std::int32_t t = 0; t < n; ++t) anyDetail |= smoothMarkOf(centre[t]) != Smooth;
        if (!anyDetail) {
            std::memset(out, 0, static_cast<std::size_t>(n) * sizeof(std::int32_t));
            return;
        }
        const std::int32_t columns = n + 4;  // padded columns x0 + 3 .. x0 + n + 6
        const std::int32_t c0 = x0 + kPad - 2;
        std::int32_t a4[kSpan + 4], a3[kSpan + 4], d4[kSpan + 4], d3[kSpan + 4];
        std::int32_t squares[3][kSpan];
        for (int ch = 0; ch < 3; ++ch) {
            const int shift = 16 - 8 * ch;  // red, green, blue
            for (std::int32_t t = 0; t < columns; ++t) {
                const std::int32_t c = c0 + t;
                const std::int32_t m2 = static_cast<std::int32_t>((rows[0][c] >> shift) & 0xFFu);
                const std::int32_t m1 = static_cast<std::int32_t>((rows[1][c] >> shift) & 0xFFu);
                const std::int32_t v0 = static_cast<std::int32_t>((rows[2][c] >> shift) & 0xFFu);
                const std::int32_t p1 = static_cast<std::int32_t>((rows[3][c] >> shift) & 0xFFu);
                const std::int32_t p2 = static_cast<std::int32_t>((rows[4][c] >> shift) & 0xFFu);
                a4[t] = 2 * (m2 + p2) + 3 * (m1 + p1) + 4 * v0;
                a3[t] = (m2 + p2) + 2 * (m1 + p1) + 3 * v0;
                d4[t] = p2 - m2;
                d3[t] = p1 - m1;
            }
            std::int32_t* sq = squares[ch];
            for (std::int32_t t = 0; t < n; ++t) {
                const std::int32_t gx = a4[t] - a4[t + 4] + a3[t + 1] - a3[t + 3];
                const std::int32_t gy = 2 * (d4[t] + d4[t + 4]) + (d3[t] + d3[t + 4]) +
                                        3 * (d4[t + 1] + d4[t + 3]) + 2 * (d3[t + 1] + d3[t + 3]) +
                                        4 * d4[t + 2] + 3 * d3[t + 2];
                sq[t] = gx * gx + gy * gy;
            }
            integerRoots(sq, sq, n);
        }
        for (std::int32_t t = 0; t < n; ++t)
            out[t] = squares[0][t] * squares[0][t] + squares[1][t] * squares[1][t] +
                     squares[2][t] * squares[2][t];
        integerRoots(out, out, n);
        for (std::int32_t t = 0; t < n; ++t)
            if (smoothMarkOf(centre[t]) == Smooth) out[t] = 0;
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
