// The region map: rows cut into maximal runs, runs of equal colour that touch
// vertically joined into regions, and the pixel-to-region table. Joining is
// union-find over runs with the upper run's region as the root, which keeps
// exactly the regions (and survivors) of a pixel-by-pixel sweep while costing
// one step per pair of overlapping runs; each region's rows and runs are then
// laid out once, in raster order. mergeRegions joins two regions for absorption.
#include <cstddef>

#include "color/color.h"
#include "core/parallel.h"
#include "spots/remover.h"

namespace vesk {

bool SpotRemover::buildRegions() noexcept {
    // Count first, so that each pool is one allocation of the exact size.
    // Each band of rows counts its own runs, and so knows where its runs
    // start in the raster order.
    std::int32_t starts[maxThreads + 1] = {};
    forBands(bands_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        std::int32_t count = 0;
        for (std::int32_t y = firstRow; y < endRow; ++y) {
            const std::uint32_t* line = pixels_ + static_cast<std::size_t>(y) * width_;
            ++count;
            for (std::int32_t x = 1; x < width_; ++x) count += line[x] != line[x - 1];
        }
        starts[band + 1] = count;
        return true;
    });
    for (int b = 0; b < bands_; ++b) starts[b + 1] += starts[b];
    const std::int32_t count = starts[bands_];
    const std::size_t n = static_cast<std::size_t>(count);
    if (!runs_.allocate(n, false) || !rows_.allocate(n, false) || !regions_.allocate(n, false) ||
        !joinedTo_.allocate(n, false))
        return false;

    forBands(bands_, height_, [&](std::int32_t firstRow, std::int32_t endRow, int band) noexcept {
        NodeId id = starts[band];
        for (std::int32_t y = firstRow; y < endRow; ++y) {
            const std::int32_t rowStart = y * width_;
            std::int32_t first = rowStart;
            for (std::int32_t p = rowStart; p < rowStart + width_; ++p) {
                if (p + 1 < rowStart + width_ && pixels_[p + 1] == pixels_[first]) continue;
                runs_[id] = Run{first, p, kNone};
                rows_[id] = RegionRow{kNone, y, id};
                regions_[id] = Region{pixels_[first], p - first + 1, -1, id, kNone};
                joinedTo_[id] = id;
                ++id;
                first = p + 1;
            }
        }
        return true;
    });
    runCount_ = rowCount_ = regionCount_ = count;
    return true;
}

NodeId SpotRemover::rootOf(NodeId run) noexcept {
    NodeId root = run;
    while (joinedTo_[root] != root) root = joinedTo_[root];
    while (joinedTo_[run] != root) {
        const NodeId next = joinedTo_[run];
        joinedTo_[run] = root;
        run = next;
    }
    return root;
}

void SpotRemover::joinVertically() noexcept {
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
        for (;;) {
            if (regions_[i].color == regions_[j].color) {
                const NodeId u = rootOf(i);
                const NodeId l = rootOf(j);
                if (u != l) joinedTo_[l] = u;  // the upper pixel's region survives
            }
            const std::int32_t upperEnd = runs_[i].last - upperStart;
            const std::int32_t lowerEnd = runs_[j].last - lowerStart;
            if (upperEnd <= lowerEnd) ++i;
            if (lowerEnd <= upperEnd) ++j;
            if (upperEnd == width_ - 1 && lowerEnd == width_ - 1) break;
        }
        upper = lower;
        lower = j;
    }

    // Lay the joined regions out: going backwards through the runs and
    // putting each in front of its region's first row keeps rows and runs in
    // ascending order without tail pointers. The colours stay those of the
    // root runs, which equal the colours of every run they hold.
    for (NodeId r = 0; r < runCount_; ++r) {
        regions_[r].rows = kNone;
        regions_[r].size = 0;
    }
    rowCount_ = 0;
    regionCount_ = 0;
    std::int32_t y = height_ - 1;
    for (NodeId k = runCount_ - 1; k >= 0; --k) {
        Run& run = runs_[k];
        while (run.first < y * width_) --y;
        Region& region = regions_[rootOf(k)];
        region.size += run.last - run.first + 1;
        if (region.rows != kNone && rows_[region.rows].row == y) {
            run.next = rows_[region.rows].runs;
            rows_[region.rows].runs = k;
            continue;
        }
        run.next = kNone;
        const NodeId row = rowCount_++;
        rows_[row] = RegionRow{region.rows, y, k};
        if (region.rows == kNone) ++regionCount_;
        region.rows = row;
    }
}

void SpotRemover::mapPixels() noexcept {
    // joinVertically has compressed every run's link to its region. Runs
    // cover disjoint pixels, so stretches of runs go to different threads.
    forBands(bandCount(bands_, runCount_, 1), runCount_, [&](std::int32_t firstRun, std::int32_t endRun, int) noexcept {
        for (NodeId k = firstRun; k < endRun; ++k) {
            const NodeId region = joinedTo_[k];
            for (std::int32_t p = runs_[k].first; p <= runs_[k].last; ++p) regionOf_[p] = region;
        }
        return true;
    });
}

void SpotRemover::mergeRegions(NodeId survivor, NodeId absorbed) noexcept {
    Region& s = regions_[survivor];
    Region& a = regions_[absorbed];
    // Relabel the absorbed pixels, then splice both of its chains in front of
    // the survivor's (found at their ends while relabelling). Nothing after
    // labelling needs the rows in order: findAbsorber breaks ties by run
    // position instead.
    NodeId lastRow = kNone;
    for (NodeId g = a.rows; g != kNone; g = rows_[g].next) {
        lastRow = g;
        for (NodeId k = rows_[g].runs; k != kNone; k = runs_[k].next)
            for (std::int32_t p = runs_[k].first; p <= runs_[k].last; ++p) regionOf_[p] = survivor;
    }
    NodeId lastInterior = kNone;
    for (NodeId k = a.interior; k != kNone; k = runs_[k].next) {
        lastInterior = k;
        for (std::int32_t p = runs_[k].first; p <= runs_[k].last; ++p) regionOf_[p] = survivor;
    }
    if (lastRow != kNone) {
        rows_[lastRow].next = s.rows;
        s.rows = a.rows;
    }
    if (lastInterior != kNone) {
        runs_[lastInterior].next = s.interior;
        s.interior = a.interior;
    }
    a.rows = kNone;
    a.interior = kNone;
    // The colour of the larger region wins; on equal sizes the survivor's.
    if (!sameColor(s.color, a.color) && s.size < a.size) s.color = a.color;
    s.size += a.size;
    a.size = 0;
    --regionCount_;
}

}  // namespace vesk
