// Neighbour join and region growing, the last stages of the filter. A Detail
// pixel in a flat 2 x 2 square turns Smooth; every other Detail pixel becomes
// the mean of the caller's colours over the 4-connected region that grows
// from it through the low-gradient pixels of its window. The window is at
// most 7 x 7, so it is held as a bit mask with rows 8 bits apart: the empty
// eighth column stops the fill at the sides, and the region's sums do not
// depend on the order in which the fill reaches its pixels. The neighbour
// join works on whole rows of pixel pairs; where the processor has AVX2 a
// window row is read in one load.
#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/stages.h"

namespace vesk {
namespace {

using Bits = std::uint64_t;

constexpr int kRow = 8;  // bits per window row in the mask

// sum / n, truncated, for 1 <= n <= 49 and sum <= 255 * n: a multiplication
// with ceil(2^24 / n), whose excess over 2^24 / n is too small to reach the
// next integer; the product stays below 2^32. Dividing three times per pixel
// costs more than the rest of a small region.
struct Reciprocals {
    std::uint32_t of[50] = {};
    constexpr Reciprocals() {
        for (std::uint32_t n = 1; n < 50; ++n) of[n] = ((1u << 24) + n - 1) / n;
    }
};
constexpr Reciprocals kReciprocals;

inline int meanOf(std::uint32_t sum, int n) noexcept {
    return static_cast<int>((sum * kReciprocals.of[n]) >> 24);
}

// The working object of region growing, reset for every pixel it rebuilds.
class GrowWindow {
public:
    // The window of (x, y): every pixel inside the image whose map value is at
    // most the pixel's threshold is admitted, and the centre always counts.
    void setUp(const CallerWord* pixels, const std::int32_t* map, std::int32_t width, std::int32_t height,
               std::int32_t x, std::int32_t y, std::int32_t radius,
               std::int32_t gradientFloor) noexcept {
        r_ = radius > 3 ? 3 : radius;
        pixels_ = pixels;
        map_ = map;
        width_ = width;
        height_ = height;
        x_ = x;
        y_ = y;
        const std::int32_t threshold = growThreshold(x, y, gradientFloor);
        const std::size_t w = static_cast<std::size_t>(width);
        Bits admitted = 0;
#if defined(VESK_SSE2)
        inside_ = r_ == 3 && x >= 3 && x <= width - 4 && y >= 3 && y <= height - 4;
        if (inside_) {
            // Whole window inside: each row is two overlapping runs of four.
            const __m128i limit = _mm_set1_epi32(threshold);
            const std::int32_t* m =
                map + static_cast<std::size_t>(y - 3) * w + static_cast<std::size_t>(x - 3);
            for (int j = 0; j < 7; ++j, m += w) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 3));
                const int above = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, limit))) |
                                  _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(b, limit))) << 3;
                admitted |= static_cast<Bits>(~above & 0x7F) << (kRow * j);
            }
        } else
#endif
        {
            const std::int32_t iFirst = x - r_ < 0 ? r_ - x : 0;
            const std::int32_t iLast = x + r_ >= width ? width - 1 - x + r_ : 2 * r_;
            for (std::int32_t j = 0; j <= 2 * r_; ++j) {
                const std::int32_t row = y + j - r_;
                if (row < 0 || row >= height) continue;
                const std::int32_t* m = map + static_cast<std::size_t>(row) * w;
                for (std::int32_t i = iFirst; i <= iLast; ++i)
                    admitted |= static_cast<Bits>(m[x - r_ + i] <= threshold) << (kRow * j + i);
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
        const std::int32_t* at =
            map_ + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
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
            const Bits next =
                (region | region << 1 | region >> 1 | region << kRow | region >> kRow) & admitted_;
            if (next == region) break;
            region = next;
        }
        std::uint32_t redBlue = 0;  // two 16-bit sums: at most 49 * 255 each
        std::uint32_t green = 0;
        const int summed = bitCount(region);
#if defined(VESK_SSE2)
        if (inside_) {
            sumInside(region, redBlue, green);
            return makeWord(meanOf(redBlue >> 16, summed), meanOf(green, summed),
                            meanOf(redBlue & 0xFFFFu, summed), Detail);
        }
#endif
        const std::ptrdiff_t w = width_;
        const std::ptrdiff_t top = y_ - r_;
        const std::ptrdiff_t leftmost = x_ - r_;
        for (Bits left = region; left; left &= left - 1) {
            const int bit = lowestBit(left);
            const Word p = pixels_[(top + bit / kRow) * w + leftmost + bit % kRow];
            redBlue += p & 0x00FF00FFu;
            green += (p >> 8) & 0xFFu;
        }
        return makeWord(meanOf(redBlue >> 16, summed), meanOf(green, summed),
                        meanOf(redBlue & 0xFFFFu, summed), Detail);
    }

