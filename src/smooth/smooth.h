// Edge-preserving smoothing: smooth areas take their 7 x 7 box blur, the
// other pixels are rebuilt from the mean of a region grown around them inside
// a 7 x 7 window, bounded by a gradient threshold so edges stay sharp.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/color.h"
#include "core/memory.h"

namespace vesk {

// Smooths width x height pixel words in place with the window of 7: both at
// least 5 (the gradient map's reach), with a byte size that fits int32. Mark
// bytes end 1 for kept and 0 for rebuilt pixels. False, with the pixels
// unchanged, when memory runs out. The stages whose pixels depend only on
// their neighbourhood run in row bands on up to `threads` threads (a
// usableThreads count).
bool smoothImage(CallerWord* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t gradientFloor, int threads) noexcept;

// The same filter on an image whose rows arrive in bands, in any order and
// from any thread: as soon as a band and the three rows on either side of
// it are there, the blur and similarity test of its 64-row groups (the
// Detail bits of the erosion) are made on the thread that added it; the
// erosion, whose sweep across the columns reaches any row, and everything
// after it wait for finish. Bit for bit smoothImage's result.
class SmoothBands {
public:
    SmoothBands() = default;
    SmoothBands(const SmoothBands&) = delete;
    SmoothBands& operator=(const SmoothBands&) = delete;
    ~SmoothBands();

    // For an image of width x height pixels (positive, their product within
    // int32); false when memory runs out.
    bool prepare(std::int32_t width, std::int32_t height) noexcept;
    std::int32_t width() const noexcept { return width_; }
    std::int32_t height() const noexcept { return height_; }

    // Rows [begin, end) of the image whose row 0 is at pixels hold their
    // final colours. False, nothing noted, for rows outside the image or
    // pixels other than those of the first call.
    bool add(const CallerWord* pixels, std::int32_t begin, std::int32_t end) noexcept;

    // smoothImage(pixels, ...) with the groups already made reused; once
    // only (later calls make everything afresh). False, pixels unchanged,
    // when memory runs out.
    bool finish(CallerWord* pixels, std::int32_t gradientFloor, int threads) noexcept;

private:
    std::atomic<std::uint8_t>* arrived() const noexcept;
    std::atomic<std::uint8_t>* groupState() const noexcept;
    bool ready(std::int32_t group) const noexcept;
    void makeGroup(const CallerWord* pixels, std::int32_t group, Word* scratch) noexcept;

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t groups_ = 0;
    bool early_ = false;   // the image takes the streamed path, whose groups are made early
    bool used_ = false;    // finish has taken the Detail bits
    std::atomic<std::int32_t> rows_{0};   // rows added
    std::atomic<const void*> pixels_{nullptr};  // those of the first add
    Array<std::uint64_t> detail_;      // the Detail bits, DetailBits words
    Array<std::uint8_t> flags_;        // a flag per row, then a state per group
};

}  // namespace vesk
