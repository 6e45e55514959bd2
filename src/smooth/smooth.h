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

namespace stream {
class Stream;
}

// The same filter on an image whose rows arrive in bands, in any order and
// from any thread (see banded.cpp): the thread that adds a band does what the
// rows there so far allow, and finish does the rest. Bit for bit
// smoothImage's result.
class SmoothBands {
public:
    SmoothBands() = default;
    SmoothBands(const SmoothBands&) = delete;
    SmoothBands& operator=(const SmoothBands&) = delete;
    ~SmoothBands();

    // For an image of width x height pixels (positive, their product within
    // int32) and the gradient floor, with work for up to `threads` threads at
    // once (a usableThreads count); false when memory runs out. All the
    // memory of the work is taken here.
    bool prepare(std::int32_t width, std::int32_t height, std::int32_t gradientFloor, int threads) noexcept;
    std::int32_t width() const noexcept { return width_; }
    std::int32_t height() const noexcept { return height_; }

    // Rows [begin, end) of the image whose row 0 is at pixels hold their
    // final colours; from now on rows may be smoothed in place. False,
    // nothing noted, for rows outside the image or pixels other than those
    // of the first call.
    bool add(CallerWord* pixels, std::int32_t begin, std::int32_t end) noexcept;

    // smoothImage(pixels, ...) with what was done already; once only (later
    // calls, and a call on other pixels or with another floor than the
    // adds', smooth afresh). False, pixels unchanged, when memory runs out,
    // which can only happen when the work starts afresh.
    bool finish(CallerWord* pixels, std::int32_t gradientFloor, int threads) noexcept;

private:
    std::atomic<std::uint8_t>* flag(std::size_t i) const noexcept;
    std::atomic<std::uint8_t>* group(std::int32_t g) const noexcept { return flag(static_cast<std::size_t>(height_ + g)); }
    std::atomic<std::uint8_t>* cut(std::int32_t p) const noexcept;
    std::atomic<std::uint8_t>* piece(std::int32_t p) const noexcept { return cut(p) + pieces_; }
    std::atomic<std::uint8_t>* held(std::int32_t p) const noexcept { return cut(p) + 2 * pieces_; }
    bool ready(std::int32_t group) const noexcept;
    void makeGroup(const CallerWord* pixels, std::int32_t group, Word* scratch) noexcept;
    bool complete() const noexcept { return rows_.load() == height_; }
    int claimWorker() noexcept;
    void releaseWorker(int worker) noexcept;
    bool sweep(bool all) noexcept;
    void sweepWords(std::int32_t prefix) noexcept;
    bool runTask(int worker) noexcept;
    bool cutReady(std::int32_t p) const noexcept;
    bool pieceReady(std::int32_t p) const noexcept;
    bool heldReady(std::int32_t p) const noexcept;

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t groups_ = 0;  // of 64 rows, a word of bits each
    std::int32_t pieces_ = 1;
    std::int32_t floor_ = 0;
    bool early_ = false;  // the image takes the streamed path, which is begun early
    bool used_ = false;   // finish has run
    std::atomic<std::int32_t> rows_{0};  // rows added
    std::atomic<const void*> pixels_{nullptr};  // those of the first add
    std::atomic<std::uint64_t> busy_{0};        // the workers in use
    std::atomic<bool> sweeping_{false};
    std::atomic<std::int32_t> known_{0};  // rows whose erosion bits are final
    // The sweeper's own: groups swept, the first word row with undecided
    // bits, word rows of erosion bits made.
    std::int32_t swept_ = 0;
    std::int32_t firstOpen_ = 0;
    std::int32_t turnedMade_ = 0;
    Array<std::uint64_t> detail_;     // the Detail bits
    Array<std::uint64_t> spreading_;  // the erosion's spreading pixels, as far as decided
    Array<std::uint64_t> open_;       // where not yet
    Array<std::uint64_t> turned_;     // the pixels the erosion turns, final rows
    Array<std::uint8_t> flags_;       // per row, group, cut, piece and held rows
    stream::Stream* stream_ = nullptr;
};

}  // namespace vesk
