// Contacts: every region's neighbours, each with the place where a scan of
// the region's border first meets it, gathered in one sweep after labelling. A
// visit of absorption then reads a region's contacts instead of its border,
// so a region that grows and is visited again costs its number of
// neighbours, not its size.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/parallel.h"
#include "spots/remover.h"

namespace vesk {

namespace {

// The border scan of every run of rows [firstRow, endRow), in raster order:
// per run the left pixel, the row below, the row above and the right pixel.
// The rows below and above are met in stretches, one per facing run, walked
// side by side with the run's own row. meet(run, facing) is called for each
// place with the run it shows; false from it ends the walk.
template <class Meet>
void walkPlaces(const Run* runs, const NodeId* rowRuns, std::int32_t width, std::int32_t height,
                std::int32_t firstRow, std::int32_t endRow, Meet&& meet) noexcept {
    for (std::int32_t y = firstRow; y < endRow; ++y) {
        const std::int32_t rowStart = y * width;
        const NodeId rowEnd = rowRuns[static_cast<std::size_t>(y) + 1];
        NodeId below = rowEnd;  // first run below that may face the current run
        const NodeId belowEnd = y + 1 < height ? rowRuns[static_cast<std::size_t>(y) + 2] : rowEnd;
        NodeId above = y > 0 ? rowRuns[static_cast<std::size_t>(y) - 1] : 0;
        const NodeId aboveEnd = rowRuns[static_cast<std::size_t>(y)];
        for (NodeId k = rowRuns[static_cast<std::size_t>(y)]; k < rowEnd; ++k) {
            const std::int32_t first = runs[k].first;
            const std::int32_t last = runs[k].last;
            if (first > rowStart && !meet(k, k - 1)) return;
            if (y + 1 < height) {
                while (runs[below].last < first + width) ++below;
                for (NodeId j = below; j < belowEnd && runs[j].first - width <= last; ++j)
                    if (!meet(k, j)) return;
            }
            if (y > 0) {
                while (runs[above].last < first - width) ++above;
                for (NodeId j = above; j < aboveEnd && runs[j].first + width <= last; ++j)
                    if (!meet(k, j)) return;
            }
            if (last < rowStart + width - 1 && !meet(k, k + 1)) return;
        }
    }
}

// A band's memory of each region's last two neighbours, for regions that
// may reach into other bands: a small table by region number, where a
// region that loses its entry only records some repeats again.
struct BandSeen {
    NodeId owner;
    NodeId latest;
    NodeId before;
};
constexpr NodeId kBandSeenMask = 4095;

}  // namespace

// A contact as the sweep meets it: the neighbour and the region that meets
// it; its place in the sweep is its key.
struct Met {
    NodeId region;
    NodeId owner;
};

bool SpotRemover::collectContacts() noexcept {
    // The border scan of every region at once (walkPlaces). Restricted to
    // one region this is the region's own scan in raster order, so its
    // contacts come in ascending scan order and the first contact with a
    // neighbour is the one met first. Later ones are left out when they
    // repeat one of the region's last two neighbours (the two sides of a
    // strip); other repeats are folded by the first visit. Contacts are
    // listed in the order they are met, which is the order of their places
    // in the scans, so their place in that list is their key. On one
    // thread that is one sweep, the list growing by half when full; in row
    // bands, and where runs are so short that the budget may well not hold
    // (raw photos), the contacts are counted first and the list is made
    // after. The list and the pool laid out from it stay within the budget
    // together; past it the runs are chained for scanning instead.
    const std::int64_t mostBytes = contactBudget_ < 0 ? 0 : contactBudget_;
    std::size_t most =
        static_cast<std::size_t>(mostBytes / static_cast<std::int64_t>(sizeof(Met) + sizeof(Contact)));
    if (most > static_cast<std::size_t>(INT32_MAX)) most = static_cast<std::size_t>(INT32_MAX);
    if (most == 0) return chainRuns();
    inBands(crew_ != nullptr ? cuts_ : 1, regionSlots_, [&](std::int32_t from, std::int32_t end, int) noexcept {
        for (NodeId r = from; r < end; ++r) {
            Region& region = regions_[r];
            region.contacts = 0;  // counts the region's contacts until they are laid out
            region.lastContact = near_[r].seenAt = near_[r].seenSlot = kNone;
        }
        return true;
    });
    if (cuts_ > 1 || runCount_ > pixelCount_ / 2) return collectInBands(most);

    std::size_t capacity = 2 * static_cast<std::size_t>(runCount_) + 16;
    if (capacity > most) capacity = most;
    Array<Met> met;
    if (!met.allocate(capacity, false)) return false;
    std::size_t count = 0;
    bool overBudget = false;
    bool outOfMemory = false;
    // Room for one more contact; false ends the sweep.
    auto room = [&]() noexcept {
        if (count < capacity) return true;
        // At most `most` entries, so that the longest list and its pool fit
        // the budget, and so do the old and the new list while one is copied.
        std::size_t grown = capacity + capacity / 2 + 16;
        if (grown > most) grown = most;
        if (grown <= capacity) {
            overBudget = true;
            return false;
        }
        Array<Met> larger;
        if (!larger.allocate(grown, false)) {
            outOfMemory = true;
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) larger[i] = met[i];
        met = std::move(larger);
        capacity = grown;
        return true;
    };
    // Two more of each region's recent neighbours than its record holds:
    // regions along a border with three or four others meet them in turn.
    Array<NodeId> older;
    if (!older.allocate(2 * static_cast<std::size_t>(regionSlots_), false)) return false;
    for (std::size_t i = 0; i < older.size(); ++i) older[i] = kNone;
    walkPlaces(runs_.get(), rowRuns_.get(), width_, height_, 0, height_, [&](NodeId k, NodeId run) noexcept {
        const NodeId owner = joinedTo_[k];
        const NodeId other = joinedTo_[run];
        Near& seen = near_[owner];
        NodeId* old = &older[2 * static_cast<std::size_t>(owner)];
        if (other == owner || other == seen.seenAt || other == seen.seenSlot || other == old[0] || other == old[1])
            return true;
        if (!room()) return false;
        old[1] = old[0];
        old[0] = seen.seenSlot;
        seen.seenSlot = seen.seenAt;
        seen.seenAt = other;
        met[count] = Met{other, owner};
        ++count;
        ++regions_[owner].contacts;
        return true;
    });
    if (outOfMemory) return false;
    if (overBudget) {
        met.reset();
        return chainRuns();
    }
    return layOutContacts(met.get(), count);
}

bool SpotRemover::collectInBands(std::size_t most) noexcept {
    // Each band sweeps its rows and writes what it meets at its own place in
    // the list: with few runs a pixel, into room for every place its rows
    // hold; otherwise (raw photos) after a first sweep that counts, which
    // makes the same choices. A region whose runs all lie in one band is met
    // by that band alone: it keeps its last four neighbours in its own
    // records, as on one thread (raw photos keep to the tables: the two more
    // would cost them 8 bytes a pixel), and that band counts and lays out its
    // contacts. A region spanning bands has a band's small table for its
    // recent neighbours, and each band counts its contacts with it in a
    // table of its own, from which every band learns where its share goes.
    const std::uint8_t* spans = spans_.size() > 0 ? spans_.get() : nullptr;  // none: one band
    const std::size_t spanned = spans != nullptr ? static_cast<std::size_t>(spanningCount_) : 0;
    // A spanning region's place in their list, where every band reads it.
    auto spanningIndex = [&](NodeId r) noexcept { return spans != nullptr && spans[r] != 0 ? near_[r].seenSlot : kNone; };
    for (std::size_t i = 0; i < spanned; ++i) near_[spanningRegions_[i]].seenSlot = static_cast<NodeId>(i);
    std::size_t first[kMaxThreads + 1] = {};  // where each band's contacts go in the list
    std::size_t counts[kMaxThreads] = {};
    bool direct = runCount_ <= pixelCount_ / 2;
    if (direct) {
        // A run's scan meets at most its two ends and one place per facing
        // run; facing runs of two rows are at most the runs of both.
        auto runsIn = [&](std::int32_t y) noexcept {
            return static_cast<std::size_t>(rowRuns_[static_cast<std::size_t>(y) + 1] -
                                            rowRuns_[static_cast<std::size_t>(y)]);
        };
        for (int b = 0; b < cuts_; ++b) {
            std::size_t room = 0;
            for (std::int32_t y = rowCut_[b]; y < rowCut_[b + 1]; ++y) {
                room += 2 * runsIn(y);
                if (y + 1 < height_) room += runsIn(y) + runsIn(y + 1);
                if (y > 0) room += runsIn(y) + runsIn(y - 1);
            }
            first[b + 1] = first[b] + room;
        }
        direct = first[cuts_] <= most;
    }
    Array<NodeId> older;
    if (runCount_ <= pixelCount_ / 2 && !older.allocate(2 * static_cast<std::size_t>(regionSlots_), false))
        return false;
    Array<NodeId> tally;  // per band and spanning region: its contacts, then where they go
    if (!tally.allocate(spanned * static_cast<std::size_t>(cuts_) + 1, true)) return false;
    auto sweep = [&](std::int32_t firstRow, std::int32_t endRow, int band, auto&& record) noexcept {
        if (older)
            for (NodeId r = regionBase_[band]; r < regionBase_[band + 1]; ++r) {
                if (spans != nullptr && spans[r] != 0) continue;
                near_[r].seenAt = near_[r].seenSlot = kNone;
                older[2 * static_cast<std::size_t>(r)] = older[2 * static_cast<std::size_t>(r) + 1] = kNone;
            }
        BandSeen seen[kBandSeenMask + 1];
        for (BandSeen& s : seen) s = BandSeen{kNone, kNone, kNone};
        walkPlaces(runs_.get(), rowRuns_.get(), width_, height_, firstRow, endRow, [&](NodeId k, NodeId run) noexcept {
            const NodeId owner = joinedTo_[k];
            const NodeId other = joinedTo_[run];
            if (other == owner) return true;
            const NodeId index = spanningIndex(owner);
            if (older && index == kNone) {
                Near& mine = near_[owner];
                NodeId* old = &older[2 * static_cast<std::size_t>(owner)];
                if (other == mine.seenAt || other == mine.seenSlot || other == old[0] || other == old[1]) return true;
                old[1] = old[0];
                old[0] = mine.seenSlot;
                mine.seenSlot = mine.seenAt;
                mine.seenAt = other;
                record(owner, other, index);
                return true;
            }
            BandSeen& s = seen[owner & kBandSeenMask];
            if (s.owner != owner) s = BandSeen{owner, kNone, kNone};
            if (other == s.latest || other == s.before) return true;
            s.before = s.latest;
            s.latest = other;
            record(owner, other, index);
            return true;
        });
    };
    if (!direct) {
        forRunBands([&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
            std::size_t n = 0;
            sweep(firstRow, endRow, band, [&](NodeId, NodeId, NodeId) noexcept { ++n; });
            first[band + 1] = n;
            return true;
        });
        for (int b = 0; b < cuts_; ++b) first[b + 1] += first[b];
        if (first[cuts_] > most) return chainRuns();
    }
    Array<Met> met;
    if (!met.allocate(first[cuts_] > 0 ? first[cuts_] : 1, false)) return false;
    forRunBands([&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        std::size_t at = first[band];
        NodeId* mine = tally.get() + static_cast<std::size_t>(band) * spanned;
        sweep(firstRow, endRow, band, [&](NodeId owner, NodeId other, NodeId index) noexcept {
            if (index == kNone)
                ++regions_[owner].contacts;
            else
                ++mine[index];
            met[at] = Met{other, owner};
            ++at;
        });
        counts[band] = at - first[band];
        return true;
    });
    older.reset();
    // The contacts' keys: their places in the bands' lists end to end.
    std::size_t keyBase[kMaxThreads + 1] = {};
    for (int b = 0; b < cuts_; ++b) keyBase[b + 1] = keyBase[b] + counts[b];
    const std::size_t count = keyBase[cuts_];
    if (count > most) {
        met.reset();
        return chainRuns();
    }
    for (std::size_t i = 0; i < spanned; ++i) {
        NodeId sum = 0;
        for (int b = 0; b < cuts_; ++b) sum += tally[static_cast<std::size_t>(b) * spanned + i];
        regions_[spanningRegions_[i]].contacts = sum;
    }
    Array<Contact> laid;
    if (!laid.allocate(count > 0 ? count : 1, false)) return false;
    startStretches();
    for (std::size_t i = 0; i < spanned; ++i) {
        NodeId at = near_[spanningRegions_[i]].seenSlot;
        for (int b = 0; b < cuts_; ++b) {
            NodeId& n = tally[static_cast<std::size_t>(b) * spanned + i];
            const NodeId c = n;
            n = at;
            at += c;
        }
        near_[spanningRegions_[i]].seenSlot = static_cast<NodeId>(i);  // read by every band below
    }
    forRunBands([&](std::int32_t, std::int32_t, int band) noexcept {
        NodeId* mine = tally.get() + static_cast<std::size_t>(band) * spanned;
        const std::size_t from = first[band];
        for (std::size_t i = from; i < from + counts[band]; ++i) {
            const NodeId owner = met[i].owner;
            const NodeId index = spanningIndex(owner);
            const NodeId at = index == kNone ? near_[owner].seenSlot++ : mine[index]++;
            laid[static_cast<std::size_t>(at)] =
                Contact{met[i].region, at + 1, static_cast<std::uint32_t>(keyBase[band] + (i - from))};
        }
        return true;
    });
    inBands(cuts_, regionSlots_, [&](std::int32_t from, std::int32_t end, int) noexcept {
        for (NodeId r = from; r < end; ++r)
            if (regions_[r].lastContact != kNone) laid[static_cast<std::size_t>(regions_[r].lastContact)].next = kNone;
        return true;
    });
    contacts_ = std::move(laid);
    return true;
}

void SpotRemover::startStretches() noexcept {
    // Each region's contacts get one stretch of the pool, in visiting order
    // once there is one, so that absorption reads the pool front to back.
    // On the crew, each chunk of places sums its regions' contacts first.
    const bool ordered = order_.size() == static_cast<std::size_t>(regionSlots_);
    const int chunks = crew_ != nullptr ? cuts_ : 1;
    NodeId starts[kMaxThreads + 1] = {};
    if (chunks > 1) {
        inBands(chunks, regionSlots_, [&](std::int32_t from, std::int32_t end, int chunk) noexcept {
            NodeId sum = 0;
            for (NodeId place = from; place < end; ++place) sum += regions_[ordered ? order_[place] : place].contacts;
            starts[chunk + 1] = sum;
            return true;
        });
        for (int c = 0; c < chunks; ++c) starts[c + 1] += starts[c];
    }
    inBands(chunks, regionSlots_, [&](std::int32_t from, std::int32_t end, int chunk) noexcept {
        NodeId start = starts[chunk];
        for (NodeId place = from; place < end; ++place) {
            const NodeId r = ordered ? order_[place] : place;
            Region& region = regions_[r];
            const NodeId mine = region.contacts;
            near_[r].seenAt = 0;        // visits count from 1
            near_[r].seenSlot = start;  // where the region's next contact goes
            region.contacts = mine > 0 ? start : kNone;
            region.lastContact = mine > 0 ? start + mine - 1 : kNone;
            start += mine;
        }
        return true;
    });
}

bool SpotRemover::layOutContacts(const Met* met, std::size_t count) noexcept {
    // Each region's contacts laid out in its stretch, in the order met, so
    // that a visit reads them in one sweep: a counting sort by owner.
    Array<Contact> laid;
    if (!laid.allocate(count > 0 ? count : 1, false)) return false;
    startStretches();
    for (std::size_t i = 0; i < count; ++i) {
        const NodeId at = near_[met[i].owner].seenSlot++;
        laid[static_cast<std::size_t>(at)] = Contact{met[i].region, at + 1, static_cast<std::uint32_t>(i)};
    }
    for (NodeId r = 0; r < regionSlots_; ++r)
        if (regions_[r].lastContact != kNone) laid[static_cast<std::size_t>(regions_[r].lastContact)].next = kNone;
    contacts_ = std::move(laid);
    return true;
}

bool SpotRemover::chainRuns() noexcept {
    const std::size_t n = static_cast<std::size_t>(runCount_);
    if (!runNext_.allocate(n, false) || !facing_.allocate(2 * n, false)) return false;
    // Per run, the first run below and the first run above that reach its
    // first column, found by walking each pair of rows side by side.
    for (std::int32_t y = 0; y + 1 < height_; ++y) {
        const NodeId upperEnd = rowRuns_[static_cast<std::size_t>(y) + 1];
        const NodeId lowerEnd = rowRuns_[static_cast<std::size_t>(y) + 2];
        NodeId j = upperEnd;
        for (NodeId i = rowRuns_[static_cast<std::size_t>(y)]; i < upperEnd; ++i) {
            while (runs_[j].last < runs_[i].first + width_) ++j;
            facing_[2 * static_cast<std::size_t>(i)] = j;
        }
        j = rowRuns_[static_cast<std::size_t>(y)];
        for (NodeId i = upperEnd; i < lowerEnd; ++i) {
            while (runs_[j].last < runs_[i].first - width_) ++j;
            facing_[2 * static_cast<std::size_t>(i) + 1] = j;
        }
    }
    for (NodeId r = 0; r < regionSlots_; ++r) regions_[r].contacts = regions_[r].lastContact = kNone;
    // Backwards, each run in front: every chain in raster order.
    for (NodeId k = runCount_ - 1; k >= 0; --k) {
        Region& region = regions_[joinedTo_[k]];
        runNext_[k] = region.contacts;
        if (region.contacts == kNone) region.lastContact = k;
        region.contacts = k;
    }
    scanning_ = true;
    return true;
}

}  // namespace vesk
