// Verification on the pixels themselves: the bins stand for groups of
// colours, so an entry that some bin reaches may still be reached by no
// pixel. Such an entry takes the colour of the counted pixel that the
// palette serves worst, and the check runs again, as long as each move
// reaches more entries (a move that does not is undone). Only the rows the
// bins counted are read: an entry reached there is reached in the image.
#include <cmath>

#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

struct Reach {
    bool reached[256] = {};
    int missing = 0;
    Word worst = 0;
    int worstDistance = -1;
};

void scanRows(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t first,
              std::int32_t step, const std::uint8_t* mask, const EntryMapper& mapper, const Word* entries,
              Reach& r) noexcept {
    for (std::int32_t y = first; y < height && r.missing > 0; y += step) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        Word previous = ~0u;
        for (std::int32_t x = 0; x < width; ++x) {
            if (mask && !mask[row + x]) continue;
            const Word w = colorBits(pixels[row + x]);
            if (w == previous) continue;
            previous = w;
            const int e = mapper(w);
            if (!r.reached[e]) r.reached[e] = true, --r.missing;
            const int dr = redOf(w) - redOf(entries[e]), dg = greenOf(w) - greenOf(entries[e]),
                      db = blueOf(w) - blueOf(entries[e]);
            const int d = dr * dr + dg * dg + db * db;
            if (d > r.worstDistance) r.worstDistance = d, r.worst = w;
        }
    }
}

}  // namespace

bool reachEveryEntry(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t rowStep,
                     const std::uint8_t* mask, Word* entries, int count) noexcept {
    Word saved[256];
    int before = count + 1;  // unreached entries of the round before
    for (int round = 0; round < kVerifyRounds; ++round) {
        EntryMapper mapper;
        if (!mapper.build(entries, count)) return false;
        Reach r;
        r.missing = count;
        scanRows(pixels, width, height, 0, rowStep, mask, mapper, entries, r);
        if (r.missing == 0) return true;
        if (r.missing >= before) {
            // The last move reached nothing more: undone, and the search ends.
            for (int e = 0; e < count; ++e) entries[e] = saved[e];
            return true;
        }
        before = r.missing;
        if (r.worstDistance <= 0) return true;
        // Every counted row was read: worst is the worst-served colour. One
        // that is already an entry (the lattice may send it elsewhere) would
        // only repeat it: then the entries stay as they are.
        for (int e = 0; e < count; ++e)
            if (colorBits(entries[e]) == r.worst) return true;
        for (int e = 0; e < count; ++e) saved[e] = entries[e];
        int dead = 0;
        while (r.reached[dead]) ++dead;
        entries[dead] = r.worst | (entries[dead] & 0xFF000000u);
    }
    return true;
}

namespace {

// The squared error of the bins as the mapping sends them.
double binError(const Bin* bins, std::int32_t binCount, const EntryMapper& mapper, const Word* entries) noexcept {
    double error = 0;
    for (std::int32_t i = 0; i < binCount; ++i)
        error += bins[i].weight * squaredDistance(bins[i], entries[mapper(bins[i].color)]);
    return error;
}

constexpr std::int32_t kMaxSquared = 3 * 255 * 255;
constexpr int kPolishRounds = 4;
constexpr double polishSteps[] = {1, 2, 4};
// How far one round can move a pixel's distance to its nearest entry: the
// longest step and the rounding of three channels.
constexpr double kRoundShift = 5;

struct Run {
    Word color;
    std::int32_t length;
};

// Visits the counted pixels as runs of one colour: visit(colour, length).
template <class Visit>
void forCountedRuns(const Word* pixels, std::int32_t width, std::int32_t height, std::int32_t rowStep,
                    const std::uint8_t* mask, Visit&& visit) noexcept {
    for (std::int32_t y = 0; y < height; y += rowStep) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int32_t x = 0; x < width;) {
            if (mask && !mask[row + x]) {
                ++x;
                continue;
            }
            const Word w = colorBits(pixels[row + x]);
            std::int32_t end = x + 1;
            while (end < width && colorBits(pixels[row + end]) == w && !(mask && !mask[row + end])) ++end;
            visit(w, end - x);
            x = end;
        }
    }
}

inline int distanceTo(Word w, Word e) noexcept {
    const int dr = redOf(w) - redOf(e), dg = greenOf(w) - greenOf(e), db = blueOf(w) - blueOf(e);
    return dr * dr + dg * dg + db * db;
}

// The squared distance at ascending rank ceil(0.999 n) - 1 of n, as the
// quality benchmark takes it, from counts by squared distance: the first
// from the top where above of them are reached.
std::int32_t rankFromTop(const std::uint32_t* byDistance, std::uint64_t above) noexcept {
    std::uint64_t seen = 0;
    for (std::int32_t d = kMaxSquared; d > 0; --d) {
        seen += byDistance[d];
        if (seen >= above) return d;
    }
    return 0;
}

// The tail of the runs under a palette, and per entry the sums of the
// pixels at or beyond it (count, red, green, blue).
struct RunTail {
    std::int32_t tail = 0;
    double far[256][4];
};

