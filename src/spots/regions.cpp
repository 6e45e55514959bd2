// The region map: rows cut into maximal runs, and runs of equal colour that
// touch vertically joined into regions. Joining is
// union-find over runs with the upper run's region as the root, which keeps
// exactly the regions (and survivors) of a pixel-by-pixel sweep while costing
// one step per pair of overlapping runs. Regions are then numbered densely in
// the order of their root runs, so that their records sit close together.
// mergeRegions joins two regions for absorption: the absorbed region's link
// points to the survivor, so a run's region is read through the links.
#include <cstddef>
#include <utility>

#include "core/color.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "spots/remover.h"

namespace vesk {

bool SpotRemover::buildRegions() noexcept {
    // Count first, so that each pool is one allocation of the exact size.
    // Each band of rows counts its own runs, and so knows where its runs
    // start in raster order. The count is the first pass over the pixels:
    // it also gathers a row's marks, and a row that has any is cleared
    // (while it is in cache) and counted again.
    std::int32_t starts[kMaxThreads + 1] = {};
    inBands(cuts_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        std::int32_t count = 0;
        for (std::int32_t y = firstRow; y < endRow; ++y) {
            CallerWord* line = pixels_ + static_cast<std::size_t>(y) * width_;
            // a run starts at column 0 and wherever a pixel differs from
            // its left neighbour: a branch-free count the compiler widens
            auto runStarts = [&](std::uint32_t& marks) noexcept {
                std::int32_t n = 1;
                for (std::int32_t x = 1; x < width_; ++x) {
                    n += line[x] != line[x - 1];
                    marks |= line[x];
                }
                return n;
            };
            std::uint32_t marks = line[0];
            std::int32_t runs = runStarts(marks);
            if ((marks >> 24) != 0) {
                for (std::int32_t x = 0; x < width_; ++x) line[x] &= 0x00FFFFFFu;
                runs = runStarts(marks);
            }
            count += runs;
        }
        starts[band + 1] = count;
        return true;
    });
    for (int b = 0; b < cuts_; ++b) starts[b + 1] += starts[b];
    const std::int32_t count = starts[cuts_];
    const std::size_t n = static_cast<std::size_t>(count);
    if (!runs_.allocate(n, false) || !joinedTo_.allocate(n, false) ||
        !rowRuns_.allocate(static_cast<std::size_t>(height_) + 1, false))
        return false;

    inBands(cuts_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        NodeId id = starts[band];
        for (std::int32_t y = firstRow; y < endRow; ++y) {
            const std::int32_t rowStart = y * width_;
            rowRuns_[static_cast<std::size_t>(y)] = id;
            const CallerWord* line = pixels_ + rowStart;
            std::int32_t first = 0;  // column where the current run starts
            // a run ends before every column that differs from its left
            // neighbour, and at the end of the row
            auto cut = [&](std::int32_t end) noexcept {
                runs_[id] = Run{rowStart + first, rowStart + end - 1, line[first]};
                joinedTo_[id] = id;
                ++id;
                first = end;
            };
            std::int32_t x = 1;
#ifdef VESK_SSE2
            // four columns a step: the columns that differ as a bit mask
            for (; x + 4 <= width_; x += 4) {
                const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
                const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x - 1));
                std::uint32_t differ =
                    0xFu & ~static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(here, left))));
                while (differ != 0) {
                    cut(x + lowestBit(differ));
                    differ &= differ - 1;
                }
            }
#endif
            for (; x < width_; ++x)
                if (line[x] != line[x - 1]) cut(x);
            cut(width_);
        }
        return true;
    });
    rowRuns_[static_cast<std::size_t>(height_)] = count;
    runCount_ = regionCount_ = count;
    return true;
}

