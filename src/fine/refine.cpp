// Refinement of the split palette, in this order: plain k-means on the bins
// (the better basin), Lloyd passes in which every bin goes where the exact
// replacement sends its colour and every entry moves to the mean of its bins
// (so the palette fits the mapping that will be applied), entries no bin
// reaches moved to the worst-served bins, swaps out of the local optimum,
// passes that pull the means towards far bins, small distinct accents, and
// swaps that give the worst-served colours an entry of their own; at few
// entries, last, moves that bring the worst-served pixels in.
#include <algorithm>
#include <cstring>

#include "fine/crew.h"
#include "fine/nearest.h"
#include "fine/stages.h"

namespace vesk {
namespace fine {

namespace {

// Passes and trials: enough to settle on the quality set, few enough for
// the speed targets (all chosen on the photos of bench/quality).
constexpr int kNearestPasses = 20;  // plain k-means first
constexpr int kLloydPasses = 24;    // under the mapping, per round
constexpr int kRepairRounds = 4;    // entries no bin reaches, moved
constexpr int kSwapTrials = 8;      // split the worst, drop the cheapest
constexpr int kMaxAccents = 4;
constexpr int kTailPasses = 8;      // means pulled towards far bins ...
constexpr double kTailFactor = 8;   // ... a bin at d^2 = 8 x mean weighing 1 + d^2 / (8 x mean)
// At 4 entries or fewer the worst-served pixels are farther off and the
// squared error has room: there the pull is stronger and swaps may cost more.
constexpr double kSmallTailFactor = 4;
constexpr int kSmallCount = 4;
// Tail swaps: judged on the worst-served 0.1 % of the weight (kTailShare),
// seeded among the worst 1 % (kTailReach), a group within kTailRadius of at
// least kTailGroupShare of the weight, kept when the squared error rises by
// no more than kTailPrice (kSmallTailPrice at kSmallCount entries or fewer).
constexpr int kTailTrials = 3;
constexpr double kTailShare = 0.001;
constexpr double kTailReach = 0.01;
constexpr double kTailRadius = 50;
constexpr double kTailGroupShare = 0.0005;
constexpr double kTailPrice = 0.02;
constexpr double kSmallTailPrice = 0.1;
// Tail moves (at kSmallCount entries or fewer): up to kTailMoveRounds, each
// keeping the candidate that lowers squared error x tail distance^2 most
// (products, not logarithms, whose last bit differs between C libraries),
// while the squared error stays within kTailMovePrice of where the moves
// began, or kLostColorPrice when the worst-served pixels are one lost
// colour: those within kAccentDistance of its mean that are not of it weigh
// less than kLostIsolation times it; or kSpreadPrice when the tail distance is
// below kSpreadRatio times the RMSE of the bins: the tail is then the far end
// of a wide spread with no outlying colour, whose p99.9 the squared error
// hides (EveningGlow, astronaut and coffee start at 4.0 to 4.7; the photos
// of the quality set with outliers at 5.4 and more).
constexpr int kTailMoveRounds = 12;
constexpr double kTailMovePrice = 0.01;
constexpr double kLostColorPrice = 0.05;
constexpr double kLostIsolation = 2;
constexpr double kSpreadPrice = 0.03;
constexpr double kSpreadRatio = 5;

struct Totals {
    double weight, red, green, blue;
    double error;  // weighted squared distance of the bins to the entry
};

// Bins of a chunk of an assignment's owners.
constexpr std::int32_t kOwnerChunk = 4096;

#ifdef VESK_SSE2
// Entries of a chunk whose bins are found by comparing owners in lanes.
constexpr int kScannedEntries = 4;
#endif

// Sums of the bins by owner: add(totals, i, e) adds bin i to its owner e's
// totals. With a crew, chunk k sums the entries e with e % chunks == k, each
// over the bins in bin order as on one thread: the same bits.
template <class Add>
void sumByOwner(Crew* crew, std::int32_t binCount, const std::uint8_t* owner, Totals* totals, int count,
                Add&& add) noexcept {
    const int chunks = count < crew->members() ? count : crew->members();
    std::uint8_t chunkOf[256];
    for (int e = 0; e < count; ++e) chunkOf[e] = static_cast<std::uint8_t>(e % chunks);
    crew->run(chunks, [&](int chunk) noexcept {
        Totals local[256];  // apart from the other chunks' sums, on no shared cache line
        for (int e = chunk; e < count; e += chunks) local[e] = Totals{0, 0, 0, 0, 0};
        std::int32_t i = 0;
#ifdef VESK_SSE2
        // A chunk of a few entries finds their bins sixteen owners at a
        // time; a chunk's bins are still added in bin order.
        if (count <= kScannedEntries * chunks) {
            __m128i mine[kScannedEntries];
            int entriesOfChunk = 0;
            for (int e = chunk; e < count; e += chunks) mine[entriesOfChunk++] = _mm_set1_epi8(static_cast<char>(e));
            for (; i + 16 <= binCount; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(owner + i));
                __m128i hit = _mm_cmpeq_epi8(v, mine[0]);
                for (int k = 1; k < entriesOfChunk; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, mine[k]));
                for (std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(hit)); m; m &= m - 1) {
                    const std::int32_t j = i + lowestBit(m);
                    add(local, j, owner[j]);
                }
            }
        }
#endif
        for (; i < binCount; ++i) {
            const int e = owner[i];
            if (chunkOf[e] == chunk) add(local, i, e);
        }
        for (int e = chunk; e < count; e += chunks) totals[e] = local[e];
    });
}

