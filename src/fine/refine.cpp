// Refinement: Lloyd passes in which every bin goes where the exact
// replacement sends its colour and every entry moves to the mean of its
// bins, so the palette is fitted to the mapping that will be applied.
#include "fine/stages.h"

namespace vesk {
namespace fine {

bool EntryMapper::build(const Word* entries, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i)
        tagged_[i] = colorBits(entries[i]) | (static_cast<Word>(i) << 24);
    return table_.build(tagged_, count);
}

namespace {

constexpr int lloydPasses = 10;
constexpr int repairRounds = 4;
constexpr int maxAccents = 4;

struct Totals {
    double weight, red, green, blue;
};

// One assignment through the mapping; returns false when memory runs out.
bool assign(const Bin* bins, std::int32_t binCount, const Word* entries, int count,
            std::uint8_t* owner, Totals* totals) noexcept {
    EntryMapper mapper;
    if (!mapper.build(entries, count)) return false;
    for (int e = 0; e < count; ++e) totals[e] = Totals{0, 0, 0, 0};
    for (std::int32_t i = 0; i < binCount; ++i) {
        const Bin& b = bins[i];
        const int e = mapper(b.color);
        owner[i] = static_cast<std::uint8_t>(e);
        Totals& t = totals[e];
        t.weight += b.weight;
        t.red += b.weight * b.red;
        t.green += b.weight * b.green;
        t.blue += b.weight * b.blue;
    }
    return true;
}

// Moves every reached entry to its mean; true when any entry moved.
bool moveToMeans(const Totals* totals, Word* entries, int count) noexcept {
    bool moved = false;
    for (int e = 0; e < count; ++e) {
        const Totals& t = totals[e];
        if (t.weight <= 0) continue;
        const Word m = makeWord(channelOf(t.red / t.weight), channelOf(t.green / t.weight),
                                channelOf(t.blue / t.weight));
        if (m != entries[e]) moved = true;
        entries[e] = m;
    }
    return moved;
}

bool isEntry(Word w, const Word* entries, int count) noexcept {
    for (int e = 0; e < count; ++e)
        if (entries[e] == w) return true;
    return false;
}

// Gives every entry that no bin reaches the colour of the bin that costs
// most where it is now (weight times squared distance). False if none was
// dead or no bin was left to take.
bool reviveDead(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner,
                const Totals* totals, Word* entries, int count, Array<double>& cost) noexcept {
    bool revived = false;
    for (std::int32_t i = 0; i < binCount; ++i)
        cost[i] = bins[i].weight * squaredDistance(bins[i], entries[owner[i]]);
    for (int e = 0; e < count; ++e) {
        if (totals[e].weight > 0) continue;
        std::int32_t worst = -1;
        for (std::int32_t i = 0; i < binCount; ++i)
            if (cost[i] > 0 && (worst < 0 || cost[i] > cost[worst]) &&
                !isEntry(bins[i].color, entries, count))
                worst = i;
        if (worst < 0) break;
        entries[e] = bins[worst].color;
        cost[worst] = 0;
        revived = true;
    }
    return revived;
}

// A small distinct accent: the heaviest bin farther than accentDistance from
// its entry, with the far bins around it. When they weigh at least
// accentShare of the image, the entry whose loss costs least (its bins going
// to their next-nearest entry) moves to their mean. True when one moved.
constexpr double accentDistance = 60;
constexpr double accentRadius = 30;
constexpr double accentShare = 0.0005;

bool placeAccent(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, Word* entries,
                 int count, const bool* fixed) noexcept {
    if (count < 2) return false;
    double total = 0;
    std::int32_t seed = -1;
    for (std::int32_t i = 0; i < binCount; ++i) {
        total += bins[i].weight;
        if (squaredDistance(bins[i], entries[owner[i]]) > accentDistance * accentDistance &&
            (seed < 0 || bins[i].weight > bins[seed].weight))
            seed = i;
    }
    if (seed < 0) return false;
    Totals accent{0, 0, 0, 0};
    for (std::int32_t i = 0; i < binCount; ++i) {
        const Bin& b = bins[i];
        if (squaredDistance(b, entries[owner[i]]) <= accentDistance * accentDistance) continue;
        if (squaredDistance(b, bins[seed].color) > accentRadius * accentRadius) continue;
        accent.weight += b.weight;
        accent.red += b.weight * b.red;
        accent.green += b.weight * b.green;
        accent.blue += b.weight * b.blue;
    }
    if (accent.weight < accentShare * total) return false;
    double loss[256];
    for (int e = 0; e < count; ++e) loss[e] = 0;
    for (std::int32_t i = 0; i < binCount; ++i) {
        const Bin& b = bins[i];
        const int own = owner[i];
        double next = -1;
        for (int e = 0; e < count; ++e) {
            if (e == own) continue;
            const double d = squaredDistance(b, entries[e]);
            if (next < 0 || d < next) next = d;
        }
        loss[own] += b.weight * (next - squaredDistance(b, entries[own]));
    }
    int cheapest = -1;
    for (int e = 0; e < count; ++e)
        if (!fixed[e] && (cheapest < 0 || loss[e] < loss[cheapest])) cheapest = e;
    if (cheapest < 0) return false;
    entries[cheapest] = makeWord(channelOf(accent.red / accent.weight), channelOf(accent.green / accent.weight),
                                 channelOf(accent.blue / accent.weight));
    return true;
}

// Entries that repeat an earlier entry's colour take unused bin colours, so
// that the palette never lists a colour twice.
void makeDistinct(const Bin* bins, std::int32_t binCount, Word* entries, int count) noexcept {
    std::int32_t next = 0;
    for (int e = 1; e < count; ++e) {
        bool repeated = false;
        for (int f = 0; f < e && !repeated; ++f) repeated = entries[f] == entries[e];
        if (!repeated) continue;
        while (next < binCount && isEntry(bins[next].color, entries, count)) ++next;
        if (next == binCount) return;
        entries[e] = bins[next++].color;
    }
}

}  // namespace

bool refineEntries(const Bin* bins, std::int32_t binCount, Word* entries, int count) noexcept {
    Array<std::uint8_t> owner(static_cast<std::size_t>(binCount), false);
    Array<double> cost(static_cast<std::size_t>(binCount), false);
    if (!owner || !cost) return false;
    Totals totals[256];
    auto lloyd = [&]() {
        for (int pass = 0; pass < lloydPasses; ++pass) {
            if (!assign(bins, binCount, entries, count, owner.get(), totals)) return false;
            if (!moveToMeans(totals, entries, count)) break;
        }
        return assign(bins, binCount, entries, count, owner.get(), totals);
    };
    for (int round = 0; round <= repairRounds; ++round) {
        if (!lloyd()) return false;
        if (round == repairRounds || !reviveDead(bins, binCount, owner.get(), totals, entries, count, cost))
            break;
    }
    // Accents, one at a time; an entry placed on an accent stays.
    bool fixed[256] = {};
    for (int a = 0; a < maxAccents && a < count / 2; ++a) {
        Word before[256];
        for (int e = 0; e < count; ++e) before[e] = entries[e];
        if (!placeAccent(bins, binCount, owner.get(), entries, count, fixed)) break;
        for (int e = 0; e < count; ++e)
            if (entries[e] != before[e]) fixed[e] = true;
        if (!lloyd()) return false;
    }
    makeDistinct(bins, binCount, entries, count);
    return true;
}

}  // namespace fine
}  // namespace vesk
