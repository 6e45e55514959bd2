// The region map: rows cut into maximal runs, and runs of equal colour that
// touch vertically joined into regions. Joining is
// union-find over runs with the upper run's region as the root, which keeps
// exactly the regions (and survivors) of a pixel-by-pixel sweep while costing
// one step per pair of overlapping runs. Regions are then numbered densely in
// the order of their root runs, so that their records sit close together.
// mergeRegions joins two regions for absorption: the absorbed region's link
// points to the survivor, so a run's region is read through the links.
#include <cstddef>

#include "core/color.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "spots/remover.h"

namespace vesk {

bool SpotRemover::buildRegions() noexcept {
    // Count first, so that each pool is one allocation of the exact size.
    // Each band of rows counts its own runs, and so knows where its runs
    // start in raster order.
    std::int32_t starts[kMaxThreads + 1] = {};
    forBands(bands_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        std::int32_t count = 0;
        for (std::int32_t y = firstRow; y < endRow; ++y) {
            // a run starts at column 0 and wherever a pixel differs from
            // its left neighbour: a branch-free count the compiler widens
            const CallerWord* line = pixels_ + static_cast<std::size_t>(y) * width_;
            std::int32_t starts = 1;
            for (std::int32_t x = 1; x < width_; ++x) starts += line[x] != line[x - 1];
            count += starts;
        }
        starts[band + 1] = count;
        return true;
    });
    for (int b = 0; b < bands_; ++b) starts[b + 1] += starts[b];
    const std::int32_t count = starts[bands_];
    const std::size_t n = static_cast<std::size_t>(count);
    if (!runs_.allocate(n, false) || !joinedTo_.allocate(n, false) ||
        !rowRuns_.allocate(static_cast<std::size_t>(height_) + 1, false))
        return false;

    forBands(bands_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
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

bool SpotRemover::joinVertically() noexcept {
    // Walk the runs of rows y and y + 1 side by side; each step is one stretch
    // of columns where the same two runs face each other. Within a stretch
    // only its first column can join, so one test per stretch is the sweep.
    NodeId upper = 0;
    NodeId lower = 0;
    while (lower < runCount_ && runs_[lower].first < width_) ++lower;
    for (std::int32_t y = 0; y + 1 < height_; ++y) {
        const std::int32_t upperStart = y * width_;
        const std::int32_t lowerStart = upperStart + width_;
        NodeId i = upper;
        NodeId j = lower;
        // The roots of i and j, found when first needed and kept while the
        // walk stays on the run: a join links j's root under i's, which
        // leaves i's root as it is and makes it j's.
        NodeId u = kNone;
        NodeId l = kNone;
        for (;;) {
            if (runs_[i].color == runs_[j].color) {
                if (u == kNone) u = runRoot(i);
                if (l == kNone) l = runRoot(j);
                if (u != l) {
                    joinedTo_[l] = u;  // the upper pixel's region survives
                    l = u;
                }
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
        upper = lower;
        lower = j;
    }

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