#if defined(VESK_SSE2)
    // The sums over a 7 x 7 window inside the image: per row, columns 0 to 3
    // and 4 to 6 as two groups of four lanes, kept where the row's bits are set.
    void sumInside(Bits region, std::uint32_t& redBlue, std::uint32_t& green) const noexcept {
        const __m128i lanes = _mm_setr_epi32(1, 2, 4, 8);
        const __m128i low = _mm_set1_epi32(0x00FF00FF);
        __m128i rb = _mm_setzero_si128();
        __m128i g = _mm_setzero_si128();
        const std::size_t w = static_cast<std::size_t>(width_);
        const CallerWord* row =
            pixels_ + static_cast<std::size_t>(y_ - 3) * w + static_cast<std::size_t>(x_ - 3);
        for (int j = 0; j < 7; ++j, row += w) {
            const int bits = static_cast<int>(region >> (kRow * j)) & 0x7F;
            const __m128i keepA =
                _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(bits), lanes), lanes);
            const __m128i keepB =
                _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32((bits >> 3) & 0xE), lanes), lanes);
            const __m128i a =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), keepA);
            const __m128i b =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3)), keepB);
            rb = _mm_add_epi32(rb, _mm_add_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low)));
            g = _mm_add_epi32(g, _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), low),
                                               _mm_and_si128(_mm_srli_epi32(b, 8), low)));
        }
        // The lanes' 16-bit halves add without carrying: their totals stay below 2^16.
        rb = _mm_add_epi32(rb, _mm_shuffle_epi32(rb, 0x4E));
        rb = _mm_add_epi32(rb, _mm_shuffle_epi32(rb, 0xB1));
        g = _mm_add_epi32(g, _mm_shuffle_epi32(g, 0x4E));
        g = _mm_add_epi32(g, _mm_shuffle_epi32(g, 0xB1));
        redBlue = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rb));
        green = static_cast<std::uint32_t>(_mm_cvtsi128_si32(g)) & 0xFFFFu;
    }
#endif

    void clear() noexcept {
        pixels_ = nullptr;
        map_ = nullptr;
    }

private:
    const CallerWord* pixels_ = nullptr;
    const std::int32_t* map_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::int32_t r_ = 0;
    Bits admitted_ = 0;  // bit 8 * j + i: pixel (x + i - r, y + j - r) may join
    Bits centre_ = 0;
    bool inside_ = false;  // r is 3 and the whole window lies inside the image
};

// Closer than 10 by euclideanColorDistance: its integer root is below 10
// exactly when the sum of squares is below 100, so no root is taken.
inline bool close(Word p, Word q) noexcept {
    const int db = blueOf(p) - blueOf(q);
    const int dg = greenOf(p) - greenOf(q);
    const int dr = redOf(p) - redOf(q);
    return db * db + dg * dg + dr * dr < 100;
}

#if !defined(VESK_SSE2)
// Marks (x, y) Smooth when one of the 2 x 2 squares that hold it lies inside
// the image with its three other pixels closer than 10 to it.
void inFlatSquare(Word& pixel, const Word* work, std::int32_t x, std::int32_t y, std::int32_t width,
                  std::int32_t height) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const Word* at = work + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
    const Word p = *at;
    const bool up = y > 0;
    const bool down = y < height - 1;
    bool flat = false;
    if (x > 0 && close(p, at[-1]))
        flat = (up && close(p, *(at - w - 1)) && close(p, *(at - w))) ||
               (down && close(p, at[w - 1]) && close(p, at[w]));
    if (!flat && x < width - 1 && close(p, at[1]))
        flat = (up && close(p, *(at - w + 1)) && close(p, *(at - w))) ||
               (down && close(p, at[w + 1]) && close(p, at[w]));
    if (flat) pixel = colorBits(pixel) | static_cast<Word>(Smooth) << 24;
}
#endif

