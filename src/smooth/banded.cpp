// The filter on an image that arrives in bands of rows. Of its stages only
// the blur and similarity test have a short reach (three rows, six at the
// top and bottom edges, where rows take the blur of the nearest whole
// window): the erosion's sweep decides each pixel from the column to its left
// one row further down, so a pixel can depend on rows as far away as it is
// from the left edge, and the stages after it read the erosion. So a band's
// 64-row groups of Detail bits are made as soon as their rows are there (one
// writer per word of bits), and finish makes the groups still missing, the
// erosion and the streamed stages, as the driver does.
#include <new>

#include "core/parallel.h"
#include "smooth/smooth.h"
#include "smooth/stages.h"

namespace vesk {
namespace {

constexpr std::int32_t kReach = kBlurWindow / 2;
constexpr std::int32_t kSimilarity = 10;
enum GroupState : std::uint8_t { Waiting = 0, Making = 1, Made = 2 };

}  // namespace

SmoothBands::~SmoothBands() = default;

bool SmoothBands::prepare(std::int32_t width, std::int32_t height) noexcept {
    std::int32_t n = 0;
    if (!pixelCountOf(width, height, n)) return false;
    width_ = width;
    height_ = height;
    // Narrower or lower images take the driver's other path, which reads no
    // Detail bits.
    early_ = width >= kBlurWindow && height >= kBlurWindow;
    if (!early_) return true;
    groups_ = (height + kBitRows - 1) / kBitRows;
    if (!detail_.allocate(detailBitWords(width, height), false) ||
        !flags_.allocate(static_cast<std::size_t>(height) + static_cast<std::size_t>(groups_), false))
        return false;
    std::uint8_t* bytes = flags_.get();
    for (std::size_t i = 0; i < flags_.size(); ++i) new (bytes + i) std::atomic<std::uint8_t>(0);
    return true;
}

std::atomic<std::uint8_t>* SmoothBands::arrived() const noexcept {
    return std::launder(reinterpret_cast<std::atomic<std::uint8_t>*>(flags_.get()));
}

std::atomic<std::uint8_t>* SmoothBands::groupState() const noexcept { return arrived() + height_; }

// Whether every source row that the blur of group g reads is there.
bool SmoothBands::ready(std::int32_t g) const noexcept {
    auto centre = [&](std::int32_t y) noexcept {
        return y < kReach ? kReach : y > height_ - kReach - 1 ? height_ - kReach - 1 : y;
    };
    const std::int32_t first = g * kBitRows;
    const std::int32_t last = first + kBitRows < height_ ? first + kBitRows - 1 : height_ - 1;
    for (std::int32_t y = centre(first) - kReach; y <= centre(last) + kReach; ++y)
        if (!arrived()[y].load()) return false;
    return true;
}

void SmoothBands::makeGroup(const CallerWord* pixels, std::int32_t g, Word* scratch) noexcept {
    const std::int32_t first = g * kBitRows;
    const std::int32_t end = first + kBitRows < height_ ? first + kBitRows : height_;
    std::int32_t made = -1;
    blurRows(pixels, scratch + static_cast<std::size_t>(kBlurWindow) * static_cast<std::size_t>(width_), 0,
             width_, height_, kSimilarity, scratch, first, end, detail_.get(), made);
}

bool SmoothBands::add(const CallerWord* pixels, std::int32_t begin, std::int32_t end) noexcept {
    if (!pixels || begin < 0 || begin > end || end > height_) return false;
    if (!early_ || used_) return true;
    const void* none = nullptr;
    if (!pixels_.compare_exchange_strong(none, pixels) && none != pixels) return false;
    // Each adder notes its rows before it looks at its neighbours' (both in
    // one order for all threads), so of two neighbours added at once at
    // least one sees the other's rows.
    std::int32_t fresh = 0;
    for (std::int32_t y = begin; y < end; ++y) fresh += arrived()[y].exchange(1) == 0;
    // The rows that complete the image leave their groups to finish, which
    // shares them out among its threads.
    if (rows_.fetch_add(fresh) + fresh == height_) return true;
    const std::int32_t from = begin - 2 * kReach - 1 < 0 ? 0 : (begin - 2 * kReach - 1) / kBitRows;
    const std::int32_t to = (end + 2 * kReach) / kBitRows < groups_ ? (end + 2 * kReach) / kBitRows : groups_ - 1;
    Array<Word> scratch;
    for (std::int32_t g = from; g <= to; ++g) {
        std::uint8_t waiting = Waiting;
        if (groupState()[g].load() != Waiting || !ready(g) ||
            !groupState()[g].compare_exchange_strong(waiting, Making))
            continue;
        // Without room for its rows of means the group is left to finish.
        if (!scratch && !scratch.allocate(static_cast<std::size_t>(kBlurWindow + 1) * static_cast<std::size_t>(width_),
                                          false)) {
            groupState()[g].store(Waiting);
            return true;
        }
        makeGroup(pixels, g, scratch.get());
        groupState()[g].store(Made, std::memory_order_release);
    }
    return true;
}

bool SmoothBands::finish(CallerWord* pixels, std::int32_t gradientFloor, int threads) noexcept {
    if (!early_ || used_) return smoothImage(pixels, width_, height_, gradientFloor, threads);
    const std::size_t w = static_cast<std::size_t>(width_);
    Array<DetailBits> turned(detailBitWords(width_, height_), false);
    if (!turned) return false;
    // Groups made from other pixels than these count for nothing.
    const bool same = pixels_.load() == static_cast<const void*>(pixels);
    std::int32_t missing = 0;
    Array<std::int32_t> left(static_cast<std::size_t>(groups_), false);
    if (!left) return false;
    for (std::int32_t g = 0; g < groups_; ++g)
        if (!same || groupState()[g].load(std::memory_order_acquire) != Made) left[static_cast<std::size_t>(missing++)] = g;
    if (missing > 0) {
        const int workers = bandCount(threads, missing, 1);
        const std::size_t perWorker = static_cast<std::size_t>(kBlurWindow + 1) * w;
        Array<Word> scratch(static_cast<std::size_t>(workers) * perWorker, false);
        if (!scratch) return false;
        forPieces(workers, missing, 1, [&](std::int32_t i, std::int32_t, int thread) noexcept {
            makeGroup(pixels, left[static_cast<std::size_t>(i)], scratch.get() + static_cast<std::size_t>(thread) * perWorker);
        });
    }
    used_ = true;
    erosionBits(detail_.get(), turned.get(), width_, height_, threads);
    detail_ = Array<std::uint64_t>();
    return smoothStreamed(pixels, width_, height_, turned.get(), gradientFloor, threads);
}

}  // namespace vesk
