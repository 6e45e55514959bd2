// SpotRemover: the per-call working object of spot removal. It holds the image
// as regions of one colour, each a chain of row groups of horizontal runs, and
// a table from pixel to region. Nodes live in three pools taken once per call
// and are named by their position in the pool, so a region is found, joined
// and written back without any allocation after labelling.
#pragma once

#include <cstdint>

#include "interface/memory.h"

namespace vesk {

// Position of a node in its pool; kNone for "no node".
using NodeId = std::int32_t;
constexpr NodeId kNone = -1;

// One horizontal stretch of pixels of one region in one row. Runs are cut once
// and never joined, so pool position is raster order.
struct Run {
    std::int32_t first;  // pixel index of the leftmost pixel
    std::int32_t last;   // pixel index of the rightmost pixel, same row
    NodeId next;         // next run of the same row group, further right
};

// Runs of one region in one row, in ascending column order. After labelling a
// region has one row group per row, in ascending row order; absorption then
// only splices whole chains, so later a row may be held by several groups.
struct RegionRow {
    NodeId next;        // next row group of the region
    std::int32_t row;   // the row number y
    NodeId runs;        // first run
};

// A 4-connected area. Region i was made for run i; a region absorbed by
// another is dead (size 0, no runs).
struct Region {
    std::uint32_t color;  // the region's colour; mark byte 0
    std::int32_t size;    // number of pixels
    std::int32_t index;   // place in the visiting order, -1 before ordering
    NodeId rows;          // first row group of the runs findAbsorber still scans
    NodeId interior;      // chain of runs whose every neighbour is in the region
};

class SpotRemover {
public:
    // Clears every mark byte of the image, then takes the pixel table. Never
    // fails: a missing table shows as ready() false. width and height are
    // positive and their product fits in int32 (the export checks). Cutting
    // rows into runs and filling the pixel table run in row bands on up to
    // `threads` threads; joining, ordering and absorption are one sequence.
    SpotRemover(std::uint32_t* pixels, std::int32_t width, std::int32_t height,
                std::int32_t spotFactor, std::int32_t colorThreshold, int threads = 1) noexcept;
    SpotRemover(const SpotRemover&) = delete;
    SpotRemover& operator=(const SpotRemover&) = delete;

    // Labelling, ordering, absorption and write-back; false when memory runs
    // out, and then no colour of the image has changed.
    bool removeSpots() noexcept;

    // The stages, in the order removeSpots runs them.
    bool buildRegions() noexcept;   // cuts rows into runs, one region per run
    void joinVertically() noexcept;  // joins touching regions of equal colour
    void mapPixels() noexcept;       // fills regionOf from the regions
    bool orderBySize() noexcept;     // the visiting order, smallest first
    void absorbSpots() noexcept;     // visits the order and merges spots
    void writeBack() noexcept;       // region colours into the image

    // Joins two distinct live regions; the absorbed one dies.
    void mergeRegions(NodeId survivor, NodeId absorbed) noexcept;
    // The neighbour to join with region, or kNone. Moves runs that no longer
    // touch another region out of the scanned rows, for later visits.
    NodeId findAbsorber(NodeId region) noexcept;
    // The spot rule for a colour distance and the smaller of two sizes.
    bool isSpot(std::int32_t distance, std::int32_t size) const noexcept;

    // Read access for the stages' tests.
    bool ready() const noexcept { return ready_; }
    std::int32_t sizeUnit() const noexcept { return sizeUnit_; }
    std::int32_t regionCount() const noexcept { return regionCount_; }
    std::int32_t runCount() const noexcept { return runCount_; }
    NodeId regionOf(std::int32_t pixel) const noexcept { return regionOf_[pixel]; }
    const Region& region(NodeId id) const noexcept { return regions_[id]; }
    const RegionRow& row(NodeId id) const noexcept { return rows_[id]; }
    const Run& run(NodeId id) const noexcept { return runs_[id]; }
    NodeId orderAt(std::int32_t place) const noexcept { return order_[place]; }

private:
    NodeId rootOf(NodeId run) noexcept;

    std::int32_t sizeUnit_ = 0;
    std::int32_t spotFactor_;
    std::uint32_t* pixels_;
    std::int32_t width_;
    std::int32_t height_;
    std::int32_t pixelCount_;
    bool ready_ = false;
    std::int32_t colorThreshold_;
    int bands_ = 1;  // row bands of the stages that take them

    Array<NodeId> regionOf_;   // region of every pixel
    Array<Run> runs_;          // pool of runs, raster order
    Array<RegionRow> rows_;    // pool of row groups
    Array<Region> regions_;    // pool of regions; region i made for run i
    Array<NodeId> joinedTo_;   // union-find links of labelling, per run
    Array<NodeId> order_;      // visiting order
    std::int32_t runCount_ = 0;
    std::int32_t rowCount_ = 0;
    std::int32_t regionCount_ = 0;
};

}  // namespace vesk