#if defined(VESK_SSE2)
// The join of a whole row at once: a pixel's test needs the closeness of
// eight pairs, and each pair is shared by two pixels, so the closeness of
// four kinds of pairs (right, down, down-right and the other diagonal) is
// computed per row for every pixel, 16 pairs at a time, and combined. The
// test reads colours only, so marking pixels while the row is walked changes
// nothing. The rows are walked in strips of columns to keep the flags of the
// row above on the stack.
constexpr std::int32_t kJoinStrip = 256;

// Flags of one row, a byte each (0xFF close, 0 not or no such pair), for the
// columns x0 - 1 to x0 + kJoinStrip of a strip; index i is column x0 - 1 + i.
struct PairFlags {
    std::uint8_t right[kJoinStrip + 2 + 16];      // (x, y) and (x + 1, y)
    std::uint8_t down[kJoinStrip + 2 + 16];       // (x, y) and (x, y + 1)
    std::uint8_t downRight[kJoinStrip + 2 + 16];  // (x, y) and (x + 1, y + 1)
    std::uint8_t downLeft[kJoinStrip + 2 + 16];   // (x + 1, y) and (x, y + 1)
};

// Four pairs: lanes of 0xFFFFFFFF where the sum of squares is below 100.
inline __m128i closeLanes(__m128i a, __m128i b) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour = _mm_set1_epi32(0xFFFFFF);
    a = _mm_and_si128(a, colour);
    b = _mm_and_si128(b, colour);
    const __m128i dLow = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i dHigh = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // per pixel: blue^2 + green^2 and red^2 + 0
    const __m128 low = _mm_castsi128_ps(_mm_madd_epi16(dLow, dLow));
    const __m128 high = _mm_castsi128_ps(_mm_madd_epi16(dHigh, dHigh));
    const __m128i sums =
        _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                      _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
    return _mm_cmplt_epi32(sums, _mm_set1_epi32(100));
}

inline __m128i load(const Word* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 16 pairs (a[k], b[k]) into 16 flag bytes.
inline void closeBytes(const Word* a, const Word* b, std::uint8_t* out) noexcept {
    const __m128i m0 = closeLanes(load(a), load(b));
    const __m128i m1 = closeLanes(load(a + 4), load(b + 4));
    const __m128i m2 = closeLanes(load(a + 8), load(b + 8));
    const __m128i m3 = closeLanes(load(a + 12), load(b + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3)));
}

inline std::uint8_t flag(bool f) noexcept { return f ? 0xFF : 0; }

// The flags of row y (next: row y + 1, or null for the last row) for the
// strip of n columns from x0.
void pairFlags(const Word* row, const Word* next, std::int32_t x0, std::int32_t n,
               std::int32_t width, PairFlags& f) noexcept {
    std::int32_t x = x0 - 1;
    if (x < 0) {
        f.right[0] = f.down[0] = f.downRight[0] = f.downLeft[0] = 0;
        x = 0;
    }
    const std::int32_t end = x0 + n + 1;  // one past the last column of the strip's flags
    // 16 columns at a time while column x + 16 lies inside the image
    const std::int32_t vectorEnd = end < width - 1 ? end : width - 1;
    for (; x + 16 <= vectorEnd; x += 16) {
        const std::int32_t i = x - x0 + 1;
        closeBytes(row + x, row + x + 1, f.right + i);
        if (next) {
            closeBytes(row + x, next + x, f.down + i);
            closeBytes(row + x, next + x + 1, f.downRight + i);
            closeBytes(row + x + 1, next + x, f.downLeft + i);
        }
    }
    for (; x < end; ++x) {
        const std::int32_t i = x - x0 + 1;
        const bool pair = x + 1 < width;
        f.right[i] = flag(pair && close(row[x], row[x + 1]));
        if (next) {
            f.down[i] = flag(x < width && close(row[x], next[x]));
            f.downRight[i] = flag(pair && close(row[x], next[x + 1]));
            f.downLeft[i] = flag(pair && close(row[x + 1], next[x]));
        }
    }
    if (!next)
        for (std::int32_t i = 0; i < n + 2; ++i) f.down[i] = f.downRight[i] = f.downLeft[i] = 0;
}