// One assignment through the mapping; returns false when memory runs out.
// With a crew, its members find the owners of chunks of the bins, then the
// sums by owner.
bool assign(Crew* crew, const Bin* bins, std::int32_t binCount, const Word* entries, int count,
            std::uint8_t* owner, Totals* totals, double tailScale = 0, double pullFrom = 0,
            double pull = 0) noexcept {
    // The owners of bins [begin, end): the mapping's entry for each colour,
    // by trying every entry of a small palette, or through the cell lists.
    EntryMapper mapper;
#ifdef VESK_SSE2
    std::uint32_t indices[kTriedEntries];
    for (int e = 0; e < count && e < kTriedEntries; ++e) indices[e] = static_cast<std::uint32_t>(e);
    const TriedEntries tried(entries, count < kTriedEntries ? count : kTriedEntries, indices);
    const bool tryAll = count <= kTriedEntries;
#else
    const bool tryAll = false;
#endif
    if (!tryAll && !mapper.build(entries, count)) return false;
    auto ownersOf = [&](std::int32_t begin, std::int32_t end) noexcept {
        std::int32_t i = begin;
#ifdef VESK_SSE2
        if (tryAll) {
#ifdef VESK_AVX2
            if (hasAvx2()) i = ownersTriedAvx2(bins, begin, end, entries, count, owner);
#endif
            for (; i + 4 <= end; i += 4) {
                const __m128i colors = _mm_set_epi32(static_cast<int>(bins[i + 3].color), static_cast<int>(bins[i + 2].color),
                                                     static_cast<int>(bins[i + 1].color), static_cast<int>(bins[i].color));
                const __m128i e = tried(colors);  // 0 to 7 in each lane
                const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(e, e), e);
                const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
                std::memcpy(owner + i, &four, 4);  // little-endian: lane 0 first
            }
            for (; i < end; ++i) owner[i] = static_cast<std::uint8_t>(tried.one(bins[i].color));
            return;
        }
#endif
        for (; i < end; ++i) owner[i] = static_cast<std::uint8_t>(mapper(bins[i].color));
    };
    auto add = [&](Totals* sums, std::int32_t i, int e) {
        const Bin& b = bins[i];
        Totals& t = sums[e];
        const double d = squaredDistance(b, entries[e]);
        // With tailScale, far bins pull harder: the means then favour the
        // worst-served pixels, where lost colours show.
        double w = tailScale > 0 ? b.weight * (1 + d * tailScale) : b.weight;
        // With pull, only the bins beyond pullFrom pull harder, by the share
        // of their distance beyond it: a pull on the tail alone.
        if (pull > 0 && d > pullFrom * pullFrom) w = b.weight * (1 + pull * (1 - pullFrom / std::sqrt(d)));
        t.weight += w;
        t.red += w * b.red;
        t.green += w * b.green;
        t.blue += w * b.blue;
        t.error += b.weight * d;
    };
    if (crew) {
        crew->run((binCount + kOwnerChunk - 1) / kOwnerChunk, [&](int chunk) noexcept {
            const std::int32_t begin = chunk * kOwnerChunk;
            const std::int32_t end = binCount - begin < kOwnerChunk ? binCount : begin + kOwnerChunk;
            ownersOf(begin, end);
        });
        sumByOwner(crew, binCount, owner, totals, count, add);
        return true;
    }
    for (int e = 0; e < count; ++e) totals[e] = Totals{0, 0, 0, 0, 0};
    ownersOf(0, binCount);
    for (std::int32_t i = 0; i < binCount; ++i) add(totals, i, owner[i]);
    return true;
}

