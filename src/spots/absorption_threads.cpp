// Absorption on several threads, with the one-thread loop's result. The
// places of the visiting order are taken a window at a time. The threads
// plan the window's visits against the state it began with: each plan folds
// its region's contacts (which changes nothing a later visit reads), finds
// the neighbour, decides the merge and marks what the merge would change:
// the region that dies and the one that grows. A plan that read something
// an earlier place of the window marks (a region that dies there, or the
// size of one that grows there) is made again by the caller's thread at its
// turn, with the one-thread code; every other plan is what that code would
// find there, so the caller's thread only carries it out, in place order.
// A visit made again that changes what no mark foretold has the plans that
// read it made again too: those of the places of the region that dies and
// of its neighbours (contacts go both ways), and that of the region that
// grows; a later plan that read the size of the one that grows ends the
// window there instead, the places after it starting the next one.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/color.h"
#include "core/crew.h"
#include "core/memory.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "spots/remover.h"

namespace vesk {

namespace {

// A thread's record of the neighbours met in the visit it plans: open
// addressing by region, an entry current while its stamp is the visit's.
struct SeenEntry {
    std::uint32_t stamp;
    NodeId region;
    NodeId slot;  // the contact kept for the region
};
constexpr std::uint32_t kSeenBits = 13;
constexpr std::size_t kSeenEntries = std::size_t{1} << kSeenBits;
struct SeenTable {
    std::uint32_t visit;  // the stamp of the plan that last used it
    SeenEntry entries[kSeenEntries];
    // A new stamp: every entry is stale.
    std::uint32_t begin() noexcept {
        if (++visit == 0) {  // after 2^32 plans: stale entries could match
            for (SeenEntry& entry : entries) entry.stamp = 0;
            visit = 1;
        }
        return visit;
    }
    std::size_t slotOf(NodeId r) const noexcept {
        std::size_t h = (static_cast<std::uint32_t>(r) * 0x9E3779B1u) >> (32 - kSeenBits);
        while (entries[h].stamp == visit && entries[h].region != r) h = (h + 1) & (kSeenEntries - 1);
        return h;
    }
    NodeId find(NodeId r) const noexcept {
        const SeenEntry& entry = entries[slotOf(r)];
        return entry.stamp == visit ? entry.slot : kNone;
    }
    void enter(NodeId r, NodeId slot) noexcept { entries[slotOf(r)] = SeenEntry{visit, r, slot}; }
};
// More distinct neighbours than this and the plan is left to the caller's
// thread (the last, large regions), so the table never fills.
constexpr std::int32_t kMostSeen = static_cast<std::int32_t>(kSeenEntries / 2);
// Neighbours a plan keeps in a list before it takes the table.
constexpr std::int32_t kListed = 8;
struct Listed {
    NodeId region;
    NodeId slot;
};

// Per region, the first place of the window (as a stamp) whose plan kills
// it or makes it grow, and the last one whose decision read its size.
// Stamps rise from window to window, so a mark below the window's first
// stamp is from an earlier one and counts as none.
// Apart from the windows, the count of contacts fresh merges have brought
// into the region's chain (see kSplitEvery).
struct Marks {
    std::atomic<std::uint32_t> dies;
    std::atomic<std::uint32_t> grows;
    std::atomic<std::uint32_t> sized;
    std::atomic<std::uint32_t> taken;
};

// The largest regions take in the chains of thousands of others, and fold
// them, mostly contacts that now lead into the region itself, at their own
// visit at the very end, on one thread. So every kSplitEvery contacts taken
// in, the head of the chain joined is noted, and before the window that
// holds the region is planned, the stretches between those heads are folded
// side by side: a fold of part of a chain is as good as one of all of it.
constexpr std::uint32_t kSplitEvery = 8192;
// Heads noted at most in a call.
constexpr std::int32_t kMostSplits = 4096;
struct Split {
    NodeId node;  // the head of a chain the region took in
    NodeId next;  // the split noted before it for the region, or kNone
};
// A stretch of a region's chain: from its head to the next head noted (or
// the chain's end); folded, its first and last contacts kept.
struct Stretch {
    NodeId region;
    NodeId from;
    std::int32_t heads;  // the region's heads, sorted, in heads[heads, headsEnd)
    std::int32_t headsEnd;
    NodeId first;
    NodeId last;
};

enum class Plan : std::uint8_t {
    keep,      // no merge
    takeOver,  // the region absorbs the smaller neighbour and takes its place
    joinInto,  // the region joins the neighbour
    unknown,   // too many neighbours: the caller's thread visits it
};

struct Planned {
    NodeId region;
    NodeId best;
    Plan plan;
    bool bestSize;  // the decision read the neighbour's size
    bool replan;    // to be made again by the caller's thread
    bool split;     // a join that brings best its next kSplitEvery contacts
};

// Places a window holds per thread: enough that a round's waits cost little
// against its visits, few enough that places seldom read what earlier ones
// change.
constexpr std::int32_t kPlacesPerThread = 512;
// Places a thread claims at a time.
constexpr std::int32_t kChunk = 32;
// The last window's last places, where the largest regions take the longest
// plans, are claimed one at a time, so that those plans run side by side.
constexpr std::int32_t kSingles = 256;

void markFirst(std::atomic<std::uint32_t>& mark, std::uint32_t base, std::uint32_t stamp) noexcept {
    std::uint32_t v = mark.load(std::memory_order_relaxed);
    while ((v < base || v > stamp) && !mark.compare_exchange_weak(v, stamp, std::memory_order_relaxed)) {
    }
}

void markLast(std::atomic<std::uint32_t>& mark, std::uint32_t stamp) noexcept {
    std::uint32_t v = mark.load(std::memory_order_relaxed);
    while (v < stamp && !mark.compare_exchange_weak(v, stamp, std::memory_order_relaxed)) {
    }
}

// A mark of this window, from a place before the one stamped `stamp`.
bool markedBefore(const std::atomic<std::uint32_t>& mark, std::uint32_t base, std::uint32_t stamp) noexcept {
    const std::uint32_t v = mark.load(std::memory_order_relaxed);
    return v >= base && v < stamp;
}

// Passes of a window follow each other within some tens of microseconds:
// the crew's members spin a while before they yield.
constexpr int kCrewSpins = 2000;

}  // namespace

bool SpotRemover::absorbInBands() noexcept {
    const int members = bands_;
    const std::int32_t n = regionCount_;
    std::int32_t most = kPlacesPerThread * members;
    std::int32_t chunkPlaces = kChunk;
    std::int32_t mostSeen = kMostSeen;
    std::uint32_t splitEvery = kSplitEvery;
#ifdef VESK_FAULT_INJECTION
    // Test builds, with bands as short as they go: windows and chunks of a
    // few places, so that the small images of the tests span many windows,
    // and plans that give up after a few neighbours.
    if (ShortBands::active()) {
        most = 2 + regionSlots_ % 11;
        chunkPlaces = 1 + regionSlots_ % 3;
        mostSeen = 3 + regionSlots_ % 13;
        splitEvery = 1 + static_cast<std::uint32_t>(regionSlots_ % 5);
    }
#endif
    Array<Marks> marks;
    Array<Planned> planned;
    Array<NodeId> nearby;  // per place of the window: its count of neighbours and the first of them
    Array<SeenTable> tables;  // one for each thread
    Array<std::uint8_t> owner;  // per chunk of the window: the thread that planned it
    Array<std::atomic<std::uint32_t>> judged;  // per chunk: the last round that judged it
    Array<NodeId> splitHead;  // per region: the last split noted, or kNone
    Array<Split> splits;
    Array<NodeId> splitting;  // regions with splits noted (some repeated, some gone)
    Array<Stretch> stretches;
    Array<NodeId> heads;
    // Not zeroed here: the threads clear them, so that the pages are first
    // touched on many threads and then written without faults.
    if (!marks.allocate(static_cast<std::size_t>(regionSlots_), false) ||
        !planned.allocate(static_cast<std::size_t>(most), false) ||
        !nearby.allocate(static_cast<std::size_t>(most) * (kListed + 1), false) ||
        !tables.allocate(static_cast<std::size_t>(members), false) ||
        !owner.allocate(static_cast<std::size_t>(most / chunkPlaces + 1 + kSingles), false) ||
        !judged.allocate(static_cast<std::size_t>(most / chunkPlaces + 1 + kSingles), true) ||
        !splitHead.allocate(static_cast<std::size_t>(regionSlots_), false) ||
        !splits.allocate(static_cast<std::size_t>(kMostSplits), false) ||
        !splitting.allocate(static_cast<std::size_t>(kMostSplits), false) ||
        !stretches.allocate(2 * static_cast<std::size_t>(kMostSplits), false) ||
        !heads.allocate(2 * static_cast<std::size_t>(kMostSplits), false))
        return false;

    // The window: places [start, start + size); stamps base + (place - start).
    std::int32_t start = 0;
    std::int32_t size = n < most ? n : most;
    std::uint32_t base = 1;

    // Plans place k against the window's state; writes only the region's
    // own chain, its record and the marks.
    auto plan = [&](std::int32_t k, SeenTable& seen) noexcept {
        Planned& p = planned[static_cast<std::size_t>(k - start)];
        const std::uint32_t stamp = base + static_cast<std::uint32_t>(k - start);
        const NodeId region = order_[k];
        p = Planned{region, kNone, Plan::keep, false, false, false};
        seen.begin();
        // nearestByContacts, with the roots read without compressing the
        // links (other threads read them) and the repeats found in the table.
        Region& self = regions_[region];
        const std::uint32_t c = near_[region].color;
        Nearest nearest;
        NodeId* link = &self.contacts;
        NodeId tail = kNone;
        std::int32_t distinct = 0;
        Listed listed[kListed];
        for (NodeId e = self.contacts; e != kNone;) {
            Contact& contact = contacts_[e];
            const NodeId next = contact.next;
            NodeId other = contact.region;
            while (parent_[other] != other) other = parent_[other];
            if (other == region) {
                *link = next;
                e = next;
                continue;
            }
            const std::uint32_t key = contact.key;
            // The few neighbours of most regions in a list, the rest in
            // the table.
            NodeId keptAt = kNone;
            if (distinct <= kListed) {
                for (std::int32_t i = 0; i < distinct; ++i)
                    if (listed[i].region == other) {
                        keptAt = listed[i].slot;
                        break;
                    }
            } else {
                keptAt = seen.find(other);
            }
            if (keptAt != kNone) {
                Contact& kept = contacts_[keptAt];
                if (key < kept.key) kept.key = key;
                *link = next;
            } else {
                // Stopped here, the chain is still whole: what was folded
                // so far is as good as the rest unfolded.
                if (distinct == mostSeen) {
                    p.plan = Plan::unknown;
                    p.replan = true;
                    return;
                }
                if (distinct < kListed) {
                    listed[distinct] = Listed{other, e};
                } else {
                    if (distinct == kListed)
                        for (std::int32_t i = 0; i < kListed; ++i) seen.enter(listed[i].region, listed[i].slot);
                    seen.enter(other, e);
                }
                ++distinct;
                contact.region = other;
                link = &contact.next;
                tail = e;
            }
            nearest.offer(other, euclideanColorDistance(c, near_[other].color), key);
            e = next;
        }
        self.lastContact = tail;
        // The neighbours, for the judging step: a few in a row read at once,
        // more found in the chain again.
        NodeId* near = &nearby[static_cast<std::size_t>(k - start) * (kListed + 1)];
        near[0] = distinct <= kListed ? distinct : kNone;
        for (std::int32_t i = 0; i < distinct && i < kListed; ++i) near[i + 1] = listed[i].region;
        const NodeId best = nearest.region;
        if (best == kNone) return;
        p.best = best;
        const std::int32_t own = near_[region].size;
        const std::int32_t theirs = near_[best].size;
        p.bestSize = own > theirs;
        if (p.bestSize) markLast(marks[best].sized, stamp);
        if (!isSpot(nearest.distance, own < theirs ? own : theirs)) return;
        if (own > theirs) {
            p.plan = Plan::takeOver;
            markFirst(marks[best].dies, base, stamp);
            markFirst(marks[region].grows, base, stamp);
        } else {
            p.plan = Plan::joinInto;
            markFirst(marks[region].dies, base, stamp);
            markFirst(marks[best].grows, base, stamp);
            const std::uint32_t count = static_cast<std::uint32_t>(distinct);
            const std::uint32_t was = marks[best].taken.fetch_add(count, std::memory_order_relaxed);
            p.split = was / splitEvery != (was + count) / splitEvery;
        }
    };

    // Whether the plan of place k read what an earlier place marks: the
    // region itself (its size, its chain), every neighbour's root and, where
    // the decision read it, the neighbour's size.
    auto check = [&](std::int32_t k) noexcept {
        Planned& p = planned[static_cast<std::size_t>(k - start)];
        if (p.replan) return;
        const std::uint32_t stamp = base + static_cast<std::uint32_t>(k - start);
        const Marks& own = marks[p.region];
        bool stale = markedBefore(own.dies, base, stamp) || markedBefore(own.grows, base, stamp) ||
                     (p.bestSize && markedBefore(marks[p.best].grows, base, stamp));
        const NodeId* near = &nearby[static_cast<std::size_t>(k - start) * (kListed + 1)];
        if (near[0] != kNone) {
            for (NodeId i = 1; i <= near[0] && !stale; ++i) stale = markedBefore(marks[near[i]].dies, base, stamp);
        } else {
            for (NodeId e = regions_[p.region].contacts; e != kNone && !stale; e = contacts_[e].next)
                stale = markedBefore(marks[contacts_[e].region].dies, base, stamp);
        }
        p.replan = stale;
    };

    // Splits: noted by the caller's thread as it carries out the joins that
    // planned them, only for regions whose place lies beyond the window. A
    // region's chain loses contacts only at its visits, so its heads stay in
    // it until the window that holds its place folds its stretches; a region
    // that took over another (a visit) forgets its heads, and one that kept
    // or joined is not visited again.
    std::int32_t splitCount = 0;
    std::int32_t splittingCount = 0;
    std::atomic<std::int32_t> splitsTaken{0};  // while the chains as laid out are split
    std::atomic<std::int32_t> splittingTaken{0};
    auto noteSplit = [&](NodeId region, NodeId head) noexcept {
        if (head == kNone || regions_[region].index < start + size || splitCount == kMostSplits) return;
        if (splitHead[region] == kNone) {
            if (splittingCount == kMostSplits) return;
            splitting[splittingCount++] = region;
        }
        splits[splitCount] = Split{head, splitHead[region]};
        splitHead[region] = splitCount++;
    };
    // A region that takes over another was visited, and forgets its heads;
    // the other's chain, not visited, joins its own with the heads noted in
    // it, and its own head becomes one.
    auto takeSplits = [&](NodeId survivor, NodeId absorbed) noexcept {
        splitHead[survivor] = kNone;
        if (splitHead[absorbed] == kNone) return;
        const NodeId theirs = splitHead[absorbed];
        splitHead[absorbed] = kNone;
        noteSplit(survivor, regions_[absorbed].contacts);
        if (splitHead[survivor] != kNone) splits[splitHead[survivor]].next = theirs;
    };
    // Folds a stretch on its own; writes only the stretch's contacts.
    auto foldStretch = [&](Stretch& g, SeenTable& seen) noexcept {
        const NodeId region = g.region;
        const NodeId* const first = heads.get() + g.heads;
        const NodeId* const end = heads.get() + g.headsEnd;
        seen.begin();
        std::int32_t distinct = 0;
        NodeId last = kNone;
        g.first = kNone;
        for (NodeId e = g.from; e != kNone;) {
            Contact& contact = contacts_[e];
            const NodeId next = contact.next;
            NodeId other = contact.region;
            while (parent_[other] != other) other = parent_[other];
            if (other != region) {
                const NodeId keptAt = seen.find(other);
                if (keptAt != kNone) {
                    if (contact.key < contacts_[keptAt].key) contacts_[keptAt].key = contact.key;
                } else {
                    if (distinct < mostSeen) {  // past that, repeats stay
                        seen.enter(other, e);
                        ++distinct;
                    }
                    contact.region = other;
                    if (last == kNone)
                        g.first = e;
                    else
                        contacts_[last].next = e;
                    last = e;
                }
            }
            e = next;
            if (e != kNone) {
                const NodeId* at = std::lower_bound(first, end, e);
                if (at != end && *at == e) break;  // the next stretch's head
            }
        }
        if (last != kNone) contacts_[last].next = kNone;
        g.last = last;
    };
    // Before a window is planned: the stretches of the regions in it with
    // heads noted, folded on the crew, then joined again.
    auto foldSplits = [&](Crew* crew) noexcept {
        std::int32_t count = 0;  // stretches
        std::int32_t headCount = 0;
        std::int32_t still = 0;
        for (std::int32_t i = 0; i < splittingCount; ++i) {
            const NodeId region = splitting[i];
            if (splitHead[region] == kNone) continue;
            const std::int32_t place = regions_[region].index;
            if (parent_[region] != region || place < start) {  // gone, or visited: not again
                splitHead[region] = kNone;
                continue;
            }
            if (place >= start + size) {
                splitting[still++] = region;
                continue;
            }
            const std::int32_t from = headCount;
            if (regions_[region].contacts != kNone) heads[headCount++] = regions_[region].contacts;
            for (NodeId s = splitHead[region]; s != kNone; s = splits[s].next) heads[headCount++] = splits[s].node;
            splitHead[region] = kNone;
            std::sort(heads.get() + from, heads.get() + headCount);
            headCount = static_cast<std::int32_t>(std::unique(heads.get() + from, heads.get() + headCount) - heads.get());
            for (std::int32_t h = from; h < headCount; ++h)
                stretches[count++] = Stretch{region, heads[h], from, headCount, kNone, kNone};
        }
        splittingCount = still;
        if (count < 2) return;
        crew->run(count, [&](int job, int member) noexcept {
            foldStretch(stretches[job], tables[static_cast<std::size_t>(member)]);
        });
        for (std::int32_t j = 0; j < count;) {
            const NodeId region = stretches[j].region;
            NodeId head = kNone;
            NodeId tail = kNone;
            for (; j < count && stretches[j].region == region; ++j) {
                const Stretch& g = stretches[j];
                if (g.first == kNone) continue;
                if (tail == kNone)
                    head = g.first;
                else
                    contacts_[tail].next = g.first;
                tail = g.last;
            }
            regions_[region].contacts = head;
            regions_[region].lastContact = tail;
        }
    };

    // The caller's thread, every thread waiting: the window's visits in
    // place order; then the next window.
    auto carryOut = [&]() noexcept {
        const std::int32_t end = start + size;
        std::int32_t next = end;
        for (std::int32_t k = start; k < end; ++k) {
            // What the merges a few places ahead touch, asked for now: the
            // planning threads hold it.
            if (k + 12 < end) {
                const Planned& q = planned[static_cast<std::size_t>(k + 12 - start)];
                prefetch(&regions_[q.region]);
                prefetch(&near_[q.region]);
                if (q.best != kNone) {
                    prefetch(&regions_[q.best]);
                    prefetch(&near_[q.best]);
                }
            }
            if (k + 8 < end) {
                // A merge writes the survivor's last contact and the
                // absorbed region's link; a visit made again reads the chain
                // and the neighbours, which the plan listed when there were
                // few.
                const Planned& q = planned[static_cast<std::size_t>(k + 8 - start)];
                if (q.replan) {
                    const NodeId e = regions_[q.region].contacts;
                    if (e != kNone) prefetch(&contacts_[e]);
                    const NodeId* near = &nearby[static_cast<std::size_t>(k + 8 - start) * (kListed + 1)];
                    if (q.plan != Plan::unknown && near[0] != kNone)
                        for (NodeId i = 1; i <= near[0]; ++i) {
                            prefetch(&parent_[near[i]]);
                            prefetch(&near_[near[i]]);
                        }
                } else if (q.plan == Plan::takeOver || q.plan == Plan::joinInto) {
                    const bool takes = q.plan == Plan::takeOver;
                    const NodeId tail = regions_[takes ? q.region : q.best].lastContact;
                    if (tail != kNone) prefetch(&contacts_[tail]);
                    prefetch(&parent_[takes ? q.best : q.region]);
                    if (takes) prefetch(&order_[regions_[q.best].index]);
                }
            }
            if (k + 4 < end) {
                // The chain of a visit made again may have taken in others'
                // since its plan: its first neighbours as they are now.
                const Planned& q = planned[static_cast<std::size_t>(k + 4 - start)];
                if (q.replan) {
                    NodeId e = regions_[q.region].contacts;
                    for (int i = 0; i < 8 && e != kNone; ++i) {
                        const NodeId other = contacts_[e].region;
                        prefetch(&parent_[other]);
                        prefetch(&near_[other]);
                        e = contacts_[e].next;
                    }
                }
            }
            const Planned& p = planned[static_cast<std::size_t>(k - start)];
            if (!p.replan) {
                if (p.plan == Plan::keep) continue;
                // Unlike the one-thread visit, the contact with best is left
                // in the chain, which leads into the region itself once the
                // two are one and goes at the next fold, and the chains are
                // joined at the survivor's end: order within a chain does
                // not matter. Neither touches what the planning thread holds.
                if (p.plan == Plan::takeOver) {
                    regions_[p.region].index = regions_[p.best].index;
                    order_[regions_[p.best].index] = p.region;
                    takeSplits(p.region, p.best);
                    mergeRegions(p.region, p.best);
                } else {
                    if (p.split) noteSplit(p.best, regions_[p.region].contacts);
                    mergeRegions(p.best, p.region);
                }
                continue;
            }
            // The one-thread visit. A merge the marks did not foretell
            // makes the plans of later places that read what it changes
            // be made again: the region that dies is read by its own place
            // and by its neighbours', the one that grows by its own place
            // and by plans that read its size, which only a count shows.
            const NodeId r = order_[k];
            const NodeId neighbour = findAbsorber(r);
            if (neighbour == kNone) continue;
            const bool takeOver = near_[r].size > near_[neighbour].size;
            const NodeId dies = takeOver ? neighbour : r;
            const NodeId grows = takeOver ? r : neighbour;
            const std::uint32_t stamp = base + static_cast<std::uint32_t>(k - start);
            auto replanAt = [&](NodeId region) noexcept {
                const std::int32_t place = regions_[region].index;
                if (place > k && place < end) planned[static_cast<std::size_t>(place - start)].replan = true;
            };
            if (!markedBefore(marks[dies].dies, base, stamp + 1)) {
                replanAt(dies);
                for (NodeId e = regions_[dies].contacts; e != kNone; e = contacts_[e].next) {
                    const NodeId other = rootOf(contacts_[e].region);
                    if (other != dies) replanAt(other);
                }
            }
            if (!markedBefore(marks[grows].grows, base, stamp + 1) && !markedBefore(marks[grows].dies, base, stamp + 1)) {
                replanAt(grows);
                const std::uint32_t sized = marks[grows].sized.load(std::memory_order_relaxed);
                if (sized > stamp && sized - base < static_cast<std::uint32_t>(size)) next = k + 1;
            }
            dropContact(r, neighbour);
            if (takeOver) {
                regions_[r].index = regions_[neighbour].index;
                takeSplits(r, neighbour);
                order_[regions_[neighbour].index] = r;
                mergeRegions(r, neighbour);
            } else {
                mergeRegions(neighbour, r, true);
            }
            if (next == k + 1) {
                break;
            }
        }
        base += static_cast<std::uint32_t>(size);
        if (base > std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(most) - 1) {
            for (std::size_t r = 0; r < marks.size(); ++r) {
                marks[r].dies.store(0, std::memory_order_relaxed);
                marks[r].grows.store(0, std::memory_order_relaxed);
                marks[r].sized.store(0, std::memory_order_relaxed);
            }
            base = 1;
        }
        start = next;
        size = n - start < most ? n - start : most;
    };

    // A chunk of the window's places: planned (from the window's end, where
    // the regions are largest, so that the longest plans start first) or
    // judged.
    std::int32_t singles = 0;  // places at the window's end in chunks of one
    auto placesOf = [&](int chunk, std::int32_t& first, std::int32_t& last) noexcept {
        const std::int32_t split = start + size - singles;
        first = start + chunk * chunkPlaces;
        if (first < split) {
            last = first + chunkPlaces < split ? first + chunkPlaces : split;
        } else {
            first = split + (chunk - (size - singles + chunkPlaces - 1) / chunkPlaces);
            last = first + 1;
        }
    };
    auto planChunk = [&](int chunk, int member) noexcept {
        owner[static_cast<std::size_t>(chunk)] = static_cast<std::uint8_t>(member);
        std::int32_t first, last;
        placesOf(chunk, first, last);
        for (std::int32_t k = first; k < last; ++k) {
            if (k + 8 < last) {
                const NodeId ahead = order_[k + 8];
                prefetch(&regions_[ahead]);
                prefetch(&near_[ahead]);
            }
            if (k + 4 < last) {
                const NodeId e = regions_[order_[k + 4]].contacts;
                if (e != kNone) prefetch(&contacts_[e]);
            }
            plan(k, tables[static_cast<std::size_t>(member)]);
        }
    };
    // Judging: each thread first the chunks it planned, whose chains it
    // holds, then any left.
    std::uint32_t round = 0;
    auto checkChunks = [&](int chunks, int member) noexcept {
        for (int pick = 0; pick < 2; ++pick)
            for (int chunk = 0; chunk < chunks; ++chunk) {
                if (pick == 0 && owner[static_cast<std::size_t>(chunk)] != member) continue;
                std::atomic<std::uint32_t>& taken = judged[static_cast<std::size_t>(chunk)];
                std::uint32_t v = taken.load(std::memory_order_relaxed);
                if (v == round || !taken.compare_exchange_strong(v, round, std::memory_order_relaxed)) continue;
                std::int32_t first, last;
                placesOf(chunk, first, last);
                for (std::int32_t k = first; k < last; ++k) check(k);
            }
    };

    Crew team(members, kCrewSpins);
    bool ran = false;
    auto body = [&](Crew* crew) noexcept {
        const int parts = members * 8;
        crew->run(parts, [&](int part, int) noexcept {
            if (part < members) {
                SeenTable& seen = tables[static_cast<std::size_t>(part)];
                seen.visit = 0;
                for (SeenEntry& entry : seen.entries) entry = SeenEntry{0, kNone, kNone};
            }
            for (NodeId r = bandStart(regionSlots_, parts, part); r < bandStart(regionSlots_, parts, part + 1); ++r) {
                marks[r].dies.store(0, std::memory_order_relaxed);
                marks[r].grows.store(0, std::memory_order_relaxed);
                marks[r].sized.store(0, std::memory_order_relaxed);
                marks[r].taken.store(0, std::memory_order_relaxed);
                splitHead[r] = kNone;
                // A long chain as it was gathered (mostly repeats, and
                // specks that will join the region): a head every
                // splitEvery contacts. Gathering lays each region's chain
                // out as one stretch of the pool, each contact leading to
                // the next; a head is taken only where its predecessor
                // leads to it.
                const Region& g = regions_[r];
                if (g.contacts == kNone) continue;
                const std::int64_t length = static_cast<std::int64_t>(g.lastContact) - g.contacts + 1;
                for (std::int64_t i = splitEvery; i < length; i += splitEvery) {
                    const NodeId e = g.contacts + static_cast<NodeId>(i);
                    if (contacts_[e - 1].next != e) break;
                    const std::int32_t at = splitsTaken.fetch_add(1, std::memory_order_relaxed);
                    if (at >= kMostSplits) break;
                    if (splitHead[r] == kNone) {
                        const std::int32_t in = splittingTaken.fetch_add(1, std::memory_order_relaxed);
                        if (in >= kMostSplits) break;
                        splitting[in] = r;
                    }
                    splits[at] = Split{e, splitHead[r]};
                    splitHead[r] = at;
                }
            }
        });
        {
            const std::int32_t taken = splitsTaken.load(std::memory_order_relaxed);
            const std::int32_t in = splittingTaken.load(std::memory_order_relaxed);
            splitCount = taken < kMostSplits ? taken : kMostSplits;
            splittingCount = in < kMostSplits ? in : kMostSplits;
        }
        while (size > 0) {
            foldSplits(crew);
            singles = start + size == n ? (size < kSingles ? size : kSingles) : 0;
            const int chunks = (size - singles + chunkPlaces - 1) / chunkPlaces + singles;
            crew->run(chunks, [&](int c, int member) noexcept { planChunk(chunks - 1 - c, member); });
            ++round;
            crew->run(members, [&](int, int member) noexcept { checkChunks(chunks, member); });
            carryOut();
        }
    };
    if (!forBandsTogether(members, members, [&](std::int32_t, std::int32_t, int band) noexcept {
            if (band == 0) {
                body(&team);
                team.finish();
                ran = true;
            } else {
                team.serve(band);
            }
        }))
        return false;
    return ran;
}

}  // namespace vesk