inline __m128i loadBytes(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Marks Smooth the pixels of the strip that pass the test, given the flags
// of the row above (up) and of their own row (here).
void joinStripRow(Word* row, std::int32_t x0, std::int32_t n, const PairFlags& up,
                  const PairFlags& here) noexcept {
    // Pixel x (index i = x - x0 + 1) joins through a square whose other three
    // pixels are close to it: left (right[i - 1]) or right (right[i]), above
    // (up.down[i]) or below (here.down[i]), and the corner between them.
    std::int32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const std::int32_t i = k + 1;
        const __m128i left = loadBytes(here.right + i - 1);
        const __m128i right = loadBytes(here.right + i);
        const __m128i above = loadBytes(up.down + i);
        const __m128i below = loadBytes(here.down + i);
        const __m128i upLeft = loadBytes(up.downRight + i - 1);
        const __m128i upRight = loadBytes(up.downLeft + i);
        const __m128i downLeft = loadBytes(here.downLeft + i - 1);
        const __m128i downRight = loadBytes(here.downRight + i);
        const __m128i flat = _mm_or_si128(
            _mm_and_si128(left, _mm_or_si128(_mm_and_si128(above, upLeft),
                                             _mm_and_si128(below, downLeft))),
            _mm_and_si128(right, _mm_or_si128(_mm_and_si128(above, upRight),
                                              _mm_and_si128(below, downRight))));
        // Detail (0) becomes Smooth (1); Smooth pixels stay as they are.
        const __m128i ones = _mm_and_si128(flat, _mm_set1_epi8(1));
        const __m128i low = _mm_unpacklo_epi8(ones, _mm_setzero_si128());
        const __m128i high = _mm_unpackhi_epi8(ones, _mm_setzero_si128());
        Word* at = row + x0 + k;
        const __m128i lanes[4] = {_mm_unpacklo_epi16(low, _mm_setzero_si128()),
                                  _mm_unpackhi_epi16(low, _mm_setzero_si128()),
                                  _mm_unpacklo_epi16(high, _mm_setzero_si128()),
                                  _mm_unpackhi_epi16(high, _mm_setzero_si128())};
        for (int q = 0; q < 4; ++q) {
            __m128i* to = reinterpret_cast<__m128i*>(at + 4 * q);
            _mm_storeu_si128(to, _mm_or_si128(_mm_loadu_si128(to), _mm_slli_epi32(lanes[q], 24)));
        }
    }
    for (; k < n; ++k) {
        const std::int32_t i = k + 1;
        const int flat = (here.right[i - 1] & ((up.down[i] & up.downRight[i - 1]) |
                                               (here.down[i] & here.downLeft[i - 1]))) |
                         (here.right[i] & ((up.down[i] & up.downLeft[i]) |
                                           (here.down[i] & here.downRight[i])));
        row[x0 + k] |= static_cast<Word>(flat & 1) << 24;
    }
}
#endif

#ifdef VESK_AVX2
// Region growing of a pixel whose whole window and one more column to its
// right lie inside the image, where the processor has AVX2 (checked at run
// time): a window row of map values or pixels is one 8-lane load, the eighth
// lane falling on the mask's empty column. The steps are those of setUp and
// grow for the radius 3 of the exports, on the same integers.
// Lane masks of the eight pixels of a window row, indexed by the row's seven
// region bits: one load instead of spreading the bits over the lanes.
struct RowKeep {
    alignas(32) std::uint32_t of[128][8] = {};
    constexpr RowKeep() {
        for (int bits = 0; bits < 128; ++bits)
            for (int i = 0; i < 7; ++i) of[bits][i] = (bits >> i & 1) ? 0xFFFFFFFFu : 0u;
    }
};
constexpr RowKeep kRowKeep;