NodeId SpotRemover::runReaching(std::int32_t y, std::int32_t x) const noexcept {
    NodeId lo = rowRuns_[static_cast<std::size_t>(y)];
    NodeId hi = rowRuns_[static_cast<std::size_t>(y) + 1];
    const std::int32_t pixel = y * width_ + x;
    while (lo < hi) {
        const NodeId mid = lo + (hi - lo) / 2;
        if (runs_[mid].last < pixel)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

NodeId SpotRemover::regionOf(std::int32_t pixel) const noexcept {
    return regionOfRun(runReaching(pixel / width_, pixel % width_));
}

NodeId SpotRemover::runRoot(NodeId run) noexcept {
    NodeId root = run;
    while (joinedTo_[root] != root) root = joinedTo_[root];
    while (joinedTo_[run] != root) {
        const NodeId next = joinedTo_[run];
        joinedTo_[run] = root;
        run = next;
    }
    return root;
}

namespace {

// A join a band made between two of its units (below), to be made again once
// the rows above the band are joined.
struct UnitJoin {
    NodeId upper;
    NodeId lower;
};

// A band's sum of the lengths of its runs of one region whose root lies in
// another band.
struct ForeignShare {
    NodeId region;
    std::int32_t size;
};
constexpr int kForeignBits = 12;
constexpr std::int32_t kForeignSlots = 1 << kForeignBits;

}  // namespace

template <class Join>
void SpotRemover::joinRows(std::int32_t y, Join&& join) noexcept {
    // Walk the runs of rows y and y + 1 side by side; each step is one stretch
    // of columns where the same two runs face each other. Within a stretch
    // only its first column can join, so one test per stretch is the sweep.
    // The roots of i and j are found when first needed and kept while the
    // walk stays on the run: join(u, l) gives j's root after the join.
    const std::int32_t upperStart = y * width_;
    const std::int32_t lowerStart = upperStart + width_;
    NodeId i = rowRuns_[static_cast<std::size_t>(y)];
    NodeId j = rowRuns_[static_cast<std::size_t>(y) + 1];
    NodeId u = kNone;
    NodeId l = kNone;
    for (;;) {
        if (runs_[i].color == runs_[j].color) {
            if (u == kNone) u = runRoot(i);
            if (l == kNone) l = runRoot(j);
            if (u != l) l = join(u, l);
        }
        const std::int32_t upperEnd = runs_[i].last - upperStart;
        const std::int32_t lowerEnd = runs_[j].last - lowerStart;
        if (upperEnd <= lowerEnd) {
            ++i;
            u = kNone;
        }
        if (lowerEnd <= upperEnd) {
            ++j;
            l = kNone;
        }
        if (upperEnd == width_ - 1 && lowerEnd == width_ - 1) break;
    }
}

bool SpotRemover::joinVertically() noexcept {
    // A join links j's root under i's, which leaves i's root as it is: the
    // upper pixel's region survives, as in a pixel-by-pixel sweep.
    auto link = [&](NodeId u, NodeId l) noexcept {
        joinedTo_[l] = u;
        return u;
    };
    // From here on bands hold about as many runs each (a row at least):
    // labelling and gathering contacts cost by the run.
    rowCut_[0] = 0;
    rowCut_[cuts_] = height_;
    if (cuts_ > 1) {
        for (int b = 1; b < cuts_; ++b) {
            const NodeId want = static_cast<NodeId>(static_cast<std::int64_t>(runCount_) * b / cuts_);
            std::int32_t y = rowCut_[b - 1] + 1;
            while (y < height_ - (cuts_ - b) && rowRuns_[static_cast<std::size_t>(y)] < want) ++y;
            rowCut_[b] = y;
        }
    }
    if (cuts_ == 1) {
        for (std::int32_t y = 0; y + 1 < height_; ++y) joinRows(y, link);
    } else if (!joinInBands()) {
        return false;
    }
    if (cuts_ > 1) return numberInBands();
    // Dense numbers in the order of the root runs. One sweep finds every
    // run's root and gives each root, as it comes, the code -2 - number (a
    // root met later still points to itself); a second gives every run its
    // region and the regions their sizes, roots keeping their codes so that
    // runs met later still read them; a last one numbers the roots. The
    // colours are those of the root runs, which equal the colours of every
    // run they hold.
    NodeId count = 0;
    for (NodeId k = 0; k < runCount_; ++k) {
        NodeId root = joinedTo_[k];
        if (root == k) {
            joinedTo_[k] = -2 - count++;
            continue;
        }
        for (;;) {
            const NodeId up = joinedTo_[root];
            if (up < 0 || up == root) break;
            root = up;
        }
        for (NodeId on = k; on != root;) {  // later runs find it at once
            const NodeId up = joinedTo_[on];
            joinedTo_[on] = root;
            on = up;
        }
    }
    const std::size_t n = static_cast<std::size_t>(count);
    // Zeroed: runs before their root add to the size first.
    if (!regions_.allocate(n, false) || !near_.allocate(n, true) || !parent_.allocate(n, false)) return false;
    for (NodeId k = 0; k < runCount_; ++k) {
        const NodeId code = joinedTo_[k];
        const std::int32_t length = runs_[k].last - runs_[k].first + 1;
        if (code < 0) {
            const NodeId r = -2 - code;
            regions_[r] = Region{-1, k, kNone, kNone};
            near_[r] = Near{runs_[k].color, kNone, kNone, near_[r].size + length};
            parent_[r] = r;
        } else {
            const NodeId r = -2 - joinedTo_[code];
            joinedTo_[k] = r;
            near_[r].size += length;
        }
    }
    for (NodeId r = 0; r < count; ++r) joinedTo_[regions_[r].birth] = r;
    regionBase_[0] = 0;
    regionBase_[1] = count;
    regionCount_ = regionSlots_ = count;
    return true;
}

bool SpotRemover::joinInBands() noexcept {
    // Which run survives depends on the order of the joins, and a band below
    // the first cannot know what the rows above it have joined: two of its
    // runs may already be one region there, under a root of those rows. So
    // every band joins its own rows at once, and the joins that touch its
    // first row's regions are made again, in their order, after the rows
    // above. A band's units are its runs' sets as long as they do not reach
    // its first row (their joins are the sweep's own, whatever lies above),
    // and then frozen: from then on their sets' joins go to a group forest
    // over units and are kept as unit pairs to make again, but for a set of
    // the band's own that meets a unit from below, which just becomes part
    // of the unit (most runs of a large region). Every kept join merges two
    // of the band's sets, so a band keeps fewer than its runs.
    const std::int32_t firstOfBand1 = rowRuns_[static_cast<std::size_t>(rowCut_[1])];
    const std::size_t later = static_cast<std::size_t>(runCount_ - firstOfBand1);
    Array<UnitJoin> kept;
    Array<NodeId> group;  // per frozen unit root: its parent in the group forest; -1 unfrozen
    if (!kept.allocate(later > 0 ? later : 1, false) || !group.allocate(later > 0 ? later : 1, false))
        return false;
    NodeId* groupOf = group.get() - firstOfBand1;
    std::size_t keptEnd[kMaxThreads] = {};
    auto link = [&](NodeId u, NodeId l) noexcept {
        joinedTo_[l] = u;
        return u;
    };
    forRunBands([&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        if (band == 0) {
            for (std::int32_t y = firstRow; y + 1 < endRow; ++y) joinRows(y, link);
            return true;
        }
        const NodeId firstRun = rowRuns_[static_cast<std::size_t>(firstRow)];
        const NodeId secondRow = rowRuns_[static_cast<std::size_t>(firstRow) + 1];
        const NodeId endRun = rowRuns_[static_cast<std::size_t>(endRow)];
        for (NodeId k = firstRun; k < secondRow; ++k) groupOf[k] = k;
        for (NodeId k = secondRow; k < endRun; ++k) groupOf[k] = kNone;
        auto groupRoot = [&](NodeId g) noexcept {
            NodeId root = g;
            while (groupOf[root] != root) root = groupOf[root];
            while (groupOf[g] != root) {
                const NodeId next = groupOf[g];
                groupOf[g] = root;
                g = next;
            }
            return root;
        };
        UnitJoin* out = kept.get() + (firstRun - firstOfBand1);
        std::size_t count = 0;
        for (std::int32_t y = firstRow; y + 1 < endRow; ++y)
            joinRows(y, [&](NodeId u, NodeId l) noexcept {
                const NodeId gu = groupOf[u] == kNone ? kNone : groupRoot(u);
                const NodeId gl = groupOf[l] == kNone ? kNone : groupRoot(l);
                if (gu == kNone && gl == kNone) {
                    joinedTo_[l] = u;
                    return u;
                }
                if (gu == gl) return l;
                if (gl == kNone) {
                    // The sweep links l's set under whatever root u's set
                    // has by then, and l's root is never a root again: l
                    // joins u's unit now, and no join is kept.
                    joinedTo_[l] = u;
                    return u;
                }
                out[count++] = UnitJoin{u, l};
                if (gu == kNone)
                    groupOf[u] = gl;
                else
                    groupOf[gl] = gu;
                return l;
            });
        keptEnd[band] = count;
        return true;
    });
    // In the sweep's order: the seam above each band, then its kept joins.
    for (int band = 1; band < cuts_; ++band) {
        const std::int32_t firstRow = rowCut_[band];
        joinRows(firstRow - 1, link);
        const UnitJoin* in = kept.get() + (rowRuns_[static_cast<std::size_t>(firstRow)] - firstOfBand1);
        for (std::size_t e = 0; e < keptEnd[band]; ++e) {
            const NodeId u = runRoot(in[e].upper);
            const NodeId l = runRoot(in[e].lower);
            if (u != l) joinedTo_[l] = u;
        }
    }
    return true;
}

bool SpotRemover::numberInBands() noexcept {
    // The same numbers, in three passes over the bands of runs: every run's
    // root (read only, into a table of its own), then the roots numbered
    // from each band's count of roots, then every other run its root's
    // number. A band adds the sizes of the regions whose roots it holds; the
    // runs of other bands' regions it sums per region in a table of its own
    // (a few large regions cross most bands), or lists once the table is
    // half full, to be added after; their regions are marked as spanning
    // bands.
    Array<NodeId> rootOf;
    Array<ForeignShare> shares;  // per band, kForeignSlots
    if (!rootOf.allocate(static_cast<std::size_t>(runCount_), false) ||
        !shares.allocate(static_cast<std::size_t>(cuts_) * kForeignSlots, false))
        return false;
    NodeId* base = regionBase_;
    NodeId foreign[kMaxThreads] = {};
    auto runsOf = [&](std::int32_t firstRow, std::int32_t endRow) noexcept {
        return std::make_pair(rowRuns_[static_cast<std::size_t>(firstRow)], rowRuns_[static_cast<std::size_t>(endRow)]);
    };
    forRunBands([&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        const auto [first, end] = runsOf(firstRow, endRow);
        // Up the links to the root, and then each run of the band on the way
        // told the root: the band's part of path compression, kept apart
        // from the links, which the other bands read meanwhile.
        for (NodeId k = first; k < end; ++k) rootOf[k] = kNone;
        for (NodeId k = first; k < end; ++k) {
            if (rootOf[k] != kNone) continue;
            NodeId root = k;
            for (;;) {
                const NodeId up = joinedTo_[root];
                if (up == root) break;
                if (up >= first && up < end && rootOf[up] != kNone) {
                    root = rootOf[up];
                    break;
                }
                root = up;
            }
            for (NodeId on = k; on != root;) {
                if (on >= first && on < end) {
                    if (rootOf[on] != kNone) break;
                    rootOf[on] = root;
                }
                on = joinedTo_[on];
            }
            rootOf[k] = root;
        }
        NodeId roots = 0;
        for (NodeId k = first; k < end; ++k) roots += rootOf[k] == k;
        base[band + 1] = roots;
        return true;
    });
    for (int b = 0; b < cuts_; ++b) base[b + 1] += base[b];
    const NodeId count = base[cuts_];
    const std::size_t n = static_cast<std::size_t>(count);
    if (!regions_.allocate(n, false) || !near_.allocate(n, false) || !parent_.allocate(n, false) ||
        !spans_.allocate(n, true))
        return false;
    forRunBands([&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        const auto [first, end] = runsOf(firstRow, endRow);
        NodeId r = base[band];
        for (NodeId k = first; k < end; ++k)
            if (rootOf[k] == k) {
                regions_[r] = Region{-1, k, kNone, kNone};
                near_[r] = Near{runs_[k].color, kNone, kNone, 0};
                parent_[r] = r;
                joinedTo_[k] = r++;
            }
        return true;
    });
    forRunBands([&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        const auto [first, end] = runsOf(firstRow, endRow);
        const NodeId mine = base[band];
        const NodeId mineEnd = base[band + 1];
        NodeId listed = first;  // the list of other bands' runs overwrites rootOf behind the sweep
        ForeignShare* table = shares.get() + static_cast<std::size_t>(band) * kForeignSlots;
        for (std::int32_t i = 0; i < kForeignSlots; ++i) table[i] = ForeignShare{kNone, 0};
        std::int32_t held = 0;
        for (NodeId k = first; k < end; ++k) {
            const NodeId root = rootOf[k];
            const NodeId r = root == k ? joinedTo_[k] : joinedTo_[root];
            if (root != k) joinedTo_[k] = r;
            const std::int32_t length = runs_[k].last - runs_[k].first + 1;
            if (r >= mine && r < mineEnd) {
                near_[r].size += length;
                continue;
            }
            std::uint32_t slot = (static_cast<std::uint32_t>(r) * 2654435761u) >> (32 - kForeignBits);
            while (table[slot].region != r && table[slot].region != kNone) slot = (slot + 1) & (kForeignSlots - 1);
            if (table[slot].region == r) {
                table[slot].size += length;
            } else if (2 * held < kForeignSlots) {
                table[slot] = ForeignShare{r, length};
                ++held;
            } else {
                rootOf[listed++] = k;
            }
        }
        foreign[band] = listed - first;
        return true;
    });
    for (int band = 0; band < cuts_; ++band) {
        const NodeId first = rowRuns_[static_cast<std::size_t>(rowCut_[band])];
        for (NodeId i = first; i < first + foreign[band]; ++i) {
            const NodeId k = rootOf[i];
            near_[joinedTo_[k]].size += runs_[k].last - runs_[k].first + 1;
            spans_[joinedTo_[k]] = 1;
        }
        const ForeignShare* table = shares.get() + static_cast<std::size_t>(band) * kForeignSlots;
        for (std::int32_t i = 0; i < kForeignSlots; ++i)
            if (table[i].region != kNone) {
                near_[table[i].region].size += table[i].size;
                spans_[table[i].region] = 1;
            }
    }
    // The regions spanning bands numbered among themselves, in order: each
    // chunk of regions counts its own first.
    NodeId spanning[kMaxThreads + 1] = {};
    const int chunks = crew_ != nullptr ? cuts_ : 1;
    inBands(chunks, count, [&](std::int32_t from, std::int32_t end, int chunk) noexcept {
        NodeId n = 0;
        for (NodeId r = from; r < end; ++r) n += spans_[r];
        spanning[chunk + 1] = n;
        return true;
    });
    for (int c = 0; c < chunks; ++c) spanning[c + 1] += spanning[c];
    spanningCount_ = spanning[chunks];
    if (!spanningRegions_.allocate(static_cast<std::size_t>(spanningCount_ > 0 ? spanningCount_ : 1), false))
        return false;
    inBands(chunks, count, [&](std::int32_t from, std::int32_t end, int chunk) noexcept {
        NodeId i = spanning[chunk];
        for (NodeId r = from; r < end; ++r)
            if (spans_[r] != 0) spanningRegions_[static_cast<std::size_t>(i++)] = r;
        return true;
    });
    regionCount_ = regionSlots_ = count;
    return true;
}

void SpotRemover::mergeRegions(NodeId survivor, NodeId absorbed, bool absorbedWasVisited) noexcept {
    Region& s = regions_[survivor];
    Region& a = regions_[absorbed];
    // Order within a chain does not matter, keys decide ties; so the chains
    // are joined at the end of the absorbed one when it is the region just
    // visited (whose chain is in cache), else at the end of the survivor's.
    auto nextOf = [&](NodeId node) -> NodeId& { return scanning_ ? runNext_[node] : contacts_[node].next; };
    if (a.contacts != kNone) {
        if (s.contacts == kNone) {
            s.contacts = a.contacts;
            s.lastContact = a.lastContact;
        } else if (absorbedWasVisited) {
            nextOf(a.lastContact) = s.contacts;
            s.contacts = a.contacts;
        } else {
            nextOf(s.lastContact) = a.contacts;
            s.lastContact = a.lastContact;
        }
    }
    a.contacts = a.lastContact = kNone;
    parent_[absorbed] = survivor;
    // The colour of the larger region wins; on equal sizes the survivor's.
    std::uint32_t& color = near_[survivor].color;
    std::int32_t& size = near_[survivor].size;
    std::int32_t& absorbedSize = near_[absorbed].size;
    if (!sameColor(color, near_[absorbed].color) && size < absorbedSize) color = near_[absorbed].color;
    size += absorbedSize;
    absorbedSize = 0;
    --regionCount_;
}

}  // namespace vesk
