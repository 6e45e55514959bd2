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

#include "core/color.h"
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
// More distinct neighbours than this and the plan is left to the caller's
// thread (the last, large regions), so the table never fills.
constexpr std::int32_t kMostSeen = static_cast<std::int32_t>(kSeenEntries / 2);
// Neighbours a plan keeps in a list before it takes the table.
constexpr std::int32_t kListed = 8;
struct Listed {
    NodeId region;
    NodeId slot;
};

// Per region, the first place of the window (as a stamp) whose merge kills
// it or makes it grow. Stamps rise from window to window, so a mark below
// the window's first stamp is from an earlier one and counts as none.
struct Marks {
    std::atomic<std::uint32_t> dies;
    std::atomic<std::uint32_t> grows;
    std::atomic<std::uint32_t> sized;  // the last place whose decision read its size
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
    bool replan;    // read something an earlier place marks
};

// Places a window holds per thread: enough that a round's waits cost little
// against its visits, few enough that places seldom read what earlier ones
// change.
constexpr std::int32_t kPlacesPerThread = 512;
// Places a thread claims at a time.
constexpr std::int32_t kChunk = 16;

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

inline void pause() noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    _mm_pause();
#endif
}
constexpr int kSpins = 4000;

// All threads of the absorption meet here between its steps.
class Barrier {
public:
    explicit Barrier(int count) noexcept : count_(count) {}
    void wait() noexcept {
        const std::uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_release);
            return;
        }
        // A short spin first: most waits end within microseconds.
        for (int spins = 0; generation_.load(std::memory_order_acquire) == generation; ++spins) {
            if (spins < kSpins)
                pause();
            else
                yieldWhileWaiting();
        }
    }

private:
    int count_;
    std::atomic<int> arrived_{0};
    std::atomic<std::uint32_t> generation_{0};
};

inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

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
    Array<SeenEntry> seen;
    Array<std::uint8_t> owner;  // per chunk of the window: the thread that planned it
    // Not zeroed here: each thread clears its share, so that the pages are
    // first touched on many threads and then written without faults.
    if (!marks.allocate(static_cast<std::size_t>(regionSlots_), false) ||
        !planned.allocate(static_cast<std::size_t>(most), false) ||
        !seen.allocate(kSeenEntries * static_cast<std::size_t>(members), false) ||
        !owner.allocate(static_cast<std::size_t>(most / chunkPlaces + 1), false))
        return false;

    // The window: places [start, start + size); stamps base + (place - start).
    std::int32_t start = 0;
    std::int32_t size = n < most ? n : most;
    std::uint32_t base = 1;
    Barrier barrier(members);
    std::atomic<std::int32_t> claimed{0};  // chunks of the window taken

    // Plans place k against the window's state; writes only the region's
    // own chain, its record and the marks.
    auto plan = [&](std::int32_t k, SeenEntry* table, std::uint32_t& visit) noexcept {
        Planned& p = planned[static_cast<std::size_t>(k - start)];
        const std::uint32_t stamp = base + static_cast<std::uint32_t>(k - start);
        const NodeId region = order_[k];
        p = Planned{region, kNone, Plan::keep, false, false};
        if (++visit == 0) {  // after 2^32 plans: stale entries could match
            for (std::size_t i = 0; i < kSeenEntries; ++i) table[i].stamp = 0;
            visit = 1;
        }
        // nearestByContacts, with the roots read without compressing the
        // links (other threads read them) and the repeats found in the table.
        Region& self = regions_[region];
        const std::uint32_t c = near_[region].color;
        NodeId best = kNone;
        std::int32_t bestDistance = 255000;
        std::uint32_t bestKey = std::numeric_limits<std::uint32_t>::max();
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
            const std::int32_t distance = euclideanColorDistance(c, near_[other].color);
            if (distance < bestDistance || (distance == bestDistance && key < bestKey)) {
                best = other;
                bestDistance = distance;
                bestKey = key;
            }
            e = next;
        }
        self.lastContact = tail;
        if (best == kNone) return;
        p.best = best;
        const std::int32_t own = near_[region].size;
        const std::int32_t theirs = near_[best].size;
        p.bestSize = own > theirs;
        if (p.bestSize) markLast(marks[best].sized, stamp);
        if (!isSpot(bestDistance, own < theirs ? own : theirs)) return;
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
        for (NodeId e = regions_[p.region].contacts; e != kNone && !stale; e = contacts_[e].next)
            stale = markedBefore(marks[contacts_[e].region].dies, base, stamp);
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
            if (k + 8 < end) {
                const Planned& q = planned[static_cast<std::size_t>(k + 8 - start)];
                prefetch(&regions_[q.region]);
                prefetch(&near_[q.region]);
                if (q.best != kNone) {
                    prefetch(&regions_[q.best]);
                    prefetch(&near_[q.best]);
                }
            }
            if (k + 4 < end) {
                const Planned& q = planned[static_cast<std::size_t>(k + 4 - start)];
                const Region& g = regions_[q.region];
                if (g.contacts != kNone) prefetch(&contacts_[g.contacts]);
                if (g.lastContact != kNone) prefetch(&contacts_[g.lastContact]);
                prefetch(&parent_[q.region]);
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
        claimed.store(0, std::memory_order_relaxed);
    };

    const bool ran = forBandsTogether(members, members, [&](std::int32_t, std::int32_t, int band) noexcept {
        SeenEntry* table = seen.get() + kSeenEntries * static_cast<std::size_t>(band);
        for (std::size_t i = 0; i < kSeenEntries; ++i) table[i] = SeenEntry{0, kNone, kNone};
        for (NodeId r = bandStart(regionSlots_, members, band); r < bandStart(regionSlots_, members, band + 1); ++r) {
            marks[r].dies.store(0, std::memory_order_relaxed);
            marks[r].grows.store(0, std::memory_order_relaxed);
            marks[r].sized.store(0, std::memory_order_relaxed);
        }
        barrier.wait();  // every mark is cleared
        std::uint32_t visit = 0;
        for (;;) {
            barrier.wait();  // the window is set
            if (size == 0) return;
            // Chunks are claimed from the window's end, where the regions
            // are largest, so that the longest plans start first.
            const std::int32_t chunks = (size + chunkPlaces - 1) / chunkPlaces;
            for (;;) {
                const std::int32_t claim = claimed.fetch_add(1, std::memory_order_relaxed);
                if (claim >= chunks) break;
                const std::int32_t chunk = chunks - 1 - claim;
                owner[static_cast<std::size_t>(chunk)] = static_cast<std::uint8_t>(band);
                const std::int32_t first = start + chunk * chunkPlaces;
                const std::int32_t last = first + chunkPlaces < start + size ? first + chunkPlaces : start + size;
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
                    plan(k, table, visit);
                }
            }
            barrier.wait();  // every mark is made
            for (std::int32_t chunk = 0; chunk < chunks; ++chunk) {
                if (owner[static_cast<std::size_t>(chunk)] != band) continue;
                const std::int32_t first = start + chunk * chunkPlaces;
                const std::int32_t last = first + chunkPlaces < start + size ? first + chunkPlaces : start + size;
                for (std::int32_t k = first; k < last; ++k) check(k);
            }
            barrier.wait();  // every plan is judged
            if (band == 0) carryOut();
        }
    });
    return ran;
}

}  // namespace vesk
