// Splitting: the bins start as one box; the box whose best cut lowers the
// squared error most is cut there (the best of the three channels, at the
// point where the two halves' errors sum lowest), until there are as many
// boxes as entries wanted or no box can be cut.
#include "fine/crew.h"
#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

struct Box {
    std::int32_t begin, end;
    double gain;   // error removed by the best cut; 0 when it cannot be cut
    int axis;      // of that cut
    Word mean;
    std::int32_t at;  // the cut's size of the lower part; the box's bins are in that channel's order
};

double channel(const Bin& b, int c) noexcept { return c == 0 ? b.red : c == 1 ? b.green : b.blue; }

// Squared error of weight w with channel sums s and sums of squares q.
double errorOf(double w, const double* s, const double* q) noexcept {
    if (w <= 0) return 0;
    double e = 0;
    for (int c = 0; c < 3; ++c) e += q[c] - s[c] * s[c] / w;
    return e > 0 ? e : 0;
}

// The bins of [begin, end) of from, in to, by the rounded mean's channel of
// axis: a stable counting sort, one order on every platform.
void sortByChannel(const Bin* bins, const std::int32_t* from, std::int32_t* to, std::int32_t n,
                   int axis) noexcept {
    const int shift = axis == 0 ? 16 : axis == 1 ? 8 : 0;
    std::int32_t start[257] = {};
    for (std::int32_t i = 0; i < n; ++i) ++start[((bins[from[i]].color >> shift) & 0xFF) + 1];
    for (int v = 0; v < 256; ++v) start[v + 1] += start[v];
    for (std::int32_t i = 0; i < n; ++i) to[start[(bins[from[i]].color >> shift) & 0xFF]++] = from[i];
}

// The best cut of sorted[0, n): its position (the size of the lower part)
// and the error it removes, or -1.
std::int32_t bestCut(const Bin* bins, const std::int32_t* sorted, std::int32_t n, double& gain) noexcept {
    double w = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (std::int32_t i = 0; i < n; ++i) {
        const Bin& b = bins[sorted[i]];
        w += b.weight;
        for (int c = 0; c < 3; ++c) {
            const double v = channel(b, c);
            s[c] += b.weight * v;
            q[c] += b.weight * v * v;
        }
    }
    const double whole = errorOf(w, s, q);
    double lw = 0, ls[3] = {0, 0, 0}, lq[3] = {0, 0, 0};
    double best = 0;
    std::int32_t at = -1;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        const Bin& b = bins[sorted[i]];
        lw += b.weight;
        double rs[3], rq[3];
        for (int c = 0; c < 3; ++c) {
            const double v = channel(b, c);
            ls[c] += b.weight * v;
            lq[c] += b.weight * v * v;
            rs[c] = s[c] - ls[c];
            rq[c] = q[c] - lq[c];
        }
        const double g = whole - errorOf(lw, ls, lq) - errorOf(w - lw, rs, rq);
        if (at < 0 || g > best) best = g, at = i + 1;
    }
    gain = at < 0 ? 0 : best;
    return at;
}

// The boxes' means, and the best cut of each along its best channel. With a
// crew, its members take each box's mean and its three channels' sorts and
// cuts (those of both halves of a cut at once), each into scratch of its
// own: a box's part of the scratch starts where the box does. The best is
// then chosen in channel order.
void measure(Box* const* boxes, int boxCount, const Bin* bins, std::int32_t* order, std::int32_t* const* scratch,
             Crew* crew) noexcept {
    double gains[2][3];
    std::int32_t cuts[2][3];
    auto meanOf = [&](Box& box) {
        double w = 0, s[3] = {0, 0, 0};
        for (std::int32_t i = box.begin; i < box.end; ++i) {
            const Bin& b = bins[order[i]];
            w += b.weight;
            s[0] += b.weight * b.red;
            s[1] += b.weight * b.green;
            s[2] += b.weight * b.blue;
        }
        box.mean = makeWord(channelOf(s[0] / w), channelOf(s[1] / w), channelOf(s[2] / w));
    };
    auto cutAlong = [&](int k, int axis) {
        const Box& box = *boxes[k];
        const std::int32_t n = box.end - box.begin;
        gains[k][axis] = 0;
        cuts[k][axis] = -1;
        if (n < 2) return;
        std::int32_t* sorted = scratch[axis] + box.begin;
        sortByChannel(bins, order + box.begin, sorted, n, axis);
        cuts[k][axis] = bestCut(bins, sorted, n, gains[k][axis]);
    };
    auto task = [&](int t) {  // 4 a box: its mean, then its three channels
        const int k = t / 4, part = t % 4;
        if (part == 0)
            meanOf(*boxes[k]);
        else
            cutAlong(k, part - 1);
    };
    std::int32_t total = 0;
    for (int k = 0; k < boxCount; ++k) total += boxes[k]->end - boxes[k]->begin;
    if (crew && total >= kCrewGrain)
        crew->run(4 * boxCount, [&](int t) noexcept { task(t); });
    else
        for (int t = 0; t < 4 * boxCount; ++t) task(t);
    for (int k = 0; k < boxCount; ++k) {
        Box& box = *boxes[k];
        box.gain = 0;
        box.axis = -1;
        for (int axis = 0; axis < 3; ++axis)
            if (cuts[k][axis] > 0 && (box.axis < 0 || gains[k][axis] > box.gain)) {
                box.gain = gains[k][axis];
                box.axis = axis;
            }
        // Kept for the cut: the box's bins in its channel's order (what
        // sorting them again would give) and where it falls.
        if (box.axis < 0) continue;
        box.at = cuts[k][box.axis];
        const std::int32_t* sorted = scratch[box.axis] + box.begin;
        for (std::int32_t i = 0, n = box.end - box.begin; i < n; ++i) order[box.begin + i] = sorted[i];
    }
}

// Cuts box at its best cut; the lower part stays in box.
void cut(Box& box, Box& upper, const Bin* bins, std::int32_t* order, std::int32_t* const* scratch,
         Crew* crew) noexcept {
    upper = Box{box.begin + box.at, box.end, 0, -1, 0, 0};
    box.end = box.begin + box.at;
    Box* const halves[2] = {&box, &upper};
    measure(halves, 2, bins, order, scratch, crew);
}

}  // namespace

int splitBoxes(const Bin* bins, std::int32_t binCount, int count, Word* entries, Crew* crew) noexcept {
    if (binCount < 1) return 0;
    Array<std::int32_t> order(static_cast<std::size_t>(binCount), false);
    Array<std::int32_t> scratchArrays[3];
    for (Array<std::int32_t>& a : scratchArrays)
        if (!a.allocate(static_cast<std::size_t>(binCount), false)) return 0;
    if (!order) return 0;
    std::int32_t* const scratch[3] = {scratchArrays[0].get(), scratchArrays[1].get(), scratchArrays[2].get()};
    for (std::int32_t i = 0; i < binCount; ++i) order[i] = i;
    Box boxes[256];
    boxes[0] = Box{0, binCount, 0, -1, 0, 0};
    Box* const first[1] = {&boxes[0]};
    measure(first, 1, bins, order.get(), scratch, crew);
    int n = 1;
    while (n < count) {
        int best = -1;
        for (int i = 0; i < n; ++i)
            if (boxes[i].axis >= 0 && (best < 0 || boxes[i].gain > boxes[best].gain)) best = i;
        if (best < 0) break;
        cut(boxes[best], boxes[n], bins, order.get(), scratch, crew);
        ++n;
    }
    for (int i = 0; i < n; ++i) entries[i] = boxes[i].mean;
    return n;
}

}  // namespace fine
}  // namespace vesk
