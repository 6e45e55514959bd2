// Contacts: every region's neighbours, each with the place where a scan of
// the region's border first meets it, gathered in one sweep after labelling. A
// visit of absorption then reads a region's contacts instead of its border,
// so a region that grows and is visited again costs its number of
// neighbours, not its size.
#include <cstddef>
#include <cstdint>

#include "spots/remover.h"

namespace vesk {

bool SpotRemover::collectContacts() noexcept {
    // The border scan of every region at once, in raster order: per run the
    // left pixel, the row below, the row above and the right pixel. The rows
    // below and above are met in stretches, one per facing run, walked side
    // by side with the run's own row. Restricted to one region this is the
    // region's own scan in raster order, so its contacts come in ascending
    // keys and the first contact with a neighbour has the smallest key.
    // Later ones are left out when they repeat one of the region's last two
    // neighbours (the two sides of a strip); other repeats are folded by the
    // first visit. Counting first makes the pool one allocation.
    const std::uint64_t keySpan = 2 * static_cast<std::uint64_t>(width_) + 2;
    auto walk = [&](auto&& record) {
        for (NodeId r = 0; r < regionSlots_; ++r) regions_[r].seenAt = regions_[r].seenSlot = kNone;
        for (std::int32_t y = 0; y < height_; ++y) {
            const std::int32_t rowStart = y * width_;
            const NodeId rowEnd = rowRuns_[static_cast<std::size_t>(y) + 1];
            NodeId below = rowEnd;  // first run below that may face the current run
            const NodeId belowEnd = y + 1 < height_ ? rowRuns_[static_cast<std::size_t>(y) + 2] : rowEnd;
            NodeId above = y > 0 ? rowRuns_[static_cast<std::size_t>(y) - 1] : 0;
            const NodeId aboveEnd = rowRuns_[static_cast<std::size_t>(y)];
            for (NodeId k = rowRuns_[static_cast<std::size_t>(y)]; k < rowEnd; ++k) {
                const NodeId owner = joinedTo_[k];
                const std::int32_t first = runs_[k].first;
                const std::int32_t last = runs_[k].last;
                const std::uint64_t base = static_cast<std::uint64_t>(first) * keySpan;
                Region& mine = regions_[owner];
                auto examine = [&](NodeId run, std::int32_t place) {
                    const NodeId other = joinedTo_[run];
                    if (other == owner || other == mine.seenAt || other == mine.seenSlot) return;
                    mine.seenSlot = mine.seenAt;
                    mine.seenAt = other;
                    record(owner, other, base + static_cast<std::uint64_t>(place));
                };
                const std::int32_t length = last - first + 1;
                if (first > rowStart) examine(k - 1, 0);
                if (y + 1 < height_) {
                    while (runs_[below].last < first + width_) ++below;
                    for (NodeId j = below; j < belowEnd && runs_[j].first - width_ <= last; ++j) {
                        const std::int32_t at = runs_[j].first - width_ > first ? runs_[j].first - width_ : first;
                        examine(j, 1 + (at - first));
                    }
                }
                if (y > 0) {
                    while (runs_[above].last < first - width_) ++above;
                    for (NodeId j = above; j < aboveEnd && runs_[j].first + width_ <= last; ++j) {
                        const std::int32_t at = runs_[j].first + width_ > first ? runs_[j].first + width_ : first;
                        examine(j, 1 + length + (at - first));
                    }
                }
                if (last < rowStart + width_ - 1) examine(k + 1, 1 + 2 * length);
            }
        }
    };
    // Each region's contacts take one stretch of the pool, so that a visit
    // reads them in one sweep: the counting pass leaves each region's count
    // in its contacts field, which then becomes the start of its stretch.
    std::size_t count = 0;
    for (NodeId r = 0; r < regionSlots_; ++r) regions_[r].contacts = 0;
    walk([&](NodeId owner, NodeId, std::uint64_t) {
        // Past INT32_MAX contacts the runs are chained instead; a region's
        // count stops there too, so it never overflows.
        if (count < static_cast<std::size_t>(INT32_MAX)) ++regions_[owner].contacts;
        ++count;
    });
    if (count > static_cast<std::size_t>(INT32_MAX) ||
        static_cast<double>(count) * sizeof(Contact) > static_cast<double>(contactBudget_))
        return chainRuns();
    if (!contacts_.allocate(count > 0 ? count : 1, false)) return false;
    NodeId start = 0;
    for (NodeId r = 0; r < regionSlots_; ++r) {
        Region& region = regions_[r];
        const NodeId mine = region.contacts;
        region.contacts = mine > 0 ? start : kNone;
        region.lastContact = start - 1;  // advanced by each contact placed
        start += mine;
    }
    walk([&](NodeId owner, NodeId other, std::uint64_t key) {
        Region& o = regions_[owner];
        const NodeId at = ++o.lastContact;
        contacts_[at] = Contact{other, at + 1, key};
    });
    for (NodeId r = 0; r < regionSlots_; ++r) {
        if (regions_[r].contacts != kNone)
            contacts_[regions_[r].lastContact].next = kNone;
        else
            regions_[r].lastContact = kNone;
    }
    // Visits count from 1.
    for (NodeId r = 0; r < regionSlots_; ++r) regions_[r].seenAt = 0;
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