void runTail(const Run* runs, std::size_t runCount, std::uint64_t above, const EntryMapper& mapper,
             const Word* entries, int count, std::uint32_t* byDistance, RunTail& t) noexcept {
    for (std::int32_t d = 0; d <= kMaxSquared; ++d) byDistance[d] = 0;
    for (std::size_t i = 0; i < runCount; ++i)
        byDistance[distanceTo(runs[i].color, entries[mapper(runs[i].color)])] +=
            static_cast<std::uint32_t>(runs[i].length);
    t.tail = rankFromTop(byDistance, above);
    for (int e = 0; e < count; ++e) t.far[e][0] = t.far[e][1] = t.far[e][2] = t.far[e][3] = 0;
    for (std::size_t i = 0; i < runCount; ++i) {
        const Word w = runs[i].color;
        const int e = mapper(w);
        if (distanceTo(w, entries[e]) < t.tail) continue;
        const double n = runs[i].length;
        t.far[e][0] += n;
        t.far[e][1] += n * redOf(w);
        t.far[e][2] += n * greenOf(w);
        t.far[e][3] += n * blueOf(w);
    }
}

}  // namespace

bool polishTail(const Bin* bins, std::int32_t binCount, const Word* pixels, std::int32_t width,
                std::int32_t height, std::int32_t rowStep, const std::uint8_t* mask, Word* entries,
                int count) noexcept {
    Array<std::uint32_t> byDistance(static_cast<std::size_t>(kMaxSquared) + 1);
    Array<std::uint32_t> runsByDistance(static_cast<std::size_t>(kMaxSquared) + 1);
    if (!byDistance || !runsByDistance) return false;
    EntryMapper mapper;
    if (!mapper.build(entries, count)) return false;
    std::uint64_t total = 0;
    forCountedRuns(pixels, width, height, rowStep, mask, [&](Word w, std::int32_t length) {
        const int d = distanceTo(w, entries[mapper(w)]);
        byDistance[d] += static_cast<std::uint32_t>(length);
        ++runsByDistance[d];
        total += static_cast<std::uint64_t>(length);
    });
    const std::uint64_t above = total - ((999 * total + 999) / 1000 - 1);
    const std::int32_t tail0 = rankFromTop(byDistance.get(), above);
    // Only pixels near the tail or beyond can be in it after the moves: each
    // round moves a pixel's distance by at most kRoundShift, so one below
    // tail - 2 x the rounds' shift stays below the tail. The others are
    // kept as runs.
    const double reach = std::sqrt(static_cast<double>(tail0)) - 2 * kPolishRounds * kRoundShift;
    const std::int32_t low = reach > 0 ? static_cast<std::int32_t>(reach * reach) : 0;
    std::size_t runCount = 0;
    for (std::int32_t d = low; d <= kMaxSquared; ++d) runCount += runsByDistance[d];
    Array<Run> runs(runCount, false);
    if (!runs) return false;
    std::size_t k = 0;
    forCountedRuns(pixels, width, height, rowStep, mask, [&](Word w, std::int32_t length) {
        if (distanceTo(w, entries[mapper(w)]) >= low) runs[k++] = Run{w, length};
    });
    RunTail t;
    runTail(runs.get(), runCount, above, mapper, entries, count, byDistance.get(), t);
    const double start = binError(bins, binCount, mapper, entries);
    double sse = start, tail = t.tail;
    if (start <= 0 || tail <= 0) return true;
    for (int round = 0; round < kPolishRounds; ++round) {
        Word best[256];
        double bestScore = sse * tail, bestSse = 0, bestTail = 0;  // tail squared: S x T^2
        bool found = false;
        const RunTail now = t;
        for (int e = 0; e < count; ++e) {
            if (now.far[e][0] <= 0) continue;
            const Word w = entries[e];
            const double dr = now.far[e][1] / now.far[e][0] - redOf(w), dg = now.far[e][2] / now.far[e][0] - greenOf(w),
                         db = now.far[e][3] / now.far[e][0] - blueOf(w);
            const double length = std::sqrt(dr * dr + dg * dg + db * db);
            if (length <= 0) continue;
            for (double step : polishSteps) {
                Word trial[256];
                for (int f = 0; f < count; ++f) trial[f] = entries[f];
                trial[e] = makeWord(channelOf(redOf(w) + step * dr / length),
                                    channelOf(greenOf(w) + step * dg / length),
                                    channelOf(blueOf(w) + step * db / length));
                bool repeated = trial[e] == w;
                for (int f = 0; f < count && !repeated; ++f) repeated = f != e && trial[f] == trial[e];
                if (repeated) continue;
                EntryMapper m;
                if (!m.build(trial, count)) return false;
                const double s = binError(bins, binCount, m, trial);
                if (s > start * (1 + kPolishPrice)) continue;
                RunTail rt;
                runTail(runs.get(), runCount, above, m, trial, count, byDistance.get(), rt);
                if (rt.tail >= tail || s * rt.tail >= bestScore) continue;
                found = true;
                bestScore = s * rt.tail, bestSse = s, bestTail = rt.tail;
                for (int f = 0; f < count; ++f) best[f] = trial[f];
                t = rt;
            }
        }
        if (!found) break;
        for (int f = 0; f < count; ++f) entries[f] = best[f];
        sse = bestSse, tail = bestTail;
    }
    return true;
}

}  // namespace fine
}  // namespace vesk
