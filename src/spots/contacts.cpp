// Contacts: every region's neighbours, each with the place where a scan of
// the region's border first meets it, gathered in one sweep after labelling. A
// visit of absorption then reads a region's contacts instead of its border,
// so a region that grows and is visited again costs its number of
// neighbours, not its size.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "spots/remover.h"

namespace vesk {

bool SpotRemover::collectContacts() noexcept {
    // The border scan of every region at once, in raster order: per run the
    // left pixel, the row below, the row above and the right pixel. The rows
    // below and above are met in stretches, one per facing run, walked side
    // by side with the run's own row. Restricted to one region this is the
    // region's own scan in raster order, so its contacts come in ascending
    // scan order and the first contact with a neighbour is the one met first.
    // Later ones are left out when they repeat one of the region's last two
    // neighbours (the two sides of a strip); other repeats are folded by the
    // first visit. One sweep: contacts go into the pool in the order they
    // are met, which is the order of their places in the scans, so their
    // place in the sweep is their key. The pool grows by half when full,
    // within the budget, and past it the runs are chained for scanning
    // instead.
    const std::int64_t mostBytes = contactBudget_ < 0 ? 0 : contactBudget_;
    std::size_t most = static_cast<std::size_t>(mostBytes / static_cast<std::int64_t>(sizeof(Contact)));
    if (most > static_cast<std::size_t>(INT32_MAX)) most = static_cast<std::size_t>(INT32_MAX);
    if (most == 0) return chainRuns();
    std::size_t capacity = 2 * static_cast<std::size_t>(runCount_) + 16;
    if (capacity > most) capacity = most;
    if (!contacts_.allocate(capacity, false)) return false;
    std::size_t count = 0;
    bool overBudget = false;
    bool outOfMemory = false;
    // Room for one more contact; false ends the sweep.
    auto room = [&]() noexcept {
        if (count < capacity) return true;
        // Old and new pool together stay within the budget.
        std::size_t grown = capacity + capacity / 2 + 16;
        if (grown > most - capacity) grown = most - capacity;  // capacity never passes most
        if (grown <= capacity) {
            overBudget = true;
            return false;
        }
        Array<Contact> larger;
        if (!larger.allocate(grown, false)) {
            outOfMemory = true;
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) larger[i] = contacts_[i];
        contacts_ = std::move(larger);
        capacity = grown;
        return true;
    };
    for (NodeId r = 0; r < regionSlots_; ++r) {
        Region& region = regions_[r];
        region.contacts = 0;  // counts the region's contacts during the sweep
        region.lastContact = near_[r].seenAt = near_[r].seenSlot = kNone;
    }
    for (std::int32_t y = 0; y < height_ && !overBudget && !outOfMemory; ++y) {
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
            Region& mine = regions_[owner];
            Near& seen = near_[owner];
            bool stop = false;
            auto examine = [&](NodeId run) noexcept {
                const NodeId other = joinedTo_[run];
                if (stop || other == owner || other == seen.seenAt || other == seen.seenSlot) return;
                if (!room()) {
                    stop = true;
                    return;
                }
                seen.seenSlot = seen.seenAt;
                seen.seenAt = other;
                // next holds the owner until the contacts are laid out
                contacts_[count] = Contact{other, owner, static_cast<std::uint32_t>(count)};
                ++count;
                ++mine.contacts;
            };
            if (first > rowStart) examine(k - 1);
            if (y + 1 < height_) {
                while (runs_[below].last < first + width_) ++below;
                for (NodeId j = below; j < belowEnd && runs_[j].first - width_ <= last; ++j) examine(j);
            }
            if (y > 0) {
                while (runs_[above].last < first - width_) ++above;
                for (NodeId j = above; j < aboveEnd && runs_[j].first + width_ <= last; ++j) examine(j);
            }
            if (last < rowStart + width_ - 1) examine(k + 1);
            if (stop) break;
        }
    }
    if (outOfMemory) return false;
    if (overBudget) {
        contacts_.reset();
        return chainRuns();
    }
    // Each region's contacts laid out in one stretch, in the order met, so
    // that a visit reads them in one sweep: a counting sort by owner. Once
    // the visiting order is known, the stretches follow it, and absorption
    // reads the pool front to back.
    Array<Contact> laid;
    if (!laid.allocate(count > 0 ? count : 1, false)) return false;
    const bool ordered = order_.size() == static_cast<std::size_t>(regionSlots_);
    NodeId start = 0;
    for (NodeId place = 0; place < regionSlots_; ++place) {
        const NodeId r = ordered ? order_[place] : place;
        Region& region = regions_[r];
        const NodeId mine = region.contacts;
        near_[r].seenAt = 0;        // visits count from 1
        near_[r].seenSlot = start;  // where the region's next contact goes
        region.contacts = mine > 0 ? start : kNone;
        region.lastContact = mine > 0 ? start + mine - 1 : kNone;
        start += mine;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Contact& c = contacts_[i];
        const NodeId at = near_[c.next].seenSlot++;
        laid[static_cast<std::size_t>(at)] = Contact{c.region, at + 1, c.key};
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