// One assignment by the Euclidean nearest entry (the earliest on a tie): the
// plain k-means step, which finds a better basin than the mapping's own.
void assignNearest(Crew* crew, const Bin* bins, std::int32_t binCount, const Word* entries, int count,
                   std::uint8_t* owner, Totals* totals) noexcept {
    auto nearest = [&](const Bin& b) {
        int best = 0;
        double bestDistance = squaredDistance(b, entries[0]);
        for (int e = 1; e < count; ++e) {
            const double d = squaredDistance(b, entries[e]);
            if (d < bestDistance) bestDistance = d, best = e;
        }
        return best;
    };
    auto add = [&](Totals* sums, std::int32_t i, int best) {
        const Bin& b = bins[i];
        const double bestDistance = squaredDistance(b, entries[best]);
        Totals& t = sums[best];
        t.weight += b.weight;
        t.red += b.weight * b.red;
        t.green += b.weight * b.green;
        t.blue += b.weight * b.blue;
        t.error += b.weight * bestDistance;
    };
#ifdef VESK_SSE2
    // Two bins at a time in double lanes: the same products, sums and
    // comparisons as nearest's, so the same owners.
    double channels[3][256];
    for (int e = 0; e < count; ++e)
        channels[0][e] = redOf(entries[e]), channels[1][e] = greenOf(entries[e]), channels[2][e] = blueOf(entries[e]);
    auto nearestTwo = [&](const Bin& a, const Bin& b, std::uint8_t* to) {
        const __m128d red = _mm_set_pd(b.red, a.red), green = _mm_set_pd(b.green, a.green),
                      blue = _mm_set_pd(b.blue, a.blue);
        auto distanceTo = [&](int e) {
            const __m128d dr = _mm_sub_pd(red, _mm_set1_pd(channels[0][e]));
            const __m128d dg = _mm_sub_pd(green, _mm_set1_pd(channels[1][e]));
            const __m128d db = _mm_sub_pd(blue, _mm_set1_pd(channels[2][e]));
            return _mm_add_pd(_mm_add_pd(_mm_mul_pd(dr, dr), _mm_mul_pd(dg, dg)), _mm_mul_pd(db, db));
        };
        __m128d best = distanceTo(0);
        __m128i chosen = _mm_setzero_si128();
        for (int e = 1; e < count; ++e) {
            const __m128d d = distanceTo(e);
            const __m128d nearer = _mm_cmplt_pd(d, best);
            best = _mm_or_pd(_mm_and_pd(nearer, d), _mm_andnot_pd(nearer, best));
            const __m128i take = _mm_castpd_si128(nearer);
            chosen = _mm_or_si128(_mm_and_si128(take, _mm_set1_epi32(e)), _mm_andnot_si128(take, chosen));
        }
        to[0] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(chosen));
        to[1] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(chosen, 8)));
    };
#endif
    if (crew) {
        crew->run((binCount + kOwnerChunk - 1) / kOwnerChunk, [&](int chunk) noexcept {
            const std::int32_t begin = chunk * kOwnerChunk;
            const std::int32_t end = binCount - begin < kOwnerChunk ? binCount : begin + kOwnerChunk;
            std::int32_t i = begin;
#ifdef VESK_SSE2
            for (; i + 2 <= end; i += 2) nearestTwo(bins[i], bins[i + 1], owner + i);
#endif
            for (; i < end; ++i) owner[i] = static_cast<std::uint8_t>(nearest(bins[i]));
        });
        sumByOwner(crew, binCount, owner, totals, count, add);
        return;
    }
    for (int e = 0; e < count; ++e) totals[e] = Totals{0, 0, 0, 0, 0};
    for (std::int32_t i = 0; i < binCount; ++i) {
        const int best = nearest(bins[i]);
        owner[i] = static_cast<std::uint8_t>(best);
        add(totals, i, best);
    }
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

// Losses of removing each entry: its bins going to their next-nearest entry
// (Euclidean, as a cheap stand-in for the mapping).
void removalLosses(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, const Word* entries,
                   int count, double* loss) noexcept {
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
}

// The entry not fixed whose removal costs least, the lowest of equal ones;
// -1 when every entry is fixed.
int cheapestToGive(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, const Word* entries,
                   int count, const bool* fixed) noexcept {
    double loss[256];
    removalLosses(bins, binCount, owner, entries, count, loss);
    int cheapest = -1;
    for (int e = 0; e < count; ++e)
        if (!fixed[e] && (cheapest < 0 || loss[e] < loss[cheapest])) cheapest = e;
    return cheapest;
}

