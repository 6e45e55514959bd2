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
struct Marks {
    std::atomic<std::uint32_t> dies;
    std::atomic<std::uint32_t> grows;
    std::atomic<std::uint32_t> sized;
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
#ifdef VESK_FAULT_INJECTION
    // Test builds, with bands as short as they go: windows and chunks of a
    // few places, so that the small images of the tests span many windows,
    // and plans that give up after a few neighbours.
    if (ShortBands::active()) {
        most = 2 + regionSlots_ % 11;
        chunkPlaces = 1 + regionSlots_ % 3;
        mostSeen = 3 + regionSlots_ % 13;
    }
#endif
    Array<Marks> marks;
    Array<Planned> planned;
    Array<NodeId> nearby;  // per place of the window: its count of neighbours and the first of them
    Array<SeenTable> tables;  // one for each thread
    Array<std::uint8_t> owner;  // per chunk of the window: the thread that planned it
    Array<std::atomic<std::uint32_t>> judged;  // per chunk: the last round that judged it
    // Not zeroed here: the threads clear them, so that the pages are first
    // touched on many threads and then written without faults.
    if (!marks.allocate(static_cast<std::size_t>(regionSlots_), false) ||
        !planned.allocate(static_cast<std::size_t>(most), false) ||
        !nearby.allocate(static_cast<std::size_t>(most) * (kListed + 1), false) ||
        !tables.allocate(static_cast<std::size_t>(members), false) ||
        !owner.allocate(static_cast<std::size_t>(most / chunkPlaces + 1 + kSingles), false) ||
        !judged.allocate(static_cast<std::size_t>(most / chunkPlaces + 1 + kSingles), true))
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
        p = Planned{region, kNone, Plan::keep, false, false};
        if (++seen.visit == 0) {  // after 2^32 plans: stale entries could match
            for (SeenEntry& entry : seen.entries) entry.stamp = 0;
            seen.visit = 1;
        }
        const std::uint32_t visit = seen.visit;
        SeenEntry* table = seen.entries;
        // nearestByContacts, with the roots read without compressing the
        // links (other threads read them) and the repeats found in the table.
        Region& self = regions_[region];
        const std::uint32_t c = near_[region].color;
        Nearest nearest;
        NodeId* link = &self.contacts;
        NodeId tail = kNone;
        std::int32_t distinct = 0;
        Listed listed[kListed];
        auto slotOf = [&](NodeId r) noexcept {
            std::size_t h = (static_cast<std::uint32_t>(r) * 0x9E3779B1u) >> (32 - kSeenBits);
            while (table[h].stamp == visit && table[h].region != r) h = (h + 1) & (kSeenEntries - 1);
            return h;
        };
        auto find = [&](NodeId r) noexcept {
            const SeenEntry& entry = table[slotOf(r)];
            return entry.stamp == visit ? entry.slot : kNone;
        };
        auto enter = [&](NodeId r, NodeId slot) noexcept { table[slotOf(r)] = SeenEntry{visit, r, slot}; };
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
                keptAt = find(other);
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
                        for (std::int32_t i = 0; i < kListed; ++i) enter(listed[i].region, listed[i].slot);
                    enter(other, e);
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
                    mergeRegions(p.region, p.best);
                } else {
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
            }
        });
        while (size > 0) {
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
