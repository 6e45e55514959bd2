// Splitting: the bins start as one box; the box of largest squared error is
// cut along its widest channel where the two halves' errors sum lowest, until
// there are as many boxes as entries wanted or no box can be cut.
#include <algorithm>

#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

struct Box {
    std::int32_t begin, end;
    double error;  // squared error about the box's mean, weighted
    Word mean;
};

double channel(const Bin& b, int c) noexcept { return c == 0 ? b.red : c == 1 ? b.green : b.blue; }

// Squared error of weight w with channel sums s and sums of squares q.
double errorOf(double w, const double* s, const double* q) noexcept {
    if (w <= 0) return 0;
    double e = 0;
    for (int c = 0; c < 3; ++c) e += q[c] - s[c] * s[c] / w;
    return e > 0 ? e : 0;
}

void measure(Box& box, const Bin* bins, const std::int32_t* order) noexcept {
    double w = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (std::int32_t i = box.begin; i < box.end; ++i) {
        const Bin& b = bins[order[i]];
        w += b.weight;
        for (int c = 0; c < 3; ++c) {
            const double v = channel(b, c);
            s[c] += b.weight * v;
            q[c] += b.weight * v * v;
        }
    }
    box.error = box.end - box.begin > 1 ? errorOf(w, s, q) : 0;
    box.mean = makeWord(channelOf(s[0] / w), channelOf(s[1] / w), channelOf(s[2] / w));
}

// Cuts box in two; the lower part stays in box. False when it cannot be cut.
bool cut(Box& box, Box& upper, const Bin* bins, std::int32_t* order) noexcept {
    double w = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (std::int32_t i = box.begin; i < box.end; ++i) {
        const Bin& b = bins[order[i]];
        w += b.weight;
        for (int c = 0; c < 3; ++c) {
            const double v = channel(b, c);
            s[c] += b.weight * v;
            q[c] += b.weight * v * v;
        }
    }
    int axis = 0;
    double widest = -1;
    for (int c = 0; c < 3; ++c) {
        const double spread = q[c] - s[c] * s[c] / w;
        if (spread > widest) widest = spread, axis = c;
    }
    // Bin index breaks ties, so the order is one and the same for any sort.
    std::sort(order + box.begin, order + box.end, [&](std::int32_t a, std::int32_t b) {
        const double va = channel(bins[a], axis), vb = channel(bins[b], axis);
        return va < vb || (va == vb && a < b);
    });
    double lw = 0, ls[3] = {0, 0, 0}, lq[3] = {0, 0, 0};
    double best = -1;
    std::int32_t at = -1;
    for (std::int32_t i = box.begin; i + 1 < box.end; ++i) {
        const Bin& b = bins[order[i]];
        lw += b.weight;
        double rs[3], rq[3];
        for (int c = 0; c < 3; ++c) {
            const double v = channel(b, c);
            ls[c] += b.weight * v;
            lq[c] += b.weight * v * v;
            rs[c] = s[c] - ls[c];
            rq[c] = q[c] - lq[c];
        }
        const double e = errorOf(lw, ls, lq) + errorOf(w - lw, rs, rq);
        if (at < 0 || e < best) best = e, at = i + 1;
    }
    if (at < 0) return false;
    upper = Box{at, box.end, 0, 0};
    box.end = at;
    measure(box, bins, order);
    measure(upper, bins, order);
    return true;
}

}  // namespace

int splitBoxes(const Bin* bins, std::int32_t binCount, int count, Word* entries) noexcept {
    if (binCount < 1) return 0;
    Array<std::int32_t> order(static_cast<std::size_t>(binCount), false);
    if (!order) return 0;
    for (std::int32_t i = 0; i < binCount; ++i) order[i] = i;
    Box boxes[256];
    boxes[0] = Box{0, binCount, 0, 0};
    measure(boxes[0], bins, order.get());
    int n = 1;
    while (n < count) {
        int worst = -1;
        for (int i = 0; i < n; ++i)
            if (boxes[i].end - boxes[i].begin > 1 && (worst < 0 || boxes[i].error > boxes[worst].error))
                worst = i;
        if (worst < 0) break;
        if (!cut(boxes[worst], boxes[n], bins, order.get())) break;
        ++n;
    }
    for (int i = 0; i < n; ++i) entries[i] = boxes[i].mean;
    return n;
}

}  // namespace fine
}  // namespace vesk
