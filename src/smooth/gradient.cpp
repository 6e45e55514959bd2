// Gradient map of the work image: two 5 x 5 difference operators per channel
// give a per-channel magnitude, truncated to an integer before the three are
// combined; Smooth pixels get 0. Outside the image the nearest edge pixel
// repeats; clamped rows and a padded scratch for the spans at the left and
// right edges give that without an image-sized padded copy. The operators are
// split into column sums and a short row sum, which gives the same integers.
#include <cmath>
#include <cstring>

#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/gradient_kernel.h"
#include "smooth/stages.h"
#include "smooth/wide.h"

namespace vesk {
namespace {

// out[i] := the largest k with k * k <= in[i], for 0 <= in[i] < 2^28. The
// lanes' single-precision root settled by integer squares and the double root
// of such an integer, correctly rounded and truncated, give the same k.
void integerRoots(const std::int32_t* in, std::int32_t* out, std::int32_t n) noexcept {
    std::int32_t i = 0;
#if defined(VESK_SSE2)
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         BaselineColumns::root(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
#endif
    for (; i < n; ++i) out[i] = static_cast<std::int32_t>(std::sqrt(static_cast<double>(in[i])));
}

// The working object of one map: the work image it reads and its size.
class GradientMap {
public:
    GradientMap(const Word* source, std::int32_t width, std::int32_t height) noexcept
        : width_(width), height_(height), source_(source) {}

    // Every map row depends on the work image alone, so bands of rows are
    // mapped on up to `threads` threads. Empty when the map cannot be had.
    Array<Gradient> build(int threads) noexcept {
        Array<Gradient> map(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), false);
        if (!map) return map;
        // Smooth spans cost nothing, so rows go out in small pieces.
        const std::int32_t piece = 16384 / width_ + 1;
        Gradient* out = map.get();
        forPieces(bandCount(threads, height_, piece), height_, piece,
                  [&](std::int32_t first, std::int32_t end, int) noexcept { mapRows(out, first, end); });
        return map;
    }

    // One map row from its five work rows.
    void mapRow(const Word* const rows[5], Gradient* out) const noexcept {
        for (std::int32_t x0 = 0; x0 < width_; x0 += kSpan) {
            const std::int32_t n = width_ - x0 < kSpan ? width_ - x0 : kSpan;
            spanOfRow(rows, x0, n, out + x0);
        }
    }

private:
    // Rows first to end - 1 of the map. The image reads as if surrounded by
    // a border of pixels repeating the nearest edge pixel: rows are clamped
    // here, columns in padReplicated.
    void mapRows(Gradient* map, std::int32_t first, std::int32_t end) const noexcept {
        const std::size_t w = static_cast<std::size_t>(width_);
        for (std::int32_t y = first; y < end; ++y) {
            const Word* rows[5];  // rows y - 2 .. y + 2
            for (std::int32_t k = 0; k < 5; ++k) {
                std::int32_t row = y - 2 + k;
                row = row < 0 ? 0 : row >= height_ ? height_ - 1 : row;
                rows[k] = source_ + static_cast<std::size_t>(row) * w;
            }
            mapRow(rows, map + static_cast<std::size_t>(y) * w);
        }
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
                   Gradient* map) const noexcept {
        const Word* centre = rows[2] + x0;
        bool anyDetail = false;
        for (std::int32_t t = 0; t < n; ++t) anyDetail |= smoothMarkOf(centre[t]) != Smooth;
        if (!anyDetail) {
            std::memset(map, 0, static_cast<std::size_t>(n) * sizeof(Gradient));
            return;
        }
        std::int32_t out[kSpan];
        // Smooth pixels get 0 whatever their surroundings.
        const auto store = [&]() noexcept {
            for (std::int32_t t = 0; t < n; ++t)
                map[t] = static_cast<Gradient>(smoothMarkOf(centre[t]) == Smooth ? 0 : out[t]);
        };
        const std::int32_t columns = n + 4;  // x0 - 2 .. x0 + n + 1
        const Word* window[5];
        Word padded[5][kSpan + 4];
        if (x0 < 2 || x0 + n + 1 >= width_) {
            padReplicated(rows, x0 - 2, columns, padded);
            for (int k = 0; k < 5; ++k) window[k] = padded[k];
        } else {
            for (int k = 0; k < 5; ++k) window[k] = rows[k] + x0 - 2;
        }
#if defined(VESK_SSE2)
        if (n == kSpan) {
#ifdef VESK_AVX2
            if (hasAvx2())
                fullSpanWide(window, centre, out);
            else
#endif
                fullSpanWith<BaselineColumns>(window, centre, out);
            store();
            return;
        }
#endif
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
        store();
    }

    std::int32_t width_;
    std::int32_t height_;
    const Word* source_;
};

}  // namespace

Array<Gradient> computeGradientMap(const Word* work, std::int32_t width, std::int32_t height,
                                   int threads) noexcept {
    if (width < 5 || height < 5) return Array<Gradient>();
    GradientMap gradients(work, width, height);
    return gradients.build(threads);
}

void gradientRow(const Word* const rows[5], std::int32_t width, Gradient* out) noexcept {
    GradientMap(nullptr, width, 1).mapRow(rows, out);
}

}  // namespace vesk
