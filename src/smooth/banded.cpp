// The filter on an image that arrives in bands of rows. The blur and
// similarity test have a short reach (three rows, six at the top and bottom
// edges, where rows take the blur of the nearest whole window), so a 64-row
// group of Detail bits is made as soon as its rows are there (one writer per
// word of bits). The erosion's sweep decides each pixel from the column to
// its left one row further down, so a pixel can hang on rows as far below as
// it is from the left edge: the sweep runs over the groups made from the top
// down with what lies below them undecided, in three values (spreads, does
// not, not yet known), and the rows whose erosion is decided in every column
// are final. The streamed stages' pieces then run on them (the rows around a
// cut first, the rows the two pieces of a cut both read last), as the
// driver's do. finish does whatever the bands left, on its threads.
#include <new>

#include "core/parallel.h"
#include "smooth/smooth.h"
#include "smooth/stages.h"
#include "smooth/stream.h"

namespace vesk {
namespace {

constexpr std::int32_t kReach = kBlurWindow / 2;
constexpr std::int32_t kSimilarity = 10;
constexpr std::int32_t kPieceRows = 64;
enum State : std::uint8_t { Waiting = 0, Running = 1, Done = 2 };
using Bits = std::uint64_t;
constexpr Bits kEvenRows = 0x5555555555555555u;

// Rows y - 1 .. y + 1 of a column word: x, with the last row of the word above
// and the first of the word below.
inline Bits near3(Bits x, Bits above, Bits below) noexcept {
    return x | (x << 1 | above >> 63) | (x >> 1 | below << 63);
}

// Within one word: S(y) = c(y) and not S(y - 1), S before the word given;
// each run of c spreads from its first row on, every other row.
inline Bits spreadingOf(Bits c, Bits before) noexcept {
    c &= ~(before & 1);  // a run whose row above spreads starts a row later
    const Bits starts = c & ~(c << 1);
    const Bits evenRuns = ((c + (starts & kEvenRows)) ^ c) & c;
    const Bits oddRuns = ((c + (starts & ~kEvenRows)) ^ c) & c;
    return (evenRuns & kEvenRows) | (oddRuns & ~kEvenRows);
}

// u(y) = a(y) or (m(y) and u(y - 1)), u before the word given.
inline Bits fillDown(Bits a, Bits m, Bits before) noexcept {
    Bits g = a | (m & (before & 1)), p = m;
    for (int s = 1; s < 64; s <<= 1) {
        g |= p & (g << s);
        p &= p << s;
    }
    return g;
}

}  // namespace

SmoothBands::~SmoothBands() { destroyNode(stream_); }

bool SmoothBands::prepare(std::int32_t width, std::int32_t height, std::int32_t gradientFloor, int threads) noexcept {
    std::int32_t n = 0;
    if (!pixelCountOf(width, height, n)) return false;
    width_ = width;
    height_ = height;
    floor_ = gradientFloor;
    // Narrower or lower images take the driver's other path.
    early_ = width >= kBlurWindow && height >= kBlurWindow;
    if (!early_) return true;
    groups_ = (height + kBitRows - 1) / kBitRows;
    pieces_ = height / kPieceRows > 1 ? height / kPieceRows : 1;
    const std::size_t words = detailBitWords(width, height);
    const int workers = threads < 1 ? 1 : threads > 64 ? 64 : threads;
    if (!detail_.allocate(words, false) || !spreading_.allocate(words) || !open_.allocate(words) ||
        !turned_.allocate(words, false) ||
        !flags_.allocate(static_cast<std::size_t>(height) + static_cast<std::size_t>(groups_) +
                         3 * static_cast<std::size_t>(pieces_)))
        return false;
    stream_ = createNode<stream::Stream>(nullptr, width, height, turned_.get(), gradientFloor, pieces_, workers);
    if (!stream_ || !*stream_) return false;
    std::uint8_t* bytes = flags_.get();
    for (std::size_t i = 0; i < flags_.size(); ++i) new (bytes + i) std::atomic<std::uint8_t>(0);
    return true;
}

std::atomic<std::uint8_t>* SmoothBands::flag(std::size_t i) const noexcept {
    return std::launder(reinterpret_cast<std::atomic<std::uint8_t>*>(flags_.get())) + i;
}

std::atomic<std::uint8_t>* SmoothBands::cut(std::int32_t p) const noexcept {
    return flag(static_cast<std::size_t>(height_ + groups_ + p));
}

// Whether every source row that the blur of group g reads is there.
bool SmoothBands::ready(std::int32_t g) const noexcept {
    auto centre = [&](std::int32_t y) noexcept {
        return y < kReach ? kReach : y > height_ - kReach - 1 ? height_ - kReach - 1 : y;
    };
    const std::int32_t first = g * kBitRows;
    const std::int32_t last = first + kBitRows < height_ ? first + kBitRows - 1 : height_ - 1;
    for (std::int32_t y = centre(first) - kReach; y <= centre(last) + kReach; ++y)
        if (!flag(static_cast<std::size_t>(y))->load()) return false;
    return true;
}

void SmoothBands::makeGroup(const CallerWord* pixels, std::int32_t g, Word* scratch) noexcept {
    const std::int32_t first = g * kBitRows;
    const std::int32_t end = first + kBitRows < height_ ? first + kBitRows : height_;
    std::int32_t made = -1;
    blurRows(pixels, scratch + static_cast<std::size_t>(kBlurWindow) * static_cast<std::size_t>(width_), 0,
             width_, height_, kSimilarity, scratch, first, end, detail_.get(), made);
}

int SmoothBands::claimWorker() noexcept {
    for (int i = 0; i < stream_->workers(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(busy_.fetch_or(bit) & bit)) return i;
    }
    return -1;
}

void SmoothBands::releaseWorker(int worker) noexcept { busy_.fetch_and(~(std::uint64_t{1} << worker)); }

std::int32_t sweepDecided(const DetailBits* detail, DetailBits* spreading, DetailBits* open, std::int32_t width,
                          std::int32_t height, std::int32_t from, std::int32_t prefix) noexcept {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::int32_t words = (height + kBitRows - 1) / kBitRows;
    const bool below = prefix < words;  // undecided rows below the prefix
    std::int32_t firstOpen = prefix;
    auto at = [&](const DetailBits* a, std::int32_t k, std::size_t x) noexcept { return a[static_cast<std::size_t>(k) * w + x]; };
    for (std::size_t x = 1; x + 1 < w; ++x) {
        Bits sBefore = from > 0 ? at(spreading, from - 1, x) >> 63 : 0, uBefore = 0;
        for (std::int32_t k = from; k < prefix; ++k) {
            // the left column's decided spreading pixels and its undecided ones
            const Bits lS = at(spreading, k, x - 1), lU = at(open, k, x - 1);
            const Bits aS = k > 0 ? at(spreading, k - 1, x - 1) : 0, aU = k > 0 ? at(open, k - 1, x - 1) : 0;
            Bits bS = 0, bU = 0;
            if (k + 1 < prefix) {
                bS = at(spreading, k + 1, x - 1);
                bU = at(open, k + 1, x - 1);
            } else if (below) {
                bU = 1;
            }
            const Bits blocked = near3(lS & ~lU, aS & ~aU, bS & ~bU);
            const Bits maybe = near3(lU, aU, bU) & ~blocked;
            // interior rows 1 .. height - 2 of the word
            Bits interior = ~Bits{0};
            if (k == 0) interior &= ~Bits{1};
            const std::int32_t last = height - 2 - k * kBitRows;
            if (last < kBitRows - 1) interior &= last < 0 ? 0 : (Bits{2} << last) - 1;
            const Bits d = at(detail, k, x) & interior & ~blocked;
            // d: the candidates, those in maybe only perhaps. Where decided,
            // the spreading of all of them is the true one; a perhaps
            // candidate below a pixel that may not spread is undecided, and
            // so is a candidate below an undecided one.
            const Bits s = spreadingOf(d, sBefore);
            const Bits u = fillDown(maybe & d & ~(s << 1 | sBefore), d, uBefore);
            spreading[static_cast<std::size_t>(k) * w + x] = s;
            open[static_cast<std::size_t>(k) * w + x] = u;
            if (u && k < firstOpen) firstOpen = k;
            sBefore = s >> 63;
            uBefore = u >> 63;
        }
    }
    return firstOpen;
}

// The sweep from the first word row with undecided pixels on, then the
// erosion bits of the word rows that became final. Only one thread sweeps
// at a time.
void SmoothBands::sweepWords(std::int32_t prefix) noexcept {
    const std::size_t w = static_cast<std::size_t>(width_);
    const bool below = prefix < groups_;
    const std::int32_t open =
        sweepDecided(detail_.get(), spreading_.get(), open_.get(), width_, height_, firstOpen_, prefix);
    firstOpen_ = open;
    // Erosion bits of word k read the spreading bits of words k - 1 .. k + 1.
    const std::int32_t turnedTo = !below && open == groups_ ? groups_ : open - 1 > turnedMade_ ? open - 1 : turnedMade_;
    for (std::int32_t k = turnedMade_; k < turnedTo; ++k) {
        const Bits* here = spreading_.get() + static_cast<std::size_t>(k) * w;
        const Bits* above = k > 0 ? here - w : nullptr;
        const Bits* under = k + 1 < groups_ ? here + w : nullptr;
        auto rowsNear = [&](std::size_t x) noexcept {
            return near3(here[x], above ? above[x] : 0, under ? under[x] : 0);
        };
        Bits* out = turned_.get() + static_cast<std::size_t>(k) * w;
        Bits previous = 0, current = rowsNear(0);
        for (std::size_t x = 0; x < w; ++x) {
            const Bits next = x + 1 < w ? rowsNear(x + 1) : 0;
            out[x] = previous | current | next;
            previous = current;
            current = next;
        }
    }
    turnedMade_ = turnedTo;
    // Final rows: those of the erosion bits made, short of the rows whose
    // groups are still to come by more than the blur and the cuts reach.
    std::int32_t known = turnedTo == groups_ ? height_ : turnedTo * kBitRows;
    if (below && known > prefix * kBitRows - 8) known = prefix * kBitRows - 8;
    if (known > known_.load()) known_.store(known);
}

bool SmoothBands::sweep(bool all) noexcept {
    bool expected = false;
    if (!sweeping_.compare_exchange_strong(expected, true)) return false;
    std::int32_t prefix = swept_;
    while (prefix < groups_ && group(prefix)->load() == Done) ++prefix;
    const bool worth = all ? swept_ < groups_ || firstOpen_ < groups_ : prefix > swept_;
    if (worth) {
        sweepWords(prefix);
        swept_ = prefix;
    }
    sweeping_.store(false);
    return worth;
}

bool SmoothBands::cutReady(std::int32_t p) const noexcept {
    const std::int32_t b = stream_->start(p);
    return b + kReach + 2 <= known_.load();
}

bool SmoothBands::pieceReady(std::int32_t p) const noexcept {
    const std::int32_t end = p + 1 < pieces_ ? stream_->start(p + 1) : height_;
    return end <= known_.load() && (p == 0 || cut(p)->load() == Done) && (p + 1 == pieces_ || cut(p + 1)->load() == Done);
}

bool SmoothBands::heldReady(std::int32_t p) const noexcept {
    return piece(p - 1)->load() == Done && piece(p)->load() == Done;
}

// Runs one task that is ready and not taken; false when there is none.
bool SmoothBands::runTask(int worker) noexcept {
    auto take = [](std::atomic<std::uint8_t>* state) noexcept {
        std::uint8_t waiting = Waiting;
        return state->load() == Waiting && state->compare_exchange_strong(waiting, Running);
    };
    for (std::int32_t p = 1; p < pieces_; ++p)
        if (cut(p)->load() == Waiting && cutReady(p) && take(cut(p))) {
            stream_->prepareCut(p, worker);
            cut(p)->store(Done);
            return true;
        }
    for (std::int32_t p = 0; p < pieces_; ++p)
        if (piece(p)->load() == Waiting && pieceReady(p) && take(piece(p))) {
            stream_->runPiece(p, worker);
            piece(p)->store(Done);
            return true;
        }
    for (std::int32_t p = 1; p < pieces_; ++p)
        if (held(p)->load() == Waiting && heldReady(p) && take(held(p))) {
            stream_->copyHeld(p);
            held(p)->store(Done);
            return true;
        }
    return false;
}

bool SmoothBands::add(CallerWord* pixels, std::int32_t begin, std::int32_t end) noexcept {
    if (!pixels || begin < 0 || begin > end || end > height_) return false;
    if (!early_ || used_) return true;
    const void* none = nullptr;
    if (!pixels_.compare_exchange_strong(none, pixels) && none != pixels) return false;
    stream_->setPixels(pixels);
    // Each adder notes its rows before it looks at its neighbours' (all in
    // one order for every thread), so of two neighbours added at once at
    // least one sees the other's rows.
    std::int32_t fresh = 0;
    for (std::int32_t y = begin; y < end; ++y) fresh += flag(static_cast<std::size_t>(y))->exchange(1) == 0;
    // The rows that complete the image leave the rest to finish, which
    // shares it out among its threads.
    if (rows_.fetch_add(fresh) + fresh == height_) return true;
    const int worker = claimWorker();
    if (worker < 0) return true;
    const std::int32_t from = begin - 2 * kReach - 1 < 0 ? 0 : (begin - 2 * kReach - 1) / kBitRows;
    const std::int32_t to = (end + 2 * kReach) / kBitRows < groups_ ? (end + 2 * kReach) / kBitRows : groups_ - 1;
    for (std::int32_t g = from; g <= to; ++g) {
        std::uint8_t waiting = Waiting;
        if (group(g)->load() != Waiting || !ready(g) || !group(g)->compare_exchange_strong(waiting, Running))
            continue;
        makeGroup(pixels, g, stream_->scratch(worker));
        group(g)->store(Done);
    }
    // Sweep and run pieces until nothing is ready or the last rows are in.
    while (!complete() && (sweep(false) || runTask(worker))) {
    }
    releaseWorker(worker);
    return true;
}

bool SmoothBands::finish(CallerWord* pixels, std::int32_t gradientFloor, int threads) noexcept {
    const void* none = nullptr;
    if (!early_ || used_ || gradientFloor != floor_ ||
        (!pixels_.compare_exchange_strong(none, pixels) && none != static_cast<const void*>(pixels)))
        return smoothImage(pixels, width_, height_, gradientFloor, threads);
    used_ = true;
    stream_->setPixels(pixels);
    const int workers = threads < stream_->workers() ? threads : stream_->workers();
    auto each = [&](std::int32_t count, auto&& work) noexcept {
        forPieces(bandCount(workers, count, 1), count, 1,
                  [&](std::int32_t i, std::int32_t, int thread) noexcept { work(i, thread); });
    };
    each(groups_, [&](std::int32_t g, int thread) noexcept {
        if (group(g)->load() != Done) makeGroup(pixels, g, stream_->scratch(thread));
    });
    for (std::int32_t g = 0; g < groups_; ++g) group(g)->store(Done);
    sweep(true);
    each(pieces_ - 1, [&](std::int32_t p, int thread) noexcept {
        if (cut(p + 1)->load() != Done) stream_->prepareCut(p + 1, thread);
    });
    each(pieces_, [&](std::int32_t p, int thread) noexcept {
        if (piece(p)->load() != Done) stream_->runPiece(p, thread);
    });
    each(pieces_ - 1, [&](std::int32_t p, int) noexcept {
        if (held(p + 1)->load() != Done) stream_->copyHeld(p + 1);
    });
    return true;
}

}  // namespace vesk