// The bin among those far(i) tells whose 3 x 3 x 3 cubes of 32 levels
// around it hold the most value(i) of them: the densest spot of them (the
// earliest bin on a tie), or -1 when none is.
template <class Far, class Value>
std::int32_t densestSeed(const Bin* bins, std::int32_t binCount, Far&& far, Value&& value) noexcept {
    double cubes[8][8][8] = {};
    for (std::int32_t i = 0; i < binCount; ++i) {
        if (!far(i)) continue;
        const Word c = bins[i].color;
        cubes[redOf(c) >> 5][greenOf(c) >> 5][blueOf(c) >> 5] += value(i);
    }
    std::int32_t seed = -1;
    double seedWeight = 0;
    for (std::int32_t i = 0; i < binCount; ++i) {
        if (!far(i)) continue;
        const Word c = bins[i].color;
        const int r = redOf(c) >> 5, g = greenOf(c) >> 5, b = blueOf(c) >> 5;
        double w = 0;
        for (int dr = r > 0 ? -1 : 0; dr <= (r < 7 ? 1 : 0); ++dr)
            for (int dg = g > 0 ? -1 : 0; dg <= (g < 7 ? 1 : 0); ++dg)
                for (int db = b > 0 ? -1 : 0; db <= (b < 7 ? 1 : 0); ++db) w += cubes[r + dr][g + dg][b + db];
        if (seed < 0 || w > seedWeight) seed = i, seedWeight = w;
    }
    return seed;
}

// A small distinct accent: the densest spot of the bins farther than
// kAccentDistance from their entry, with the far bins around it. When they
// weigh at least kAccentShare of the image, the entry whose loss costs least
// (its bins going to their next-nearest entry) moves to their mean. True
// when one moved.
constexpr double kAccentDistance = 60;
constexpr double kAccentRadius = 60;
constexpr int kAccentPasses = 3;
constexpr double kAccentShare = 0.001;
// Other bins within kAccentDistance of an accent weigh less than this share of
// it (the blend along its edge).
constexpr double kAccentIsolation = 0.25;

