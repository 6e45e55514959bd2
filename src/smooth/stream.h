// The smoothing filter's stages after the erosion as pieces of rows (see
// streamed.cpp), for the driver and for the filter begun in bands.
#pragma once

#include <atomic>
#include <cstring>

#include "core/memory.h"
#include "core/parallel.h"
#include "smooth/stages.h"

namespace vesk {
namespace stream {


constexpr std::int32_t kGrowReach = kBlurWindow / 2;  // region growing's window, and the blur's
constexpr std::int32_t kMapReach = 2;                 // the gradient operators
constexpr std::int32_t kSimilarity = 10;
// Rows a piece takes a step; its buffers hold these and the rows around them.
constexpr std::int32_t kStep = 32;
constexpr std::int32_t kBufferRows = kStep + 16;
// Around a cut at row b: map rows b - 3 .. b + 2 (which read work rows b - 5
// .. b + 4), work rows b - 1 and b for the join, and the finished rows b - 3
// .. b + 2, whose caller's pixels both pieces read.
constexpr std::int32_t kCutMapRows = 2 * kGrowReach;
constexpr std::int32_t kCutWorkRows = 2 * (kGrowReach + kMapReach);
constexpr std::int32_t kHeldRows = 2 * kGrowReach;
// The shortest piece: a cut's rows do not reach the next cut's.
constexpr std::int32_t kLeastPiece = 16;

class Stream {
public:
    // pieces and workers as the thread count gives them (smoothStreamed), or
    // as given (at least 1 each; every piece of at least kLeastPiece rows).
    Stream(CallerWord* pixels, std::int32_t width, std::int32_t height, const DetailBits* turned,
           std::int32_t gradientFloor, int threads) noexcept
        : pixels_(pixels), turned_(turned), w_(static_cast<std::size_t>(width)), width_(width),
          height_(height), floor_(gradientFloor) {
        // One piece on one thread; else a few per thread, so that a thread
        // done early takes another, of at least a few hundred thousand pixels
        // and as many rows as a thread's buffers (which then cost at most
        // about 7 bytes a pixel of its pieces).
        if (threads > 1) {
            const std::int32_t wanted = 327680 / width;
            pieces_ = bandCount(4 * threads, height, wanted < kBufferRows ? kBufferRows : wanted);
            if (height / pieces_ < kLeastPiece) pieces_ = height / kLeastPiece > 1 ? height / kLeastPiece : 1;
        }
        workers_ = bandCount(threads, pieces_, 1);
        allocate();
    }

    Stream(CallerWord* pixels, std::int32_t width, std::int32_t height, const DetailBits* turned,
           std::int32_t gradientFloor, std::int32_t pieces, int workers) noexcept
        : pixels_(pixels), turned_(turned), w_(static_cast<std::size_t>(width)), width_(width),
          height_(height), floor_(gradientFloor), pieces_(pieces), workers_(workers) {
        allocate();
    }

    explicit operator bool() const noexcept { return ready_; }
    CallerWord* pixels() const noexcept { return static_cast<CallerWord*>(pixels_.load(std::memory_order_relaxed)); }
    void setPixels(CallerWord* pixels) noexcept { pixels_.store(pixels, std::memory_order_relaxed); }
    std::int32_t pieces() const noexcept { return pieces_; }
    int workers() const noexcept { return workers_; }
    std::int32_t start(std::int32_t piece) const noexcept { return bandStart(height_, pieces_, piece); }
    // Room for kBlurWindow + 1 rows that a worker's buffers lend while no
    // piece of its runs.
    Word* scratch(int worker) const noexcept { return workRows(worker); }

    // The rows around each cut between pieces are made first (1 .. pieces
    // - 1), then the pieces (0 .. pieces - 1), and the held rows of a cut go
    // out once both its pieces are done.
    void prepareCut(std::int32_t p, int thread) const noexcept { prepareCutRows(p, thread); }
    void runPiece(std::int32_t p, int thread) const noexcept { runPieceRows(p, thread); }
    void copyHeld(std::int32_t p) const noexcept {
        std::memcpy(pixels() + static_cast<std::size_t>(start(p) - kGrowReach) * w_, held(p),
                    kHeldRows * w_ * sizeof(Word));
    }

private:
    void allocate() noexcept {
        // A piece never holds more rows than the image has.
        bufferRows_ = height_ < kBufferRows ? height_ : kBufferRows;
        const std::size_t cuts = static_cast<std::size_t>(pieces_ - 1);
        if (!words_.allocate(static_cast<std::size_t>(workers_) * workerWords() + cuts * (2 + kHeldRows) * w_, false) ||
            !gradients_.allocate((static_cast<std::size_t>(workers_) * static_cast<std::size_t>(bufferRows_) +
                                  cuts * kCutMapRows) * w_,
                                 false))
            return;
        ready_ = true;
    }

public:
    bool run() noexcept {
        if (!ready_) return false;
        if (pieces_ > 1)
            forPieces(workers_, pieces_ - 1, 1, [&](std::int32_t cut, std::int32_t, int thread) noexcept {
                prepareCut(cut + 1, thread);
            });
        forPieces(workers_, pieces_, 1,
                  [&](std::int32_t piece, std::int32_t, int thread) noexcept { runPiece(piece, thread); });
        if (pieces_ > 1)
            forPieces(workers_, pieces_ - 1, 1,
                      [&](std::int32_t cut, std::int32_t, int) noexcept { copyHeld(cut + 1); });
        return true;
    }

private:

    // A worker's buffers: work rows, the ring of row means, map rows.
    std::size_t workerWords() const noexcept { return static_cast<std::size_t>(bufferRows_ + kBlurWindow) * w_; }
    Word* workRows(int thread) const noexcept { return words_.get() + static_cast<std::size_t>(thread) * workerWords(); }
    Word* ring(int thread) const noexcept { return workRows(thread) + static_cast<std::size_t>(bufferRows_) * w_; }
    Gradient* mapRows(int thread) const noexcept {
        return gradients_.get() + static_cast<std::size_t>(thread) * static_cast<std::size_t>(bufferRows_) * w_;
    }
    // What is kept of the cut at the start of piece p (1 .. pieces - 1).
    Word* cutWords(std::int32_t p) const noexcept {
        return words_.get() + static_cast<std::size_t>(workers_) * workerWords() +
               static_cast<std::size_t>(p - 1) * (2 + kHeldRows) * w_;
    }
    Word* joinRows(std::int32_t p) const noexcept { return cutWords(p); }  // work rows b - 1, b
    Word* held(std::int32_t p) const noexcept { return cutWords(p) + 2 * w_; }
    Gradient* cutMap(std::int32_t p) const noexcept {
        return gradients_.get() + static_cast<std::size_t>(workers_) * static_cast<std::size_t>(bufferRows_) * w_ +
               static_cast<std::size_t>(p - 1) * kCutMapRows * w_;
    }

    // Work rows [from, to) into out: the blur's marks, then the erosion's.
    void makeWork(std::int32_t from, std::int32_t to, Word* out, Word* means, std::int32_t& made) const noexcept {
        blurRows(pixels(), out, static_cast<std::ptrdiff_t>(w_), width_, height_, kSimilarity, means, from, to,
                 nullptr, made);
        for (std::int32_t r = from; r < to; ++r) erodeRow(out + static_cast<std::size_t>(r - from) * w_, turned_, width_, r);
    }

    // Map row m from work rows m - 2 .. m + 2 (clamped to the image), row r at
    // rows + (r - base) rows.
    void mapRow(std::int32_t m, const Word* rows, std::int32_t base, Gradient* out) const noexcept {
        const Word* five[5];
        for (std::int32_t k = 0; k < 5; ++k) {
            std::int32_t r = m - kMapReach + k;
            r = r < 0 ? 0 : r >= height_ ? height_ - 1 : r;
            five[k] = rows + static_cast<std::size_t>(r - base) * w_;
        }
        gradientRow(five, width_, out);
    }

    void prepareCutRows(std::int32_t p, int thread) const noexcept {
        const std::int32_t b = start(p);
        const std::int32_t from = b - kCutWorkRows / 2;
        Word* rows = workRows(thread);
        std::int32_t made = -1;
        makeWork(from, from + kCutWorkRows, rows, ring(thread), made);
        for (std::int32_t m = b - kGrowReach; m < b + kGrowReach; ++m)
            mapRow(m, rows, from, cutMap(p) + static_cast<std::size_t>(m - (b - kGrowReach)) * w_);
        std::memcpy(joinRows(p), rows + static_cast<std::size_t>(b - 1 - from) * w_, 2 * w_ * sizeof(Word));
    }