VESK_AVX2_BEGIN
Word growInsideWide(const CallerWord* pixels, const std::int32_t* map, std::size_t w, std::int32_t x,
                    std::int32_t y, std::int32_t gradientFloor) noexcept {
    const std::size_t at = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
    std::int32_t least = map[at];
    for (const std::int32_t m : {map[at - 1], map[at + 1], map[at - w], map[at + w]})
        least = m < least ? m : least;
    const __m256i limit = _mm256_set1_epi32(least > gradientFloor ? least : gradientFloor);
    const std::size_t corner = at - 3 * w - 3;
    Bits admitted = 0;
    for (int j = 0; j < 7; ++j) {
        const __m256i m =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + corner + static_cast<std::size_t>(j) * w));
        const int above = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(m, limit)));
        admitted |= static_cast<Bits>(~above & 0x7F) << (kRow * j);
    }
    const Bits centre = Bits{1} << (kRow * 3 + 3);
    admitted |= centre;
    Bits region = centre;
    for (;;) {
        const Bits next = (region | region << 1 | region >> 1 | region << kRow | region >> kRow) & admitted;
        if (next == region) break;
        region = next;
    }
    const __m256i low = _mm256_set1_epi32(0x00FF00FF);
    __m256i rb = _mm256_setzero_si256();
    __m256i g = _mm256_setzero_si256();
    for (int j = 0; j < 7; ++j) {
        const int bits = static_cast<int>(region >> (kRow * j)) & 0x7F;
        const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(kRowKeep.of[bits]));
        const __m256i p = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + corner + static_cast<std::size_t>(j) * w)),
            keep);
        rb = _mm256_add_epi32(rb, _mm256_and_si256(p, low));
        g = _mm256_add_epi32(g, _mm256_and_si256(_mm256_srli_epi32(p, 8), low));
    }
    // The lanes' 16-bit halves add without carrying: their totals stay below 2^16.
    __m128i rb4 = _mm_add_epi32(_mm256_castsi256_si128(rb), _mm256_extracti128_si256(rb, 1));
    __m128i g4 = _mm_add_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
    rb4 = _mm_add_epi32(rb4, _mm_shuffle_epi32(rb4, 0x4E));
    rb4 = _mm_add_epi32(rb4, _mm_shuffle_epi32(rb4, 0xB1));
    g4 = _mm_add_epi32(g4, _mm_shuffle_epi32(g4, 0x4E));
    g4 = _mm_add_epi32(g4, _mm_shuffle_epi32(g4, 0xB1));
    const std::uint32_t redBlue = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rb4));
    const std::uint32_t green = static_cast<std::uint32_t>(_mm_cvtsi128_si32(g4)) & 0xFFFFu;
    const int summed = bitCount(region);
    return makeWord(meanOf(redBlue >> 16, summed), meanOf(green, summed), meanOf(redBlue & 0xFFFFu, summed),
                    Detail);
}

void rebuildDetailWide(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                       const std::int32_t* map, std::int32_t radius, std::int32_t gradientFloor,
                       std::int32_t first, std::int32_t end) noexcept {
    GrowWindow window;
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = first; y < end; ++y) {
        Word* row = work + static_cast<std::size_t>(y) * w;
        const bool rowInside = radius >= 3 && y >= 3 && y <= height - 4;
        for (std::int32_t x = nextNotSmooth(row, 0, width); x < width;
             x = nextNotSmooth(row, x + 1, width)) {
            if (rowInside && x >= 3 && x <= width - 5) {
                row[x] = growInsideWide(pixels, map, w, x, y, gradientFloor);
                continue;
            }
            window.setUp(pixels, map, width, height, x, y, radius, gradientFloor);
            row[x] = window.grow();
            window.clear();
        }
    }
}
VESK_AVX2_END
#endif

}  // namespace