bool placeAccent(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, Word* entries,
                 int count, const bool* fixed) noexcept {
    if (count < 2) return false;
    double total = 0;
    for (std::int32_t i = 0; i < binCount; ++i) total += bins[i].weight;
    auto far = [&](std::int32_t i) {
        return squaredDistance(bins[i], entries[owner[i]]) > kAccentDistance * kAccentDistance;
    };
    const std::int32_t seed = densestSeed(bins, binCount, far, [&](std::int32_t i) { return bins[i].weight; });
    if (seed < 0) return false;
    // The group: the far bins within kAccentRadius of its centre, which
    // starts at the seed and moves to the group's mean (an accent spreads
    // from its shadows to its highlights; its densest spot is not its centre).
    Word centre = bins[seed].color, around = centre;
    Totals accent{0, 0, 0, 0, 0};
    for (int pass = 0; pass < kAccentPasses; ++pass) {
        around = centre;
        accent = Totals{0, 0, 0, 0, 0};
        for (std::int32_t i = 0; i < binCount; ++i) {
            const Bin& b = bins[i];
            if (!far(i) || squaredDistance(b, around) > kAccentRadius * kAccentRadius) continue;
            accent.weight += b.weight;
            accent.red += b.weight * b.red;
            accent.green += b.weight * b.green;
            accent.blue += b.weight * b.blue;
        }
        if (accent.weight <= 0) return false;
        centre = makeWord(channelOf(accent.red / accent.weight), channelOf(accent.green / accent.weight),
                          channelOf(accent.blue / accent.weight));
    }
    if (accent.weight < kAccentShare * total) return false;
    // Distinct from the rest: the other bins within kAccentDistance of the
    // group's mean weigh less than the group, so it is a colour of its own
    // and not the edge of a wider spread.
    double near = 0;
    for (std::int32_t i = 0; i < binCount; ++i) {
        const Bin& b = bins[i];
        if (squaredDistance(b, centre) > kAccentDistance * kAccentDistance) continue;
        if (!far(i) || squaredDistance(b, around) > kAccentRadius * kAccentRadius) near += b.weight;
    }
    if (near >= kAccentIsolation * accent.weight) return false;
    const int cheapest = cheapestToGive(bins, binCount, owner, entries, count, fixed);
    if (cheapest < 0) return false;
    entries[cheapest] = centre;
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


// Two means for the bins of entry e: cut at the mean of its widest channel,
// then a few two-means passes. Returns the error they remove.
double splitGain(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, int e, const Totals& t,
                 Word& lower, Word& upper) noexcept {
    if (t.weight <= 0) return 0;
    const double mean[3] = {t.red / t.weight, t.green / t.weight, t.blue / t.weight};
    double spread[3] = {0, 0, 0};
    for (std::int32_t i = 0; i < binCount; ++i) {
        if (owner[i] != e) continue;
        const Bin& b = bins[i];
        const double d[3] = {b.red - mean[0], b.green - mean[1], b.blue - mean[2]};
        for (int c = 0; c < 3; ++c) spread[c] += b.weight * d[c] * d[c];
    }
    const int axis = spread[1] >= spread[0] && spread[1] >= spread[2] ? 1 : spread[0] >= spread[2] ? 0 : 2;
    auto channel = [](const Bin& b, int c) { return c == 0 ? b.red : c == 1 ? b.green : b.blue; };
    double centres[2][3];
    bool haveCentres = false;
    double gain = 0;
    for (int pass = 0; pass < 4; ++pass) {
        Totals half[2] = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
        for (std::int32_t i = 0; i < binCount; ++i) {
            if (owner[i] != e) continue;
            const Bin& b = bins[i];
            int side;
            if (!haveCentres) {
                side = channel(b, axis) > mean[axis];
            } else {
                double d0 = 0, d1 = 0;
                for (int c = 0; c < 3; ++c) {
                    const double v = channel(b, c);
                    d0 += (v - centres[0][c]) * (v - centres[0][c]);
                    d1 += (v - centres[1][c]) * (v - centres[1][c]);
                }
                side = d1 < d0;
            }
            Totals& h = half[side];
            h.weight += b.weight;
            h.red += b.weight * b.red;
            h.green += b.weight * b.green;
            h.blue += b.weight * b.blue;
            h.error += b.weight * (b.red * b.red + b.green * b.green + b.blue * b.blue);
        }
        if (half[0].weight <= 0 || half[1].weight <= 0) return 0;
        double remaining = 0;
        for (int k = 0; k < 2; ++k) {
            const Totals& h = half[k];
            centres[k][0] = h.red / h.weight;
            centres[k][1] = h.green / h.weight;
            centres[k][2] = h.blue / h.weight;
            remaining += h.error - (h.red * h.red + h.green * h.green + h.blue * h.blue) / h.weight;
        }
        haveCentres = true;
        gain = t.error - remaining;
    }
    lower = makeWord(channelOf(centres[0][0]), channelOf(centres[0][1]), channelOf(centres[0][2]));
    upper = makeWord(channelOf(centres[1][0]), channelOf(centres[1][1]), channelOf(centres[1][2]));
    return gain;
}

double totalError(const Totals* totals, int count) noexcept {
    double e = 0;
    for (int i = 0; i < count; ++i) e += totals[i].error;
    return e;
}

// The error that the worst-served share of the weight reaches, squared
// and in whole steps of distance: the tail of the bins as mapped. Fills
// error with each bin's squared distance to its entry.
double tailError(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, const Word* entries,
                 double share, double* error) noexcept {
    double byDistance[443] = {};  // weight by whole distance, 0 to 442
    double total = 0;
    for (std::int32_t i = 0; i < binCount; ++i) {
        error[i] = squaredDistance(bins[i], entries[owner[i]]);
        const int d = static_cast<int>(std::sqrt(error[i]));
        byDistance[d < 442 ? d : 442] += bins[i].weight;
        total += bins[i].weight;
    }
    double seen = 0;
    for (int d = 442; d > 0; --d) {
        seen += byDistance[d];
        if (seen >= share * total) return static_cast<double>(d) * d;
    }
    return 0;
}

// A tail swap: the heaviest bin beyond the tail error, with the tail bins
// around it, becomes an entry in place of the entry whose loss costs least.
// False when the group is too light to matter.
bool placeTail(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, Word* entries, int count,
               const bool* fixed, double limit, const double* error) noexcept {
    // The bins beyond the limit are the candidates; the seed is the densest
    // spot of their excess error (weight times the squared distance beyond
    // the limit).
    double total = 0;
    for (std::int32_t i = 0; i < binCount; ++i) total += bins[i].weight;
    const std::int32_t seed = densestSeed(
        bins, binCount, [&](std::int32_t i) { return error[i] > limit; },
        [&](std::int32_t i) { return bins[i].weight * (error[i] - limit); });
    if (seed < 0) return false;
    Totals group{0, 0, 0, 0, 0};
    for (std::int32_t i = 0; i < binCount; ++i) {
        const Bin& b = bins[i];
        if (error[i] <= limit || squaredDistance(b, bins[seed].color) > kTailRadius * kTailRadius) continue;
        group.weight += b.weight;
        group.red += b.weight * b.red;
        group.green += b.weight * b.green;
        group.blue += b.weight * b.blue;
    }
    if (group.weight < kTailGroupShare * total) return false;
    const int cheapest = cheapestToGive(bins, binCount, owner, entries, count, fixed);
    if (cheapest < 0) return false;
    entries[cheapest] = makeWord(channelOf(group.red / group.weight), channelOf(group.green / group.weight),
                                 channelOf(group.blue / group.weight));
    return true;
}


// The distance that the worst-served share of the weight reaches, in
// quarter steps (finer than tailError, for judging small moves). Fills
// error with each bin's squared distance to its entry.
double tailDistance(const Bin* bins, std::int32_t binCount, const std::uint8_t* owner, const Word* entries,
                    double share, double* error) noexcept {
    constexpr int steps = 4 * 442 + 1;
    double byDistance[steps] = {};
    double total = 0;
    for (std::int32_t i = 0; i < binCount; ++i) {
        error[i] = squaredDistance(bins[i], entries[owner[i]]);
        const int d = static_cast<int>(4 * std::sqrt(error[i]));
        byDistance[d < steps - 1 ? d : steps - 1] += bins[i].weight;
        total += bins[i].weight;
    }
    double seen = 0;
    for (int d = steps - 1; d > 0; --d) {
        seen += byDistance[d];
        if (seen >= share * total) return d / 4.0;
    }
    return 0;
}

// Whether the worst-served bins (error beyond tail) are one lost colour:
// the densest group of them, and the other bins within kAccentDistance of
// its mean weigh less than kLostIsolation times the group.
bool tailIsLostColor(const Bin* bins, std::int32_t binCount, const double* error, double tail) noexcept {
    auto inTail = [&](std::int32_t i) { return std::sqrt(error[i]) >= tail; };
    const std::int32_t seed = densestSeed(bins, binCount, inTail, [&](std::int32_t i) { return bins[i].weight; });
    if (seed < 0) return false;
    auto inGroup = [&](std::int32_t i) {
        return inTail(i) && squaredDistance(bins[i], bins[seed].color) <= kTailRadius * kTailRadius;
    };
    Totals group{0, 0, 0, 0, 0};
    for (std::int32_t i = 0; i < binCount; ++i) {
        if (!inGroup(i)) continue;
        const Bin& b = bins[i];
        group.weight += b.weight;
        group.red += b.weight * b.red;
        group.green += b.weight * b.green;
        group.blue += b.weight * b.blue;
    }
    const Word centre = makeWord(channelOf(group.red / group.weight), channelOf(group.green / group.weight),
                                 channelOf(group.blue / group.weight));
    double near = 0;
    for (std::int32_t i = 0; i < binCount; ++i)
        if (!inGroup(i) && squaredDistance(bins[i], centre) <= kAccentDistance * kAccentDistance)
            near += bins[i].weight;
    return near < kLostIsolation * group.weight;
}

// Tail moves: first moves that lower the squared error alone, then moves
// that trade it for the tail (see kTailMoveRounds). The candidates of a
// round: each entry a step towards the mean of its worst-served bins, or of
// their densest group (alone, or with the other entries moved to their
// means after), and passes of means pulled towards far bins or the tail
// alone. False when memory runs out.
bool tailMoves(Crew* crew, const Bin* bins, std::int32_t binCount, std::uint8_t* owner, Totals* totals, Word* entries,
               int count, const bool* fixed, bool& spreadTail) noexcept {
    Array<double> error(static_cast<std::size_t>(binCount), false);
    if (!error) return false;
    if (!assign(crew, bins, binCount, entries, count, owner, totals)) return false;
    const double start = totalError(totals, count);
    double sse = start;
    double tail = tailDistance(bins, binCount, owner, entries, kTailShare, error.get());
    if (start <= 0 || tail <= 0) return true;
    double binWeight = 0;
    for (std::int32_t i = 0; i < binCount; ++i) binWeight += bins[i].weight;
    // tail / RMSE < kSpreadRatio, squared: RMSE^2 = start / (3 x binWeight).
    const bool spread = tail * tail * 3 * binWeight < kSpreadRatio * kSpreadRatio * start;
    const bool lost = tailIsLostColor(bins, binCount, error.get(), tail);
    spreadTail = spread && !lost;
    const double price = lost ? kLostColorPrice : spread ? kSpreadPrice : kTailMovePrice;
    bool errorOnly = true;
    Word best[256];
    double bestScore = 0, bestSse = 0, bestTail = 0;
    bool found = false;
    // Scores a trial palette: polish passes first move the entries other
    // than held to the means of their bins, weighted by scale or pull.
    auto consider = [&](Word* trial, int held, int polish, double scale, double pullFrom, double pull) {
        for (int pass = 0; pass < polish; ++pass) {
            if (!assign(crew, bins, binCount, trial, count, owner, totals, scale, pullFrom, pull)) return false;
            for (int e = 0; e < count; ++e) {
                const Totals& t = totals[e];
                if (e == held || fixed[e] || t.weight <= 0) continue;
                trial[e] = makeWord(channelOf(t.red / t.weight), channelOf(t.green / t.weight),
                                    channelOf(t.blue / t.weight));
            }
        }
        for (int e = 1; e < count; ++e)
            for (int f = 0; f < e; ++f)
                if (trial[e] == trial[f]) return true;  // a colour twice: fewer entries
        if (!assign(crew, bins, binCount, trial, count, owner, totals)) return false;
        const double s = totalError(totals, count);
        const double t = tailDistance(bins, binCount, owner, trial, kTailShare, error.get());
        if ((!errorOnly && t >= tail) || s > start * (1 + price)) return true;
        const double score = errorOnly ? s : s * t * t;
        if (score >= (errorOnly ? sse : sse * tail * tail) || (found && score >= bestScore)) return true;
        found = true;
        bestScore = score, bestSse = s, bestTail = t;
        for (int e = 0; e < count; ++e) best[e] = trial[e];
        return true;
    };
    for (int round = 0; round < kTailMoveRounds; ++round) {
        if (!assign(crew, bins, binCount, entries, count, owner, totals)) return false;
        tailDistance(bins, binCount, owner, entries, kTailShare, error.get());
        Totals far[256];
        double weight = 0;
        for (int e = 0; e < count; ++e) far[e] = Totals{0, 0, 0, 0, 0}, weight += totals[e].weight;
        for (std::int32_t i = 0; i < binCount; ++i) {
            if (std::sqrt(error[i]) < tail) continue;
            const Bin& b = bins[i];
            Totals& t = far[owner[i]];
            t.weight += b.weight;
            t.red += b.weight * b.red;
            t.green += b.weight * b.green;
            t.blue += b.weight * b.blue;
        }
        found = false;
        for (int e = 0; e < count; ++e) {
            if (fixed[e] || far[e].weight <= 0) continue;
            double goals[2][3] = {{far[e].red / far[e].weight, far[e].green / far[e].weight,
                                   far[e].blue / far[e].weight},
                                  {0, 0, 0}};
            int goalCount = 1;
            auto inTail = [&](std::int32_t i) { return owner[i] == e && std::sqrt(error[i]) >= tail; };
            const std::int32_t seed = densestSeed(bins, binCount, inTail, [&](std::int32_t i) {
                return bins[i].weight * (error[i] - tail * tail);
            });
            Totals group{0, 0, 0, 0, 0};
            for (std::int32_t i = 0; seed >= 0 && i < binCount; ++i) {
                if (!inTail(i) || squaredDistance(bins[i], bins[seed].color) > kTailRadius * kTailRadius) continue;
                const Bin& b = bins[i];
                group.weight += b.weight;
                group.red += b.weight * b.red;
                group.green += b.weight * b.green;
                group.blue += b.weight * b.blue;
            }
            if (group.weight > 0 && group.weight < far[e].weight) {
                goals[1][0] = group.red / group.weight;
                goals[1][1] = group.green / group.weight;
                goals[1][2] = group.blue / group.weight;
                goalCount = 2;
            }
            // Copies of entries, not the trials of the loop: the polish and the
            // scoring move the tail bins' owners under the loop.
            for (int k = 0; k < goalCount; ++k)
                for (double step : {0.0625, 0.125, 0.25})
                    for (int polish : {0, 2}) {
                        Word trial[256];
                        for (int f = 0; f < count; ++f) trial[f] = entries[f];
                        const Word w = entries[e];
                        trial[e] = makeWord(channelOf(redOf(w) + step * (goals[k][0] - redOf(w))),
                                            channelOf(greenOf(w) + step * (goals[k][1] - greenOf(w))),
                                            channelOf(blueOf(w) + step * (goals[k][2] - blueOf(w))));
                        if (trial[e] == w) continue;
                        if (!consider(trial, e, polish, 0, 0, 0)) return false;
                    }
        }
        {
            Word trial[256];
            for (int f = 0; f < count; ++f) trial[f] = entries[f];
            const double scale = weight / (kSmallTailFactor * sse);
            if (!consider(trial, -1, kTailPasses, scale, 0, 0)) return false;
        }
        for (double pull : {30.0, 100.0})
            for (double from : {0.8, 0.9}) {
                Word trial[256];
                for (int f = 0; f < count; ++f) trial[f] = entries[f];
                if (!consider(trial, -1, kTailPasses, 0, from * tail, pull)) return false;
            }
        if (!found) {
            if (!errorOnly) break;
            errorOnly = false;
            continue;
        }
        for (int e = 0; e < count; ++e) entries[e] = best[e];
        sse = bestSse, tail = bestTail;
        if (sse <= 0 || tail <= 0) break;  // nothing left to bring in
    }
    return assign(crew, bins, binCount, entries, count, owner, totals);
}

}  // namespace