    void runPieceRows(std::int32_t p, int thread) const noexcept {
        const std::int32_t first = start(p);
        const std::int32_t end = start(p + 1);
        const bool cutAbove = first > 0;
        const bool cutBelow = end < height_;
        Word* work = workRows(thread);
        Word* means = ring(thread);
        Gradient* map = mapRows(thread);
        auto workAt = [&](std::int32_t base, std::int32_t r) noexcept { return work + static_cast<std::size_t>(r - base) * w_; };
        auto mapAt = [&](std::int32_t base, std::int32_t r) noexcept { return map + static_cast<std::size_t>(r - base) * w_; };
        // The piece's own map rows, and the rows that go straight out.
        const std::int32_t ownFrom = cutAbove ? first + kGrowReach : 0;
        const std::int32_t ownTo = cutBelow ? end - kGrowReach : height_;

        std::int32_t workBase = first, made = first, meansMade = -1;
        std::int32_t joined = first;
        std::int32_t mapBase = cutAbove ? first - kGrowReach : 0;
        std::int32_t mapped = mapBase;
        if (cutAbove) {
            std::memcpy(map, cutMap(p), kCutMapRows * w_ * sizeof(Gradient));
            mapped = first + kGrowReach;
        }
        std::int32_t copied = ownFrom;
        for (std::int32_t y0 = first; y0 < end;) {
            const std::int32_t y1 = end - y0 < kStep ? end : y0 + kStep;
            // Work rows up to those the map rows of this step read.
            const std::int32_t needWork = y1 + kGrowReach + kMapReach < end ? y1 + kGrowReach + kMapReach : end;
            if (needWork > workBase + bufferRows_) {
                std::int32_t keep = y0;
                if (copied < ownTo && copied < keep) keep = copied;
                if (joined > first && joined - 1 < keep) keep = joined - 1;
                if (mapped < ownTo && mapped - kMapReach < keep) keep = mapped - kMapReach;
                if (keep < workBase) keep = workBase;
                std::memmove(work, workAt(workBase, keep), static_cast<std::size_t>(made - keep) * w_ * sizeof(Word));
                workBase = keep;
            }
            if (made < needWork) {
                makeWork(made, needWork, workAt(workBase, made), means, meansMade);
                made = needWork;
            }
            // The join of this step's rows and the next one, which reads the
            // colors around it before region growing changes them.
            const std::int32_t joinTo = y1 < end ? y1 + 1 : end;
            if (joined < joinTo) {
                const Word* above = joined > first ? workAt(workBase, joined - 1) : cutAbove ? joinRows(p) : nullptr;
                const Word* below = joinTo < end ? workAt(workBase, joinTo) : cutBelow ? joinRows(p + 1) + w_ : nullptr;
                joinRowsOf(workAt(workBase, joined), width_, joinTo - joined, above, below);
                joined = joinTo;
            }
            // Map rows up to those region growing reads.
            const std::int32_t needMap = y1 + kGrowReach < height_ ? y1 + kGrowReach : height_;
            const std::int32_t mapEnd = needMap > ownTo && cutBelow ? end + kGrowReach : needMap;
            if (mapEnd > mapBase + bufferRows_) {
                const std::int32_t keep = y0 - kGrowReach > mapBase ? y0 - kGrowReach : mapBase;
                std::memmove(map, mapAt(mapBase, keep), static_cast<std::size_t>(mapped - keep) * w_ * sizeof(Gradient));
                mapBase = keep;
            }
            for (; mapped < needMap && mapped < ownTo; ++mapped) mapRow(mapped, work, workBase, mapAt(mapBase, mapped));
            if (mapped < needMap) {  // the cut below's rows
                std::memcpy(mapAt(mapBase, mapped), cutMap(p + 1), kCutMapRows * w_ * sizeof(Gradient));
                mapped += kCutMapRows;
            }
            rebuildDetailRows(workAt(workBase, y0), pixels(), width_, height_, mapAt(mapBase, y0), floor_, y0, y1);
            // Rows whose pixels a neighbour reads are held; the others go out
            // once this piece reads their pixels no more.
            for (std::int32_t r = y0; r < y1; ++r) {
                if (cutAbove && r < first + kGrowReach)
                    std::memcpy(held(p) + static_cast<std::size_t>(r - (first - kGrowReach)) * w_, workAt(workBase, r),
                                w_ * sizeof(Word));
                if (cutBelow && r >= end - kGrowReach)
                    std::memcpy(held(p + 1) + static_cast<std::size_t>(r - (end - kGrowReach)) * w_,
                                workAt(workBase, r), w_ * sizeof(Word));
            }
            const std::int32_t done = y1 == end ? ownTo : y1 - kGrowReach < ownTo ? y1 - kGrowReach : ownTo;
            if (copied < done) {
                std::memcpy(pixels() + static_cast<std::size_t>(copied) * w_, workAt(workBase, copied),
                            static_cast<std::size_t>(done - copied) * w_ * sizeof(Word));
                copied = done;
            }
            y0 = y1;
        }
    }

    // Set by every thread that works on the pixels (to the same value) before
    // it does, when they are not known at the start.
    std::atomic<void*> pixels_;
    const DetailBits* turned_;
    std::size_t w_;
    std::int32_t width_;
    std::int32_t height_;
    std::int32_t floor_;
    std::int32_t pieces_ = 1;
    int workers_ = 1;
    std::int32_t bufferRows_ = kBufferRows;
    Array<Word> words_;
    Array<Gradient> gradients_;
    bool ready_ = false;
};

}  // namespace stream
}  // namespace vesk
