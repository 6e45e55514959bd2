// Spot absorption: regions visited from the smallest up, each judged against
// its neighbour of the nearest colour and merged with it when the spot rule
// says so; then the colours go back into the image. The order is sorted once
// and never again, so a region that grows ahead of its place is met there.
#include <cstddef>
#include <limits>

#include "core/color.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "spots/remover.h"

namespace vesk {

namespace {

// The spot rule joins a pair whose size times distance stays below
// spotFactor times max(435, 15 sizeUnit): a fixed floor of 15 * 29, so that
// small images (a sizeUnit of 29 or less) still lose their specks, and above
// it 15 distance steps to a size unit.
constexpr std::int64_t kSpotFloor = 435;
constexpr double kFifteenth = 0.06666666666666667;  // 1 / 15 rounded to double

}  // namespace

bool SpotRemover::removeSpots(JagWork* jags) noexcept {
    if (!ready_) return false;
    if (!prepareVisits()) return false;
    absorbSpots();
    writeBack(jags);
    return true;
}

bool SpotRemover::orderBySize() noexcept {
    order_.reset();
    const std::size_t n = static_cast<std::size_t>(regionCount_);
    // In chunks on the crew (one on a thread of its own, and for a list of
    // one, which a pass would give to its first chunk alone): every pass
    // below gives the same list whatever the chunks.
    constexpr int kBits = 11;
    constexpr std::int32_t kBuckets = 1 << kBits;
    const int chunks = crew_ != nullptr && n > 1 ? bands_ : 1;
    Array<NodeId> spare(n, false);
    Array<std::int32_t> counts(static_cast<std::size_t>(chunks) * kBuckets, false);
    if (!order_.allocate(n, false) || !spare || !counts) {
        order_.reset();
        ready_ = false;
        return false;
    }
    // The list of regions runs in reverse order of making: live regions by
    // descending pool position. Each chunk of the pool counts its live
    // regions, and so knows where its part of the list starts.
    std::int32_t live[kMaxThreads + 1] = {};
    std::int32_t largestOf[kMaxThreads] = {};
    const NodeId slots = regionSlots_;
    inBands(chunks, slots, [&](std::int32_t from, std::int32_t end, int chunk) noexcept {
        std::int32_t count = 0;
        std::int32_t largest = 0;
        for (std::int32_t j = from; j < end; ++j) {
            const std::int32_t size = near_[slots - 1 - j].size;
            count += size > 0;
            if (size > largest) largest = size;
        }
        live[chunk + 1] = count;
        largestOf[chunk] = largest;
        return true;
    });
    std::int32_t largest = 0;
    for (int c = 0; c < chunks; ++c) {
        live[c + 1] += live[c];
        if (largestOf[c] > largest) largest = largestOf[c];
    }
    inBands(chunks, slots, [&](std::int32_t from, std::int32_t end, int chunk) noexcept {
        std::int32_t place = live[chunk];
        for (std::int32_t j = from; j < end; ++j)
            if (near_[slots - 1 - j].size > 0) order_[static_cast<std::size_t>(place++)] = slots - 1 - j;
        return true;
    });

    // Stable least-significant-digit radix sort on the size, 11 bits a pass:
    // equal sizes keep the list order, whatever the platform. Each chunk of
    // the list counts its digits; a digit's entries then go first from
    // chunk 0, then chunk 1, ..., which keeps every chunk's order.
    const std::int32_t total = static_cast<std::int32_t>(n);
    NodeId* from = order_.get();
    NodeId* to = spare.get();
    for (int shift = 0; shift < 31 && (largest >> shift) > 0; shift += kBits) {
        inBands(chunks, total, [&](std::int32_t first, std::int32_t end, int chunk) noexcept {
            std::int32_t* mine = counts.get() + static_cast<std::size_t>(chunk) * kBuckets;
            for (std::int32_t b = 0; b < kBuckets; ++b) mine[b] = 0;
            for (std::int32_t k = first; k < end; ++k) ++mine[(near_[from[k]].size >> shift) & (kBuckets - 1)];
            return true;
        });
        std::int32_t sum = 0;
        for (std::int32_t b = 0; b < kBuckets; ++b)
            for (int c = 0; c < chunks; ++c) {
                std::int32_t& at = counts[static_cast<std::size_t>(c) * kBuckets + static_cast<std::size_t>(b)];
                const std::int32_t count = at;
                at = sum;
                sum += count;
            }
        inBands(chunks, total, [&](std::int32_t first, std::int32_t end, int chunk) noexcept {
            std::int32_t* starts = counts.get() + static_cast<std::size_t>(chunk) * kBuckets;
            for (std::int32_t k = first; k < end; ++k)
                to[starts[(near_[from[k]].size >> shift) & (kBuckets - 1)]++] = from[k];
            return true;
        });
        NodeId* t = from;
        from = to;
        to = t;
    }
    inBands(chunks, total, [&](std::int32_t first, std::int32_t end, int) noexcept {
        for (std::int32_t k = first; k < end; ++k) {
            if (from != order_.get()) order_[static_cast<std::size_t>(k)] = from[k];
            regions_[order_[static_cast<std::size_t>(k)]].index = k;
        }
        return true;
    });
    return true;
}

void SpotRemover::absorbSpots() noexcept {
    if (bands_ > 1 && !scanning_ && absorbInBands()) return;
    const std::int32_t n = regionCount_;
    for (std::int32_t i = 0; i < n; ++i) {
        if (!scanning_) prefetchVisit(i, n);
        const NodeId r = order_[i];
        const NodeId neighbour = findAbsorber(r);
        if (neighbour == kNone) continue;
        if (!scanning_) dropContact(r, neighbour);
        if (near_[r].size > near_[neighbour].size) {
            // r takes over the neighbour's place and is met there again.
            regions_[r].index = regions_[neighbour].index;
            order_[regions_[neighbour].index] = r;
            mergeRegions(r, neighbour);
        } else {
            mergeRegions(neighbour, r, true);
        }
    }
}

void SpotRemover::prefetchVisit(std::int32_t i, std::int32_t n) noexcept {
    // Visits jump about the pools: what a visit a few places ahead will read
    // is asked for now, in the order the pointers lead, so the waits overlap.
    if (i + 24 < n) {
        prefetch(&regions_[order_[i + 24]]);
        prefetch(&near_[order_[i + 24]]);
    }
    if (i + 12 < n) {
        const NodeId e = regions_[order_[i + 12]].contacts;
        if (e != kNone) {
            prefetch(&contacts_[e]);
            prefetch(&contacts_[e] + 4);
        }
    }
    if (i + 4 < n) {
        NodeId e = regions_[order_[i + 4]].contacts;
        for (int k = 0; k < 8 && e != kNone; ++k) {
            const NodeId other = contacts_[e].region;
            prefetch(&parent_[other]);
            prefetch(&near_[other]);
            prefetch(&regions_[other]);
            e = contacts_[e].next;
        }
    }
}

void SpotRemover::dropContact(NodeId region, NodeId neighbour) noexcept {
    // The visit just folded the chain to one contact per live neighbour, so
    // at most one names the neighbour, and the chain is still in cache. Once
    // the two are one, that contact would lead into the region itself and be
    // dropped by the next visit, after the chain has gone cold.
    Region& self = regions_[region];
    NodeId* link = &self.contacts;
    NodeId previous = kNone;
    for (NodeId e = self.contacts; e != kNone; e = contacts_[e].next) {
        if (contacts_[e].region == neighbour) {
            *link = contacts_[e].next;
            if (self.lastContact == e) self.lastContact = previous;
            return;
        }
        link = &contacts_[e].next;
        previous = e;
    }
}

NodeId SpotRemover::findAbsorber(NodeId region) noexcept {
    std::int32_t distance = 0;
    const NodeId best = scanning_ ? nearestByScan(region, distance) : nearestByContacts(region, distance);
    if (best == kNone) return kNone;
    const std::int32_t own = near_[region].size;
    const std::int32_t s = own < near_[best].size ? own : near_[best].size;
    return isSpot(distance, s) ? best : kNone;
}

NodeId SpotRemover::nearestByScan(NodeId region, std::int32_t& bestDistance) noexcept {
    // The border scan itself, over the region's chain of runs: per run the
    // left pixel, the runs facing it below and above (one stretch each, met
    // at its first pixel over the run, from the run's first facing runs),
    // the right pixel. The key is the run's
    // place in raster order and the place in its scan.
    const std::uint32_t c = near_[region].color;
    const std::uint64_t keySpan = 2 * static_cast<std::uint64_t>(width_) + 2;
    NodeId best = kNone;
    bestDistance = 255000;
    std::uint64_t bestKey = std::numeric_limits<std::uint64_t>::max();
    NodeId lastSeen = kNone;  // neighbours come in stretches: reuse the distance
    std::int32_t lastDistance = 0;
    // A run that meets no other region never will (regions only grow), so
    // it leaves the chain: revisits of a growing region cost its border only.
    Region& self = regions_[region];
    NodeId* link = &self.contacts;
    NodeId tail = kNone;
    bool outside = false;
    for (NodeId k = self.contacts; k != kNone;) {
        outside = false;
        const std::int32_t first = runs_[k].first;
        const std::int32_t last = runs_[k].last;
        const std::int32_t y = first / width_;
        const std::int32_t rowStart = y * width_;
        const std::int32_t length = last - first + 1;
        const std::uint64_t base = static_cast<std::uint64_t>(k) * keySpan;
        auto examine = [&](NodeId run, std::int32_t place) {
            const NodeId other = rootOf(joinedTo_[run]);
            if (other == region) return;
            outside = true;
            if (other != lastSeen) {
                lastSeen = other;
                lastDistance = euclideanColorDistance(c, near_[other].color);
            }
            const std::uint64_t key = base + static_cast<std::uint64_t>(place);
            if (lastDistance < bestDistance || (lastDistance == bestDistance && key < bestKey)) {
                best = other;
                bestDistance = lastDistance;
                bestKey = key;
            }
        };
        auto facing = [&](std::int32_t d, std::int32_t offset) {
            const std::int32_t y2 = y + d;
            const NodeId end = rowRuns_[static_cast<std::size_t>(y2) + 1];
            const std::int32_t shift = d * width_;
            for (NodeId j = facing_[2 * static_cast<std::size_t>(k) + (d < 0)];
                 j < end && runs_[j].first - shift <= last; ++j) {
                const std::int32_t at = runs_[j].first - shift > first ? runs_[j].first - shift : first;
                examine(j, offset + (at - first));
            }
        };
        if (first > rowStart) examine(k - 1, 0);
        if (y + 1 < height_) facing(1, 1);
        if (y >= 1) facing(-1, 1 + length);
        if (last < rowStart + width_ - 1) examine(k + 1, 1 + 2 * length);
        const NodeId next = runNext_[k];
        if (outside) {
            link = &runNext_[k];
            tail = k;
        } else {
            *link = next;
        }
        k = next;
    }
    self.lastContact = tail;
    return best;
}

NodeId SpotRemover::nearestByContacts(NodeId region, std::int32_t& bestDistance) noexcept {
    // The nearest colour wins; among equal distances, the neighbour the
    // border scan meets first, which is the smallest key. Contacts whose
    // neighbour has been absorbed are read through the links; those that now
    // lead into the region itself or repeat a neighbour leave the chain, the
    // repeat's key folded into the one kept.
    Region& self = regions_[region];
    const std::uint32_t c = near_[region].color;
    const NodeId visit = ++visits_;
    Nearest nearest;
    NodeId* link = &self.contacts;
    NodeId tail = kNone;
    for (NodeId e = self.contacts; e != kNone;) {
        Contact& contact = contacts_[e];
        const NodeId next = contact.next;
        const NodeId other = rootOf(contact.region);
        if (other == region) {
            *link = next;
            e = next;
            continue;
        }
        const std::uint32_t key = contact.key;
        Near& neighbour = near_[other];
        if (neighbour.seenAt == visit) {
            Contact& kept = contacts_[neighbour.seenSlot];
            if (key < kept.key) kept.key = key;
            *link = next;
        } else {
            neighbour.seenAt = visit;
            neighbour.seenSlot = e;
            contact.region = other;
            link = &contact.next;
            tail = e;
        }
        nearest.offer(other, euclideanColorDistance(c, neighbour.color), key);
        e = next;
    }
    self.lastContact = tail;
    bestDistance = nearest.distance;
    return nearest.region;
}

bool SpotRemover::isSpot(std::int32_t distance, std::int32_t size) const noexcept {
    if (distance <= colorThreshold_) return true;
    if (static_cast<std::int64_t>(distance) * size < kSpotFloor * spotFactor_) return true;
    // Evaluated as written, in double: (size / sizeUnit) * distance / 15. A
    // sizeUnit of 0 makes the quotient infinite, and infinity times a distance
    // of 0 not a number, which compares false: such a pair is joined.
    const double quotient = sizeUnit_ != 0 ? static_cast<double>(size) / sizeUnit_
                                           : std::numeric_limits<double>::infinity();
    const double x = quotient * distance * kFifteenth;
    return !(x >= spotFactor_);
}

void SpotRemover::writeBack(JagWork* jags) noexcept {
    // Every region first takes its final colour (a root keeps its own), so
    // that the runs read it without following links; then the runs in pool
    // order, which are the image in raster order, in row bands. A run whose
    // region kept its colour is left as it is. Both on one crew, and the jag
    // pass after them when given; the links only read, so that chunks of
    // regions can follow them at once.
    onCrew([this, jags]() noexcept {
        inBands(crew_ != nullptr ? cuts_ : 1, regionSlots_, [&](std::int32_t from, std::int32_t end, int) noexcept {
            for (NodeId r = from; r < end; ++r) {
                NodeId root = parent_[r];
                if (root == r) continue;
                while (parent_[root] != root) root = parent_[root];
                near_[r].color = near_[root].color;
            }
            return true;
        });
        inBands(cuts_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int) noexcept {
            const NodeId end = rowRuns_[static_cast<std::size_t>(endRow)];
            for (NodeId k = rowRuns_[static_cast<std::size_t>(firstRow)]; k < end; ++k) {
                const std::uint32_t color = near_[joinedTo_[k]].color;
                if (runs_[k].color == color) continue;
                for (std::int32_t p = runs_[k].first; p <= runs_[k].last; ++p) pixels_[p] = color;
            }
            return true;
        });
        if (jags != nullptr) {
            jags->crew = crew_;
            smoothJags(pixels_, width_, height_, *jags);
            jags->crew = nullptr;
        }
        return true;
    });
}

}  // namespace vesk
