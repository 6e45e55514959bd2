// Entry order: the background first, chosen by the border pixels (each votes
// for the entry the replacement gives it; most votes wins, the earlier entry
// on a tie), then greedily the entry that lowers the squared error of the
// palette so far the most, so that any prefix is a good smaller palette.
#include "fine/stages.h"

namespace vesk {
namespace fine {
namespace {

// The error of a prefix is judged on 4-bit groups of the bins: close enough
// for choosing an order, and cheap for 256 entries.
struct Group {
    double weight, red, green, blue;
};

int voteBackground(const Word* pixels, std::int32_t width, std::int32_t height,
                   const std::uint8_t* mask, const Word* entries, int count) noexcept {
    EntryMapper mapper;
    if (!mapper.build(entries, count)) return -1;
    std::int64_t votes[256] = {};
    std::int64_t cast = 0;
    auto vote = [&](std::int64_t i, bool masked) {
        if (masked && mask && !mask[i]) return;
        ++votes[mapper(pixels[i])];
        ++cast;
    };
    for (int attempt = 0; attempt < 2 && cast == 0; ++attempt) {
        const bool masked = attempt == 0;
        const std::int64_t w = width, h = height;
        for (std::int64_t x = 0; x < w; ++x) vote(x, masked);
        if (h > 1)
            for (std::int64_t x = 0; x < w; ++x) vote((h - 1) * w + x, masked);
        for (std::int64_t y = 1; y + 1 < h; ++y) {
            vote(y * w, masked);
            if (w > 1) vote(y * w + w - 1, masked);
        }
    }
    int winner = 0;
    for (int e = 1; e < count; ++e)
        if (votes[e] > votes[winner]) winner = e;
    return winner;
}

double distance2(const Group& g, Word e) noexcept {
    const double dr = g.red - redOf(e), dg = g.green - greenOf(e), db = g.blue - blueOf(e);
    return dr * dr + dg * dg + db * db;
}

}  // namespace

bool orderEntries(const Bin* bins, std::int32_t binCount, const Word* pixels, std::int32_t width,
                  std::int32_t height, const std::uint8_t* mask, Word* entries, int count) noexcept {
    const int background = voteBackground(pixels, width, height, mask, entries, count);
    if (background < 0) return false;
    Array<Group> groups(4096);
    Array<double> nearest(4096, false);
    if (!groups || !nearest) return false;
    for (std::int32_t i = 0; i < binCount; ++i) {
        const Bin& b = bins[i];
        const Word w = b.color;
        Group& g = groups[((w >> 12) & 0xF00u) | ((w >> 8) & 0xF0u) | ((w >> 4) & 0xFu)];
        g.weight += b.weight;
        g.red += b.weight * b.red;
        g.green += b.weight * b.green;
        g.blue += b.weight * b.blue;
    }
    int used = 0;
    for (int k = 0; k < 4096; ++k) {
        const Group g = groups[k];
        if (g.weight <= 0) continue;
        groups[used++] = Group{g.weight, g.red / g.weight, g.green / g.weight, g.blue / g.weight};
    }
    Word ordered[256];
    bool taken[256] = {};
    ordered[0] = entries[background];
    taken[background] = true;
    for (int k = 0; k < used; ++k) nearest[k] = distance2(groups[k], ordered[0]);
    for (int position = 1; position < count; ++position) {
        int best = -1;
        double bestGain = -1;
        for (int e = 0; e < count; ++e) {
            if (taken[e]) continue;
            double gain = 0;
            for (int k = 0; k < used; ++k) {
                const double d = distance2(groups[k], entries[e]);
                if (d < nearest[k]) gain += groups[k].weight * (nearest[k] - d);
            }
            if (gain > bestGain) bestGain = gain, best = e;
        }
        ordered[position] = entries[best];
        taken[best] = true;
        for (int k = 0; k < used; ++k) {
            const double d = distance2(groups[k], entries[best]);
            if (d < nearest[k]) nearest[k] = d;
        }
    }
    entries[0] = colorBits(ordered[0]) | (1u << 24);  // Background
    for (int e = 1; e < count; ++e) entries[e] = colorBits(ordered[e]);
    return true;
}

}  // namespace fine
}  // namespace vesk