namespace {

#if defined(VESK_SSE2)
// Rows first to end - 1 of the join; above and below are rows first - 1 and
// end (null outside the image). Only colours are compared, and the rows
// outside the band may be copies.
void joinRows(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
              const Word* below) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    PairFlags flags[2];
    for (std::int32_t x0 = 0; x0 < width; x0 += kJoinStrip) {
        const std::int32_t n = width - x0 < kJoinStrip ? width - x0 : kJoinStrip;
        PairFlags* up = &flags[0];
        PairFlags* here = &flags[1];
        if (above)
            pairFlags(above, work + static_cast<std::size_t>(first) * w, x0, n, width, *up);
        else
            std::memset(up, 0, sizeof(PairFlags));  // no row above row 0
        for (std::int32_t y = first; y < end; ++y) {
            Word* row = work + static_cast<std::size_t>(y) * w;
            pairFlags(row, y + 1 < end ? row + w : below, x0, n, width, *here);
            joinStripRow(row, x0, n, *up, *here);
            PairFlags* swap = up;
            up = here;
            here = swap;
        }
    }
}
#endif

}  // namespace

bool joinFlatSquares(Word* work, std::int32_t width, std::int32_t height, int threads) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
#if defined(VESK_SSE2)
    // A band reads the rows just outside it as they were before the join:
    // copies taken first, since their own band writes their marks.
    const int bands = bandCount(threads, height, 65536 / width + 1);
    if (bands == 1) {
        joinRows(work, width, 0, height, nullptr, nullptr);
        return true;
    }
    Array<Word> edges(static_cast<std::size_t>(bands) * 2 * w, false);
    if (!edges) return false;
    for (int b = 0; b < bands; ++b) {
        const std::int32_t first = bandStart(height, bands, b);
        const std::int32_t end = bandStart(height, bands, b + 1);
        if (first > 0)
            std::memcpy(edges.get() + (2 * static_cast<std::size_t>(b)) * w,
                        work + static_cast<std::size_t>(first - 1) * w, w * sizeof(Word));
        if (end < height)
            std::memcpy(edges.get() + (2 * static_cast<std::size_t>(b) + 1) * w,
                        work + static_cast<std::size_t>(end) * w, w * sizeof(Word));
    }
    forBands(bands, height, [&](std::int32_t first, std::int32_t end, int b) noexcept {
        joinRows(work, width, first, end,
                 first > 0 ? edges.get() + (2 * static_cast<std::size_t>(b)) * w : nullptr,
                 end < height ? edges.get() + (2 * static_cast<std::size_t>(b) + 1) * w : nullptr);
        return true;
    });
#else
    (void)threads;
    for (std::int32_t y = 0; y < height; ++y) {
        Word* row = work + static_cast<std::size_t>(y) * w;
        for (std::int32_t x = nextNotSmooth(row, 0, width); x < width;
             x = nextNotSmooth(row, x + 1, width))
            inFlatSquare(row[x], work, x, y, width, height);
    }
#endif
    return true;
}

void rebuildDetail(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                   const std::int32_t* map, std::int32_t radius, std::int32_t gradientFloor,
                   int threads) noexcept {
    // A rebuilt pixel reads the caller's pixels, the map and its own mark:
    // rows are independent.
    const int bands = bandCount(threads, height, 65536 / width + 1);
    forBands(bands, height, [&](std::int32_t first, std::int32_t end, int) noexcept {
        rebuildDetailRows(work, pixels, width, height, map, radius, gradientFloor, first, end);
        return true;
    });
}

void rebuildDetailRows(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                       const std::int32_t* map, std::int32_t radius, std::int32_t gradientFloor,
                       std::int32_t first, std::int32_t end) noexcept {
#ifdef VESK_AVX2
    if (hasAvx2()) {
        rebuildDetailWide(work, pixels, width, height, map, radius, gradientFloor, first, end);
        return;
    }
#endif
    GrowWindow window;
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t y = first; y < end; ++y) {
        Word* row = work + static_cast<std::size_t>(y) * w;
        for (std::int32_t x = nextNotSmooth(row, 0, width); x < width;
             x = nextNotSmooth(row, x + 1, width)) {
            window.setUp(pixels, map, width, height, x, y, radius, gradientFloor);
            row[x] = window.grow();
            window.clear();
        }
    }
}

}  // namespace vesk