bool refineEntries(const Bin* bins, std::int32_t binCount, Word* entries, int count, bool& spreadTail,
                   Crew* crew) noexcept {
    spreadTail = false;
    Array<std::uint8_t> owner(static_cast<std::size_t>(binCount), false);
    Array<double> cost(static_cast<std::size_t>(binCount), false);
    if (!owner || !cost) return false;
    Totals totals[256];
    auto lloyd = [&]() {
        for (int pass = 0; pass < kLloydPasses; ++pass) {
            if (!assign(crew, bins, binCount, entries, count, owner.get(), totals)) return false;
            if (!moveToMeans(totals, entries, count)) break;
        }
        return assign(crew, bins, binCount, entries, count, owner.get(), totals);
    };
    for (int pass = 0; pass < kNearestPasses; ++pass) {
        assignNearest(crew, bins, binCount, entries, count, owner.get(), totals);
        if (!moveToMeans(totals, entries, count)) break;
    }
    for (int round = 0; round <= kRepairRounds; ++round) {
        if (!lloyd()) return false;
        if (round == kRepairRounds || !reviveDead(bins, binCount, owner.get(), totals, entries, count, cost))
            break;
    }
    // Swaps out of the local optimum: the entry whose loss costs least goes,
    // the entry of largest error splits in two; kept when the error of the
    // mapped bins falls.
    for (int trial = 0; trial < kSwapTrials && count >= 3; ++trial) {
        double loss[256];
        removalLosses(bins, binCount, owner.get(), entries, count, loss);
        int split = 0;
        for (int e = 1; e < count; ++e)
            if (totals[e].error > totals[split].error) split = e;
        int gone = -1;
        for (int e = 0; e < count; ++e)
            if (e != split && (gone < 0 || loss[e] < loss[gone])) gone = e;
        Word lower = 0, upper = 0;
        const double gain = splitGain(bins, binCount, owner.get(), split, totals[split], lower, upper);
        if (gain <= loss[gone]) break;
        const double before = totalError(totals, count);
        Word saved[256];
        for (int e = 0; e < count; ++e) saved[e] = entries[e];
        entries[split] = lower;
        entries[gone] = upper;
        if (!lloyd()) return false;
        if (totalError(totals, count) < before) continue;
        for (int e = 0; e < count; ++e) entries[e] = saved[e];
        if (!assign(crew, bins, binCount, entries, count, owner.get(), totals)) return false;
        break;
    }
    // Tail passes: the means weighted towards far bins.
    {
        double weight = 0, error = 0;
        for (int e = 0; e < count; ++e) weight += totals[e].weight, error += totals[e].error;
        const double factor = count <= kSmallCount ? kSmallTailFactor : kTailFactor;
        const double scale = error > 0 ? weight / (factor * error) : 0;
        for (int pass = 0; pass < kTailPasses && scale > 0; ++pass) {
            if (!assign(crew, bins, binCount, entries, count, owner.get(), totals, scale)) return false;
            if (!moveToMeans(totals, entries, count)) break;
        }
        if (!assign(crew, bins, binCount, entries, count, owner.get(), totals)) return false;
    }
    // Accents, one at a time; an entry placed on an accent stays.
    bool fixed[256] = {};
    for (int a = 0; a < kMaxAccents && a < count / 2; ++a) {
        Word before[256];
        for (int e = 0; e < count; ++e) before[e] = entries[e];
        if (!placeAccent(bins, binCount, owner.get(), entries, count, fixed)) break;
        for (int e = 0; e < count; ++e)
            if (entries[e] != before[e]) fixed[e] = true;
        if (!lloyd()) return false;
    }
    // Tail swaps: kept when the worst-served tenth of a percent gets closer
    // at a small price in the squared error.
    if (count >= 4) {
        Array<double> error(static_cast<std::size_t>(binCount), false);
        if (!error) return false;
        const double price = count <= kSmallCount ? kSmallTailPrice : kTailPrice;
        for (int trial = 0; trial < kTailTrials; ++trial) {
            const double tail = tailError(bins, binCount, owner.get(), entries, kTailShare, error.get());
            const double limit = tailError(bins, binCount, owner.get(), entries, kTailReach, error.get());
            const double before = totalError(totals, count);
            Word saved[256];
            for (int e = 0; e < count; ++e) saved[e] = entries[e];
            if (!placeTail(bins, binCount, owner.get(), entries, count, fixed, limit, error.get())) break;
            if (!lloyd()) return false;
            const double after = tailError(bins, binCount, owner.get(), entries, kTailShare, error.get());
            if (after < tail && totalError(totals, count) <= before * (1 + price)) continue;
            for (int e = 0; e < count; ++e) entries[e] = saved[e];
            if (!assign(crew, bins, binCount, entries, count, owner.get(), totals)) return false;
            break;
        }
    }
    if (count <= kSmallCount && !tailMoves(crew, bins, binCount, owner.get(), totals, entries, count, fixed, spreadTail))
        return false;
    makeDistinct(bins, binCount, entries, count);
    return true;
}

}  // namespace fine
}  // namespace vesk
